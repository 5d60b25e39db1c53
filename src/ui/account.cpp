/*
 * Builds the account page as a scrolling root holding one header; the trailing stretch takes the
 * spare height, so the header stays at the top.
 */
#include "app/pelk_app.h"
#include "ui/mod.h"
#include "ui/pages.h"

namespace pelk_desktop::ui::account {

QWidget* render(app::PelkApp&) {
    PageRoot page = page_root(QStringLiteral("account-page"));
    page.column->addWidget(page_header(QStringLiteral("Account"), QStringLiteral("账号"),
                                  QStringLiteral("积分与网页工作台是同一份，在这里提交和在网页里提交花的是同一个余额。")));
    page.column->addStretch(1);
    return page.widget;
}

}  // namespace pelk_desktop::ui::account

#include "app/pelk_app.h"
#include "ui/mod.h"
#include "ui/pages.h"

namespace pelk_desktop::ui::account {

QWidget* render(app::PelkApp&) {
    auto* content = new QWidget;
    QBoxLayout* layout = column_layout(content, 24, {38, 30, 38, 30});
    layout->addWidget(page_header(QStringLiteral("Account"), QStringLiteral("账号"),
                                  QStringLiteral("积分与网页工作台是同一份，在这里提交和在网页里提交花的是同一个余额。")));
    layout->addStretch(1);
    return scroll_page(QStringLiteral("account-page"), content);
}

}  // namespace pelk_desktop::ui::account

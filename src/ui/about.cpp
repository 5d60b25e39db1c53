/*
 * Builds the About page from a header, with the site's name put into its text, and a stretch below
 * that takes the spare height.
 */
#include "app/pelk_app.h"
#include "core/product.h"
#include "ui/mod.h"
#include "ui/pages.h"

namespace pelk_desktop::ui::about {

QWidget* render(app::PelkApp&) {
    PageRoot page = page_root(QStringLiteral("about-page"));
    page.column->addWidget(page_header(QStringLiteral("About"), QStringLiteral("关于 PELK Desktop"),
                                       QStringLiteral("把 %1 的远端算力接到本机的创作工具上。").arg(qstring(SITE_NAME))));
    page.column->addStretch(1);
    return page.widget;
}

}  // namespace pelk_desktop::ui::about

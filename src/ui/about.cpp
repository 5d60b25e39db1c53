#include "app/pelk_app.h"
#include "core/product.h"
#include "ui/mod.h"
#include "ui/pages.h"

namespace pelk_desktop::ui::about {

QWidget* render(app::PelkApp&) {
    auto* content = new QWidget;
    QBoxLayout* layout = column_layout(content, 24, {38, 30, 38, 30});
    const QString site = QString::fromUtf8(SITE_NAME.data(), static_cast<qsizetype>(SITE_NAME.size()));
    layout->addWidget(page_header(QStringLiteral("About"), QStringLiteral("关于 PELK Desktop"),
                                  QStringLiteral("把 %1 的远端算力接到本机的创作工具上。").arg(site)));
    layout->addStretch(1);
    return scroll_page(QStringLiteral("about-page"), content);
}

}  // namespace pelk_desktop::ui::about

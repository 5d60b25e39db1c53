#include "app/pelk_app.h"
#include "ui/mod.h"
#include "ui/pages.h"

namespace pelk_desktop::ui::comfy {

QWidget* render(app::PelkApp&) {
    auto* content = new QWidget;
    QBoxLayout* layout = column_layout(content, 24, {38, 30, 38, 30});
    layout->addWidget(page_header(QStringLiteral("ComfyUI"), QStringLiteral("接入 ComfyUI"),
                                  QStringLiteral("把 pelk 插件装进本机的 ComfyUI。装好后在节点菜单的 pelk 分类下能找到高清放大节点。")));
    layout->addStretch(1);
    return scroll_page(QStringLiteral("comfy-page"), content);
}

}  // namespace pelk_desktop::ui::comfy

/*
 * Builds the ComfyUI page as a scrolling root with one header, held at the top by a stretch that
 * takes the height left over.
 */
#include "app/pelk_app.h"
#include "ui/mod.h"
#include "ui/pages.h"

namespace pelk_desktop::ui::comfy {

QWidget* render(app::PelkApp&) {
    PageRoot page = page_root(QStringLiteral("comfy-page"));
    page.column->addWidget(page_header(QStringLiteral("ComfyUI"), QStringLiteral("接入 ComfyUI"),
                                  QStringLiteral("把 pelk 插件装进本机的 ComfyUI。装好后在节点菜单的 pelk 分类下能找到高清放大节点。")));
    page.column->addStretch(1);
    return page.widget;
}

}  // namespace pelk_desktop::ui::comfy

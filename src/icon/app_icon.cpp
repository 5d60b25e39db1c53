/*
 * Draws the program's SVG afresh at each size, so the window icon's images are not scaled copies.
 */
#include "icon/app_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "core/assets.h"

namespace pelk_desktop::icon {

QImage render(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialized pixels, which would show wherever the drawing leaves gaps.
    image.fill(Qt::transparent);
    QSvgRenderer renderer(QByteArray::fromStdString(assets::app_icon_svg()));
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

QIcon window_icon() {
    QIcon icon;
    for (const int side : {16, 32, 48, 64, 128, 256, 512}) icon.addPixmap(QPixmap::fromImage(render(side)));
    return icon;
}

}  // namespace pelk_desktop::icon

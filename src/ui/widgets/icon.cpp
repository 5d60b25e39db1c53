/*
 * Draws tinted SVG icons and a turning ring, both as pixmaps at device resolution. Icon paints
 * through tinted(), which keeps its results in Qt's pixmap cache, so a repaint normally costs one
 * lookup. Spinner repaints at each step of its animation and draws the ring at the current angle;
 * showing the widget starts the animation and hiding it stops it.
 */
#include "ui/widgets/icon.h"
#include "ui/widgets/surface.h"

#include <algorithm>

#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <QVariantAnimation>

#include "core/assets.h"
#include "ui/blocks.h"

namespace pelk_desktop::ui {

QPixmap tinted(std::string_view asset_path, QSize size, const QColor& color, qreal device_pixel_ratio) {
    // The key holds every input that changes the pixels. A new parameter that affects the drawing
    // must join it, or a pixmap drawn for other values comes back.
    const QString key = QStringLiteral("pelk-icon:%1:%2x%3:%4:%5")
                            .arg(qstring(asset_path))
                            .arg(size.width())
                            .arg(size.height())
                            .arg(color.rgba())
                            .arg(device_pixel_ratio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap)) return pixmap;

    // The image is sized in device pixels: 16 x 16 at a ratio of 1.5 gives 24 x 24. An asset that
    // does not load leaves it transparent, and that result is cached too.
    QImage image(size * device_pixel_ratio, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (const auto document = assets::Assets::load(asset_path)) {
        // fromRawData does not copy, so the document must outlive the renderer, as it does within
        // this block.
        QSvgRenderer renderer(QByteArray::fromRawData(document->data(), static_cast<qsizetype>(document->size())));
        QPainter painter(&image);
        renderer.render(&painter);
        // SourceIn keeps the alpha already drawn and replaces the colour, so smooth edges stay
        // smooth.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

// The path is kept as a view: its text must outlive the widget.
Icon::Icon(std::string_view asset_path, int size, QColor color, QWidget* parent)
    : QWidget(parent), path_(asset_path), color_(std::move(color)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

bool Icon::take_over(const Icon& fresh) {
    if (path_ != fresh.path_ || color_ != fresh.color_) {
        path_ = fresh.path_;
        color_ = fresh.color_;
        update();
    }
    return true;
}

void Icon::paintEvent(QPaintEvent*) {
    QPainter(this).drawPixmap(0, 0, tinted(path_, size(), color_, devicePixelRatioF()));
}

// ---------------------------------------------------------------------------------------

Spinner::Spinner(int size, QColor color, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), turn_(turning(this)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

QPixmap Spinner::frame(int size, const QColor& color, qreal angle, qreal device_pixel_ratio) {
    QPixmap pixmap(QSize(size, size) * device_pixel_ratio);
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A ninth of the size, but at least 1.5: size 18 gives 2, size 12 would give 1.33 and gets
    // 1.5.
    const qreal stroke = std::max(1.5, size / 9.0);
    QPen pen(color, stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF ring = QRectF(0, 0, size, size).adjusted(stroke, stroke, -stroke, -stroke);
    // Qt counts arcs in sixteenths of a degree, counter-clockwise, so the negated angle turns the
    // ring clockwise: 90 becomes -1440.
    painter.drawArc(ring, static_cast<int>(-angle * 16), 270 * 16);
    return pixmap;
}

bool Spinner::take_over(const Spinner& fresh) {
    if (color_ != fresh.color_) {
        color_ = fresh.color_;
        update();
    }
    return true;
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter(this).drawPixmap(0, 0, frame(width(), color_, turn_->currentValue().toReal(), devicePixelRatioF()));
}

void Spinner::showEvent(QShowEvent* event) {
    turn_->start();
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
    turn_->stop();
    QWidget::hideEvent(event);
}

}  // namespace pelk_desktop::ui

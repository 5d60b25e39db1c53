#include "ui/widgets/brand_tile.h"
#include "ui/widgets/icon.h"
#include "ui/widgets/surface.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/theme.h"

namespace pelk_desktop::ui {

namespace {

// Three box blurs approximate a Gaussian of sigma = radius (applied to every channel of a
// premultiplied image, so colour and alpha stay consistent).
void box_blur(QImage& image, int radius) {
    if (radius < 1) return;
    const int w = image.width();
    const int h = image.height();
    std::vector<QRgb> line(static_cast<std::size_t>(std::max(w, h)));
    const auto blur_line = [&](auto get, auto set, int length) {
        for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = get(i);
        int sum[4] = {0, 0, 0, 0};
        const auto add = [&](int i, int sign) {
            if (i < 0 || i >= length) return;
            const QRgb p = line[static_cast<std::size_t>(i)];
            sum[0] += sign * qAlpha(p);
            sum[1] += sign * qRed(p);
            sum[2] += sign * qGreen(p);
            sum[3] += sign * qBlue(p);
        };
        for (int i = -radius; i < radius; ++i) add(i, 1);
        const int window = 2 * radius + 1;
        for (int i = 0; i < length; ++i) {
            add(i + radius, 1);
            set(i, qRgba(sum[1] / window, sum[2] / window, sum[3] / window, sum[0] / window));
            add(i - radius, -1);
        }
    };
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            blur_line([row](int x) { return row[x]; }, [row](int x, QRgb v) { row[x] = v; }, w);
        }
        for (int x = 0; x < w; ++x) {
            blur_line([&image, x](int y) { return reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]; },
                      [&image, x](int y, QRgb v) { reinterpret_cast<QRgb*>(image.scanLine(y))[x] = v; }, h);
        }
    }
}

struct Shadow {
    QPointF offset;
    qreal blur;
    qreal spread;
    const char* colour;
};

// The brand tile's glow: a wide accent-blue haze below the tile and a tight dark shadow.
constexpr Shadow GLOW[] = {
    {{0, 16}, 64, -8, "#2F7CF6A6"},
    {{0, 4}, 16, -4, "#00000099"},
};
constexpr int GLOW_MARGIN = 80;

// The glow's square: the tile with the margin the blur spreads into on every side.
int glow_side(qreal tile) { return static_cast<int>(std::ceil(tile)) + 2 * GLOW_MARGIN; }

// The glow around a tile of `tile` points, drawn for `dpr` device pixels per point.
QImage draw_glow(qreal tile, qreal dpr) {
    const int side = glow_side(tile);
    QImage image(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The wide haze first, the tight shadow on top of it, as in a stack of box shadows.
    for (const Shadow& shadow : GLOW) {
        QImage layer(image.size(), QImage::Format_ARGB32_Premultiplied);
        layer.fill(Qt::transparent);
        {
            QPainter p(&layer);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(dpr, dpr);
            const QRectF box = QRectF(GLOW_MARGIN, GLOW_MARGIN, tile, tile)
                                   .adjusted(-shadow.spread, -shadow.spread, shadow.spread, shadow.spread)
                                   .translated(shadow.offset);
            p.fillPath(rounded(box, tile * 0.29), theme::hex(shadow.colour));
        }
        box_blur(layer, static_cast<int>(std::lround(shadow.blur / 2 * dpr)));
        QPainter(&image).drawImage(0, 0, layer);
    }
    image.setDevicePixelRatio(dpr);
    return image;
}

using Glows = std::map<std::pair<qreal, qreal>, std::shared_future<QImage>>;

Glows& glows() {
    static Glows drawn;
    return drawn;
}

// A painter needs the application: a glow still being drawn when the application goes is
// finished first (the application runs this as it starts to close down).
void finish_glows() {
    for (const auto& [size, image] : glows()) image.wait();
}

// Drawing the glow is the dearest part of the sign-in page's first frame. Each size is drawn
// once per process on a thread of its own, begun when the first tile of that size is built
// (on the UI thread, which alone calls this), so it is ready by the time the page is painted,
// and later renders of the page reuse it.
std::shared_future<QImage> glow_image(qreal tile, qreal dpr) {
    auto& image = glows()[{tile, dpr}];
    if (!image.valid()) {
        static std::once_flag registered;
        std::call_once(registered, [] { qAddPostRoutine(finish_glows); });
        image = std::async(std::launch::async, draw_glow, tile, dpr).share();
    }
    return image;
}

class Glow : public QWidget {
public:
    Glow(qreal tile, QWidget* parent)
        : QWidget(parent), tile_(tile), image_(glow_image(tile, qApp->devicePixelRatio())) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        resize(glow_side(tile), glow_side(tile));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const qreal dpr = devicePixelRatioF();
        if (image_.get().devicePixelRatio() != dpr) image_ = glow_image(tile_, dpr);
        QPainter(this).drawImage(0, 0, image_.get());
    }

private:
    qreal tile_;
    std::shared_future<QImage> image_;
};

}  // namespace

BrandTile::BrandTile(qreal size, bool glow, QWidget* parent) : QWidget(parent), size_(size) {
    const int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
    if (glow) {
        // Owned by the tile until it moves beside it into the tile's parent.
        glow_ = new Glow(size, this);
        glow_->hide();
    }
}

void BrandTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF tile(0, 0, size_, size_);
    // 148 degrees, measured clockwise from "to top": from the upper left down to the lower right.
    const qreal radians = qDegreesToRadians(148.0);
    const QPointF direction(std::sin(radians), -std::cos(radians));
    const qreal half = (std::abs(direction.x()) + std::abs(direction.y())) * size_ / 2;
    const QPointF centre = tile.center();
    QLinearGradient gradient(centre - direction * half, centre + direction * half);
    gradient.setColorAt(0, theme::hex("#63A4FF"));
    gradient.setColorAt(1, theme::hex("#1F5FD0"));
    const qreal radius = size_ * 0.29;
    painter.fillPath(rounded(tile, radius), gradient);
    painter.setPen(QPen(theme::hex("#FFFFFF24"), 1));
    painter.drawPath(rounded(tile.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
    const qreal glyph = size_ * 0.62;
    const int glyph_px = static_cast<int>(std::lround(glyph));
    const QPointF at = centre - QPointF(glyph_px, glyph_px) / 2;
    painter.drawPixmap(at, tinted("brand-p.svg", QSize(glyph_px, glyph_px), Qt::white, devicePixelRatioF()));
}

bool BrandTile::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::ParentChange:
            place_glow();
            break;
        case QEvent::Hide:
            if (glow_) glow_->hide();
            break;
        default:
            break;
    }
    return QWidget::event(event);
}

// The glow lives beside the tile in its parent, under it, so it can spread past the
// tile's own box the way a shadow does.
void BrandTile::place_glow() {
    if (!glow_ || !parentWidget()) return;
    if (glow_->parentWidget() != parentWidget()) {
        glow_->setParent(parentWidget());
        connect(this, &QObject::destroyed, glow_, &QObject::deleteLater);
    }
    glow_->move(pos() - QPoint(GLOW_MARGIN, GLOW_MARGIN));
    glow_->stackUnder(this);
    if (isVisible()) glow_->show();
}

}  // namespace pelk_desktop::ui

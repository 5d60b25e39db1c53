/*
 * Draws the window's basic elements: clickable surfaces, tinted icons, spinners, the brand tile
 * with its glow, text blocks and buttons. Most paint themselves from theme colours, while a button
 * leaves its frame to the style sheet, which selects on properties set in its constructor. Icons
 * go through one shared pixmap cache, and both spinners and loading buttons use `Spinner::frame`.
 * Their animations start when the widget is shown and stop when it is hidden. Surfaces and buttons
 * share the rules that decide when a focus ring is visible.
 */
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QEnterEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QStyleOptionButton>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QVariantAnimation>

#include "core/assets.h"
#include "ui/accessible.h"
#include "ui/blocks.h"
#include "ui/theme.h"

namespace pelk_desktop::ui {

namespace {

QPainterPath rounded(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// Three box blurs approximate a Gaussian of sigma = radius (applied to every channel of a
// premultiplied image, so colour and alpha stay consistent).
void box_blur(QImage& image, int radius) {
    // A radius of 0 would be a window of one pixel, which changes nothing.
    if (radius < 1) return;
    const int w = image.width();
    const int h = image.height();
    // Holds a copy of the row or column being blurred, because the sums must read the old values
    // while the new ones are written into the image. The longer side is enough for both
    // directions.
    std::vector<QRgb> line(static_cast<std::size_t>(std::max(w, h)));
    // A sliding window makes the cost independent of the radius. Before pixel i the sums cover i -
    // radius to i + radius - 1; the step adds the right end, writes the average and drops the left
    // end. With radius 1, pixel 5 starts with 4 and 5, adds 6, divides by 3 and drops 4.
    const auto blur_line = [&](auto get, auto set, int length) {
        for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = get(i);
        int sum[4] = {0, 0, 0, 0};
        const auto add = [&](int i, int sign) {
            // Pixels beyond the ends count as transparent, while the divisor stays the full
            // window, so colour fades towards the edge of the image.
            if (i < 0 || i >= length) return;
            const QRgb p = line[static_cast<std::size_t>(i)];
            sum[0] += sign * qAlpha(p);
            sum[1] += sign * qRed(p);
            sum[2] += sign * qGreen(p);
            sum[3] += sign * qBlue(p);
        };
        // Stops one short of `radius`, since the loop below adds that pixel itself on its first
        // step.
        for (int i = -radius; i < radius; ++i) add(i, 1);
        const int window = 2 * radius + 1;
        for (int i = 0; i < length; ++i) {
            add(i + radius, 1);
            set(i, qRgba(sum[1] / window, sum[2] / window, sum[3] / window, sum[0] / window));
            add(i - radius, -1);
        }
    };
    // Blurring rows and then columns gives the same square blur as a two-dimensional window at far
    // less cost.
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            // Reading the row as QRgb needs a 32-bit image format.
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            blur_line([row](int x) { return row[x]; }, [row](int x, QRgb v) { row[x] = v; }, w);
        }
        for (int x = 0; x < w; ++x) {
            blur_line([&image, x](int y) { return reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]; },
                      [&image, x](int y, QRgb v) { reinterpret_cast<QRgb*>(image.scanLine(y))[x] = v; }, h);
        }
    }
}

// Lengths are in logical pixels with the meaning of a CSS box shadow. A negative spread makes the
// shadow's box smaller than the tile.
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
// Room on each side of the tile for the blur. `BrandTile::place_glow` shifts the widget by the
// same amount, which is what puts the drawn shadow right behind the tile.
constexpr int GLOW_MARGIN = 80;

// Paints the blurred shadows from an image kept between paints, because the blur is too costly to
// repeat on each one. Mouse events pass through it, so its wide transparent margin does not block
// the controls it overlaps.
class Glow : public QWidget {
public:
    Glow(qreal tile, QWidget* parent) : QWidget(parent), tile_(tile) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // A tile of 72.5 px gives 73 + 160 = 233 px.
        const int side = static_cast<int>(std::ceil(tile)) + 2 * GLOW_MARGIN;
        resize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const qreal dpr = devicePixelRatioF();
        // Rendered at the first paint and again when the pixel ratio changes, as when the window
        // moves to another screen. The tile size is fixed at construction, so nothing else makes
        // the image stale.
        if (image_.isNull() || image_.devicePixelRatio() != dpr) image_ = render(dpr);
        QPainter(this).drawImage(0, 0, image_);
    }

private:
    QImage render(qreal dpr) const {
        // Sized in device pixels; the ratio is attached at the end.
        QImage image(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // The wide haze first, the tight shadow on top of it, as in a stack of box shadows.
        for (const Shadow& shadow : GLOW) {
            QImage layer(image.size(), QImage::Format_ARGB32_Premultiplied);
            layer.fill(Qt::transparent);
            {
                // The inner block ends this painter before `box_blur` writes to the layer's pixels
                // directly.
                QPainter p(&layer);
                p.setRenderHint(QPainter::Antialiasing);
                p.scale(dpr, dpr);
                const QRectF tile(GLOW_MARGIN, GLOW_MARGIN, tile_, tile_);
                // With a spread of -8 an 80 px tile gives a 64 px box, which the offset then moves
                // 16 px down.
                const QRectF box = tile.adjusted(-shadow.spread, -shadow.spread, shadow.spread, shadow.spread)
                                       .translated(shadow.offset);
                p.fillPath(rounded(box, tile_ * 0.29), theme::hex(shadow.colour));
            }
            // A CSS blur length is twice the sigma, and the blur works on device pixels: a blur of
            // 64 at ratio 2 gives 64 / 2 * 2 = 64.
            box_blur(layer, static_cast<int>(std::lround(shadow.blur / 2 * dpr)));
            QPainter(&image).drawImage(0, 0, layer);
        }
        // Set after the layers are drawn: until then image and layers both have ratio 1 and
        // overlay pixel for pixel. From here on the image draws at its logical size.
        image.setDevicePixelRatio(dpr);
        return image;
    }

    qreal tile_;
    QImage image_;
};

// One turn of a spinner ring every 800 ms, for as long as it runs.
QVariantAnimation* turning(QObject* parent) {
    // Comes back stopped and owned by `parent`. The widgets start it when shown and stop it when
    // hidden, so a hidden spinner causes no repaints.
    auto* turn = new QVariantAnimation(parent);
    turn->setStartValue(0.0);
    turn->setEndValue(360.0);
    turn->setDuration(800);
    turn->setLoopCount(-1);
    return turn;
}

}  // namespace

// Uses the SVG as a stencil: its shape and transparency stay, its own colours are replaced by
// `color`.
QPixmap tinted(std::string_view asset_path, QSize size, const QColor& color, qreal device_pixel_ratio) {
    // The key has to name everything the pixels depend on; an input left out would let one icon be
    // returned for another. The colour's number includes its alpha.
    const QString key = QStringLiteral("pelk-icon:%1:%2x%3:%4:%5")
                            .arg(qstring(asset_path))
                            .arg(size.width())
                            .arg(size.height())
                            .arg(color.rgba())
                            .arg(device_pixel_ratio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap)) return pixmap;

    QImage image(size * device_pixel_ratio, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // When the asset does not load, the picture stays transparent at the requested size and is
    // cached like any other.
    if (const auto document = assets::Assets::load(asset_path)) {
        // fromRawData does not copy the bytes, so `document` has to outlive the renderer, as it
        // does in this scope.
        QSvgRenderer renderer(QByteArray::fromRawData(document->data(), static_cast<qsizetype>(document->size())));
        QPainter painter(&image);
        renderer.render(&painter);
        // SourceIn keeps the fill where the SVG has drawn, weighted by the alpha already there, so
        // smooth edges stay smooth.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    pixmap = QPixmap::fromImage(std::move(image));
    // The ratio is set once the drawing is done, so the SVG fills the whole device-pixel area: 16
    // px at ratio 2 is drawn as 32 and shown as 16.
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

// ---------------------------------------------------------------------------------------

Surface::Surface(Look look, QWidget* parent) : QWidget(parent), look_(std::move(look)) { apply_text_colour(); }

// Flag, cursor and focus policy change together, so a surface that does nothing cannot be reached
// with Tab. With TabFocus a mouse click does not take the focus either.
void Surface::set_clickable(bool clickable) {
    clickable_ = clickable;
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(clickable ? Qt::TabFocus : Qt::NoFocus);
}

// Gives the same signal without an input event, and nothing when the surface is not clickable.
void Surface::activate() {
    if (clickable_) emit clicked();
}

void Surface::keyPressEvent(QKeyEvent* event) {
    const bool press = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Holding the key down sends repeats, which must not fire the action again. Keys not handled
    // here go to the base class, which passes them on to the parent.
    if (clickable_ && press && !event->isAutoRepeat()) {
        emit clicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The ring depends on how the focus arrived, and the result is also published as a property.
void Surface::focusInEvent(QFocusEvent* event) {
    focus_ring_ = ring_after_focus_in(focus_ring_, event->reason());
    setProperty("focus_ring", focus_ring_);
    update();
    QWidget::focusInEvent(event);
}

void Surface::focusOutEvent(QFocusEvent* event) {
    focus_ring_ = ring_after_focus_out(focus_ring_, event->reason());
    update();
    QWidget::focusOutEvent(event);
}

// Keeps the ring for keyboard users: moving by Tab or shortcut shows it, while a click or focus
// set from code hides it. It has no state of its own; the widget passes in its flag and stores the
// answer.
bool ring_after_focus_in(bool shown, Qt::FocusReason reason) {
    switch (reason) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
            return true;
        // The window coming back keeps what the keyboard left.
        case Qt::ActiveWindowFocusReason:
        case Qt::PopupFocusReason:
            return shown;
        default:
            return false;
    }
}

// Remembers the ring across a window switch. After Tab the flag is true; leaving the window keeps
// it and `ring_after_focus_in` returns it when the window is active again. Moving on to another
// control clears it. The flag can thus be true without focus, which is why painting also asks
// hasFocus().
bool ring_after_focus_out(bool shown, Qt::FocusReason reason) {
    return (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) && shown;
}

// Opens its own painter, so no other may be active on the widget at the time. A 2 px pen centred 1
// px inside the edge stays wholly within the widget, where it is not clipped. The radius shrinks
// by the same 1 px, 8 to 7, to stay parallel to the outline, and stops at 0 for square corners.
void paint_focus_ring(QWidget& widget, qreal radius, const QColor& colour) {
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(rounded(QRectF(widget.rect()).adjusted(1, 1, -1, -1), std::max<qreal>(0, radius - 1)));
}

void Surface::paintEvent(QPaintEvent*) {
    const QColor fill = hovered_ && look_.hover_fill.isValid() ? look_.hover_fill : look_.fill;
    const QColor border = hovered_ && look_.hover_border.isValid() ? look_.hover_border : look_.border;
    // A surface with neither fill nor border can still take the focus, so the ring is drawn before
    // leaving.
    if (!fill.isValid() && !border.isValid()) {
        if (focus_ring_ && hasFocus()) paint_focus_ring(*this, look_.radius, theme::color(theme::Slot::FocusRing));
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1 px line is centred on its path; the half pixel puts it on whole pixels instead of
    // smearing it over two.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = rounded(box, look_.radius);
    if (fill.isValid()) painter.fillPath(rounded(rect(), look_.radius), fill);
    if (border.isValid()) {
        painter.setPen(QPen(border, 1));
        painter.drawPath(path);
    }
    // Must end before `paint_focus_ring` opens a second painter on this widget.
    painter.end();
    if (focus_ring_ && hasFocus()) paint_focus_ring(*this, look_.radius, theme::color(theme::Slot::FocusRing));
}

void Surface::set_hovered(bool hovered) {
    // Without a change there is no palette to propagate and nothing to repaint.
    if (hovered_ == hovered) return;
    hovered_ = hovered;
    apply_text_colour();
    update();
}

// Sets the colour through the palette, which child widgets inherit unless they have set their own.
// The text blocks below paint with their palette's foreground, so their text changes with the
// surface. With no valid colour the palette is left alone.
void Surface::apply_text_colour() {
    const QColor text = hovered_ && look_.hover_text.isValid() ? look_.hover_text : look_.text;
    if (!text.isValid()) return;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, text);
    setPalette(p);
}

void Surface::enterEvent(QEnterEvent* event) {
    set_hovered(true);
    QWidget::enterEvent(event);
}

void Surface::leaveEvent(QEvent* event) {
    set_hovered(false);
    QWidget::leaveEvent(event);
}

void Surface::mouseReleaseEvent(QMouseEvent* event) {
    // Qt sends the release to the widget that took the press, even when the pointer has left it.
    // Testing the position lets the user drag off to cancel.
    if (clickable_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void Surface::resizeEvent(QResizeEvent* event) {
    // A mask also cuts off the children at the rounded corners, which painting here could not do.
    // It is made of pixels for one size, so it is rebuilt on each resize.
    if (look_.clip) setMask(QRegion(rounded(rect(), look_.radius).toFillPolygon().toPolygon()));
    QWidget::resizeEvent(event);
}

// ---------------------------------------------------------------------------------------

Icon::Icon(std::string_view asset_path, int size, QColor color, QWidget* parent)
    : QWidget(parent), path_(asset_path), color_(std::move(color)) {
    setFixedSize(size, size);
    // Clicks and hover go to the widget underneath, so an icon on a clickable surface does not get
    // in its way.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Icon::paintEvent(QPaintEvent*) {
    // Asking on every paint picks up a changed pixel ratio; repeated paints are normally answered
    // from the cache.
    QPainter(this).drawPixmap(0, 0, tinted(path_, size(), color_, devicePixelRatioF()));
}

// ---------------------------------------------------------------------------------------

Spinner::Spinner(int size, QColor color, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), turn_(turning(this)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The tick just requests a repaint; `paintEvent` reads the angle from the animation itself.
    connect(turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

// Draws one still of the ring without needing a Spinner object, so that Button can use it as an
// icon.
QPixmap Spinner::frame(int size, const QColor& color, qreal angle, qreal device_pixel_ratio) {
    QPixmap pixmap(QSize(size, size) * device_pixel_ratio);
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A ninth of the size, but at least 1.5 px: 18 gives 2, while 12 would give 1.33 and gets 1.5.
    const qreal stroke = std::max(1.5, size / 9.0);
    QPen pen(color, stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF ring = QRectF(0, 0, size, size).adjusted(stroke, stroke, -stroke, -stroke);
    // Qt counts arcs in sixteenths of a degree, counterclockwise. The minus sign makes the ring
    // turn clockwise, and a span of 270 degrees leaves a quarter open.
    painter.drawArc(ring, static_cast<int>(-angle * 16), 270 * 16);
    return pixmap;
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

// ---------------------------------------------------------------------------------------

BrandTile::BrandTile(qreal size, bool glow, QWidget* parent) : QWidget(parent), size_(size) {
    // The widget needs whole pixels, while painting keeps the exact size: 38.5 gets a 39 px box
    // with a 38.5 px tile in it.
    const int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
    if (glow) {
        // Owned by the tile until it moves beside it into the tile's parent.
        glow_ = new Glow(size, this);
        // An explicitly hidden child does not appear with its parent, so the glow waits until
        // `place_glow` has put it beside the tile.
        glow_->hide();
    }
}

void BrandTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF tile(0, 0, size_, size_);
    // 148 degrees, measured clockwise from "to top": from the upper left down to the lower right.
    const qreal radians = qDegreesToRadians(148.0);
    // About (0.53, 0.85); y grows downwards, so this points right and down.
    const QPointF direction(std::sin(radians), -std::cos(radians));
    // Half the length of a CSS gradient line, which puts the pure end colours exactly at the upper
    // left and lower right corners. A 100 px tile gives (0.53 + 0.85) * 50, about 69 px each way
    // from the centre.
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
    // Rounded so the pixmap is drawn without scaling: a 40 px tile gives 24.8, drawn as 25 and
    // centred by that rounded size.
    const int glyph_px = static_cast<int>(std::lround(glyph));
    const QPointF at = centre - QPointF(glyph_px, glyph_px) / 2;
    painter.drawPixmap(at, tinted("brand-p.svg", QSize(glyph_px, glyph_px), Qt::white, devicePixelRatioF()));
}

// Handles whatever changes the tile's place, parent or visibility, because the glow is a sibling
// and follows none of these by itself. The event still goes on to QWidget.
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
    // A tile without a parent has nowhere to put the glow, which then stays its hidden child.
    if (!glow_ || !parentWidget()) return;
    if (glow_->parentWidget() != parentWidget()) {
        glow_->setParent(parentWidget());
        // Once moved, the glow belongs to the parent and would outlive the tile; this connection
        // removes it too.
        connect(this, &QObject::destroyed, glow_, &QObject::deleteLater);
    }
    glow_->move(pos() - QPoint(GLOW_MARGIN, GLOW_MARGIN));
    // Stacking works between siblings, so it has to follow the change of parent.
    glow_->stackUnder(this);
    // setParent hides a widget, so the glow is shown again here, provided the tile itself is
    // visible.
    if (isVisible()) glow_->show();
}

// ---------------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QFrame(parent), text_(text) {
    setToolTip(text);
    // A screen reader reads the whole text, not the cut one on screen.
    set_accessible_role(this, QAccessible::StaticText);
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The width is rounded up: a whole-pixel width rounded down would be too narrow for the
// text, and the paint would cut it.
QSize ElidedLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))), QFontMetrics(font()).height()};
}

// A minimum width of 0 lets a layout squeeze the label as far as it must; the paint then shortens
// the text.
QSize ElidedLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    // Cut at paint time to the current width, so the full text returns when the label grows.
    const QString shown = fontMetrics().elidedText(text_, Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

// ---------------------------------------------------------------------------------------

namespace {

// Breaks the layout's text into lines of at most `width`, each in the middle of its
// `line_height` box as CSS places it; returns the number of lines.
int wrap(QTextLayout& layout, Qt::Alignment align, int width, int line_height) {
    QTextOption option(align);
    // Breaks between words where possible, and inside a word too long for the line, such as a
    // path.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine(), ++count) {
        // Keeps the line width positive when the widget has no width yet.
        line.setLineWidth(std::max(width, 1));
        // With a line height of 20 and a font line of 16, the first line starts at 2 and the
        // second at 22.
        line.setPosition(QPointF(0, count * line_height + (line_height - line.height()) / 2));
    }
    layout.endLayout();
    return count;
}

}  // namespace

// Keeps two copies of the text: `text_` with its newlines for measuring single lines, and `lines_`
// with the separators the layout understands.
Paragraph::Paragraph(const QString& text, int line_height, int max_width, Qt::Alignment align, QWidget* parent)
    : QWidget(parent), text_(text), lines_(text), line_height_(line_height), align_(align) {
    // The text layout breaks lines only at the Unicode line separator.
    lines_.replace(QLatin1Char('\n'), QChar::LineSeparator);
    set_accessible_role(this, QAccessible::StaticText);
    setAccessibleName(text);
    setMaximumWidth(max_width);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag layouts would not ask `heightForWidth`, and wrapped text would not get the
    // height it needs.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Width of the widest line before any wrapping, measured once and kept until the font changes.
int Paragraph::natural_width() const {
    if (!natural_width_) {
        const QFontMetricsF metrics(font());
        qreal widest = 0;
        for (const QString& line : text_.split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        natural_width_ = static_cast<int>(std::ceil(widest));
    }
    return *natural_width_;
}

// Counts lines with the same `wrap` that paints them, so the height matches what is drawn: three
// lines of 20 px give 60. Results are kept per width because layouts ask repeatedly, and at least
// one line is always reserved.
int Paragraph::heightForWidth(int width) const {
    // Layouts ask with their own width, which may be more than this block may take.
    width = std::min(width, maximumWidth());
    auto known = heights_.find(width);
    if (known == heights_.end()) {
        QTextLayout layout(lines_, font());
        known = heights_.emplace(width, std::max(wrap(layout, align_, width, line_height_), 1) * line_height_).first;
    }
    return known->second;
}

QSize Paragraph::sizeHint() const {
    // A 300 px text limited to 200 px asks for 200 px and the height it has when wrapped there.
    const int width = std::min(natural_width(), maximumWidth());
    return {width, heightForWidth(width)};
}

// Narrow enough to fit any column; the height a layout gives comes from heightForWidth, so
// the height at this narrow width would only make scroll areas think the page is taller.
QSize Paragraph::minimumSizeHint() const { return {std::min(natural_width(), 40), line_height_}; }

// Both caches were measured in the old font. They are cleared before updateGeometry makes the
// layout ask for sizes again.
void Paragraph::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        natural_width_.reset();
        heights_.clear();
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void Paragraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    QTextLayout layout(lines_, font());
    wrap(layout, align_, width(), line_height_);
    layout.draw(&painter, QPointF(0, 0));
}

// ---------------------------------------------------------------------------------------

namespace {

// These words are what the selectors in `theme::style_sheet` compare with; changing one here alone
// would leave that kind unstyled.
const char* kind_name(ButtonKind kind) {
    switch (kind) {
        case ButtonKind::Primary:
            return "primary";
        case ButtonKind::Ghost:
            return "ghost";
        case ButtonKind::Danger:
            return "danger";
    }
    return "ghost";
}

// The same slots the style sheet uses for each kind's label. They are needed here because icons
// and spinners are pixmaps, which the sheet does not colour.
QColor text_colour(ButtonKind kind) {
    switch (kind) {
        case ButtonKind::Primary:
            return theme::color(theme::Slot::OnPrimary);
        case ButtonKind::Ghost:
            return theme::color(theme::Slot::OnSecondary);
        case ButtonKind::Danger:
            return theme::color(theme::Slot::OnDanger);
    }
    return theme::color(theme::Slot::Foreground);
}

}  // namespace

Button::Button(const QString& label, ButtonKind kind, ButtonSize size, std::optional<std::string_view> icon,
               bool loading, QWidget* parent)
    : QPushButton(label, parent), text_color_(text_colour(kind)),
      // On a filled button the accent ring would vanish into the fill; its own text colour shows.
      ring_color_(kind == ButtonKind::Ghost ? theme::color(theme::Slot::FocusRing) : text_colour(kind)),
      loading_(loading), has_icon_(icon.has_value()) {
    // Set in the constructor, before the style sheet is first applied to the button, so its
    // selectors see them. `icon_px` also reads `sizing`, so that property has to be set before the
    // icon size.
    setProperty("kind", kind_name(kind));
    setProperty("sizing", size == ButtonSize::Small ? "small" : "large");
    setProperty("loading", loading);
    setCursor(loading ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setIconSize(QSize(icon_px(), icon_px()));
    if (loading) {
        setAccessibleDescription(QStringLiteral("正在进行"));
        turn_ = turning(this);
        connect(turn_, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& angle) { show_frame(angle.toReal()); });
        // Draws the first frame at once, so the button has its spinner before the animation's
        // first tick.
        show_frame(0);
    } else if (icon) {
        setIcon(QIcon(tinted(*icon, iconSize(), text_color_, devicePixelRatioF())));
    }
}

int Button::icon_px() const { return property("sizing").toString() == QLatin1String("large") ? 16 : 14; }

// With an icon, the frame replaces it and setIcon causes the repaint. Without one, the angle is
// stored for `paintEvent`.
void Button::show_frame(qreal angle) {
    angle_ = angle;
    if (has_icon_) {
        setIcon(QIcon(Spinner::frame(icon_px(), text_color_, angle, devicePixelRatioF())));
    } else {
        update();
    }
}

// A loading button refuses the mouse here and the keys below instead of being disabled, so it
// keeps its focus and normal colours.
bool Button::hitButton(const QPoint& pos) const { return !loading_ && QPushButton::hitButton(pos); }

void Button::keyPressEvent(QKeyEvent* event) {
    if (loading_ &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // Accepting the key stops it here; otherwise it would travel to the parent, where Enter
        // could trigger a dialog's default button.
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void Button::paintEvent(QPaintEvent* event) {
    if (loading_ && !has_icon_) {
        // The spinner takes the label's place, so the button keeps the width of its label.
        QStyleOptionButton option;
        initStyleOption(&option);
        // Clearing the text in this copy of the option leaves the style to draw background and
        // border, while the button's real label still sets its size.
        option.text.clear();
        QPainter painter(this);
        style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);
        const int side = icon_px();
        // Centred: a 100 px wide button with a 14 px spinner puts it at (100 - 14) / 2 = 43.
        painter.drawPixmap(QRect((width() - side) / 2, (height() - side) / 2, side, side),
                           Spinner::frame(side, text_color_, angle_, devicePixelRatioF()));
    } else {
        QPushButton::paintEvent(event);
    }
    // Drawn last so that it lies over the button; the painter above is already gone by this point.
    if (focus_ring_ && hasFocus()) paint_focus_ring(*this, theme::RADIUS, ring_color_);
}

void Button::focusInEvent(QFocusEvent* event) {
    // No update() is needed as in Surface, since the base class handler requests the repaint.
    focus_ring_ = ring_after_focus_in(focus_ring_, event->reason());
    setProperty("focus_ring", focus_ring_);
    QPushButton::focusInEvent(event);
}

void Button::focusOutEvent(QFocusEvent* event) {
    focus_ring_ = ring_after_focus_out(focus_ring_, event->reason());
    QPushButton::focusOutEvent(event);
}

void Button::showEvent(QShowEvent* event) {
    // The animation is created just for a button built as loading, hence the test.
    if (turn_) turn_->start();
    QPushButton::showEvent(event);
}

void Button::hideEvent(QHideEvent* event) {
    if (turn_) turn_->stop();
    QPushButton::hideEvent(event);
}

}  // namespace pelk_desktop::ui

/*
 * Paints a rounded box that can react to hover, clicks and keys, and supplies the shapes,
 * animation and focus ring rules other widgets share. Mouse releases, keys and activate() all emit
 * clicked, and the connection made in the constructor runs the current action. Hover and focus
 * events only change state and ask for a repaint; paintEvent then picks the colours and draws the
 * ring last. Surfaces with the page tab role in one parent's layout also form a list that the
 * arrow keys walk.
 */
#include "ui/widgets/surface.h"
#include "ui/widgets/button.h"

#include <algorithm>

#include <QEnterEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "ui/accessible.h"
#include "ui/theme.h"

namespace pelk_desktop::ui {

QPainterPath rounded(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// One turn of a spinner ring every 800 ms, for as long as it runs.
QVariantAnimation* turning(QObject* parent) {
    // The animation belongs to the parent and is returned stopped; the caller starts it.
    auto* turn = new QVariantAnimation(parent);
    turn->setStartValue(0.0);
    turn->setEndValue(360.0);
    turn->setDuration(800);
    turn->setLoopCount(-1);
    return turn;
}

Surface::Surface(Look look, QWidget* parent) : QWidget(parent), look_(std::move(look)) {
    apply_text_colour();
    // The action is looked up at each click, so set_action and take_over can replace it without
    // connecting again.
    connect(this, &Surface::clicked, this, [this] {
        if (action_) action_();
    });
}

void Surface::set_clickable(bool clickable) {
    clickable_ = clickable;
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(clickable ? Qt::TabFocus : Qt::NoFocus);
}

void Surface::set_action(std::function<void()> action) {
    action_ = std::move(action);
    set_clickable(true);
}

bool Surface::take_over(Surface& fresh) {
    if (look_ != fresh.look_) {
        // Read before the old look is overwritten: going from a clipped look to an unclipped one
        // must still reach apply_mask, which then clears the mask.
        const bool clip = look_.clip || fresh.look_.clip;
        look_ = fresh.look_;
        apply_text_colour();
        if (clip) apply_mask();
        update();
    }
    if (clickable_ != fresh.clickable_) set_clickable(fresh.clickable_);
    // Moved even when the looks are equal, since two actions cannot be compared; the fresh surface
    // gives its own up.
    action_ = std::move(fresh.action_);
    return true;
}

void Surface::activate() {
    if (clickable_) emit clicked();
}

void Surface::keyPressEvent(QKeyEvent* event) {
    // A key pressed here is the keyboard in use: where the focus goes next shows its ring.
    show_focus_ring();
    // Tab stepping comes first and reports whether it used the key; otherwise the key goes on to
    // the press check below.
    if (event->modifiers() == Qt::NoModifier && step_among_tabs(event->key())) return;
    const bool press = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Holding the key down counts as one press; the repeats go on to QWidget.
    if (clickable_ && press && !event->isAutoRepeat()) {
        emit clicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returns the visible tabs in layout order, or an empty list when the widget is not a page tab or
// its parent has no layout. Spacers have no widget, so the cast gives null and they are skipped.
QList<Surface*> tab_list_of(const QWidget* tab) {
    QList<Surface*> tabs;
    if (accessible_role(tab) != QAccessible::PageTab || !tab->parentWidget() || !tab->parentWidget()->layout()) {
        return tabs;
    }
    const QLayout* list = tab->parentWidget()->layout();
    for (int i = 0; i < list->count(); ++i) {
        auto* other = dynamic_cast<Surface*>(list->itemAt(i)->widget());
        if (other && other->isVisible() && accessible_role(other) == QAccessible::PageTab) tabs << other;
    }
    return tabs;
}

// The page tabs are a tab list: Up and Down move to the tab before and after, going round,
// Home and End to the first and the last. The tab reached is selected as well, since a page
// shows at once.
bool Surface::step_among_tabs(int key) {
    if (key != Qt::Key_Up && key != Qt::Key_Down && key != Qt::Key_Home && key != Qt::Key_End) return false;
    const QList<Surface*> tabs = tab_list_of(this);
    const qsizetype at = tabs.indexOf(this);
    // A surface that is not a visible page tab is not in the list, so the key is left to the
    // caller.
    if (at < 0) return false;
    const qsizetype count = tabs.size();
    qsizetype to = at;
    switch (key) {
        case Qt::Key_Up:
            // Adding count first keeps the remainder from going negative: with 3 tabs, Up from 0
            // gives (0 + 3 - 1) % 3 = 2.
            to = (at + count - 1) % count;
            break;
        case Qt::Key_Down:
            to = (at + 1) % count;
            break;
        case Qt::Key_Home:
            to = 0;
            break;
        default:
            to = count - 1;
            break;
    }
    Surface* reached = tabs[to];
    // The Tab reason makes ring_after_focus_in show the ring on the tab reached; a plain
    // setFocus() would hide it.
    reached->setFocus(Qt::TabFocusReason);
    reached->activate();
    return true;
}

// Sets the flag whether or not the surface has the focus, as when a child passes up a key it
// ignored; paintEvent checks hasFocus() before drawing.
void Surface::show_focus_ring() {
    focus_ring_ = true;
    setProperty("focus_ring", true);
    update();
}

void show_focus_ring(QWidget& widget) {
    if (auto* button = dynamic_cast<Button*>(&widget)) {
        button->show_focus_ring();
    } else if (auto* surface = dynamic_cast<Surface*>(&widget)) {
        surface->show_focus_ring();
    }
}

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

// Decides the ring when focus arrives: keyboard reasons show it, a mouse click or a plain
// setFocus() hides it, and a returning window or closing popup keeps the given state.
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

// The counterpart on leaving: the ring is remembered only across a window switch or a popup. After
// Tab, switching windows and back keeps it true; moving to another widget clears it.
bool ring_after_focus_out(bool shown, Qt::FocusReason reason) {
    return (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) && shown;
}

void paint_focus_ring(QWidget& widget, qreal radius, const QColor& colour) {
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 2));
    painter.setBrush(Qt::NoBrush);
    // Inset by half the 2 wide pen, the ring fills the outermost two units without being cut off.
    // The radius shrinks by the same 1 to follow the corner, and stops at 0 for square boxes.
    painter.drawPath(rounded(QRectF(widget.rect()).adjusted(1, 1, -1, -1), std::max<qreal>(0, radius - 1)));
}

void Surface::paintEvent(QPaintEvent*) {
    // An invalid colour means none is set: hover falls back to the normal colour, and a missing
    // fill or border is not drawn.
    const QColor fill = hovered_ && look_.hover_fill.isValid() ? look_.hover_fill : look_.fill;
    const QColor border = hovered_ && look_.hover_border.isValid() ? look_.hover_border : look_.border;
    if (!fill.isValid() && !border.isValid()) {
        if (focus_ring_ && hasFocus()) paint_focus_ring(*this, look_.radius, theme::color(theme::Slot::FocusRing));
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a unit in, the 1 wide border covers exactly the outermost unit instead of straddling
    // the edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = rounded(box, look_.radius);
    if (fill.isValid()) painter.fillPath(rounded(rect(), look_.radius), fill);
    if (border.isValid()) {
        painter.setPen(QPen(border, 1));
        painter.drawPath(path);
    }
    // Qt allows one active painter per widget, and paint_focus_ring opens its own, so this one
    // must end first.
    painter.end();
    if (focus_ring_ && hasFocus()) paint_focus_ring(*this, look_.radius, theme::color(theme::Slot::FocusRing));
}

void Surface::set_hovered(bool hovered) {
    if (hovered_ == hovered) return;
    hovered_ = hovered;
    apply_text_colour();
    update();
}

void Surface::apply_text_colour() {
    const QColor text = hovered_ && look_.hover_text.isValid() ? look_.hover_text : look_.text;
    if (!text.isValid()) return;
    QPalette p = palette();
    // Child widgets that set no WindowText of their own inherit this colour, so labels inside
    // follow the hover.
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
    // Qt sends the release to the widget that was pressed, even outside it, so dragging off before
    // letting go cancels the click.
    if (clickable_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void Surface::apply_mask() {
    if (look_.clip) {
        // The mask also cuts child widgets to the rounded corners. It is built for the current
        // size, so resizeEvent has to build it again.
        setMask(QRegion(rounded(rect(), look_.radius).toFillPolygon().toPolygon()));
    } else {
        clearMask();
    }
}

void Surface::resizeEvent(QResizeEvent* event) {
    if (look_.clip) apply_mask();
    QWidget::resizeEvent(event);
}

}  // namespace pelk_desktop::ui

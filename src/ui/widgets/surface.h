#pragma once

// Rounded boxes and the keyboard's focus ring, which every widget of the app paints.

#include <functional>

#include <QColor>
#include <QPainterPath>
#include <QWidget>

class QVariantAnimation;

namespace pelk_desktop::ui {

// A rounded rectangle's outline, the shape of every box the widgets paint.
QPainterPath rounded(const QRectF& rect, qreal radius);

// One turn of a spinner ring every 800 ms, for as long as it runs; owned by `parent`.
QVariantAnimation* turning(QObject* parent);

// The look of a rounded box; an invalid hover colour means "no change on hover".
struct Look {
    bool operator==(const Look&) const = default;

    QColor fill;
    QColor border;
    qreal radius = 0;
    QColor text;  // text colour inherited by the box's labels that set none of their own
    QColor hover_fill;
    QColor hover_border;
    QColor hover_text;
    bool clip = false;  // children are cut to the rounded box
};

// The focus ring shows for focus the keyboard brought (Tab, Backtab, a shortcut) and stays
// while the window is away and back; a click or a program moving focus shows none.
bool ring_after_focus_in(bool shown, Qt::FocusReason reason);
bool ring_after_focus_out(bool shown, Qt::FocusReason reason);

// Draws the keyboard focus ring: 2 px inside the control's rounded outline.
void paint_focus_ring(QWidget& widget, qreal radius, const QColor& colour);

// Shows the ring on a box or button that holds the focus, as a Tab to it would: for a Tab
// that found no other control and left the focus where it was.
void show_focus_ring(QWidget& widget);

// A rounded, optionally bordered and hoverable box; emits clicked() when made clickable.
// A clickable box is also a Tab stop, pressed with Space or Return, and shows a focus ring
// when the keyboard brought focus to it.
//
// The widgets of ui/widgets/ that the pages describe afresh on every render have a `take_over` that
// gives the live widget what another of its kind was built with, keeping what the user
// left on it (focus, hover, a running spinner); it answers false when the two differ too
// much for that, and the live widget is then replaced (see reconcile.h).
class Surface : public QWidget {
    Q_OBJECT
public:
    explicit Surface(Look look, QWidget* parent = nullptr);
    void set_clickable(bool clickable);
    // Makes the box clickable and runs `action` on each click.
    void set_action(std::function<void()> action);
    bool take_over(Surface& fresh);
    void show_focus_ring();

public slots:
    void activate();

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void set_hovered(bool hovered);
    bool step_among_tabs(int key);
    void apply_text_colour();

    void apply_mask();

    Look look_;
    std::function<void()> action_;
    bool hovered_ = false;
    bool clickable_ = false;
    bool focus_ring_ = false;
};

// The shown page tabs of the tab list `tab` stands in (its parent's layout), in order; empty
// when `tab` is not a page tab.
QList<Surface*> tab_list_of(const QWidget* tab);

}  // namespace pelk_desktop::ui

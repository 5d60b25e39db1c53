#pragma once

// The few self-painting widgets the building blocks are made of; each family has its own
// file under ui/widgets/.

#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include <QColor>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

class QVariantAnimation;

namespace pelk_desktop::ui {

// A rounded rectangle's outline, the shape of every box the widgets paint.
QPainterPath rounded(const QRectF& rect, qreal radius);

// One turn of a spinner ring every 800 ms, for as long as it runs; owned by `parent`.
QVariantAnimation* turning(QObject* parent);

// An embedded SVG drawn as a mask in `color` (icons are black outlines).
QPixmap tinted(std::string_view asset_path, QSize size, const QColor& color, qreal device_pixel_ratio);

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
// The widgets below that the pages describe afresh on every render have a `take_over` that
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

// An icon of the embedded set at a fixed size, tinted in `color`.
class Icon : public QWidget {
public:
    Icon(std::string_view asset_path, int size, QColor color, QWidget* parent = nullptr);
    bool take_over(const Icon& fresh);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string_view path_;
    QColor color_;
};

// A turning three-quarter ring; it animates only while shown.
class Spinner : public QWidget {
public:
    Spinner(int size, QColor color, QWidget* parent = nullptr);
    bool take_over(const Spinner& fresh);

    // One frame of the ring, used by loading buttons in place of their icon.
    static QPixmap frame(int size, const QColor& color, qreal angle, qreal device_pixel_ratio);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor color_;
    QVariantAnimation* turn_;
};

// The logo tile: gradient, hairline border, the white mark, and an optional glow that is
// painted around the tile without taking layout space.
class BrandTile : public QWidget {
public:
    BrandTile(qreal size, bool glow, QWidget* parent = nullptr);
    bool has_glow() const { return glow_ != nullptr; }
    bool take_over(const BrandTile& fresh) const { return size_ == fresh.size_ && has_glow() == fresh.has_glow(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void place_glow();

    qreal size_;
    QPointer<QWidget> glow_;  // a sibling once placed; its parent may delete it first
};

// One line of text cut with an ellipsis when it does not fit; it never asks for more
// width than it is given.
class ElidedLabel : public QWidget {
public:
    ElidedLabel(const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    // Where the text shown is itself a shortened one (a path cut in its middle), the whole
    // text for the tool tip and the screen reader.
    void set_whole_text(const QString& whole);
    bool take_over(const ElidedLabel& fresh);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// Wrapped text with a fixed line height, at most `max_width` wide; it reports the height
// it needs for any width, so layouts give it all its lines.
class Paragraph : public QWidget {
public:
    Paragraph(const QString& text, int line_height, int max_width, Qt::Alignment align, QWidget* parent = nullptr);
    QString text() const { return text_; }
    bool take_over(const Paragraph& fresh);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int natural_width() const;

    QString text_;
    QString lines_;
    int line_height_;
    Qt::Alignment align_;
    // Layouts ask the same questions many times per pass and each answer breaks the lines
    // anew; the answers hold until the font changes.
    mutable std::optional<int> natural_width_;
    mutable std::map<int, int> heights_;
};

enum class ButtonKind { Primary, Ghost, Danger };
enum class ButtonSize { Small, Large };

// The one button of the app. A loading button shows a spinner in place of its icon (or, on
// a button without one, in place of its label, so its width stays) and ignores clicks; it is
// never disabled and keeps the focus it has. Keyboard focus shows a ring inside its outline.
class Button : public QPushButton {
public:
    Button(const QString& label, ButtonKind kind, ButtonSize size, std::optional<std::string_view> icon, bool loading,
           QWidget* parent = nullptr);
    bool loading() const { return loading_; }
    // What a click does; a loading button does nothing.
    void set_action(std::function<void()> action) { action_ = std::move(action); }
    bool take_over(Button& fresh);
    void show_focus_ring();

protected:
    bool hitButton(const QPoint& pos) const override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Sets what the constructor was given; a running spinner keeps turning.
    void set_look(ButtonKind kind, ButtonSize size, std::optional<std::string_view> icon, bool loading);
    int icon_px() const;
    void show_frame(qreal angle);

    ButtonKind kind_;
    ButtonSize size_;
    std::optional<std::string_view> icon_;
    std::function<void()> action_;
    QColor text_color_;
    QColor ring_color_;
    bool loading_ = false;
    bool focus_ring_ = false;
    qreal angle_ = 0;
    QVariantAnimation* turn_ = nullptr;
};

}  // namespace pelk_desktop::ui

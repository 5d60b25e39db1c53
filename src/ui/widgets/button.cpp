#include "ui/widgets/button.h"
#include "ui/widgets/icon.h"
#include "ui/widgets/surface.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QVariantAnimation>

#include "ui/accessible.h"
#include "ui/theme.h"

namespace pelk_desktop::ui {

namespace {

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
    : QPushButton(parent), kind_(kind), size_(size) {
    // Read as a button that a modal dialog can hold back (see accessible.h). The role comes
    // before the label: setting a label makes Qt look up, and keep, the accessible object.
    set_accessible_role(this, QAccessible::Button);
    setText(label);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QPushButton::clicked, this, [this] {
        if (!loading_ && action_) action_();
    });
    set_look(kind, size, icon, loading);
}

void Button::set_look(ButtonKind kind, ButtonSize size, std::optional<std::string_view> icon, bool loading) {
    const bool restyle = kind != kind_ || size != size_;
    kind_ = kind;
    size_ = size;
    icon_ = icon;
    loading_ = loading;
    text_color_ = text_colour(kind);
    // On a filled button the accent ring would vanish into the fill; its own text colour shows.
    ring_color_ = kind == ButtonKind::Ghost ? theme::color(theme::Slot::FocusRing) : text_colour(kind);
    setProperty("kind", kind_name(kind));
    setProperty("sizing", size == ButtonSize::Small ? "small" : "large");
    setProperty("loading", loading);
    // The style sheet picks the colours and the height by these properties.
    if (restyle && testAttribute(Qt::WA_WState_Polished)) {
        style()->unpolish(this);
        style()->polish(this);
    }
    setCursor(loading ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setIconSize(QSize(icon_px(), icon_px()));
    setAccessibleDescription(loading ? QStringLiteral("正在进行") : QString());
    if (loading) {
        if (!turn_) {
            turn_ = turning(this);
            connect(turn_, &QVariantAnimation::valueChanged, this,
                    [this](const QVariant& angle) { show_frame(angle.toReal()); });
            show_frame(0);
            if (isVisible()) turn_->start();
        }
        return;
    }
    delete turn_;
    turn_ = nullptr;
    setIcon(icon ? QIcon(tinted(*icon, iconSize(), text_color_, devicePixelRatioF())) : QIcon());
    update();
}

bool Button::take_over(Button& fresh) {
    if (text() != fresh.text()) setText(fresh.text());
    if (kind_ != fresh.kind_ || size_ != fresh.size_ || icon_ != fresh.icon_ || loading_ != fresh.loading_) {
        set_look(fresh.kind_, fresh.size_, fresh.icon_, fresh.loading_);
    }
    action_ = std::move(fresh.action_);
    return true;
}

int Button::icon_px() const { return size_ == ButtonSize::Large ? 16 : 14; }

void Button::show_frame(qreal angle) {
    angle_ = angle;
    if (icon_) {
        setIcon(QIcon(Spinner::frame(icon_px(), text_color_, angle, devicePixelRatioF())));
    } else {
        update();
    }
}

bool Button::hitButton(const QPoint& pos) const { return !loading_ && QPushButton::hitButton(pos); }

void Button::keyPressEvent(QKeyEvent* event) {
    // A key pressed here is the keyboard in use: where the focus goes next shows its ring.
    show_focus_ring();
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (loading_ && (enter || event->key() == Qt::Key_Space)) {
        event->accept();
        return;
    }
    // Return and Enter press a focused button as Space does, in a dialog or not; Qt's own
    // button takes them only as a dialog's default.
    const bool unmodified = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (enter && unmodified) {
        event->accept();
        if (!event->isAutoRepeat()) click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void Button::paintEvent(QPaintEvent* event) {
    if (loading_ && !icon_) {
        // The spinner takes the label's place, so the button keeps the width of its label.
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text.clear();
        QPainter painter(this);
        style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);
        const int side = icon_px();
        painter.drawPixmap(QRect((width() - side) / 2, (height() - side) / 2, side, side),
                           Spinner::frame(side, text_color_, angle_, devicePixelRatioF()));
    } else {
        QPushButton::paintEvent(event);
    }
    if (focus_ring_ && hasFocus()) paint_focus_ring(*this, theme::RADIUS, ring_color_);
}

void Button::focusInEvent(QFocusEvent* event) {
    focus_ring_ = ring_after_focus_in(focus_ring_, event->reason());
    setProperty("focus_ring", focus_ring_);
    QPushButton::focusInEvent(event);
}

void Button::focusOutEvent(QFocusEvent* event) {
    focus_ring_ = ring_after_focus_out(focus_ring_, event->reason());
    QPushButton::focusOutEvent(event);
}

void Button::show_focus_ring() {
    focus_ring_ = true;
    setProperty("focus_ring", true);
    update();
}

void Button::showEvent(QShowEvent* event) {
    if (turn_) turn_->start();
    QPushButton::showEvent(event);
}

void Button::hideEvent(QHideEvent* event) {
    if (turn_) turn_->stop();
    QPushButton::hideEvent(event);
}

}  // namespace pelk_desktop::ui

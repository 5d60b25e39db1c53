#pragma once

// The one button of the app.

#include <functional>
#include <optional>
#include <string_view>

#include <QColor>
#include <QPointer>
#include <QPushButton>

class QVariantAnimation;

namespace pelk_desktop::ui {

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

#pragma once

#include <functional>

#include <QPointer>
#include <QString>
#include <QWidget>

namespace pelk_desktop::app {

class PelkApp;

// How long a toast stays on screen.
inline constexpr int TOAST_MILLISECONDS = 4000;

// A notification pushed to the window; it hides by itself.
struct Toast {
    enum class Kind { Info, Success, Warning, Error };
    Kind kind = Kind::Info;
    QString title;  // optional, shown first in semibold
    QString message;
    int milliseconds = TOAST_MILLISECONDS;
};

// A modal confirmation with a destructive confirm button and a cancel button.
struct Confirm {
    QString title;
    QString body;
    QString confirm_label;
    std::function<void()> on_confirm;
};

// The window's root view: the app's view, then the dialog layer, then the toast layer,
// each later one drawn above the earlier ones.
class Shell : public QWidget {
public:
    Shell(PelkApp* app, QWidget* window);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QPointer<PelkApp> app_;
};

// Actions reach the layers through the window they were given.
void push_toast(QWidget* window, Toast toast);
void open_confirm(QWidget* window, Confirm confirm);

}  // namespace pelk_desktop::app

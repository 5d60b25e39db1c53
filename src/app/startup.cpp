#include "app/startup.h"

#include <QApplication>
#include <QScreen>
#include <QWindow>

#include "app/macos_window.h"
#include "app/pelk_app.h"
#include "app/shell.h"
#include "app/single_instance.h"
#include "core/log.h"
#include "core/product.h"
#include "icon/app_icon.h"
#include "ui/blocks.h"
#include "ui/theme.h"

namespace pelk_desktop::app {

namespace {

constexpr QSize INITIAL_SIZE(1000, 700);
constexpr QSize MINIMUM_SIZE(880, 600);

QRect centred_bounds() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    QRect bounds(QPoint(0, 0), INITIAL_SIZE);
    if (screen) bounds.moveCenter(screen->availableGeometry().center());
    return bounds;
}

}  // namespace

Window open_window() {
    auto widget = std::make_unique<QWidget>();
    widget->setObjectName(QStringLiteral("window"));
    widget->setWindowTitle(QString());
    widget->setGeometry(centred_bounds());
    widget->setMinimumSize(MINIMUM_SIZE);
    PelkApp* app = PelkApp::create(widget.get());
    new Shell(app, widget.get());
    return {std::move(widget), app};
}

int run(int argc, char** argv, const std::function<void(QWidget&)>& on_shown) {
    log::init_from_env();
    QApplication toolkit(argc, argv);
    InstanceGuard guard;
    if (guard.claim() == Launch::Second) return 0;
    QGuiApplication::setDesktopFileName(ui::qstring(APP_ID));
    QGuiApplication::setWindowIcon(icon::window_icon());
    // Where the system draws a title bar (macOS hides the title), it names the product.
    QGuiApplication::setApplicationDisplayName(ui::qstring(PRODUCT_NAME));
    theme::apply(toolkit);

    Window window = open_window();
    QWidget* widget = window.widget.get();
    QObject::connect(&guard, &InstanceGuard::raise_requested, widget, [widget] { bring_to_front(*widget); });
    window.app->start();
    window.widget->show();
    if (!window.widget->windowHandle() || !window.widget->windowHandle()->handle()) {
        log::get(log::Target::App).critical("窗口创建失败: 系统没有给出可用的窗口");
        return 1;
    }
    macos::style_window(*window.widget);
    window.widget->raise();
    window.widget->activateWindow();
    if (on_shown) on_shown(*window.widget);
    const int status = toolkit.exec();
    window.app->abandon_background_work();
    return status;
}

}  // namespace pelk_desktop::app

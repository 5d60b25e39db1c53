#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QScreen>
#include <QWidget>

#include "core/platform.h"

namespace pelk_desktop::app {

class PelkApp;

struct Window {
    std::unique_ptr<QWidget> widget;
    PelkApp* app;
};

// The one window, where the user left it or else fitted to `screen` (the primary screen when
// null; see place_window), with the app state created first, then the Shell around it.
// Not shown yet.
Window open_window(const QScreen* screen = nullptr);

// The toolkit's own words (the folder picker's buttons, a text field's menu) in Chinese, as
// Qt ships them, whatever the system's language: every other word of the app is Chinese.
// Left in English where the translation is not installed.
void translate_the_toolkit(QCoreApplication& toolkit);

// What `--help` prints, naming `system`'s folders for the settings and the logs.
std::string help_text(const platform::Values& system = platform::CURRENT);

// Everything between process start and the event loop: log, toolkit, theme, window.
// `on_shown` (for measurements) gets the window once it is shown. Returns the event
// loop's exit code.
int run(int argc, char** argv, const std::function<void(QWidget&)>& on_shown = {});

}  // namespace pelk_desktop::app

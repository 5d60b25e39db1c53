#pragma once

#include <memory>

#include <QWidget>

namespace pelk_desktop::app {

class PelkApp;

struct Window {
    std::unique_ptr<QWidget> widget;
    PelkApp* app;
};

// The one window: 1000 x 700 centred on the default screen, at least 880 x 600, with the
// app state created first, then the Shell around it. Not shown yet.
Window open_window();

// Everything between process start and the event loop: log, toolkit, theme, window.
// Returns the event loop's exit code.
int run(int argc, char** argv);

}  // namespace pelk_desktop::app

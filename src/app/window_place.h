#pragma once

#include <QRect>
#include <QScreen>
#include <QSize>
#include <QWidget>

#include "core/error.h"

namespace pelk_desktop::app {

// Where the window opens on a screen with this available geometry (logical pixels, panels
// and docks left out) and how small it may be made there: 1000 x 700 centred, at least
// 880 x 600, both shrunk to the screen less a margin where they do not fit.
struct WindowBounds {
    QRect geometry;
    QSize minimum;

    bool operator==(const WindowBounds&) const = default;
};
WindowBounds window_bounds(const QRect& available);

// Puts the window where the user left it at the last run (size, position, maximized),
// moved onto a screen present now, else at window_bounds() of `screen`; the minimum is
// that of the screen it lands on. Not shown yet.
void place_window(QWidget& window, const QScreen& screen);

// Keeps the window's size, position and maximized state for the next start when they differ
// from what place_window() gave it; writes nothing otherwise.
Result<void> remember_place(const QWidget& window);

}  // namespace pelk_desktop::app

#pragma once

#include <QRect>
#include <QScreen>
#include <QSize>
#include <QWidget>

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

// Puts the window at window_bounds() of `screen`, with that screen's minimum. Not shown yet.
void place_window(QWidget& window, const QScreen& screen);

}  // namespace pelk_desktop::app

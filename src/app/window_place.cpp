#include "app/window_place.h"

#include <algorithm>

namespace pelk_desktop::app {

namespace {

constexpr QSize INITIAL_SIZE(1000, 700);
constexpr QSize MINIMUM_SIZE(880, 600);
// Kept free on every side of a window that had to shrink to the screen: room for the frame
// and title bar the system draws around it, so those stay on the screen too.
constexpr int MARGIN = 32;

// The wanted length, or the available one less the margin on both sides where it does not
// fit; the margin itself shrinks on a tiny screen, so the result always lies within it.
int shrunk(int wanted, int available) {
    const int margin = std::min(MARGIN, available / 8);
    return std::min(wanted, available - 2 * margin);
}

}  // namespace

WindowBounds window_bounds(const QRect& available) {
    const QSize size(shrunk(INITIAL_SIZE.width(), available.width()),
                     shrunk(INITIAL_SIZE.height(), available.height()));
    QRect geometry(QPoint(0, 0), size);
    geometry.moveCenter(available.center());
    return {geometry, MINIMUM_SIZE.boundedTo(size)};
}

void place_window(QWidget& window, const QScreen& screen) {
    const WindowBounds bounds = window_bounds(screen.availableGeometry());
    window.setGeometry(bounds.geometry);
    window.setMinimumSize(bounds.minimum);
}

}  // namespace pelk_desktop::app

#include "app/window_place.h"

#include <algorithm>

#include <QGuiApplication>
#include <QSettings>
#include <QVariant>

#include "core/settings.h"

namespace pelk_desktop::app {

namespace {

constexpr QSize INITIAL_SIZE(1000, 700);
constexpr QSize MINIMUM_SIZE(880, 600);
// Kept free on every side of a window that had to shrink to the screen: room for the frame
// and title bar the system draws around it, so those stay on the screen too.
constexpr int MARGIN = 32;

// The native settings file of the window's place, in the data folder beside the settings:
// an INI file on Linux, a property list on macOS.
#ifdef Q_OS_MACOS
constexpr const char* PLACE_FILE = "window.plist";
#else
constexpr const char* PLACE_FILE = "window.conf";
#endif
constexpr const char* GEOMETRY_KEY = "window/geometry";
// What place_window() gave the window, to tell a change by the user at the end.
constexpr const char* PLACED_GEOMETRY = "placed-geometry";
constexpr const char* PLACED_MAXIMIZED = "placed-maximized";
// What the log says above the cause when the place could not be kept.
constexpr const char* NOT_KEPT = "窗口的位置和大小没能保存";

QString place_file() { return QString::fromStdString((settings::data_dir() / PLACE_FILE).string()); }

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
    const QSettings store(place_file(), QSettings::NativeFormat);
    // The toolkit puts a rect that lies off the screen it was saved on, or on a screen that
    // is gone, back within one present now; it refuses a record it cannot read, or one made
    // on a screen of a very different size, and then the window opens as it would the first time.
    const bool restored = window.restoreGeometry(store.value(GEOMETRY_KEY).toByteArray());
    const QScreen* landed = restored ? QGuiApplication::screenAt(window.normalGeometry().center()) : nullptr;
    const WindowBounds bounds = window_bounds((landed ? *landed : screen).availableGeometry());
    if (!restored) window.setGeometry(bounds.geometry);
    window.setMinimumSize(bounds.minimum);
    window.setProperty(PLACED_GEOMETRY, window.normalGeometry());
    window.setProperty(PLACED_MAXIMIZED, window.isMaximized());
}

Result<void> remember_place(const QWidget& window) {
    if (window.normalGeometry() == window.property(PLACED_GEOMETRY).toRect() &&
        window.isMaximized() == window.property(PLACED_MAXIMIZED).toBool()) {
        return {};
    }
    // Created owner-only like the rest of the data folder, which the toolkit would not do.
    if (auto dir = settings::ensure_data_dir(); !dir) return fail(dir.error().context("{}", NOT_KEPT));
    QSettings store(place_file(), QSettings::NativeFormat);
    store.setValue(GEOMETRY_KEY, window.saveGeometry());
    store.sync();
    if (store.status() != QSettings::NoError) {
        return fail(Error(fmt::format("写入 {} 失败", store.fileName().toStdString())).context("{}", NOT_KEPT));
    }
    return {};
}

}  // namespace pelk_desktop::app

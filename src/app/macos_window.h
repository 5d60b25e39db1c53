#pragma once

#include <QWidget>

namespace pelk_desktop::app::macos {

// On macOS: a transparent title bar without a title, content drawn under it, and the
// window buttons at (9, 9). Elsewhere the system's own decorations stay as they are.
#ifdef Q_OS_MACOS
void style_window(QWidget& window);
#else
inline void style_window(QWidget&) {}
#endif

}  // namespace pelk_desktop::app::macos

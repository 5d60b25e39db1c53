#pragma once

#include <QIcon>
#include <QImage>

namespace pelk_desktop::icon {

// The program's icon (assets::app_icon_svg) drawn on a transparent square of `side` pixels.
QImage render(int side);

// The window icon: the program's icon at the sizes window managers and docks ask for.
QIcon window_icon();

}  // namespace pelk_desktop::icon

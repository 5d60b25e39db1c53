#pragma once

#include <string_view>

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;

namespace pelk_desktop::theme {

// The colour slots, in the order they are written.
enum class Slot {
    Background,
    Foreground,
    Border,
    FocusRing,
    Caret,
    Selection,
    Primary,
    PrimaryHover,
    PrimaryPressed,
    OnPrimary,
    Secondary,
    SecondaryHover,
    SecondaryPressed,
    OnSecondary,
    Muted,
    MutedText,
    Accent,
    OnAccent,
    InputBorder,
    Popover,
    OnPopover,
    GroupBox,
    OnGroupBox,
    TitleBar,
    TitleBarBorder,
    Sidebar,
    SidebarText,
    SidebarBorder,
    SidebarAccent,
    OnSidebarAccent,
    SidebarPrimary,
    OnSidebarPrimary,
    List,
    ListHover,
    ListActive,
    ListActiveBorder,
    Link,
    LinkHover,
    LinkPressed,
    Danger,
    OnDanger,
    Success,
    OnSuccess,
    Warning,
    OnWarning,
    Progress,
    SwitchTrack,
    Skeleton,
    ScrollTrack,
    ScrollThumb,
    ScrollThumbHover,
    WindowBorder,
    Overlay,
};
inline constexpr int SLOT_COUNT = 53;

inline constexpr qreal FONT_SIZE = 14;
inline constexpr int RADIUS = 8;
inline constexpr int RADIUS_LARGE = 12;

// "#RRGGBB" or "#RRGGBBAA" (alpha last, as the palette is written).
QColor hex(std::string_view text);

QColor color(Slot slot);

// "SF Mono" where installed, else the system's fixed-width family.
QString mono_family();

// A font of the given logical pixel size; fractional sizes are kept.
QFont font(qreal px, int weight = 400, bool mono = false);

// Dark mode, the base font, the palette and the application style sheet. Called once at startup.
void apply(QApplication& app);

// The application style sheet (exposed so tests can check rules against the slots).
QString style_sheet();

}  // namespace pelk_desktop::theme

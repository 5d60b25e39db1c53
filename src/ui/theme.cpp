/*
 * Turns one table of colour texts into the application's dark look. A slot's enum value indexes
 * the table and `hex` parses the text found there; `css` then writes the colour for style sheets,
 * while `palette` hands it to the roles Qt's styles draw from. `apply` needs a constructed
 * QApplication and installs style, palette, font and sheet in that order. Colours are parsed again
 * on each request; the fixed-width family is the one result that is kept.
 */
#include "ui/theme.h"

#include <array>

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>

namespace pelk_desktop::theme {

namespace {

// The slot is stored beside its text just so that `slots_in_order` can compare a row's place with
// its enumerator; lookups go by index.
struct SlotValue {
    Slot slot;
    std::string_view value;
};

// Every colour the toolkit's own controls draw with, in the order they are written.
constexpr std::array<SlotValue, SLOT_COUNT> SLOTS = {{
    {Slot::Background, "#000000"},
    {Slot::Foreground, "#F5F5F5"},
    {Slot::Border, "#FFFFFF1A"},
    {Slot::FocusRing, "#2F7CF6"},
    {Slot::Caret, "#2F7CF6"},
    {Slot::Selection, "#2F7CF624"},
    {Slot::Primary, "#2F7CF6"},
    {Slot::PrimaryHover, "#4A8EFB"},
    {Slot::PrimaryPressed, "#2568D4"},
    {Slot::OnPrimary, "#FFFFFF"},
    {Slot::Secondary, "#141416"},
    {Slot::SecondaryHover, "#1C1C20"},
    {Slot::SecondaryPressed, "#1C1C20"},
    {Slot::OnSecondary, "#F5F5F5"},
    {Slot::Muted, "#141416"},
    {Slot::MutedText, "#A1A1AA"},
    {Slot::Accent, "#FFFFFF0D"},
    {Slot::OnAccent, "#F5F5F5"},
    {Slot::InputBorder, "#FFFFFF1A"},
    {Slot::Popover, "#0B0B0C"},
    {Slot::OnPopover, "#F5F5F5"},
    {Slot::GroupBox, "#0B0B0C"},
    {Slot::OnGroupBox, "#F5F5F5"},
    {Slot::TitleBar, "#000000"},
    {Slot::TitleBarBorder, "#FFFFFF1A"},
    {Slot::Sidebar, "#000000"},
    {Slot::SidebarText, "#A1A1AA"},
    {Slot::SidebarBorder, "#FFFFFF1A"},
    {Slot::SidebarAccent, "#FFFFFF0D"},
    {Slot::OnSidebarAccent, "#F5F5F5"},
    {Slot::SidebarPrimary, "#2F7CF6"},
    {Slot::OnSidebarPrimary, "#FFFFFF"},
    {Slot::List, "#0B0B0C"},
    {Slot::ListHover, "#FFFFFF0D"},
    {Slot::ListActive, "#2F7CF624"},
    {Slot::ListActiveBorder, "#2F7CF6"},
    {Slot::Link, "#2F7CF6"},
    {Slot::LinkHover, "#4A8EFB"},
    {Slot::LinkPressed, "#2568D4"},
    {Slot::Danger, "#F05252"},
    {Slot::OnDanger, "#FFFFFF"},
    {Slot::Success, "#31C48D"},
    {Slot::OnSuccess, "#04180F"},
    {Slot::Warning, "#E3A008"},
    {Slot::OnWarning, "#1A1200"},
    {Slot::Progress, "#2F7CF6"},
    {Slot::SwitchTrack, "#1C1C20"},
    {Slot::Skeleton, "#141416"},
    {Slot::ScrollTrack, "#00000000"},
    {Slot::ScrollThumb, "#FFFFFF26"},
    {Slot::ScrollThumbHover, "#FFFFFF40"},
    {Slot::WindowBorder, "#FFFFFF1A"},
    {Slot::Overlay, "#000000B8"},
}};

// `color` indexes the table without searching, so a swapped row would silently give two slots each
// other's colour. Border, for example, has the value 2 and must be SLOTS[2]. A row left out at the
// end fails too: the array fills it with slot value 0, which does not equal its index 52.
constexpr bool slots_in_order() {
    for (std::size_t i = 0; i < SLOTS.size(); ++i) {
        if (static_cast<std::size_t>(SLOTS[i].slot) != i) return false;
    }
    return true;
}
static_assert(slots_in_order(), "the slot table follows the Slot enumeration");

// The -1 is what `hex` looks for to reject a text before any byte is put together.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects two digits already checked by `hex`; "2F" gives 2 * 16 + 15 = 47.
int hex_byte(std::string_view text, std::size_t at) { return hex_digit(text[at]) * 16 + hex_digit(text[at + 1]); }

// Style sheets cannot take #RRGGBBAA (Qt reads eight digits as #AARRGGBB).
QString css(Slot slot) {
    // Alpha goes out as a number from 0 to 255, so "#FFFFFF1A" becomes rgba(255, 255, 255, 26).
    const QColor c = color(slot);
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QPalette palette() {
    QPalette p;
    // Writes the active, inactive and disabled groups at once.
    const auto set = [&p](QPalette::ColorRole role, Slot slot) { p.setColor(QPalette::All, role, color(slot)); };
    set(QPalette::Window, Slot::Background);
    set(QPalette::WindowText, Slot::Foreground);
    set(QPalette::Base, Slot::List);
    set(QPalette::AlternateBase, Slot::Muted);
    set(QPalette::Text, Slot::Foreground);
    set(QPalette::PlaceholderText, Slot::MutedText);
    set(QPalette::Button, Slot::Secondary);
    set(QPalette::ButtonText, Slot::OnSecondary);
    set(QPalette::BrightText, Slot::OnDanger);
    set(QPalette::Highlight, Slot::Selection);
    set(QPalette::HighlightedText, Slot::Foreground);
    set(QPalette::Link, Slot::Link);
    set(QPalette::LinkVisited, Slot::Link);
    set(QPalette::ToolTipBase, Slot::Popover);
    set(QPalette::ToolTipText, Slot::OnPopover);
    set(QPalette::Light, Slot::SecondaryHover);
    set(QPalette::Midlight, Slot::SecondaryHover);
    set(QPalette::Mid, Slot::Secondary);
    set(QPalette::Dark, Slot::Popover);
    set(QPalette::Shadow, Slot::Background);
    // The disabled group gets its dimmed text last, because `set` above has already written that
    // group and would overwrite these three roles if it ran afterwards.
    p.setColor(QPalette::Disabled, QPalette::WindowText, color(Slot::MutedText));
    p.setColor(QPalette::Disabled, QPalette::Text, color(Slot::MutedText));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, color(Slot::MutedText));
    return p;
}

}  // namespace

// Any malformed text gives an invalid QColor instead of a guess, and callers can tell it by
// isValid().
QColor hex(std::string_view text) {
    // The length is tested first, so an empty text never reaches text[0].
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return {};
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (hex_digit(text[i]) < 0) return {};
    }
    // Six digits mean opaque. "#2F7CF624" gives red 47, green 124, blue 246 and alpha 0x24 = 36.
    const int alpha = text.size() == 9 ? hex_byte(text, 7) : 255;
    return QColor(hex_byte(text, 1), hex_byte(text, 3), hex_byte(text, 5), alpha);
}

// The index is not checked at run time: the argument has to be one of the enumerators.
QColor color(Slot slot) { return hex(SLOTS[static_cast<std::size_t>(slot)].value); }

// The font lookup runs on the first call and its answer stays for the life of the process, so that
// call has to come after the application object exists.
QString mono_family() {
    static const QString family = [] {
        const QString wanted = QStringLiteral("SF Mono");
        if (QFontDatabase::hasFamily(wanted)) return wanted;
        return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    }();
    return family;
}

// A proportional font starts as a copy of the application font, so it follows the family `apply`
// has set.
QFont font(qreal px, int weight, bool mono) {
    QFont f = mono ? QFont(mono_family()) : QApplication::font();
    if (mono) f.setStyleHint(QFont::Monospace);
    // Point sizes keep fractional pixel sizes (12.5 px) that setPixelSize would round.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Points are 1/72 inch: 14 px at 96 dpi is 14 * 72 / 96 = 10.5 pt, and at 72 dpi it is 14 pt.
    // With no screen, 96 stands in so the division still works.
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    f.setPointSizeF(px * 72.0 / dpi);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

// Placeholders are numbered afresh in each block, since every block is filled before it is
// appended. Between rules of equal weight the later one wins, so the order of the blocks and of
// the states inside them matters.
QString style_sheet() {
    const QString radius = QString::number(RADIUS);
    const QString large = QString::number(RADIUS_LARGE);
    QString s;
    s += QStringLiteral(
             "QToolTip { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; padding: 4px 8px; }\n")
             .arg(css(Slot::Popover), css(Slot::OnPopover), css(Slot::Border), radius);
    s += QStringLiteral(
             "QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; padding: 4px; }\n"
             "QMenu::item { padding: 6px 12px; border-radius: %5px; }\n"
             "QMenu::item:selected { background: %6; color: %7; }\n")
             .arg(css(Slot::Popover), css(Slot::OnPopover), css(Slot::Border), large, radius, css(Slot::Accent),
                  css(Slot::OnAccent));
    // %2 serves both the text and the selected text, so selecting changes just the background
    // behind the letters.
    s += QStringLiteral(
             "QLineEdit, QPlainTextEdit, QTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: "
             "%4px; "
             "padding: 5px 8px; selection-background-color: %5; selection-color: %2; }\n"
             "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border-color: %6; }\n")
             .arg(css(Slot::Muted), css(Slot::Foreground), css(Slot::InputBorder), radius, css(Slot::Selection),
                  css(Slot::FocusRing));
    s += QStringLiteral(
             "QProgressBar { background: %1; border: none; border-radius: 3px; }\n"
             "QProgressBar::chunk { background: %2; border-radius: 3px; }\n")
             .arg(css(Slot::SwitchTrack), css(Slot::Progress));
    // The second rule reaches the content widget inside the viewport, letting the window's
    // background show through. A 10 px bar less 2 px margin on both sides leaves a 6 px thumb,
    // which the 3 px radius rounds off fully. Zero-sized line and page parts remove the arrow
    // buttons.
    s += QStringLiteral(
             "QScrollArea { background: transparent; border: none; }\n"
             "QScrollArea > QWidget > QWidget { background: transparent; }\n"
             "QScrollBar:vertical { background: %1; width: 10px; margin: 2px; }\n"
             "QScrollBar:horizontal { background: %1; height: 10px; margin: 2px; }\n"
             "QScrollBar::handle { background: %2; border-radius: 3px; min-height: 28px; min-width: 28px; }\n"
             "QScrollBar::handle:hover { background: %3; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line, QScrollBar::add-page, QScrollBar::sub-page "
             "{ background: none; border: none; width: 0; height: 0; }\n")
             .arg(css(Slot::ScrollTrack), css(Slot::ScrollThumb), css(Slot::ScrollThumbHover));
    // Heights count the content box only; with the 1 px border buttons are 28 and 40 px tall.
    // Buttons draw their own focus ring, for keyboard focus only (ui::Button).
    s += QStringLiteral(
             "QPushButton { border-radius: %1px; border: 1px solid transparent; padding: 0 12px; outline: none; }\n"
             "QPushButton[sizing=\"small\"] { min-height: 26px; max-height: 26px; padding: 0 10px; font-size: 13px; }\n"
             "QPushButton[sizing=\"large\"] { min-height: 38px; max-height: 38px; padding: 0 18px; font-size: 14px; "
             "font-weight: 600; }\n")
             .arg(radius);
    // The `kind` values must match the property that ui::Button sets from `kind_name`. A pressed
    // button is normally hovered too, so :pressed stands after :hover to win.
    s += QStringLiteral(
             "QPushButton[kind=\"primary\"] { background: %1; color: %2; }\n"
             "QPushButton[kind=\"primary\"]:hover { background: %3; }\n"
             "QPushButton[kind=\"primary\"]:pressed { background: %4; }\n")
             .arg(css(Slot::Primary), css(Slot::OnPrimary), css(Slot::PrimaryHover), css(Slot::PrimaryPressed));
    // The border colour replaces the transparent 1 px border of the base rule, so a ghost button
    // is as large as a filled one.
    s += QStringLiteral(
             "QPushButton[kind=\"ghost\"] { background: transparent; color: %1; border-color: %2; }\n"
             "QPushButton[kind=\"ghost\"]:hover { background: %3; }\n"
             "QPushButton[kind=\"ghost\"]:pressed { background: %4; }\n")
             .arg(css(Slot::OnSecondary), css(Slot::Border), css(Slot::SecondaryHover), css(Slot::SecondaryPressed));
    // Hovering keeps the fill and colours the border already reserved, so nothing shifts under the
    // pointer.
    s += QStringLiteral(
             "QPushButton[kind=\"danger\"] { background: %1; color: %2; }\n"
             "QPushButton[kind=\"danger\"]:hover { background: %1; border-color: %3; }\n")
             .arg(css(Slot::Danger), css(Slot::OnDanger), css(Slot::OnDanger));
    return s;
}

// The application takes ownership of the style object.
void apply(QApplication& app) {
    // Fusion draws every control from the palette, so the dark palette below is the whole
    // look whatever the system appearance is.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setPalette(palette());
    // `font` starts from the current application font, so this keeps the platform's family and
    // changes size and weight.
    app.setFont(font(FONT_SIZE));
    app.setStyleSheet(style_sheet());
}

}  // namespace pelk_desktop::theme

#include "app/window_place.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

#include <QGuiApplication>
#include <QString>
#include <QVariant>

#include "core/fs.h"
#include "core/settings.h"

namespace pelk_desktop::app {

namespace {

constexpr QSize INITIAL_SIZE(1000, 700);
constexpr QSize MINIMUM_SIZE(880, 600);
// Kept free on every side of a window that had to shrink to the screen: room for the frame
// and title bar the system draws around it, so those stay on the screen too.
constexpr int MARGIN = 32;

// The window's place, in the data folder beside the settings: an INI file as QSettings wrote
// it in earlier versions, read and written here only through the data folder's own checks.
constexpr const char* PLACE_FILE = "window.conf";
// A kept place is a hundred bytes or so; a longer file was not written for us.
constexpr std::size_t PLACE_FILE_LIMIT = 64 * 1024;
constexpr std::string_view PLACE_SECTION = "[window]";
constexpr std::string_view GEOMETRY_KEY = "geometry";
constexpr QLatin1StringView BYTE_ARRAY_START("@ByteArray(");
// What place_window() gave the window, to tell a change by the user at the end.
constexpr const char* PLACED_GEOMETRY = "placed-geometry";
constexpr const char* PLACED_MAXIMIZED = "placed-maximized";
// What the log says above the cause when the place could not be kept.
constexpr const char* NOT_KEPT = "窗口的位置和大小没能保存";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The raw value of `key` in `section` of an INI file, nothing when it has none.
std::optional<std::string_view> ini_value(std::string_view file, std::string_view section, std::string_view key) {
    std::string_view current;
    for (const auto range : std::views::split(file, '\n')) {
        const std::string_view line = trimmed(std::string_view(range.begin(), range.end()));
        if (line.starts_with('[')) {
            current = line;
            continue;
        }
        const auto equals = line.find('=');
        if (current == section && equals != std::string_view::npos && trimmed(line.substr(0, equals)) == key) {
            return trimmed(line.substr(equals + 1));
        }
    }
    return std::nullopt;
}

bool is_hex_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal_digit(char32_t c) { return c >= '0' && c <= '7'; }

// The number the digits from `at` on spell in `base`, moving `at` past them.
char32_t number_at(const std::u32string& text, std::size_t& at, int base) {
    char32_t value = 0;
    const auto is_digit = base == 16 ? is_hex_digit : is_octal_digit;
    while (at < text.size() && is_digit(text[at]) && value <= 0x10FFFF) {
        const char32_t c = text[at++];
        value = value * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

// A value as QSettings reads one from an INI file: quotes dropped, escapes decoded ("\n",
// "\x1f", "\0" and the like). Nothing for a list (a comma outside quotes) or a broken escape.
std::optional<std::u32string> unescaped(std::string_view value) {
    constexpr std::string_view NAMED = "a\ab\bf\fn\nr\rt\tv\v\"\"''??\\\\";
    const std::u32string text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).toStdU32String();
    std::u32string out;
    bool quoted = false;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = text[at++];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            return std::nullopt;
        } else if (c != '\\') {
            out += c;
        } else if (at == text.size()) {
            return std::nullopt;
        } else if (const char32_t escape = text[at++]; escape == 'x' || is_octal_digit(escape)) {
            if (escape != 'x') --at;
            out += number_at(text, at, escape == 'x' ? 16 : 8);
        } else if (const auto named = NAMED.find(static_cast<char>(escape)); escape < 0x80 && named % 2 == 0) {
            out += static_cast<char32_t>(NAMED[named + 1]);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The geometry record in the text of a place file, empty when it holds none.
QByteArray geometry_in(std::string_view file) {
    const auto value = ini_value(file, PLACE_SECTION, GEOMETRY_KEY);
    if (!value) return {};
    const auto text = unescaped(*value);
    if (!text) return {};
    const QString record = QString::fromStdU32String(*text);
    if (!record.startsWith(BYTE_ARRAY_START) || !record.endsWith(u')')) return {};
    const QString bytes = record.sliced(BYTE_ARRAY_START.size(), record.size() - BYTE_ARRAY_START.size() - 1);
    if (std::ranges::any_of(bytes, [](QChar c) { return c.unicode() > 0xFF; })) return {};
    return bytes.toLatin1();
}

// The place file for this geometry record, written as QSettings writes a byte array, so
// that an earlier version reads it too: printable ASCII as it is, every other byte and the
// ones that mean something in a value as "\x" escapes, and a hex digit right after one also
// escaped, as it would read as part of it otherwise.
std::string place_file_text(const QByteArray& geometry) {
    std::string value(BYTE_ARRAY_START.data(), BYTE_ARRAY_START.size());
    bool after_escape = false;
    for (const char c : geometry) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x20 && byte < 0x7F &&
                           std::string_view("\"\\;,=").find(c) == std::string_view::npos &&
                           !(after_escape && is_hex_digit(byte));
        value += plain ? std::string(1, c) : fmt::format("\\x{:x}", byte);
        after_escape = !plain;
    }
    value += ')';
    return fmt::format("{}\n{}={}\n", PLACE_SECTION, GEOMETRY_KEY, value);
}

// The geometry record the last run kept, empty when there is none that can be read: a file
// that is not a regular one of the user's, or longer than a place can be, is skipped with a
// warning in the log, and a FIFO is never opened blocking.
QByteArray kept_geometry() {
    const auto file = fs::read_bytes(settings::data_dir() / PLACE_FILE, PLACE_FILE_LIMIT, fs::Owner::User);
    return file ? geometry_in(*file) : QByteArray();
}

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
    // The toolkit puts a rect that lies off the screen it was saved on, or on a screen that
    // is gone, back within one present now; it refuses a record it cannot read, or one made
    // on a screen of a very different size, and then the window opens as it would the first time.
    const bool restored = window.restoreGeometry(kept_geometry());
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
    // Created owner-only like the rest of the data folder.
    auto dir = settings::ensure_data_dir();
    if (!dir) return fail(dir.error().context("{}", NOT_KEPT));
    // Replaced, never written into: a link in its place goes, and what it led to stays as it was.
    const std::filesystem::path path = *dir / PLACE_FILE;
    if (auto written = fs::write_atomic(path, place_file_text(window.saveGeometry()), 0600); !written) {
        return fail(written.error().context("写入 {}", path.string()).context("{}", NOT_KEPT));
    }
    return {};
}

}  // namespace pelk_desktop::app

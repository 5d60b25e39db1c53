#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/embedded.h"

namespace pelk_desktop::assets {

// The brand mark and the 38 line icons, compiled in by the build, in list order.
extern const std::array<EmbeddedFile, 39> FILES;

struct Assets {
    // The document whose path equals `path` byte for byte; nothing for any other path.
    static std::optional<std::string_view> load(std::string_view path);
    // Every path in list order; the prefix is ignored.
    static const std::array<std::string_view, 39>& list(std::string_view prefix);
};

// The icons the program's pages name.
enum class AppIcon {
    Plug,
    CircleUser,
    Info,
    Refresh,
    FolderOpen,
    Download,
    ExternalLink,
    LogOut,
    CircleCheck,
    TriangleAlert,
    Globe,
    ShieldCheck,
};

std::string_view path(AppIcon icon);

// The program's icon as an SVG document on a 256 × 256 canvas: the brand mark drawn in white
// on the rounded blue gradient tile the pages show it on.
std::string app_icon_svg();

}  // namespace pelk_desktop::assets

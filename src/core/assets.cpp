/*
 * Looks up the documents compiled into FILES and composes the program's icon from one of them.
 * path() turns an AppIcon into a path that load() can be asked for, and app_icon_svg() loads the
 * brand mark, splits it into root tag and content, and sets both into a tile of its own.
 */
#include "core/assets.h"

#include <regex>

#include <fmt/format.h>

namespace pelk_desktop::assets {

std::optional<std::string_view> Assets::load(std::string_view path) {
    for (const auto& file : FILES) {
        if (file.path == path) return file.data;
    }
    return std::nullopt;
}

const std::array<std::string_view, 39>& Assets::list(std::string_view) {
    // Filled on the first call, which the language makes thread-safe for a local static, so the
    // returned reference stays valid afterwards. Both arrays have 39 entries by type; a new asset
    // means changing that number in each place.
    static const std::array<std::string_view, 39> paths = [] {
        std::array<std::string_view, 39> result;
        for (std::size_t i = 0; i < FILES.size(); ++i) result[i] = FILES[i].path;
        return result;
    }();
    return paths;
}

// A new enumerator needs a case here, otherwise it ends at the empty path after the switch.
std::string_view path(AppIcon icon) {
    switch (icon) {
        case AppIcon::Plug:
            return "icons/plug.svg";
        case AppIcon::CircleUser:
            return "icons/circle-user.svg";
        case AppIcon::Info:
            return "icons/info.svg";
        case AppIcon::Refresh:
            return "icons/refresh.svg";
        case AppIcon::FolderOpen:
            return "icons/folder-open.svg";
        case AppIcon::Download:
            return "icons/download.svg";
        case AppIcon::ExternalLink:
            return "icons/external-link.svg";
        case AppIcon::LogOut:
            return "icons/log-out.svg";
        case AppIcon::CircleCheck:
            return "icons/circle-check.svg";
        case AppIcon::TriangleAlert:
            return "icons/triangle-alert.svg";
        case AppIcon::Globe:
            return "icons/globe.svg";
        case AppIcon::ShieldCheck:
            return "icons/shield-check.svg";
    }
    return {};
}

namespace {

// The brand document's root attributes without its size and namespace, the stroke made
// white, so the mark keeps its own line width and caps on the tile.
std::string white_mark_attributes(const std::string& root_tag) {
    // Group 1 is the name and group 2 the value; only values in double quotes match.
    static const std::regex attribute(R"re(([\w:-]+)="([^"]*)")re");
    std::string kept;
    const auto end = std::sregex_iterator();
    for (auto it = std::sregex_iterator(root_tag.begin(), root_tag.end(), attribute); it != end; ++it) {
        const std::string name = (*it)[1];
        // The outer document written by app_icon_svg() sets these itself, and the attributes kept
        // here land on a plain group, where a size or view box has no effect.
        if (name == "xmlns" || name == "width" || name == "height" || name == "viewBox") continue;
        // Each attribute brings its own leading space, as the template puts them straight after
        // the transform: stroke="currentColor" becomes stroke="#fff", other values stay as they
        // are.
        kept += fmt::format(" {}=\"{}\"", name, name == "stroke" ? "#fff" : (*it)[2].str());
    }
    return kept;
}

}  // namespace

// The mark's numbers follow from the tile: 0.62 x 224 = 138.88 px, over 32 units a scale of 4.34,
// and (256 - 138.88) / 2 = 58.56 centres it on the canvas. A change to the tile's size or share
// means working out both again.
std::string app_icon_svg() {
    const std::string brand(*Assets::load("brand-p.svg"));
    // The first '>' has to be the end of the root tag, so the brand file must not begin with an
    // XML declaration or a comment.
    const auto root_end = brand.find('>');
    const std::string root_tag = brand.substr(0, root_end);
    const std::string inner = brand.substr(root_end + 1, brand.rfind("</svg>") - root_end - 1);
    // A 224 px tile with the pages' radius (0.29 of its side) and gradient (148 degrees, from
    // #63A4FF at the upper left to #1F5FD0), the 32-unit mark scaled to 0.62 of the tile.
    return fmt::format(
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="tile" x1="0.135" y1="-0.084" x2="0.865" y2="1.084">
      <stop offset="0" stop-color="#63A4FF"/>
      <stop offset="1" stop-color="#1F5FD0"/>
    </linearGradient>
  </defs>
  <rect x="16" y="16" width="224" height="224" rx="65" fill="url(#tile)"/>
  <g transform="translate(58.56 58.56) scale(4.34)"{}>{}</g>
</svg>
)svg",
        white_mark_attributes(root_tag), inner);
}

}  // namespace pelk_desktop::assets

#include "core/assets.h"

namespace pelk_desktop::assets {

std::optional<std::string_view> Assets::load(std::string_view path) {
    for (const auto& file : FILES) {
        if (file.path == path) return file.data;
    }
    return std::nullopt;
}

const std::array<std::string_view, 39>& Assets::list(std::string_view) {
    static const std::array<std::string_view, 39> paths = [] {
        std::array<std::string_view, 39> result;
        for (std::size_t i = 0; i < FILES.size(); ++i) result[i] = FILES[i].path;
        return result;
    }();
    return paths;
}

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

}  // namespace pelk_desktop::assets

#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelk_desktop::comfy {

// How an installation was found.
struct Source {
    enum class Kind { Desktop, Auto, Manual };
    Kind kind = Kind::Auto;
    std::string name;  // the ComfyUI Desktop installation's name, for Kind::Desktop

    bool operator==(const Source&) const = default;
};

// What the plugin's config.json says, when it holds a usable key.
struct PluginConfig {
    std::string key_prefix;
    std::string base_url;

    bool operator==(const PluginConfig&) const = default;
};

// The plugin folder inside one installation.
struct Plugin {
    std::filesystem::path dir;
    std::optional<std::string> version;
    std::optional<PluginConfig> config;
    bool symlink = false;

    bool operator==(const Plugin&) const = default;
};

// One ComfyUI installation; `path` is also its identity for the actions and the page.
struct Install {
    std::filesystem::path path;
    std::optional<Plugin> plugin;
    Source source;

    bool operator==(const Install&) const = default;
};

}  // namespace pelk_desktop::comfy

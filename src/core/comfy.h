#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk_desktop::comfy {

// Fixed names inside a ComfyUI installation.
inline constexpr std::string_view CUSTOM_NODES = "custom_nodes";
inline constexpr std::string_view PLUGIN_DIR = "comfyui-pelk";
inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view PYPROJECT_FILE = "pyproject.toml";

// How an installation was found.
struct Source {
    enum class Kind { Desktop, Auto, Manual };
    Kind kind = Kind::Auto;
    std::string name;  // the ComfyUI Desktop installation's name, for Kind::Desktop

    bool operator==(const Source&) const = default;

    // "桌面版 · {name}", "自动发现" or "手动添加".
    std::string label() const;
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

    // The home-relative path, cut to 62 characters with an ellipsis in the middle.
    std::string pretty_path() const;
    // The folder's name, or "Parent / ComfyUI" when the folder is called ComfyUI.
    std::string title() const;
};

// Every ComfyUI installation on the machine, in candidate order, each listed once, with the
// state of its plugin. Touches only the file system and never fails as a whole.
std::vector<Install> discover(const std::vector<std::filesystem::path>& manual_roots);

// custom_nodes is a folder, and main.py a file or comfy a folder (links followed).
bool is_comfy_root(const std::filesystem::path& dir);
// __init__.py is a file and pelk a folder.
bool looks_like_plugin(const std::filesystem::path& dir);
// The version of a pyproject file: its first line starting with "version", if it assigns one.
std::optional<std::string> parse_version(std::string_view pyproject);
// The path as text with the home folder written "~" (a plain text prefix).
std::string pretty_path(const std::filesystem::path& path);

// The version of the plugin files this program carries (their pyproject.toml's).
const std::optional<std::string>& bundled_version();

// Whether the plugin is configured for the signed-in key (its key prefix, settings::key_prefix), and whether it is the carried version.
bool is_configured(const Install& install, const std::optional<std::string>& api_key);
bool is_current(const Plugin& plugin);

// Whether a change waits for another installer working on the same installation: the user's
// own action waits a while, the resync that follows a scan never does.
enum class Wait { Patiently, Never };

// Installs the carried plugin into root/custom_nodes/comfyui-pelk, or replaces an installed
// version, through a staging folder; an existing config.json is kept byte for byte.
Result<void> install(const std::filesystem::path& root);
// Writes the plugin's config.json for this key and service address.
Result<void> write_config(const std::filesystem::path& root, const std::string& api_key, const std::string& base_url,
                          Wait wait = Wait::Patiently);
// Removes the plugin folder, or only the link that stands in its place.
Result<void> uninstall(const std::filesystem::path& root);

}  // namespace pelk_desktop::comfy

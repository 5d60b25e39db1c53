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
    // It holds ".git": a checkout its developer manages by hand, never replaced or removed here.
    bool dev_copy = false;

    bool operator==(const Plugin&) const = default;
};

// One ComfyUI installation; `path` is also its identity for the actions and the page.
struct Install {
    std::filesystem::path path;
    std::optional<Plugin> plugin;
    Source source;
    // Another user can change custom_nodes or the plugin folder (others_can_change).
    bool shared = false;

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
// Whether the installed version ranks above the carried one (both read as semantic versions):
// such a plugin is not offered the carried one as an upgrade.
bool is_newer(const std::optional<std::string>& installed);
// The version in the pyproject.toml of a plugin folder.
std::optional<std::string> plugin_version(const std::filesystem::path& dir);
// The folder holds a ".git" entry (a folder, or the file of a worktree).
bool is_dev_copy(const std::filesystem::path& dir);

// Where the previous plugin folder went when an upgrade or an uninstall took its place: the
// user's trash, or a folder beside the plugin that ComfyUI does not load.
struct Previous {
    enum class Kept { Nowhere, Trash, Beside };
    Kept kept = Kept::Nowhere;
    std::filesystem::path path;

    bool operator==(const Previous&) const = default;
};
// The name of a backup kept beside the plugin where no trash can take the previous folder:
// ".comfyui-pelk-<version>-<YYYYMMDD-HHMM>.disabled", the version it held ("unknown" when it
// names none a file name can carry) and when it was made, so that no backup replaces
// another. ComfyUI skips folders ending in ".disabled".
std::string backup_name(const std::optional<std::string>& version, std::string_view made);
// How many backups are kept at least; older ones go only when they hold nothing but what the
// plugin shipped (its carried files, unchanged, compiled Python, its configuration).
inline constexpr std::size_t BACKUPS_KEPT = 3;

// Whether a change waits for another installer working on the same installation: the user's
// own action waits a while, the resync that follows a scan never does.
enum class Wait { Patiently, Never };

// Installs the carried plugin into root/custom_nodes/comfyui-pelk, or replaces an installed
// version, through a staging folder; an existing config.json is kept byte for byte, and the
// previous folder is kept where the user can get it back. A development copy, or a newer
// version, is refused.
Result<Previous> install(const std::filesystem::path& root);
// Writes the plugin's config.json for this key and service address.
Result<void> write_config(const std::filesystem::path& root, const std::string& api_key, const std::string& base_url,
                          Wait wait = Wait::Patiently);

// Whether someone other than the user can change custom_nodes or the plugin folder in it
// (fs::others_can_write): what is written there, they could read or swap.
bool others_can_change(const std::filesystem::path& root);
// Why the key is not written into such a folder without the user asking.
inline constexpr std::string_view SHARED_FOLDER = "这个插件目录其他用户也能改动，密钥不会自动写进去";
// The rewrite of config.json that follows a scan, with no one asking: it never waits for an
// installer, and never writes the key where others_can_change (SHARED_FOLDER).
Result<void> resync_config(const std::filesystem::path& root, const std::string& api_key, const std::string& base_url);
// Takes the plugin folder away to where the user can get it back, or removes only the link
// that stands in its place. A development copy is refused.
Result<Previous> uninstall(const std::filesystem::path& root);

}  // namespace pelk_desktop::comfy

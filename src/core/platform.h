#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelk_desktop::platform {

// What the app says and where it looks, per system. Both tables are compiled everywhere so
// they read side by side; CURRENT is the one of the system being built for.
struct Values {
    // Shown to people: the device label, the About page's version line and its
    // "not released yet" tag.
    std::string_view name;
    // Inside the user-agent's parentheses.
    std::string_view agent_name;
    // The key of this system's link under the update manifest's "downloads".
    std::string_view download_key;
    // Per-user settings folders (ours, the ComfyUI Desktop app's) live in the folder this
    // variable names when it holds an absolute path, else in this folder under the home.
    std::string_view settings_variable;
    std::string_view settings_in_home;
    // The log files' folder: `logs_folder` in the folder this variable names when it holds an
    // absolute path, else in `logs_in_home` under the home.
    std::string_view logs_variable;
    std::string_view logs_in_home;
    std::string_view logs_folder;
    // The per-user cache folder: the folder this variable names when it holds an absolute
    // path, else this folder under the home.
    std::string_view cache_variable;
    std::string_view cache_in_home;
};

inline constexpr Values MACOS{
    .name = "macOS",
    .agent_name = "macos",
    .download_key = "macos",
    .settings_variable = "",
    .settings_in_home = "Library/Application Support",
    .logs_variable = "",
    .logs_in_home = "Library/Logs",
    .logs_folder = "PELK Desktop",
    .cache_variable = "",
    .cache_in_home = "Library/Caches",
};

inline constexpr Values LINUX{
    .name = "Linux",
    .agent_name = "linux",
    .download_key = "linux",
    .settings_variable = "XDG_CONFIG_HOME",
    .settings_in_home = ".config",
    .logs_variable = "XDG_STATE_HOME",
    .logs_in_home = ".local/state",
    .logs_folder = "pelk-desktop",
    .cache_variable = "XDG_CACHE_HOME",
    .cache_in_home = ".cache",
};

#ifdef __APPLE__
inline constexpr const Values& CURRENT = MACOS;
#else
inline constexpr const Values& CURRENT = LINUX;
#endif

// The folder per-user settings folders go in; empty when neither the variable nor the home
// gives one.
std::filesystem::path settings_root(const Values& values = CURRENT);

// The folder the program's log files go in; empty when neither the variable nor the home
// gives one. Touches nothing.
std::filesystem::path logs_dir(const Values& values = CURRENT);

// The same folders as people are told them: the folder `name` in the settings root, and the
// log files' folder. The variable's folder with the default written from the home
// ("$XDG_CONFIG_HOME/x/（默认 ~/.config/x/）"), or that folder alone where no variable names one.
std::string settings_folder_as_told(std::string_view name, const Values& values = CURRENT);
std::string logs_dir_as_told(const Values& values = CURRENT);

// The per-user cache folder; empty when neither the variable nor the home gives one.
// Touches nothing.
std::filesystem::path cache_root(const Values& values = CURRENT);

}  // namespace pelk_desktop::platform

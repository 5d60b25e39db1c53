#pragma once

#include <string>

// What the build's own system is called and where its per-user folders are, written out
// here rather than read from the program's table, so a wrong entry there fails a test.
#ifdef __APPLE__
inline const std::string SYSTEM_NAME = "macOS";
inline const std::string USER_AGENT = "pelk-desktop/" PELK_VERSION " (macos)";
inline const std::string SETTINGS_IN_HOME = "Library/Application Support";
inline const std::string LOGS_IN_HOME = "Library/Logs/PELK Desktop";
#else
inline const std::string SYSTEM_NAME = "Linux";
inline const std::string USER_AGENT = "pelk-desktop/" PELK_VERSION " (linux)";
inline const std::string SETTINGS_IN_HOME = ".config";
inline const std::string LOGS_IN_HOME = ".local/state/pelk-desktop";
#endif

// Whether the build is for Linux: a test of what only Linux has (its trash layout, /proc,
// $XDG_RUNTIME_DIR) skips elsewhere and says why.
#ifdef __linux__
inline constexpr bool ON_LINUX = true;
#else
inline constexpr bool ON_LINUX = false;
#endif

// The file the stand-in service's built-in manifest links for this system.
inline std::string stand_in_package(const std::string& version) {
#ifdef __APPLE__
    return "pelk-desktop-" + version + ".dmg";
#else
    return "pelk-desktop_" + version + "_amd64.deb";
#endif
}

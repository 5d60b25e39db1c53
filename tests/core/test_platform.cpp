#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/auth.h"
#include "core/http.h"
#include "core/platform.h"
#include "core/settings.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace platform = pelk_desktop::platform;
namespace stdfs = std::filesystem;

namespace {

TEST(Platform, TheBuildsOwnSystemIsInForce) {
#ifdef __APPLE__
    EXPECT_EQ(&platform::CURRENT, &platform::MACOS);
#else
    EXPECT_EQ(&platform::CURRENT, &platform::LINUX);
#endif
}

// Each system's texts, whichever system this build is for. Neither looks at XDG_CONFIG_HOME
// here: macOS never does, and Linux ignores a relative value.
TEST(Platform, EachSystemSpeaksAsItself) {
    struct Case {
        const platform::Values& system;
        std::string user_agent;
        std::string device;
        std::string download_key;
        std::string settings_in_home;
    };
    const Case cases[] = {
        {platform::MACOS, "pelk-desktop/" PELK_VERSION " (macos)", "林小满 · macOS", "macos",
         "Library/Application Support"},
        {platform::LINUX, "pelk-desktop/" PELK_VERSION " (linux)", "林小满 · Linux", "linux", ".config"},
    };
    const TempHome home;
    const ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.system.name));
        EXPECT_EQ(pelk_desktop::http::user_agent(c.system), c.user_agent);
        EXPECT_EQ(pelk_desktop::auth::device_label("林小满", c.system), c.device);
        EXPECT_EQ(c.system.download_key, c.download_key);
        EXPECT_EQ(platform::settings_root(c.system), home.path() / c.settings_in_home);
    }
}

TEST(Platform, LinuxSettingsFollowXdgConfigHomeOnlyWhenAbsolute) {
    struct Case {
        std::optional<std::string> variable;
        // Below the temporary home.
        std::string root;
    };
    const Case cases[] = {
        {std::nullopt, ".config"},
        {"", ".config"},
        {"relative/config", ".config"},
        {"$HOME/elsewhere", "elsewhere"},
    };
    const TempHome home;
    for (const Case& c : cases) {
        std::optional<std::string> value = c.variable;
        if (value && value->starts_with("$HOME")) value = home.path().string() + value->substr(5);
        SCOPED_TRACE(value.value_or("(unset)"));
        const ScopedEnv variable("XDG_CONFIG_HOME", value);
        EXPECT_EQ(platform::settings_root(platform::LINUX), home.path() / c.root);
        EXPECT_EQ(platform::settings_root(platform::MACOS), home.path() / "Library/Application Support");
    }
}

TEST(Platform, TheDataFolderIsInTheSettingsRoot) {
    const TempHome home;
#ifdef __APPLE__
    const stdfs::path root = home.path() / "Library/Application Support";
#else
    const stdfs::path root = home.path() / "xdg";
    const ScopedEnv variable("XDG_CONFIG_HOME", root.string());
#endif
    EXPECT_EQ(pelk_desktop::settings::data_dir(), root / "pelk-desktop");
}

}  // namespace

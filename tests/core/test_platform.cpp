#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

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

// What people are told of each system's folders names the folders the program uses: the
// default written from the home is where the files go while no variable says otherwise, and
// the variable that would is named.
TEST(Platform, EachSystemTellsOfTheFoldersItUses) {
    const TempHome home;
    // The folder a text gives as its default, read from the home.
    const auto default_in = [&](const std::string& told) {
        const std::size_t start = told.find("~/");
        if (start == std::string::npos) return stdfs::path();
        return home.path() / told.substr(start + 2, told.rfind('/') - start - 2);
    };
    for (const platform::Values* system : {&platform::LINUX, &platform::MACOS}) {
        SCOPED_TRACE(std::string(system->name));
        const std::string settings = platform::settings_folder_as_told(pelk_desktop::settings::DATA_FOLDER, *system);
        const std::string logs = platform::logs_dir_as_told(*system);
        EXPECT_EQ(default_in(settings), platform::settings_root(*system) / pelk_desktop::settings::DATA_FOLDER);
        EXPECT_EQ(default_in(logs), platform::logs_dir(*system));
        for (const auto& [told, variable] :
             {std::pair{settings, system->settings_variable}, std::pair{logs, system->logs_variable}}) {
            EXPECT_EQ(told.starts_with("$" + std::string(variable) + "/"), !variable.empty()) << told;
        }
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

// FIFOs, devices and sockets where the program expects one of its small files: none may block a thread,
// fill memory, or be read; each is unreadable, with one warning naming it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/comfy.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/settings.h"
#include "log_capture.h"
#include "support/files.h"
#include "support/hostile_files.h"
#include "support/temp_home.h"

namespace comfy = pelk_desktop::comfy;
namespace settings = pelk_desktop::settings;
namespace stdfs = std::filesystem;
using pelk_desktop::log::Target;
using namespace test_files;

namespace {

stdfs::path make_plugin(const stdfs::path& root) {
    const stdfs::path plugin = root / "custom_nodes" / "comfyui-pelk";
    stdfs::create_directories(plugin / "pelk");
    write_bytes(plugin / "__init__.py", "");
    write_bytes(plugin / "pyproject.toml", "version = \"0.1.0\"\n");
    write_bytes(plugin / "config.json", R"({"api_key": "pk_live_0123456789"})");
    return plugin;
}

// The plugin discovery finds in the home's ComfyUI folder.
std::optional<comfy::Plugin> plugin_found(const stdfs::path& home) {
    for (const auto& install : comfy::discover({})) {
        if (install.path == home / "ComfyUI") return install.plugin;
    }
    return std::nullopt;
}

bool desktop_entry_found(const stdfs::path& home) {
    for (const auto& install : comfy::discover({})) {
        if (install.path == home / "desk") return true;
    }
    return false;
}

struct Case {
    std::string role;
    // The file's path below the home folder.
    std::string file;
    // The most bytes read from it.
    std::size_t limit;
    // True when the reader treated the file as unreadable, the way the program treats a missing one.
    std::function<bool(const stdfs::path& home)> unreadable;
};

const std::vector<Case> CASES = {
    {"settings", SETTINGS_IN_HOME + "/pelk-desktop/settings.json", pelk_desktop::fs::SMALL_FILE_LIMIT,
     [](const stdfs::path&) { return settings::Settings::load() == settings::Settings(); }},
    {"credentials", SETTINGS_IN_HOME + "/pelk-desktop/credentials", pelk_desktop::fs::SMALL_FILE_LIMIT,
     [](const stdfs::path&) { return !settings::load_secret(); }},
    {"the Desktop app's list", SETTINGS_IN_HOME + "/Comfy Desktop/installations.json",
     pelk_desktop::fs::LIST_FILE_LIMIT, [](const stdfs::path& home) { return !desktop_entry_found(home); }},
    {"the plugin's config.json", "ComfyUI/custom_nodes/comfyui-pelk/config.json", pelk_desktop::fs::SMALL_FILE_LIMIT,
     [](const stdfs::path& home) {
         const auto plugin = plugin_found(home);
         return plugin && !plugin->config && plugin->version == "0.1.0";
     }},
    {"the plugin's pyproject.toml", "ComfyUI/custom_nodes/comfyui-pelk/pyproject.toml",
     pelk_desktop::fs::SMALL_FILE_LIMIT,
     [](const stdfs::path& home) {
         const auto plugin = plugin_found(home);
         return plugin && !plugin->version && plugin->config;
     }},
};

class HostileDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        pelk_desktop::log::init("", "never");
        make_plugin(make_comfy_root(home_.path() / "ComfyUI"));
        make_comfy_root(home_.path() / "desk");
        for (const char* folder : {"pelk-desktop", "Comfy Desktop"})
            stdfs::create_directories(home_.settings_root() / folder);
    }

    // Puts `make` at the case's path, runs the reader and checks it came back at once,
    // treating the file as unreadable, with one warning naming it.
    void expect_refused(const Case& c, const std::function<void(const stdfs::path&)>& make) {
        SCOPED_TRACE(c.role);
        const stdfs::path path = home_.path() / c.file;
        const bool existed = stdfs::exists(path);
        const std::string original = existed ? read_bytes(path) : std::string();
        stdfs::remove(path);
        make(path);
        LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.unreadable(home_.path()));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        const auto warnings = log.messages(Target::Fs, spdlog::level::warn);
        ASSERT_FALSE(warnings.empty());
        EXPECT_NE(warnings[0].find(path.string()), std::string::npos) << warnings[0];
        stdfs::remove(path);
        if (existed) write_bytes(path, original);
    }

    TempHome home_;
};

TEST_F(HostileDiskTest, AFifoInAnyFileRoleIsNotWaitedOn) {
    for (const auto& c : CASES) {
        // Lives across the read, so a reader that opens it blocking is let go after its patience
        // and the test fails on the time taken instead of hanging.
        std::optional<Fifo> fifo;
        expect_refused(c, [&fifo](const stdfs::path& path) { fifo.emplace(path); });
    }
}

TEST_F(HostileDiskTest, EndlessOrHugeFilesAreNotRead) {
    const Case& pyproject = CASES.back();
    expect_refused(pyproject, [](const stdfs::path& path) { stdfs::create_symlink("/dev/zero", path); });
    expect_refused(pyproject, [](const stdfs::path& path) { make_sparse(path, off_t{2} << 30); });
    for (const auto& c : CASES) {
        expect_refused(c, [&c](const stdfs::path& path) { make_sparse(path, static_cast<off_t>(c.limit) + 1); });
    }
}

}  // namespace

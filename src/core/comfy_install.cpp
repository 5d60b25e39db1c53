// Writing the carried plugin into a ComfyUI installation, configuring it, and removing it.

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/comfy.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/plugin_files.h"

namespace pelk_desktop::comfy {

namespace {

namespace stdfs = std::filesystem;

// The plugin's config.json holds the API key: only its owner may read it.
constexpr mode_t CONFIG_MODE = 0600;
constexpr mode_t CODE_MODE = 0644;

stdfs::path plugin_dir(const stdfs::path& root) { return root / CUSTOM_NODES / PLUGIN_DIR; }

stdfs::path staging_dir(const stdfs::path& root) {
    return root / CUSTOM_NODES / fmt::format(".{}-staging", PLUGIN_DIR);
}

void remove_quietly(const stdfs::path& path) {
    std::error_code ignored;
    stdfs::remove_all(path, ignored);
}

Error something_else() { return Error(fmt::format("{}/{} 里有别的东西，没有动它", CUSTOM_NODES, PLUGIN_DIR)); }

Result<void> write_into(const stdfs::path& file, std::string_view bytes, mode_t mode) {
    auto written = fs::write_file(file, bytes, mode);
    if (!written) return fail(written.error().context("写入 {}", pretty_path(file)));
    return {};
}

// Every carried file, in order, below `staging`.
Result<void> fill_staging(const stdfs::path& staging) {
    for (const EmbeddedFile& file : plugin_files::FILES) {
        const stdfs::path target = staging / stdfs::path(std::string(file.path));
        std::error_code error;
        stdfs::create_directories(target.parent_path(), error);
        if (error) return fail(Error::from(error));
        if (auto written = write_into(target, file.data, CODE_MODE); !written) return written;
    }
    return {};
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

Result<void> install(const stdfs::path& root) {
    if (!fs::is_folder(root / CUSTOM_NODES)) return fail(Error("这个目录里没有 custom_nodes，看起来不是 ComfyUI"));
    const stdfs::path plugin = plugin_dir(root);
    std::error_code error;
    if (stdfs::exists(stdfs::status(plugin, error))) {
        if (fs::is_link(plugin)) {
            return fail(Error("这里的插件是一个软链，指向别处的代码；请到源目录自行更新"));
        }
        if (!looks_like_plugin(plugin)) return fail(something_else());
    }

    // The new version is assembled beside the installed one, so a failed write leaves that
    // untouched; a leftover of an earlier failed run goes first.
    const stdfs::path staging = staging_dir(root);
    remove_quietly(staging);
    auto staged = fill_staging(staging);
    // The existing configuration joins the new files before the old folder goes, so no
    // failure from here on can lose it.
    if (auto config = fs::read_bytes(plugin / CONFIG_FILE); staged && config) {
        staged = write_into(staging / CONFIG_FILE, *config, CONFIG_MODE);
    }
    if (!staged) {
        remove_quietly(staging);
        return staged;
    }

    if (fs::is_folder(plugin)) {
        stdfs::remove_all(plugin, error);
        if (error) return fail(Error::from(error).context("替换旧版本失败"));
    }
    stdfs::rename(staging, plugin, error);
    if (error) return fail(Error::from(error).context("写入插件目录失败"));
    return {};
}

Result<void> write_config(const stdfs::path& root, const std::string& api_key, const std::string& base_url) {
    const stdfs::path plugin = plugin_dir(root);
    if (!fs::is_folder(plugin)) return fail(Error("还没装插件"));
    const stdfs::path file = plugin / CONFIG_FILE;

    json::Value config = json::Value::object();
    config["api_key"] = api_key;
    config["base_url"] = without_trailing_slashes(base_url);
    config["poll_interval_s"] = 2.0;
    config["max_wait_s"] = 3600;
    auto text = json::pretty(config);
    if (!text) return fail(text.error().context("写入 {}", pretty_path(file)));
    // Replaced whole through a temporary file: a failed write never leaves half a key behind.
    auto written = fs::write_atomic(file, *text, CONFIG_MODE);
    if (!written) return fail(written.error().context("写入 {}", pretty_path(file)));
    return {};
}

Result<void> uninstall(const stdfs::path& root) {
    const stdfs::path plugin = plugin_dir(root);
    std::error_code error;
    const auto own = stdfs::symlink_status(plugin, error);
    if (error || !stdfs::exists(own)) {
        if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
        return fail(Error::from(error).context("这里没有装插件"));
    }
    if (stdfs::is_symlink(own)) {
        stdfs::remove(plugin, error);
        if (error) return fail(Error::from(error).context("移除软链失败"));
        return {};
    }
    if (!looks_like_plugin(plugin)) return fail(something_else());
    stdfs::remove_all(plugin, error);
    if (error) return fail(Error::from(error).context("移除插件失败"));
    return {};
}

}  // namespace pelk_desktop::comfy

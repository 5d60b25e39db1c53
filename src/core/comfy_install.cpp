// Writing the carried plugin into a ComfyUI installation, configuring it, and removing it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/comfy.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/plugin_files.h"
#include "core/settings.h"

namespace pelk_desktop::comfy {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The plugin's config.json holds the API key: only its owner may read it.
constexpr mode_t CONFIG_MODE = 0600;
constexpr mode_t CODE_MODE = 0644;
constexpr std::string_view OPTION_CACHE_FILE = ".options-cache.json";
// How long an installer waits for another one working on the same installation.
constexpr auto LOCK_PATIENCE = 10s;
// Runs take milliseconds: the wait between tries starts short and grows to this.
constexpr auto LOCK_RETRY_MAX = 50ms;

stdfs::path custom_nodes(const stdfs::path& root) { return root / CUSTOM_NODES; }
stdfs::path plugin_dir(const stdfs::path& root) { return custom_nodes(root) / PLUGIN_DIR; }

// Folders of a run in progress, or left by one that failed. They end in ".disabled", which
// ComfyUI skips, so it never loads a second copy of the plugin from one of them.
std::string staging_prefix() { return fmt::format(".{}-staging", PLUGIN_DIR); }
std::string removing_prefix() { return fmt::format(".{}-removing", PLUGIN_DIR); }

stdfs::path unique_beside_plugin(const stdfs::path& root, const std::string& prefix) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return custom_nodes(root) / fmt::format("{}-{}-{:016x}.disabled", prefix, ::getpid(), generator());
}

void remove_quietly(const stdfs::path& path) {
    std::error_code ignored;
    stdfs::remove_all(path, ignored);
}

// The single backup earlier versions of this program kept, replacing it each time.
constexpr std::string_view LEGACY_BACKUP = ".comfyui-pelk-previous.disabled";
constexpr std::string_view BACKUP_PREFIX = ".comfyui-pelk-";
constexpr std::string_view BACKUP_SUFFIX = ".disabled";
// More backups made in the same minute than this is a loop, not a user.
constexpr int MOST_BACKUPS_A_MINUTE = 100;

bool is_digits(std::string_view text, std::size_t length) {
    return text.size() == length && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string minute_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M", &local);
    return text;
}

// When a backup was made, as its name says ("20261217-1842", then "-2", "-3" for more in the
// same minute), sortable as text once the count is padded; nothing for another name. The
// single backup of earlier versions sorts before every other.
std::optional<std::string> made_of(std::string_view name) {
    if (name == LEGACY_BACKUP) return std::string();
    if (!name.starts_with(BACKUP_PREFIX) || !name.ends_with(BACKUP_SUFFIX)) return std::nullopt;
    std::string_view rest =
        name.substr(BACKUP_PREFIX.size(), name.size() - BACKUP_PREFIX.size() - BACKUP_SUFFIX.size());
    std::vector<std::string_view> parts;
    for (std::size_t dash; (dash = rest.rfind('-')) != std::string_view::npos && parts.size() < 3;) {
        parts.push_back(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
    }
    if (parts.size() >= 2 && is_digits(parts[0], 4) && is_digits(parts[1], 8)) {
        return fmt::format("{}-{}-000", parts[1], parts[0]);
    }
    if (parts.size() == 3 && !parts[0].empty() && parts[0].size() <= 3 && is_digits(parts[0], parts[0].size()) &&
        is_digits(parts[1], 4) && is_digits(parts[2], 8)) {
        return fmt::format("{}-{}-{:0>3}", parts[2], parts[1], parts[0]);
    }
    return std::nullopt;
}

// Whether every entry below `dir` is something the plugin shipped or made: a carried file with
// the carried bytes, compiled Python in __pycache__, the configuration or the option lists.
// Anything else (a file the user added or edited, a link) makes the folder worth keeping.
bool holds_only_shipped(const stdfs::path& dir) {
    std::error_code error;
    for (stdfs::recursive_directory_iterator entry(dir, error), end; entry != end; entry.increment(error)) {
        if (error) return false;
        const stdfs::path relative = entry->path().lexically_relative(dir);
        const auto kind = entry->symlink_status(error).type();
        if (error) return false;
        if (kind == stdfs::file_type::directory) continue;
        if (kind != stdfs::file_type::regular) return false;
        const std::string name = relative.generic_string();
        if (name == CONFIG_FILE || name == OPTION_CACHE_FILE) continue;
        if (relative.parent_path().filename() == "__pycache__" && relative.extension() == ".pyc") continue;
        const auto carried =
            std::ranges::find_if(plugin_files::FILES, [&](const EmbeddedFile& file) { return file.path == name; });
        if (carried == plugin_files::FILES.end()) return false;
        const auto bytes = fs::read_bytes(entry->path(), carried->data.size() + 1, fs::Owner::User);
        if (!bytes || *bytes != carried->data) return false;
    }
    return !error;
}

// Past the newest BACKUPS_KEPT, removes the backups that hold only what the plugin shipped.
void prune_backups(const stdfs::path& root) {
    std::vector<std::pair<std::string, stdfs::path>> backups;
    std::error_code error;
    for (stdfs::directory_iterator entry(custom_nodes(root), error), end; !error && entry != end;
         entry.increment(error)) {
        if (const auto made = made_of(entry->path().filename().string());
            made && fs::is_folder(entry->path()) && !fs::is_link(entry->path())) {
            backups.emplace_back(*made, entry->path());
        }
    }
    if (error || backups.size() <= BACKUPS_KEPT) return;
    std::ranges::sort(backups, std::greater<>());
    for (auto older = backups.begin() + BACKUPS_KEPT; older != backups.end(); ++older) {
        if (!holds_only_shipped(older->second)) continue;
        remove_quietly(older->second);
        log::get(log::Target::Comfy).info("删除了旧备份 {}（里面只有插件自带的文件）", pretty_path(older->second));
    }
}

// Renames `folder` to a new backup of its own. The name is taken first with an exclusive
// mkdir, then the rename replaces that empty folder: two installers never share a name.
Result<stdfs::path> make_backup(const stdfs::path& root, const stdfs::path& folder) {
    const std::string made = minute_now();
    const auto version = plugin_version(folder);
    for (int count = 1; count <= MOST_BACKUPS_A_MINUTE; ++count) {
        const std::string when = count == 1 ? made : fmt::format("{}-{}", made, count);
        const stdfs::path backup = custom_nodes(root) / backup_name(version, when);
        if (::mkdir(backup.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return fail(Error::from(std::error_code(errno, std::generic_category())));
        }
        std::error_code error;
        stdfs::rename(folder, backup, error);
        if (!error) return backup;
        ::rmdir(backup.c_str());
        return fail(Error::from(error));
    }
    return fail(Error::from(std::make_error_code(std::errc::file_exists)));
}

// Moves a previous plugin folder where the user can get it back: the user's trash, where the
// file manager puts it back at the plugin's own path; else a backup of its own beside the
// plugin. An empty folder holds nothing to keep and is removed.
Result<Previous> keep_previous(const stdfs::path& root, const stdfs::path& folder) {
    std::error_code error;
    if (stdfs::is_empty(folder, error) && !error) {
        stdfs::remove(folder, error);
        if (error) return fail(Error::from(error));
        return Previous{};
    }
    auto trashed = fs::move_to_trash(folder, plugin_dir(root));
    if (trashed) return Previous{Previous::Kept::Trash, std::move(*trashed)};
    log::get(log::Target::Comfy).warn("{} 没能移到废纸篓，留作备份: {}", pretty_path(folder), trashed.error().chain());
    auto backup = make_backup(root, folder);
    if (!backup) return fail(backup.error().context("旧版本没能移到废纸篓，也没能留作备份"));
    prune_backups(root);
    return Previous{Previous::Kept::Beside, std::move(*backup)};
}

// Tidies what earlier runs left behind; the caller holds the lock, so none of it belongs to a
// run still going. A staging folder holds only carried files and a copy of the configuration,
// and goes. A folder renamed aside holds the previous plugin: a run that stopped between
// moving it aside and moving the new one in left no plugin at all, so the folder goes back
// to its place; beside a plugin it is the old copy of a run that stopped before keeping it,
// and is kept now.
void sweep_leftovers(const stdfs::path& root) {
    std::vector<stdfs::path> aside;
    std::error_code error;
    for (stdfs::directory_iterator entry(custom_nodes(root), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with(staging_prefix())) remove_quietly(entry->path());
        if (name.starts_with(removing_prefix())) aside.push_back(entry->path());
    }
    for (const stdfs::path& folder : aside) {
        std::error_code missing;
        if (!stdfs::exists(stdfs::symlink_status(plugin_dir(root), missing)) && looks_like_plugin(folder)) {
            std::error_code restored;
            stdfs::rename(folder, plugin_dir(root), restored);
            if (!restored) {
                log::get(log::Target::Comfy).warn("上次改插件时中断了，已把 {} 放回原处", pretty_path(folder));
                continue;
            }
        }
        if (auto kept = keep_previous(root, folder); !kept) {
            log::get(log::Target::Comfy).warn("{} 留着没动: {}", pretty_path(folder), kept.error().chain());
        }
    }
}

// Held while a run changes one installation's plugin: two installers (two windows, or this
// program and a script) never interleave their steps. The lock is a file of the user's own in
// the data folder (whatever the environment, every run with that folder meets there), named
// from the custom_nodes folder, so another user who can read that folder cannot hold it; the
// file goes when this goes out of scope.
class PluginLock {
public:
    static Result<PluginLock> take(const stdfs::path& root, Wait wait) {
        auto dir = settings::ensure_data_dir();
        if (!dir) return fail(dir.error().context("没法锁住插件目录"));
        const stdfs::path file = *dir / settings::runtime_name("install-", custom_nodes(root), ".lock");
        const auto give_up = std::chrono::steady_clock::now() + (wait == Wait::Patiently ? LOCK_PATIENCE : 0s);
        std::chrono::milliseconds retry = 1ms;
        while (true) {
            auto taken = fs::FileLock::try_take(file);
            if (!taken) return fail(taken.error().context("没法锁住插件目录"));
            if (*taken) return PluginLock(std::move(**taken));
            if (std::chrono::steady_clock::now() >= give_up)
                return fail(Error("另一个程序正在改这里的插件，请稍后再试"));
            std::this_thread::sleep_for(retry);
            retry = std::min(retry * 2, std::chrono::milliseconds(LOCK_RETRY_MAX));
        }
    }

    PluginLock(PluginLock&&) noexcept = default;
    PluginLock& operator=(PluginLock&&) = delete;
    PluginLock(const PluginLock&) = delete;
    ~PluginLock() { lock_.remove_and_release(); }

private:
    explicit PluginLock(fs::FileLock lock) : lock_(std::move(lock)) {}

    fs::FileLock lock_;
};

Error something_else() { return Error(fmt::format("{}/{} 里有别的东西，没有动它", CUSTOM_NODES, PLUGIN_DIR)); }

bool is_empty_folder(const stdfs::path& dir) {
    std::error_code error;
    return fs::is_folder(dir) && !fs::is_link(dir) && stdfs::is_empty(dir, error) && !error;
}

// A plugin folder we may change: ours, or an empty one left behind.
bool is_ours(const stdfs::path& dir) { return looks_like_plugin(dir) || is_empty_folder(dir); }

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

// A config.json the user has: its bytes, and the mode and group a rewrite keeps.
struct ExistingConfig {
    std::string bytes;
    mode_t mode = CONFIG_MODE;
    gid_t group = 0;
};

// What a rewrite keeps of the file it replaces: only what the user set. Someone else's file
// gives nothing, since its mode and group are theirs to read the key through. A file of the
// user's keeps its group's bits only for a group other than the user's primary one, which
// on the Mac ("staff") holds every local user.
ExistingConfig kept_from(std::string bytes, const struct stat& info) {
    if (info.st_uid != ::geteuid()) return {std::move(bytes), CONFIG_MODE, fs::primary_group()};
    mode_t mode = info.st_mode & 07777;
    if (info.st_gid == fs::primary_group()) mode &= 0700;
    return {std::move(bytes), mode, info.st_gid};
}

// Where config.json is written: the file itself, or the target of a link of the user's own
// standing in its place (fs::is_own_link; the link keeps its place), with what it holds now.
// Any other link is replaced by a file: written through, it could put the key into any file
// of the user's, or give it to whoever made the link. A file that cannot be read (no
// permission, a FIFO or device, too long) is an error, so nothing replaces what the user may
// have set by hand; so is an own link whose target is not a regular file.
struct ConfigFile {
    stdfs::path path;
    std::optional<ExistingConfig> existing;
};

Result<ConfigFile> config_file(const stdfs::path& plugin) {
    stdfs::path file = plugin / CONFIG_FILE;
    std::error_code error;
    if (fs::is_link(file)) {
        if (!fs::is_own_link(file)) {
            log::get(log::Target::Comfy).warn("{} 是别人的或指向别人目录的链接，换成普通文件写入", pretty_path(file));
            return ConfigFile{file, std::nullopt};
        }
        file = stdfs::canonical(file, error);
        if (error) {
            return fail(Error::from(error).context("{} 是一个链接，指向的文件不在，没有改它", CONFIG_FILE));
        }
    }
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        const int code = errno;
        if (code == ENOENT) return ConfigFile{file, std::nullopt};
        return fail(Error::from(std::error_code(code, std::generic_category()))
                        .context("读不了现有的 {}，没有改它", CONFIG_FILE));
    }
    auto bytes = fs::read_bytes(file, fs::SMALL_FILE_LIMIT);
    if (!bytes) return fail(bytes.error().context("读不了现有的 {}，没有改它", CONFIG_FILE));
    return ConfigFile{file, kept_from(std::move(*bytes), info)};
}

// Replaces config.json whole through a temporary file, so a failed write never leaves half a
// key behind; an existing file's mode and group stay (never wider, never open to others).
Result<void> replace_config(const ConfigFile& config, std::string_view bytes) {
    if (!config.existing) return fs::write_atomic(config.path, bytes, CONFIG_MODE);
    return fs::write_atomic_keeping(config.path, bytes, config.existing->mode, config.existing->group);
}

// The configuration an upgrade carries over: nothing when there is none, an error when there
// is one that cannot be read, since the upgrade would otherwise delete it.
Result<std::optional<ExistingConfig>> existing_config(const stdfs::path& plugin) {
    const stdfs::path file = plugin / CONFIG_FILE;
    std::error_code error;
    const auto own = stdfs::symlink_status(file, error);
    if (error || !stdfs::exists(own)) return std::nullopt;
    // A link whose target is gone holds no configuration to keep; one that is not the user's
    // own could lead to any file of theirs, whose bytes must not become the new config.json.
    if (stdfs::is_symlink(own) && (!stdfs::exists(stdfs::status(file, error)) || !fs::is_own_link(file))) {
        return std::nullopt;
    }
    struct stat info {};
    auto bytes = fs::read_bytes(file, fs::SMALL_FILE_LIMIT);
    if (!bytes || ::stat(file.c_str(), &info) != 0) {
        const Error cause = bytes ? Error::from(std::error_code(errno, std::generic_category())) : bytes.error();
        return fail(cause.context("读不了现有的 {}，为了不丢掉它没有升级", CONFIG_FILE));
    }
    return kept_from(std::move(*bytes), info);
}

// The option lists the plugin last had from the service, with the labels the service has since
// retired, which saved workflows may still select. Older versions of the plugin kept them in
// the plugin folder; an upgrade carries that file along for the new version to take over. It
// is the plugin's own data: a copy that is not a small regular file of the user's (a link
// that could lead to any file, a FIFO) stays behind, and losing it never stops the upgrade.
void carry_option_cache(const stdfs::path& plugin, const stdfs::path& staging) {
    const stdfs::path file = plugin / OPTION_CACHE_FILE;
    std::error_code error;
    const auto own = stdfs::symlink_status(file, error);
    if (error || !stdfs::exists(own)) return;
    if (!stdfs::is_regular_file(own)) {
        log::get(log::Target::Comfy).warn("{} 不是普通文件，升级时没有带上", pretty_path(file));
        return;
    }
    auto bytes = fs::read_bytes(file, fs::SMALL_FILE_LIMIT, fs::Owner::User);
    auto carried = bytes ? write_into(staging / OPTION_CACHE_FILE, *bytes, CODE_MODE) : fail(bytes.error());
    if (!carried)
        log::get(log::Target::Comfy).warn("升级时没有带上 {}: {}", pretty_path(file), carried.error().chain());
}

// Puts the staged plugin in place of the installed one and keeps the old folder. That folder
// is first renamed aside, which either happens whole or not at all, so a failure leaves it
// where it was; a run stopped before the staging folder came in finds it at its next sweep.
Result<Previous> swap_in(const stdfs::path& root, const stdfs::path& staging) {
    const stdfs::path plugin = plugin_dir(root);
    std::error_code error;
    std::optional<stdfs::path> old;
    // A link whose target is gone stays, and the rename onto it fails.
    if (fs::is_folder(plugin) && !fs::is_link(plugin)) {
        old = unique_beside_plugin(root, removing_prefix());
        stdfs::rename(plugin, *old, error);
        if (error) return fail(Error::from(error).context("替换旧版本失败"));
    }
    stdfs::rename(staging, plugin, error);
    if (error) {
        std::error_code ignored;
        if (old) stdfs::rename(*old, plugin, ignored);
        return fail(Error::from(error).context("写入插件目录失败"));
    }
    if (!old) return Previous{};
    auto kept = keep_previous(root, *old);
    if (kept) return kept;
    // The new version is in; the old one stays aside, which ComfyUI does not load.
    log::get(log::Target::Comfy).warn("{}: {}", pretty_path(*old), kept.error().chain());
    return Previous{Previous::Kept::Beside, *old};
}

Error dev_copy_refused(std::string_view action) {
    return Error(fmt::format("这里的插件是开发副本（有 .git），由你手动管理，程序不会{}它", action));
}

Result<Previous> install_locked(const stdfs::path& root) {
    const stdfs::path plugin = plugin_dir(root);
    std::error_code error;
    if (stdfs::exists(stdfs::status(plugin, error))) {
        if (fs::is_link(plugin)) {
            return fail(Error("这里的插件是一个软链，指向别处的代码；请到源目录自行更新"));
        }
        if (!is_ours(plugin)) return fail(something_else());
        if (is_dev_copy(plugin)) return fail(dev_copy_refused("替换"));
        if (const auto installed = plugin_version(plugin); is_newer(installed)) {
            return fail(Error(fmt::format("这里装的插件 v{} 比程序带的 v{} 新，没有换成旧版本", *installed,
                                          bundled_version().value_or(""))));
        }
    }
    auto config = existing_config(plugin);
    if (!config) return fail(config.error());

    // The new version is assembled beside the installed one, so a failed write leaves that
    // untouched. The existing configuration joins the new files before the old folder goes.
    const stdfs::path staging = unique_beside_plugin(root, staging_prefix());
    Result<void> staged = fill_staging(staging);
    if (staged && *config) {
        auto written =
            fs::write_atomic_keeping(staging / CONFIG_FILE, (*config)->bytes, (*config)->mode, (*config)->group);
        if (!written) staged = fail(written.error().context("写入 {}", pretty_path(staging / CONFIG_FILE)));
    }
    if (!staged) {
        remove_quietly(staging);
        return fail(staged.error());
    }
    carry_option_cache(plugin, staging);
    auto swapped = swap_in(root, staging);
    if (!swapped) remove_quietly(staging);
    return swapped;
}

Result<Previous> uninstall_locked(const stdfs::path& root) {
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
        return Previous{};
    }
    if (!is_ours(plugin)) return fail(something_else());
    if (is_dev_copy(plugin)) return fail(dev_copy_refused("删除"));
    // One rename, into the trash or to the backup: it happens whole or not at all, so a
    // failure never leaves a broken plugin behind under the real name.
    auto kept = keep_previous(root, plugin);
    if (!kept) return fail(kept.error().context("移除插件失败"));
    return kept;
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

Result<Previous> install(const stdfs::path& root) {
    if (!fs::is_folder(custom_nodes(root))) return fail(Error("这个目录里没有 custom_nodes，看起来不是 ComfyUI"));
    auto lock = PluginLock::take(root, Wait::Patiently);
    if (!lock) return fail(lock.error());
    sweep_leftovers(root);
    return install_locked(root);
}

Result<void> write_config(const stdfs::path& root, const std::string& api_key, const std::string& base_url, Wait wait) {
    const stdfs::path plugin = plugin_dir(root);
    if (!fs::is_folder(plugin)) return fail(Error("还没装插件"));
    auto lock = PluginLock::take(root, wait);
    if (!lock) return fail(lock.error());
    // Only into our own plugin: a link to the home folder, or someone else's folder of the
    // same name, keeps the config.json it has.
    if (!looks_like_plugin(plugin)) return fail(something_else());
    const stdfs::path file = plugin / CONFIG_FILE;
    auto target = config_file(plugin);
    if (!target) return fail(target.error());

    json::Value config = json::Value::object();
    config["api_key"] = api_key;
    config["base_url"] = without_trailing_slashes(base_url);
    config["poll_interval_s"] = 2.0;
    config["max_wait_s"] = 3600;
    auto text = json::pretty(config);
    if (!text) return fail(text.error().context("写入 {}", pretty_path(file)));
    auto written = replace_config(*target, *text);
    if (!written) return fail(written.error().context("写入 {}", pretty_path(file)));
    return {};
}

std::string backup_name(const std::optional<std::string>& version, std::string_view made) {
    constexpr std::size_t LONGEST_VERSION = 32;
    const bool nameable =
        version && !version->empty() && version->size() <= LONGEST_VERSION && std::ranges::all_of(*version, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
                   c == '-';
        });
    return fmt::format("{}{}-{}{}", BACKUP_PREFIX, nameable ? *version : "unknown", made, BACKUP_SUFFIX);
}

bool others_can_change(const stdfs::path& root) {
    return fs::others_can_write(custom_nodes(root)) ||
           (fs::is_folder(plugin_dir(root)) && fs::others_can_write(plugin_dir(root)));
}

Result<void> resync_config(const stdfs::path& root, const std::string& api_key, const std::string& base_url) {
    if (others_can_change(root)) return fail(Error(std::string(SHARED_FOLDER)));
    return write_config(root, api_key, base_url, Wait::Never);
}

Result<Previous> uninstall(const stdfs::path& root) {
    std::error_code error;
    if (!stdfs::exists(stdfs::symlink_status(plugin_dir(root), error))) {
        if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
        return fail(Error::from(error).context("这里没有装插件"));
    }
    auto lock = PluginLock::take(root, Wait::Patiently);
    if (!lock) return fail(lock.error());
    sweep_leftovers(root);
    return uninstall_locked(root);
}

}  // namespace pelk_desktop::comfy

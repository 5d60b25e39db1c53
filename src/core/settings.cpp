/*
 * Keeps the user's settings and API key on disk in two separate files of the data folder, and
 * picks a folder and file names for runtime files. Settings travel from file text through parse to
 * a Settings value, and back through serialize and an atomic write; the key is plain text that
 * never passes through them. Reading falls back to defaults or to no value, and saving settings
 * only logs its failures, whereas save_secret returns its error. No state is held in memory here,
 * so each call looks at the disk again.
 */
#include "core/settings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/product.h"
#include "core/text.h"

namespace pelk_desktop::settings {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* SETTINGS_FILE = "settings.json";
constexpr const char* CREDENTIALS_FILE = "credentials";

Result<Account> parse_account(const json::Value& object) {
    Account account;
    auto email = json::string_or(object, "email", "");
    if (!email) return fail(email.error());
    auto name = json::string_or(object, "name", "");
    if (!name) return fail(name.error());
    auto key_prefix = json::string_or(object, "key_prefix", "");
    if (!key_prefix) return fail(key_prefix.error());
    account.email = std::move(*email);
    account.name = std::move(*name);
    account.key_prefix = std::move(*key_prefix);
    return account;
}

// A missing list means no extra roots, but a null or a single element that is not a string fails
// the whole parse, and with it the whole settings file.
Result<std::vector<stdfs::path>> parse_roots(const json::Value& root) {
    std::vector<stdfs::path> roots;
    const auto member = root.find("extra_comfy_roots");
    if (member == root.end()) return roots;
    if (!member->is_array()) return fail(Error("\"extra_comfy_roots\" 应为字符串数组"));
    for (const auto& element : *member) {
        if (!element.is_string()) return fail(Error("\"extra_comfy_roots\" 应为字符串数组"));
        roots.emplace_back(element.get<std::string>());
    }
    return roots;
}

Result<void> write_settings(const Settings& settings) {
    auto dir = ensure_data_dir();
    if (!dir) return fail(dir.error());
    auto bytes = serialize(settings);
    if (!bytes) return fail(bytes.error());
    // A settings file the user linked to a file elsewhere (a dotfiles folder) stays a link.
    auto path = fs::write_target(*dir / SETTINGS_FILE);
    if (!path) return fail(path.error());
    // The wide mode fits because this file holds only the key's prefix; the key itself goes to the
    // credentials file with 0600.
    if (auto written = fs::write_atomic(*path, *bytes, 0666); !written) {
        return fail(written.error().context("写入 {}", path->string()));
    }
    return {};
}

// Takes group and other bits off a folder or file of ours that has them.
void tighten(const stdfs::path& path, mode_t type, mode_t wanted) {
    struct stat info {};
    // lstat does not follow links, so a linked folder or file has the wrong type here and is left
    // alone, as is one that is missing or belongs to another user.
    if (::lstat(path.c_str(), &info) != 0 || (info.st_mode & S_IFMT) != type || info.st_uid != ::geteuid()) return;
    const mode_t loose = info.st_mode & 0777;
    // Only group and other bits matter: a folder at 0755 gives 055 and is set to 0700, while a
    // file at 0400 gives 0 and is not widened to 0600.
    if ((loose & 077) == 0) return;
    if (::chmod(path.c_str(), wanted) != 0) {
        log::get(log::Target::Settings)
            .warn("{} 的权限是 {:o}，别人也能读，但没能改回 {:o}", path.string(), loose, wanted);
        return;
    }
    log::get(log::Target::Settings).warn("{} 的权限是 {:o}，别人也能读，已改回 {:o}", path.string(), loose, wanted);
}

// The folder the system keeps for this user's running programs, empty when it has none that
// is usable: one that is not an absolute path to a folder of the user's own, or that someone
// else may write in, is ignored.
stdfs::path runtime_root() {
#ifdef __APPLE__
    std::string buffer(PATH_MAX, '\0');
    const std::size_t length = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), buffer.size());
    // confstr counts the closing null byte in its length and returns 0 when there is no value; a
    // length above the buffer's size means the path was cut off. The null is dropped by the resize
    // below.
    if (length == 0 || length > buffer.size()) return {};
    buffer.resize(length - 1);
    const stdfs::path root(buffer);
#else
    const char* named = std::getenv("XDG_RUNTIME_DIR");
    if (named == nullptr) return {};
    const stdfs::path root(named);
#endif
    struct stat info {};
    // Being readable by others is accepted, being writable is not: 0755 passes and 0775 is
    // refused. stat follows links, so the folder a link leads to is the one judged.
    if (!root.is_absolute() || ::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    return root;
}

}  // namespace

stdfs::path data_dir() {
    const stdfs::path root = platform::settings_root();
    // With neither a settings variable nor a home, the data folder is relative to the working
    // directory, so the result is never empty.
    if (root.empty()) return stdfs::path(".") / DATA_FOLDER;
    return root / DATA_FOLDER;
}

Result<stdfs::path> ensure_data_dir() { return fs::ensure_own_folder(data_dir(), "数据目录"); }

// Only computes the path. With XDG_RUNTIME_DIR at a usable /run/user/1000 it gives
// /run/user/1000/pelk-desktop; otherwise the cache folder is used, and the result is empty when
// that is missing too, which callers must check.
stdfs::path runtime_dir() {
    if (const stdfs::path root = runtime_root(); !root.empty()) return root / "pelk-desktop";
    if (const stdfs::path cache = platform::cache_root(); !cache.empty()) return cache / "pelk-desktop";
    return {};
}

Result<stdfs::path> ensure_runtime_dir() {
    const stdfs::path dir = runtime_dir();
    if (dir.empty()) return fail(Error("没有可用的运行目录：既没有系统的运行目录，也找不到主目录"));
    return fs::ensure_own_folder(dir, "运行目录");
}

// Builds a file name that stays the same for the same subject from one run to the next. Links and
// dots are resolved first, so /a/./b and /a/b share a name; weakly_canonical also accepts a path
// whose last parts do not exist yet. If resolving fails, the path is hashed as given.
std::string runtime_name(std::string_view prefix, const stdfs::path& subject, std::string_view suffix) {
    std::error_code ec;
    stdfs::path resolved = stdfs::weakly_canonical(stdfs::absolute(subject, ec), ec);
    if (ec) resolved = subject;
    // FNV-1a: the name only has to tell folders apart, in a folder no one else can write.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char byte : resolved.native()) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    // Zero padding keeps the hash at 16 digits, so the name's length depends only on the prefix
    // and suffix.
    return fmt::format("{}{:016x}{}", prefix, hash, suffix);
}

// The name is used unless it is blank, then the email, then "P" when both are blank.
std::string Account::initial() const {
    // Trimmed, so a name with a leading space does not give a blank monogram.
    const std::string chosen = text::trim(text::has_non_space(name) ? name : email);
    if (chosen.empty()) return "P";
    return text::to_upper(text::first_char(chosen));
}

// parse starts from this value too, so the default address also serves a file without "base_url".
Settings::Settings() : base_url(DEFAULT_BASE_URL) {}

// A missing, unreadable or malformed file gives the defaults; the caller cannot tell these cases
// apart.
Settings Settings::load() { return read_file().value_or(Settings()); }

std::optional<Settings> Settings::read_file() {
    // Another user's file could name a server of theirs, which would then receive the key.
    auto content = fs::read_text(data_dir() / SETTINGS_FILE, fs::SMALL_FILE_LIMIT, fs::Owner::User);
    if (!content) return std::nullopt;
    auto parsed = parse(*content);
    if (!parsed) {
        log::get(log::Target::Settings).warn("settings.json 解析失败，用默认值继续: {}", parsed.error().chain());
        return std::nullopt;
    }
    return std::move(*parsed);
}

// Applies the change to what the file holds now rather than to this object, so settings saved
// elsewhere since this one was loaded are kept. This object is the starting point only when the
// file cannot be read or parsed. It is not modified itself, so the caller must take the returned
// value, which comes back even if the save failed.
Settings Settings::saved_with(const std::function<void(Settings&)>& change) const {
    Settings changed = read_file().value_or(*this);
    change(changed);
    changed.save();
    return changed;
}

void Settings::save() const {
    try {
        if (auto written = write_settings(*this); !written) {
            log::get(log::Target::Settings).error("设置写入失败: {}", written.error().chain());
        }
    } catch (const std::exception&) {
        // Saving is best effort by design; nothing may escape to the caller.
    }
}

std::string Settings::base() const {
    const auto end = base_url.find_last_not_of('/');
    return end == std::string::npos ? std::string() : base_url.substr(0, end + 1);
}

// The object is built from nothing, and parse ignores members it does not know, so a new setting
// must be added to both; otherwise the next save drops it from the file.
Result<std::string> serialize(const Settings& settings) {
    json::Value root = json::Value::object();
    root["base_url"] = settings.base_url;
    if (settings.account) {
        json::Value account = json::Value::object();
        account["email"] = settings.account->email;
        account["name"] = settings.account->name;
        account["key_prefix"] = settings.account->key_prefix;
        root["account"] = std::move(account);
    } else {
        root["account"] = nullptr;
    }
    json::Value roots = json::Value::array();
    for (const auto& path : settings.extra_comfy_roots) roots.push_back(path.native());
    root["extra_comfy_roots"] = std::move(roots);
    if (settings.skipped_version) {
        root["skipped_version"] = *settings.skipped_version;
    } else {
        root["skipped_version"] = nullptr;
    }
    return json::pretty(root);
}

// Any member of the wrong type fails the whole text, and no partly filled Settings is returned.
Result<Settings> parse(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    const json::Value& root = *parsed;
    if (!root.is_object()) return fail(Error("设置应为 JSON 对象"));

    Settings settings;
    auto base_url = json::string_or(root, "base_url", settings.base_url);
    if (!base_url) return fail(base_url.error());
    settings.base_url = std::move(*base_url);

    // Null and a missing member both mean signed out; serialize writes null for that state.
    if (const auto account = root.find("account"); account != root.end() && !account->is_null()) {
        if (!account->is_object()) return fail(Error("\"account\" 应为对象或 null"));
        auto parsed_account = parse_account(*account);
        if (!parsed_account) return fail(parsed_account.error());
        settings.account = std::move(*parsed_account);
    }

    auto roots = parse_roots(root);
    if (!roots) return fail(roots.error());
    settings.extra_comfy_roots = std::move(*roots);

    auto skipped = json::optional_string(root, "skipped_version");
    if (!skipped) return fail(skipped.error());
    settings.skipped_version = std::move(*skipped);
    return settings;
}

std::string key_prefix(std::string_view api_key) { return text::prefix_chars(api_key, 12); }

// settings.json is left out, since it holds no key and is written with wider permissions.
void tighten_modes() {
    tighten(data_dir(), S_IFDIR, 0700);
    tighten(data_dir() / CREDENTIALS_FILE, S_IFREG, 0600);
}

std::optional<std::string> load_secret() {
    auto content = fs::read_text(data_dir() / CREDENTIALS_FILE, fs::SMALL_FILE_LIMIT, fs::Owner::User);
    if (!content) return std::nullopt;
    // A line break after the key, as an editor may leave, is not part of it. A blank file counts
    // as having no key.
    std::string key = text::trim(*content);
    if (key.empty()) return std::nullopt;
    return key;
}

Result<void> save_secret(std::string_view key) {
    auto dir = ensure_data_dir();
    if (!dir) return fail(dir.error());
    const stdfs::path path = *dir / CREDENTIALS_FILE;
    // Created owner-only from the start, so the key is never readable by others.
    if (auto written = fs::write_atomic(path, key, 0600); !written) {
        return fail(written.error().context("写入 {}", path.string()));
    }
    std::error_code ec;
    // Replacing sets the mode to exactly 0600 instead of adding bits to it. The key is already on
    // disk by now, so an error from here on does not mean that nothing was saved.
    stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write, stdfs::perm_options::replace, ec);
    if (ec) return fail(Error::from(ec));
    return {};
}

// Best effort: a file that is already gone and one that cannot be removed both pass silently.
void clear_secret() {
    std::error_code ignored;
    stdfs::remove(data_dir() / CREDENTIALS_FILE, ignored);
}

void remove_leftover_temporaries() {
    std::error_code error;
    // If the folder cannot be opened or read further, the error code ends the loop without
    // throwing. Files are matched by name alone, so their age plays no part.
    for (stdfs::directory_iterator entry(data_dir(), error), end; !error && entry != end; entry.increment(error)) {
        if (!fs::is_temporary_of(entry->path().filename(), SETTINGS_FILE) &&
            !fs::is_temporary_of(entry->path().filename(), CREDENTIALS_FILE)) {
            continue;
        }
        std::error_code ignored;
        // remove returns true only when it deleted something, so the log names no file that is
        // still there.
        if (stdfs::remove(entry->path(), ignored)) {
            log::get(log::Target::Settings).info("删掉了上次没写完的临时文件 {}", entry->path().string());
        }
    }
}

}  // namespace pelk_desktop::settings

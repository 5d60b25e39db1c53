#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk_desktop::settings {

// The data folder's name in the platform's settings root.
inline constexpr std::string_view DATA_FOLDER = "pelk-desktop";

// DATA_FOLDER in the platform's settings root: ~/Library/Application Support on macOS,
// $XDG_CONFIG_HOME or ~/.config on Linux; ./pelk-desktop when there is none. Touches nothing.
std::filesystem::path data_dir();

// data_dir() after creating it (and its parents) and setting it to mode 0700. An existing
// folder of another owner, or a link in its place, is an error that says how to mend it.
Result<std::filesystem::path> ensure_data_dir();

// Where short-lived files of the user's own go (the page that sends the browser to the
// sign-in): "pelk-desktop" in $XDG_RUNTIME_DIR on Linux, in the per-user temporary folder on
// macOS, when that is a folder of the user's that no one else may write in; else in the
// per-user cache folder; empty without either. Touches nothing.
std::filesystem::path runtime_dir();
// runtime_dir() after creating it with mode 0700; an error when there is none, or it is a
// link or not the user's own folder.
Result<std::filesystem::path> ensure_runtime_dir();
// A file name for something that belongs to `subject`: `prefix`, 16 hex digits derived from
// the bytes of the subject's absolute path (links resolved as far as they exist), `suffix`.
std::string runtime_name(std::string_view prefix, const std::filesystem::path& subject, std::string_view suffix);

// The public details of the signed-in account. The key itself is never kept here.
struct Account {
    std::string email;
    std::string name;
    std::string key_prefix;

    // The avatar's monogram: first character of the name (or of the e-mail when the name
    // is blank), upper-cased; "P" when both are empty.
    std::string initial() const;

    bool operator==(const Account&) const = default;
};

struct Settings {
    std::string base_url;
    std::optional<Account> account;
    std::vector<std::filesystem::path> extra_comfy_roots;
    std::optional<std::string> skipped_version;

    Settings();

    // Never fails: a missing or unreadable file gives defaults silently; a damaged one
    // gives defaults with a warning and is left on disk untouched.
    static Settings load();

    // Writes the whole record; failures are logged ("设置写入失败: …") and otherwise ignored.
    void save() const;

    // Re-reads the file (this record when it cannot be read), applies `change`, saves and
    // returns the result. Another window on the same data folder may have saved since this
    // record was loaded (its sign-in, a folder it added): a change written this way keeps
    // that instead of putting this record's older copy back.
    Settings saved_with(const std::function<void(Settings&)>& change) const;

    // base_url without any trailing "/".
    std::string base() const;

    bool operator==(const Settings&) const = default;

private:
    // The record in the settings file; nothing when it is missing, unreadable or damaged
    // (that with a warning).
    static std::optional<Settings> read_file();
};

// The settings file's bytes, and the record read back from them (exposed for tests).
Result<std::string> serialize(const Settings& settings);
Result<Settings> parse(std::string_view text);

// The first 12 characters of an API key, or the whole key when it is shorter.
std::string key_prefix(std::string_view api_key);

// Sets the data folder back to 0700 and the credentials file back to 0600 when something
// loosened them, each with a warning. Links and what is not ours are left alone.
void tighten_modes();

// The API key in the owner-only "credentials" file; nothing when the file is not the user's
// own (with a warning), since someone else could have put a key of their choosing there.
std::optional<std::string> load_secret();
Result<void> save_secret(std::string_view key);
void clear_secret();

// Removes the temporary files a write of the settings or the key left in the data folder when
// the program was killed in the middle of it. Only the holder of the data folder calls this.
void remove_leftover_temporaries();

}  // namespace pelk_desktop::settings

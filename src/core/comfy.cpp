/*
 * Finds ComfyUI installations on this computer, probes each for the plugin and prepares what is
 * shown about it. discover() drives the work: candidates() gathers paths from the desktop app's
 * list, well-known folders and the user's own additions, and each path must then pass
 * is_comfy_root() and a duplicate check before probe_plugin() reads the plugin's config and
 * version. The desktop list goes through a streaming reader whose callbacks share a depth counter
 * and the element being built. A file that is missing or cannot be parsed leaves a value empty or
 * a source out; it does not end the discovery. The bundled plugin version is parsed once and is
 * what is_current() and is_newer() compare against.
 */
#include "core/comfy.h"

#include <algorithm>
#include <array>
#include <set>
#include <variant>
#include <system_error>
#include <utility>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/plugin_files.h"
#include "core/product.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/update.h"

namespace pelk_desktop::comfy {

namespace stdfs = std::filesystem;

namespace {

// Kept by the ComfyUI Desktop app in its own folder of the platform's settings root.
constexpr std::string_view DESKTOP_LIST = "Comfy Desktop/installations.json";
constexpr std::string_view INSTALLS_FOLDER = "ComfyUI-Installs";
constexpr std::string_view COMFYUI = "ComfyUI";
// Only this many entries of the installs folder are looked at, however many it holds.
constexpr std::size_t INSTALLS_SCANNED = 16;
// Only this many installations of the ComfyUI Desktop list are kept: far more than anyone
// has, and few enough that a list of millions costs little memory.
constexpr std::size_t DESKTOP_ENTRIES = 20'000;

// Relative to the home folder. Both a folder and its nested ComfyUI are listed where either may be
// the root; is_comfy_root() decides later. The ComfyUI-Installs entry is named here as well
// because the scan of that folder stops after INSTALLS_SCANNED entries, in whatever order the
// system lists them.
constexpr std::array<std::string_view, 7> HOME_FOLDERS = {
    "ComfyUI",
    "Documents/ComfyUI",
    "Documents/ComfyUI/ComfyUI",
    "Downloads/ComfyUI",
    "ComfyUI-Installs/ComfyUI/ComfyUI",
    "comfy/ComfyUI",
    "Applications/ComfyUI",
};
constexpr std::array<std::string_view, 2> SYSTEM_FOLDERS = {
    "/Applications/ComfyUI.app/Contents/Resources/ComfyUI",
    "/opt/ComfyUI",
};

// Counted in characters, not bytes. Head, tail and the one-character ellipsis add up to the
// maximum: 20 + 1 + 41 = 62.
constexpr std::size_t PRETTY_PATH_MAX = 62;
constexpr std::size_t PRETTY_PATH_HEAD = 20;
constexpr std::size_t PRETTY_PATH_TAIL = 41;

// A path worth checking and where it came from; being listed does not mean that it exists or is a
// root.
struct Candidate {
    stdfs::path path;
    Source source;
};

// A member that is absent or null in the list leaves its field empty.
struct DesktopInstallation {
    std::optional<std::string> name;
    std::optional<std::string> install_path;
};

// The two members as written in the file, before the placeholder check and the default URL are
// applied; an absent one is empty.
struct RawConfig {
    std::string api_key;
    std::string base_url;
};

// For display: bytes that are not valid UTF-8 do not survive, so the result must not be turned
// back into a path.
std::string path_text(const stdfs::path& path) { return text::to_valid_utf8(path.native()); }

// Reads the ComfyUI Desktop list event by event and keeps only the elements' "name" and
// "installPath": what else a member holds is passed over as it streams by, so memory follows
// the elements kept, never the text's nesting or its other members. A list whose shape is
// not an array of objects with string (or null) members counts as malformed, just like text
// that is not JSON. Elements without "installPath" are not kept, and reading stops once
// DESKTOP_ENTRIES elements are kept.
class DesktopListReader {
public:
    using number_integer_t = json::Value::number_integer_t;
    using number_unsigned_t = json::Value::number_unsigned_t;
    using number_float_t = json::Value::number_float_t;
    using string_t = json::Value::string_t;
    using binary_t = json::Value::binary_t;

    // The parser calls these for each value and stops as soon as one returns false. Null, a string
    // and everything else are the three cases scalar() tells apart.
    bool null() { return scalar(nullptr); }
    bool boolean(bool) { return scalar(std::nullopt); }
    bool number_integer(number_integer_t) { return scalar(std::nullopt); }
    bool number_unsigned(number_unsigned_t) { return scalar(std::nullopt); }
    bool number_float(number_float_t, const string_t&) { return scalar(std::nullopt); }
    bool binary(binary_t&) { return scalar(std::nullopt); }
    bool string(string_t& value) { return scalar(&value); }

    // The outermost array is the list itself; any deeper one has to be the value of a member that
    // is not used.
    bool start_array(std::size_t) {
        if (depth_ == 0) return open();
        return container_value() && open();
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) return refuse("顶层应为数组");
        if (depth_ == 1) {
            // Checked when a further element begins, so a list that ends exactly at the limit is
            // not reported as cut. Stopping here leaves error_ empty; cut_ is what tells this stop
            // from a refusal.
            if (installations_.size() == DESKTOP_ENTRIES) {
                cut_ = true;
                return false;
            }
            // Without the reset, a name from the previous element would carry over to one that has
            // none.
            element_ = {};
            keys_.clear();
            return open();
        }
        return container_value() && open();
    }
    bool end_array() { return close(); }
    bool end_object() {
        // The depth has not been lowered yet, so 2 means that the element itself is closing, while
        // an object nested in a member closes at 3 or more.
        if (depth_ == 2) {
            if (element_.install_path) installations_.push_back(std::move(element_));
        }
        return close();
    }

    bool key(string_t& name) {
        // Keys inside nested values are ignored. They must not touch member_, which still
        // describes the element's own member that holds them.
        if (depth_ != 2) return true;
        if (!keys_.insert(name).second) return refuse("重复的键");
        member_ = name == "name" ? Member::Name : name == "installPath" ? Member::InstallPath : Member::Other;
        return true;
    }

    // Reached for bad syntax, including text after the closing bracket, but not after another
    // callback has returned false, so an earlier reason is not overwritten.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        return refuse(fmt::format("不是合法的 JSON（第 {} 字节）", position));
    }

    // Moves the elements out, so it is meant to be called once, after parsing.
    std::vector<DesktopInstallation> take() { return std::move(installations_); }
    const std::string& error() const { return error_; }
    bool cut() const { return cut_; }

private:
    // Which member of the current element the next value belongs to.
    enum class Member { Name, InstallPath, Other };

    // A scalar: nullptr for null, the text for a string, nothing for any other kind.
    bool scalar(std::variant<std::nullptr_t, string_t*, std::nullopt_t> value) {
        if (depth_ == 0) return refuse("顶层应为数组");
        if (depth_ == 1) return refuse("数组元素应为对象");
        // Depth above 2 lies inside an unused member, where any value is allowed.
        if (depth_ > 2 || member_ == Member::Other) return true;
        std::optional<std::string>& field = member_ == Member::Name ? element_.name : element_.install_path;
        if (std::holds_alternative<std::nullptr_t>(value)) {
            // Null counts as an absent member, so an element with a null "installPath" is dropped
            // when it closes.
            field.reset();
            return true;
        }
        if (!std::holds_alternative<string_t*>(value)) return wrong_type();
        // The parser hands over its own buffer and allows it to be moved from, which saves a copy.
        field = std::move(*std::get<string_t*>(value));
        return true;
    }

    // An array or object as a value: refused where an element or a used member stands.
    bool container_value() {
        if (depth_ == 1) return refuse("数组元素应为对象");
        if (depth_ == 2 && member_ != Member::Other) return wrong_type();
        return true;
    }

    bool wrong_type() {
        return refuse(fmt::format("\"{}\" 应为字符串", member_ == Member::Name ? "name" : "installPath"));
    }

    bool open() {
        // Tested before the increment, so depth_ cannot exceed MAX_DEPTH.
        if (depth_ == json::MAX_DEPTH) return refuse(fmt::format("嵌套超过 {} 层", json::MAX_DEPTH));
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    // Returns false so that a callback can pass the result straight on and stop the parser with
    // the reason recorded.
    bool refuse(std::string why) {
        error_ = std::move(why);
        return false;
    }

    std::vector<DesktopInstallation> installations_;
    DesktopInstallation element_;
    // Ordered, not hashed: names chosen to collide cost no more than any others.
    std::set<std::string> keys_;
    Member member_ = Member::Other;
    // Containers open right now. In [{"name": "a", "x": [1]}] it is 1 between elements, 2 at
    // "name" and 3 at the number.
    std::size_t depth_ = 0;
    std::string error_;
    bool cut_ = false;
};

// A false result from the parser has two meanings: a refusal fails the whole list, even if
// elements were already kept, while a cut returns those kept. The text after a cut is not checked.
Result<std::vector<DesktopInstallation>> parse_desktop_list(std::string_view text) {
    DesktopListReader reader;
    // Syntax errors arrive through parse_error(), so what is caught here comes from elsewhere,
    // such as memory running out.
    try {
        if (json::Value::sax_parse(text.data(), text.data() + text.size(), &reader)) return reader.take();
    } catch (const std::exception&) {
        return fail(Error("JSON 太大，读不下"));
    }
    if (!reader.cut()) return fail(Error(reader.error()));
    log::get(log::Target::Comfy).warn("桌面版安装清单超过 {} 个安装，只看了前 {} 个", DESKTOP_ENTRIES, DESKTOP_ENTRIES);
    return reader.take();
}

// The installation's own ComfyUI subfolder when it is a root, else the folder itself.
std::optional<stdfs::path> desktop_root(const stdfs::path& install_path) {
    stdfs::path nested = install_path / COMFYUI;
    if (is_comfy_root(nested)) return nested;
    if (is_comfy_root(install_path)) return install_path;
    return std::nullopt;
}

// An unreadable list is passed over silently, since the desktop app need not be installed; one
// that was read but is malformed leaves a warning.
void add_desktop_candidates(std::vector<Candidate>& candidates) {
    auto text = fs::read_text(platform::settings_root() / DESKTOP_LIST, fs::LIST_FILE_LIMIT);
    if (!text) return;
    auto installations = parse_desktop_list(*text);
    if (!installations) {
        log::get(log::Target::Comfy).warn("桌面版安装清单解析失败: {}", installations.error().chain());
        return;
    }
    for (auto& installation : *installations) {
        if (!installation.install_path) continue;
        auto root = desktop_root(*installation.install_path);
        if (!root) continue;
        std::string name = installation.name.value_or(std::string(COMFYUI));
        candidates.push_back({std::move(*root), {Source::Kind::Desktop, std::move(name)}});
    }
}

// A listing error ends the listing: the iterator cannot go past an entry it failed to read.
void add_installs_candidates(const stdfs::path& folder, std::vector<Candidate>& candidates) {
    // A missing folder sets the error code at once and the loop does not run. Plain files count
    // towards the limit too, and the paths built from them are dropped later by is_comfy_root().
    std::error_code ec;
    stdfs::directory_iterator entry(folder, ec);
    for (std::size_t counted = 0; !ec && entry != stdfs::directory_iterator() && counted < INSTALLS_SCANNED;
         entry.increment(ec), ++counted) {
        candidates.push_back({entry->path() / COMFYUI, {Source::Kind::Auto, {}}});
    }
}

// The order matters: discover() keeps the first of several paths to one folder. An installation in
// the desktop list therefore keeps its name even if it is also in a well-known folder or was added
// by hand. Without a home folder, the manual roots alone remain.
std::vector<Candidate> candidates(const std::vector<stdfs::path>& manual_roots) {
    std::vector<Candidate> result;
    if (const stdfs::path home = fs::home_dir(); !home.empty()) {
        add_desktop_candidates(result);
        for (const auto folder : HOME_FOLDERS) result.push_back({home / folder, {Source::Kind::Auto, {}}});
        for (const auto folder : SYSTEM_FOLDERS) result.push_back({stdfs::path(folder), {Source::Kind::Auto, {}}});
        add_installs_candidates(home / INSTALLS_FOLDER, result);
    }
    for (const auto& root : manual_roots) result.push_back({root, {Source::Kind::Manual, {}}});
    return result;
}

// Resolves symlinks and dot segments so that two spellings of one folder compare equal; when that
// fails, the path stands for itself.
stdfs::path comparison_key(const stdfs::path& candidate) {
    std::error_code ec;
    stdfs::path canonical = stdfs::canonical(candidate, ec);
    return ec ? candidate : canonical;
}

Result<RawConfig> parse_raw_config(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object()) return fail(Error("配置应为 JSON 对象"));
    auto api_key = json::string_or(*parsed, "api_key", "");
    if (!api_key) return fail(api_key.error());
    auto base_url = json::string_or(*parsed, "base_url", "");
    if (!base_url) return fail(base_url.error());
    return RawConfig{std::move(*api_key), std::move(*base_url)};
}

// Keys starting with "<" are the placeholder of the example file, not a real key.
std::optional<PluginConfig> read_config(const stdfs::path& file) {
    // Unreadable, malformed and keyless files all give the same answer: the plugin is not
    // configured.
    auto text = fs::read_text(file, fs::SMALL_FILE_LIMIT);
    if (!text) return std::nullopt;
    auto raw = parse_raw_config(*text);
    if (!raw || raw->api_key.empty() || raw->api_key.starts_with('<')) return std::nullopt;
    std::string base_url = raw->base_url.empty() ? std::string(DEFAULT_BASE_URL) : std::move(raw->base_url);
    // Just the prefix of the key goes into the result; the full key ends with this function.
    return PluginConfig{settings::key_prefix(raw->api_key), std::move(base_url)};
}

std::optional<std::string> read_version(const stdfs::path& file) {
    auto text = fs::read_text(file, fs::SMALL_FILE_LIMIT);
    if (!text) return std::nullopt;
    return parse_version(*text);
}

std::optional<Plugin> probe_plugin(const stdfs::path& root) {
    stdfs::path dir = root / CUSTOM_NODES / PLUGIN_DIR;
    if (!fs::is_folder(dir)) return std::nullopt;
    Plugin plugin;
    plugin.symlink = fs::is_link(dir);
    plugin.config = read_config(dir / CONFIG_FILE);
    plugin.version = plugin_version(dir);
    plugin.dev_copy = is_dev_copy(dir);
    // Moved last, because the probes above still need the path.
    plugin.dir = std::move(dir);
    return plugin;
}

// The first line that starts with "version" once trimmed. A CR before the LF is white
// space, so the trim takes it away with the rest.
std::optional<std::string> first_version_line(std::string_view text) {
    while (true) {
        const auto end = text.find('\n');
        std::string line = text::trim(text.substr(0, end));
        if (line.starts_with("version")) return line;
        // Tested after the line was looked at, so a last line without a line feed counts too.
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

// Takes quotes off both ends, however many there are; text made of quotes alone becomes empty. For
// "1.4.0" in quotes, begin is 1 and the last other character is at 5, which gives 5 - 1 + 1 = 5
// characters.
std::string_view strip_double_quotes(std::string_view value) {
    const auto begin = value.find_first_not_of('"');
    if (begin == std::string_view::npos) return {};
    return value.substr(begin, value.find_last_not_of('"') - begin + 1);
}

// Valid UTF-8 is assumed: every byte but a continuation byte starts a character.
std::size_t count_chars(std::string_view utf8) {
    // Continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 masks to C0 and is counted, A9
    // masks to 80 and is not, so the count is 1.
    return static_cast<std::size_t>(
        std::ranges::count_if(utf8, [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

// Finds the cut by measuring the prefix to leave out, so no character is split. For "añb" and n =
// 2, the prefix is the single byte "a" and "ñb" remains.
std::string suffix_chars(std::string_view utf8, std::size_t n) {
    const std::size_t total = count_chars(utf8);
    if (total <= n) return std::string(utf8);
    return std::string(utf8.substr(text::prefix_chars(utf8, total - n).size()));
}

// Bytes outside A to Z must match exactly, and the result does not depend on the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// "/a/b/" names the folder b, as "/a/b" does.
stdfs::path without_trailing_separator(const stdfs::path& path) {
    // "/" has no relative part and is returned unchanged.
    return path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
}

std::optional<std::string> carried_version() {
    const auto& files = plugin_files::FILES;
    const auto pyproject = std::ranges::find(files, PYPROJECT_FILE, &EmbeddedFile::path);
    if (pyproject == files.end() || !text::is_valid_utf8(pyproject->data)) return std::nullopt;
    return parse_version(pyproject->data);
}

}  // namespace

std::string Source::label() const {
    switch (kind) {
        case Kind::Desktop:
            return "桌面版 · " + name;
        case Kind::Auto:
            return "自动发现";
        case Kind::Manual:
            return "手动添加";
    }
    return {};
}

std::string Install::pretty_path() const {
    // The qualifier is needed: inside this class, the bare name would find the member function
    // instead.
    std::string full = comfy::pretty_path(path);
    if (count_chars(full) <= PRETTY_PATH_MAX) return full;
    // A text of 70 characters keeps its first 20 and last 41 and loses the 9 between them.
    return text::prefix_chars(full, PRETTY_PATH_HEAD) + "…" + suffix_chars(full, PRETTY_PATH_TAIL);
}

// A folder called ComfyUI says little, so its parent is put in front: "/data/sd/ComfyUI" gives "sd
// / ComfyUI", while "/data/sd" gives "sd". "/ComfyUI" has no named parent and stays "ComfyUI".
std::string Install::title() const {
    const stdfs::path folder = without_trailing_separator(path);
    if (!folder.has_filename()) return std::string(COMFYUI);
    std::string name = path_text(folder.filename());
    const stdfs::path parent = without_trailing_separator(folder.parent_path());
    if (!equals_ignoring_ascii_case(name, COMFYUI) || !parent.has_filename()) return name;
    return path_text(parent.filename()) + " / " + name;
}

std::vector<Install> discover(const std::vector<stdfs::path>& manual_roots) {
    std::vector<Install> installs;
    // Ordered by the same component-wise comparison as path equality.
    std::set<stdfs::path> seen;
    for (auto& candidate : candidates(manual_roots)) {
        if (!is_comfy_root(candidate.path)) continue;
        // The key serves the comparison alone; the installation keeps the path as it was found,
        // symlinks included.
        if (!seen.insert(comparison_key(candidate.path)).second) continue;
        auto plugin = probe_plugin(candidate.path);
        // Must come before the path is moved into the result.
        const bool shared = others_can_change(candidate.path);
        installs.push_back({std::move(candidate.path), std::move(plugin), std::move(candidate.source), shared});
    }
    return installs;
}

// The plugin folder alone is not enough; main.py or the comfy folder has to stand beside it.
bool is_comfy_root(const stdfs::path& dir) {
    return fs::is_folder(dir / CUSTOM_NODES) && (fs::is_file(dir / "main.py") || fs::is_folder(dir / "comfy"));
}

bool looks_like_plugin(const stdfs::path& dir) {
    return fs::is_file(dir / "__init__.py") && fs::is_folder(dir / "pelk");
}

// The first line starting with "version" decides, and no later line is tried. From version =
// "1.4.0" the steps leave = "1.4.0", then the quoted value, then 1.4.0. A line such as
// version_info = 1 has no equals sign right after the word and gives nothing.
std::optional<std::string> parse_version(std::string_view pyproject) {
    const auto line = first_version_line(pyproject);
    if (!line) return std::nullopt;
    const std::string assignment = text::trim(std::string_view(*line).substr(std::string_view("version").size()));
    if (!assignment.starts_with('=')) return std::nullopt;
    const std::string value = text::trim(std::string_view(assignment).substr(1));
    const std::string_view version = strip_double_quotes(value);
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

// With the home folder /home/u, "/home/u/ComfyUI" becomes "~/ComfyUI". The result is for display;
// file functions do not expand the tilde.
std::string pretty_path(const stdfs::path& path) {
    std::string shown = path_text(path);
    const stdfs::path home = fs::home_dir();
    if (home.empty()) return shown;
    const std::string home_text = path_text(home);
    if (!shown.starts_with(home_text)) return shown;
    return "~" + shown.substr(home_text.size());
}

const std::optional<std::string>& bundled_version() {
    // Initialised on the first call, once even with several threads, so the returned reference
    // stays valid for later callers.
    static const std::optional<std::string> version = carried_version();
    return version;
}

// Compares prefixes, because the probed config holds no more of the key than that.
bool is_configured(const Install& install, const std::optional<std::string>& api_key) {
    if (!api_key || !install.plugin || !install.plugin->config) return false;
    return install.plugin->config->key_prefix == settings::key_prefix(*api_key);
}

// Compares the version texts exactly, without the semver parsing that is_newer() does.
bool is_current(const Plugin& plugin) { return plugin.version == bundled_version(); }

bool is_newer(const std::optional<std::string>& installed) {
    const auto semver = [](std::string_view text) {
        while (text.starts_with('v')) text.remove_prefix(1);
        return update::parse_semver(text);
    };
    if (!installed || !bundled_version()) return false;
    const auto ours = semver(*bundled_version());
    const auto theirs = semver(*installed);
    // Both must have parsed before they are dereferenced; a version that is not semver is not
    // called newer. Installed v1.3.0 against a bundled 1.2.0 gives true, equal versions give
    // false.
    return ours && theirs && update::compare(*theirs, *ours) == std::strong_ordering::greater;
}

std::optional<std::string> plugin_version(const stdfs::path& dir) { return read_version(dir / PYPROJECT_FILE); }

bool is_dev_copy(const stdfs::path& dir) {
    std::error_code ignored;
    // The link itself is looked at, not its target, so .git counts whether it is a folder, a file
    // or a dangling link. A failed lookup counts as absent.
    return stdfs::exists(stdfs::symlink_status(dir / ".git", ignored));
}

}  // namespace pelk_desktop::comfy

/*
 * Decides whether the service offers a newer release than the running one. check fetches the
 * manifest, from_json decodes such JSON or reports the first bad field, and newer parses both
 * version strings and passes the manifest on only when compare ranks it higher. Strict parsing
 * comes first, so the comparison of parsed versions can rely on non-empty identifiers and on
 * release numbers that fit 64 bits. link then picks the address to offer for a system.
 */
#include "core/update.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "core/http.h"
#include "core/log.h"
#include "core/product.h"
#include "core/text.h"

namespace pelk_desktop::update {

namespace {

// Pre-release identifiers refuse a number such as "01", while build metadata accepts it.
enum class LeadingZeros { Forbidden, Allowed };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

// The empty test is needed because all_of is true for an empty range.
bool is_numeric(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_digit); }

bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits.front() == '0'; }

// Every piece between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // Empty text gives one empty piece, and "1..2" gives "1", "" and "2", which lets callers
    // refuse stray separators. The pieces are views and live only as long as the bytes behind
    // `text`.
    std::vector<std::string_view> parts;
    while (true) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::uint64_t> parse_number(std::string_view digits) {
    // from_chars would stop at the first non-digit and still report success, so "1x" has to be
    // refused beforehand.
    if (!is_numeric(digits) || has_leading_zero(digits)) return std::nullopt;
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number above 18446744073709551615 does not fit and makes the version unparseable instead
    // of wrapping round.
    if (parsed.ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, LeadingZeros leading_zeros) {
    std::vector<std::string> identifiers;
    for (const auto part : split(text, '.')) {
        if (part.empty() || !std::ranges::all_of(part, is_identifier_char)) return std::nullopt;
        // Only purely numeric identifiers are held to this: "01" is refused, "0" and "01a" pass.
        if (leading_zeros == LeadingZeros::Forbidden && is_numeric(part) && has_leading_zero(part)) {
            return std::nullopt;
        }
        identifiers.emplace_back(part);
    }
    return identifiers;
}

std::string_view without_leading_zeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    // A run of zeros such as "000" reduces to "0", not to an empty string.
    return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

// By value without converting, so identifiers of any length compare correctly.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    const auto value_a = without_leading_zeros(a);
    const auto value_b = without_leading_zeros(b);
    // Without leading zeros the longer number is the larger, so "9" ranks below "10", which plain
    // text order would reverse. At equal length, text order and numeric order agree.
    if (const auto by_length = value_a.size() <=> value_b.size(); by_length != 0) return by_length;
    if (const auto by_digits = value_a <=> value_b; by_digits != 0) return by_digits;
    // Build metadata may spell one value as "1" and "01"; ordering them keeps the order total.
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool numeric_a = is_numeric(a);
    const bool numeric_b = is_numeric(b);
    if (numeric_a && numeric_b) return compare_numeric(a, b);
    // A numeric identifier ranks below one with letters or dashes: 1.0.0-1 comes before
    // 1.0.0-alpha.
    if (numeric_a != numeric_b) return numeric_a ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

// Identifier by identifier; a list ranks above its own prefix.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const auto common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
    }
    return a.size() <=> b.size();
}

Result<std::optional<Downloads>> parse_downloads(const json::Value& manifest) {
    const auto member = manifest.find("downloads");
    // A missing key and an explicit null both succeed with no downloads; any other non-object is
    // an error.
    if (member == manifest.end() || member->is_null()) return std::nullopt;
    if (!member->is_object()) return fail(Error("\"downloads\" 应为对象"));
    auto macos = json::optional_string(*member, "macos");
    if (!macos) return fail(macos.error());
    auto windows = json::optional_string(*member, "windows");
    if (!windows) return fail(windows.error());
    auto linux = json::optional_string(*member, "linux");
    if (!linux) return fail(linux.error());
    return Downloads{std::move(*macos), std::move(*windows), std::move(*linux)};
}

std::string_view without_leading_v(std::string_view version) {
    // When the text is empty or all "v", the search gives npos; min turns that into the size, so
    // substr returns an empty view instead of throwing.
    return version.substr(std::min(version.find_first_not_of('v'), version.size()));
}

}  // namespace

Result<Manifest> Manifest::from_json(const json::Value& value) {
    if (!value.is_object()) return fail(Error("版本清单应为对象"));
    auto version = json::required_string(value, "version");
    if (!version) return fail(version.error());
    auto notes = json::string_or(value, "notes", "");
    if (!notes) return fail(notes.error());
    auto published_at = json::optional_string(value, "published_at");
    if (!published_at) return fail(published_at.error());
    auto downloads = parse_downloads(value);
    if (!downloads) return fail(downloads.error());
    auto page = json::optional_string(value, "page");
    if (!page) return fail(page.error());
    // The values follow the declaration order of Manifest's members. published_at and page share a
    // type, so swapping them there would still compile and mix them up here.
    return Manifest{std::move(*version), std::move(*notes), std::move(*published_at), std::move(*downloads),
                    std::move(*page)};
}

// A null pointer means an unknown key, while a pointer to an empty optional means a known system
// without a link. The pointer refers into this object and must not outlive it.
const std::optional<std::string>* Downloads::find(std::string_view key) const {
    if (key == "macos") return &macos;
    if (key == "windows") return &windows;
    if (key == "linux") return &linux;
    return nullptr;
}

std::optional<std::string> Manifest::link(const platform::Values& values) const {
    const std::optional<std::string>* own = downloads ? downloads->find(values.download_key) : nullptr;
    // An unknown key and an absent link both fall back to the page. A blank link of the system's
    // own does not: it is taken, and trims to nothing below.
    const std::optional<std::string>& taken = own && *own ? *own : page;
    if (!taken) return std::nullopt;
    std::string trimmed = text::trim(*taken);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<Version> parse_semver(std::string_view text) {
    Version version;
    // Build metadata is cut off first because it may hold dashes: in "1.0.0+a-b" the dash starts
    // no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), LeadingZeros::Allowed);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates; "1.0.0-x-y.2" has the identifiers "x-y" and "2".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre_release = parse_identifiers(text.substr(dash + 1), LeadingZeros::Forbidden);
        if (!pre_release) return std::nullopt;
        version.pre_release = std::move(*pre_release);
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = parse_number(core[0]);
    const auto minor = parse_number(core[1]);
    const auto patch = parse_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (const auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0) {
        return order;
    }
    // This case must precede the list comparison, which would rank an empty list lowest and put
    // 1.0.0 below 1.0.0-rc.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (const auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
    // No build metadata is the empty list, the prefix of every other, so it ranks below any.
    return compare_identifiers(a.build, b.build);
}

std::optional<Manifest> newer(Manifest manifest, std::string_view running) {
    // Only the manifest's version loses its leading "v"; `running` has to be a bare version.
    const auto remote = parse_semver(without_leading_v(manifest.version));
    const auto current = parse_semver(running);
    if (!remote || !current) {
        log::get(log::Target::Update).warn("版本号无法比较: remote={} current={}", manifest.version, running);
        return std::nullopt;
    }
    // Equal and older versions are not offered. Build metadata counts, so 1.0.0+2 is newer than
    // 1.0.0+1.
    if (compare(*remote, *current) != std::strong_ordering::greater) return std::nullopt;
    return manifest;
}

Result<std::optional<Manifest>> check(const std::string& base) {
    auto manifest = http::get_json<Manifest>(fmt::format("{}/desktop/version.json", base));
    // A failed fetch stays an error, distinct from the successful empty result that means there is
    // nothing to offer.
    if (!manifest) return fail(manifest.error());
    return newer(std::move(*manifest));
}

}  // namespace pelk_desktop::update

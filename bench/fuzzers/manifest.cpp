// Input: a manifest document; its two halves around the first line break as two versions.
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "core/update.h"

using namespace pelk_desktop;

namespace {

// Reflexivity is checked on the whole input as well as on both halves, so an input without a line
// break still reaches the comparison.
void check_version(const update::Version& v) {
    if (update::compare(v, v) != std::strong_ordering::equal) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto value = json::parse_strict(input)) {
        if (const auto manifest = update::Manifest::from_json(*value)) {
            // A manifest may have no link, but one that is given must be non-empty and already
            // trimmed.
            const auto link = manifest->link();
            if (link && (link->empty() || text::trim(*link) != *link)) std::abort();
        }
    }

    const auto whole = update::parse_semver(input);
    if (whole) check_version(*whole);

    const auto line_break = input.find('\n');
    if (line_break == std::string_view::npos) return 0;
    const auto a = update::parse_semver(input.substr(0, line_break));
    const auto b = update::parse_semver(input.substr(line_break + 1));
    if (!a || !b) return 0;
    check_version(*a);
    check_version(*b);
    const auto ab = update::compare(*a, *b);
    const auto ba = update::compare(*b, *a);
    // Swapping the arguments must reverse the result, and comparing 0 with an ordering reverses
    // it: for 1.2.0 and 1.10.0, ab is less, ba is greater and 0 <=> ba is less again.
    if (ab != (0 <=> ba)) std::abort();
    // A strong ordering: versions that rank equal are the same version.
    if ((ab == std::strong_ordering::equal) != (*a == *b)) std::abort();
    return 0;
}

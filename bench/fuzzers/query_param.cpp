// Input: the key, a line break, then the request target.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/auth.h"
#include "core/text.h"

using namespace pelk_desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_break = input.find('\n');
    if (line_break == std::string_view::npos) return 0;
    const auto key = input.substr(0, line_break);
    const auto target = input.substr(line_break + 1);
    const auto value = auth::query_param(target, key);
    if (!value) return 0;
    if (!text::is_valid_utf8(*value) || text::has_control_character(*value)) std::abort();
    // A value never grows in decoding, except where a malformed byte becomes U+FFFD (3 bytes).
    if (value->size() > 3 * target.size()) std::abort();
    return 0;
}

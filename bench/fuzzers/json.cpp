// Input: a JSON document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

using namespace pelk_desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto value = json::parse_strict(input);
    if (!value) return 0;
    const auto text = json::compact(*value);
    if (!text) std::abort();
    const auto again = json::parse_strict(*text);
    if (!again || *again != *value) std::abort();
    // Compact text is a fixed point.
    const auto text_again = json::compact(*again);
    if (!text_again || *text_again != *text) std::abort();
    return 0;
}

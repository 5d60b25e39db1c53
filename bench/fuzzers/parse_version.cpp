// Input: the text of a pyproject file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/comfy.h"

using namespace pelk_desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto version = comfy::parse_version(input);
    if (!version) return 0;
    if (version->empty()) std::abort();
    if (version->front() == '"' || version->back() == '"') std::abort();
    // White space inside the quotes is kept on purpose (" 1.0 " gives " 1.0 "), so the value
    // is not checked for it; it is always a piece of the line, taken as written.
    if (input.find(*version) == std::string_view::npos) std::abort();
    return 0;
}

// Input: the bytes of a settings file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings.h"

using namespace pelk_desktop;

// Whatever the parse accepts must serialize, and parse back to an equal record. Records are
// compared, not bytes, so the input may be spelled differently from the serialized text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto record = settings::parse(input);
    if (!record) return 0;
    const auto bytes = settings::serialize(*record);
    if (!bytes) std::abort();
    const auto again = settings::parse(*bytes);
    if (!again || *again != *record) std::abort();
    return 0;
}

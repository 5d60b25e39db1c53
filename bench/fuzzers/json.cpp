// Input: a JSON document.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include "core/json.h"

using namespace pelk_desktop;

namespace {

// The library's own parse without a callback; nothing when it refuses the text.
std::optional<json::Value> plain_parse(std::string_view input) {
    try {
        return json::Value::parse(input);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_strict_refusal(const Error& error) {
    return error.message().starts_with("重复的键") || error.message() == "嵌套超过 64 层";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto value = json::parse_strict(input);
    // The strict parse gives what the library gives, refusing only repeated keys and deep nesting.
    const auto plain = plain_parse(input);
    if (value && (!plain || *plain != *value)) std::abort();
    if (!value && plain && !is_strict_refusal(value.error())) std::abort();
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

// Input: a response body, JSON or not, and the text of a secret.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/redact.h"
#include "core/json.h"

using namespace pelk_desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)redact::secrets(input);

    // Any text as a secret's value, properly written, is masked whole.
    const auto written = json::compact(json::Value(std::string(input)));
    if (written && redact::secrets(R"({"secret":)" + *written + "}") != R"({"secret":"***"})") std::abort();
    // Cut off inside the value, nothing of it is left either.
    if (input.find('"') == std::string_view::npos && input.find('\\') == std::string_view::npos &&
        redact::secrets(R"({"secret":")" + std::string(input)) != R"({"secret":"***")") {
        std::abort();
    }
    // Whatever comes first cannot shield a secret that follows; `"` and `\` would open or
    // continue a string around it.
    const std::string planted = std::string(input) + R"(,"secret":"pk_PLANTED"})";
    if (input.find('"') == std::string_view::npos && input.find('\\') == std::string_view::npos &&
        input.find("pk_PLANTED") == std::string_view::npos &&
        redact::secrets(planted).find("pk_PLANTED") != std::string::npos) {
        std::abort();
    }
    return 0;
}

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace pelk_desktop::json {

using Value = nlohmann::ordered_json;

// Parsing gives up below this many open arrays and objects: deeper text is no record of ours,
// and stopping bounds the memory any text can make the parser use.
inline constexpr std::size_t MAX_DEPTH = 64;

// Parses exactly one JSON value: a key twice in one object, anything but white space
// after the value, nesting deeper than 64 arrays and objects, or malformed text is an error
// naming the fault and where it is, never quoting the text.
Result<Value> parse_strict(std::string_view text);

// Two-space indentation, ": " between key and value, members in insertion order,
// non-ASCII text unescaped, no final newline. Fails on strings that are not valid UTF-8.
Result<std::string> pretty(const Value& value);

// One line, no spaces: {"a":1,"b":[2]}.
Result<std::string> compact(const Value& value);

// Typed member access for records with per-field defaults: a missing member gives
// the default, a present member of the wrong type is an error naming the key.
Result<std::string> string_or(const Value& object, std::string_view key, std::string fallback);
Result<std::optional<std::string>> optional_string(const Value& object, std::string_view key);
// A member that must be present and a string.
Result<std::string> required_string(const Value& object, std::string_view key);

}  // namespace pelk_desktop::json

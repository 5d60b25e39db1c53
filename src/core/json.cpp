#include "core/json.h"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace pelk_desktop::json {

namespace {

// Thrown from the parser callback to stop at the first repeated key.
struct DuplicateKey {
    std::string key;
};

Error wrong_type(std::string_view key, std::string_view expected) {
    return Error(fmt::format("\"{}\" 应为{}", key, expected));
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
    // The keys seen so far in each object that is still open, innermost last.
    std::vector<std::unordered_set<std::string>> open_objects;
    const Value::parser_callback_t reject_duplicates =
        [&open_objects](int, Value::parse_event_t event, Value& parsed) {
            switch (event) {
                case Value::parse_event_t::object_start:
                    open_objects.emplace_back();
                    break;
                case Value::parse_event_t::object_end:
                    if (!open_objects.empty()) open_objects.pop_back();
                    break;
                case Value::parse_event_t::key: {
                    auto key = parsed.get<std::string>();
                    if (!open_objects.empty() && !open_objects.back().insert(key).second) {
                        throw DuplicateKey{std::move(key)};
                    }
                    break;
                }
                default:
                    break;
            }
            return true;
        };

    try {
        return Value::parse(text.data(), text.data() + text.size(), reject_duplicates);
    } catch (const DuplicateKey& duplicate) {
        return fail(Error(fmt::format("重复的键 \"{}\"", duplicate.key)));
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
}

Result<std::string> pretty(const Value& value) {
    try {
        return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
}

Result<std::string> compact(const Value& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
}

Result<std::string> string_or(const Value& object, std::string_view key, std::string fallback) {
    if (!object.is_object()) return fallback;
    const auto member = object.find(std::string(key));
    if (member == object.end()) return fallback;
    if (!member->is_string()) return fail(wrong_type(key, "字符串"));
    return member->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto member = object.find(std::string(key));
    if (member == object.end() || member->is_null()) return std::nullopt;
    if (!member->is_string()) return fail(wrong_type(key, "字符串"));
    return member->get<std::string>();
}

Result<std::string> required_string(const Value& object, std::string_view key) {
    if (!object.is_object() || !object.contains(std::string(key))) {
        return fail(Error(fmt::format("缺少 \"{}\"", key)));
    }
    return string_or(object, key, {});
}

}  // namespace pelk_desktop::json

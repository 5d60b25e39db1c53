#include "core/json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace pelk_desktop::json {

namespace {

// An object with fewer members is searched for a repeated key; a larger one keeps an index.
constexpr std::size_t INDEX_FROM = 16;

// SipHash-2-4 of the bytes under a key drawn once per process from the system's random source.
// The standard library's string hash has a fixed seed, so names that all fall into one bucket
// can be made in advance and sent to turn each lookup into a search of every member; without
// the key, no one can choose names that collide.
class KeyedHash {
public:
    std::size_t operator()(const std::string& text) const noexcept { return siphash(key(), text); }

private:
    using Key = std::array<std::uint64_t, 2>;

    static const Key& key() {
        static const Key drawn = [] {
            Key key{};
            // Without a random key the defence is gone; a parse that cannot be trusted to stay
            // linear is worse than stopping.
            if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), sizeof key) != 1) std::abort();
            return key;
        }();
        return drawn;
    }

    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
        // One SipRound, laid out as the algorithm is published.
        // clang-format off
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
        // clang-format on
    }

    static std::uint64_t siphash(const Key& k, std::string_view in) {
        std::uint64_t v0 = k[0] ^ 0x736f6d6570736575ULL, v1 = k[1] ^ 0x646f72616e646f6dULL;
        std::uint64_t v2 = k[0] ^ 0x6c7967656e657261ULL, v3 = k[1] ^ 0x7465646279746573ULL;
        const std::size_t whole = in.size() - in.size() % 8;
        for (std::size_t i = 0; i < whole; i += 8) {
            const std::uint64_t m = load_le(in.data() + i, 8);
            v3 ^= m;
            round(v0, v1, v2, v3);
            round(v0, v1, v2, v3);
            v0 ^= m;
        }
        const std::uint64_t last =
            (static_cast<std::uint64_t>(in.size()) << 56) | load_le(in.data() + whole, in.size() - whole);
        v3 ^= last;
        round(v0, v1, v2, v3);
        round(v0, v1, v2, v3);
        v0 ^= last;
        v2 ^= 0xff;
        for (int i = 0; i < 4; ++i) round(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }

    static std::uint64_t load_le(const char* bytes, std::size_t n) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
        return value;
    }
};

Error wrong_type(std::string_view key, std::string_view expected) {
    return Error(fmt::format("\"{}\" 应为{}", key, expected));
}

// Builds the value event by event, refusing a key that its object already has. Every step
// costs the same whatever came before, so the whole parse is linear in the text.
class StrictBuilder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(number_integer_t value) { return place(value); }
    bool number_unsigned(number_unsigned_t value) { return place(value); }
    bool number_float(number_float_t value, const string_t&) { return place(value); }
    bool string(string_t& value) { return place(std::move(value)); }
    bool binary(binary_t& value) { return place(Value::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Frame& frame = frames_.back();
        auto& members = frame.container->get_ref<Value::object_t&>();
        // The repeated name is left out: it may be the name of a secret, or a secret itself.
        if (is_repeated(frame, members, name)) {
            error_ = "重复的键";
            return false;
        }
        // Appended directly: the map's own insert searches every member first.
        auto& list = static_cast<Value::object_t::Container&>(members);
        list.emplace_back(std::move(name), nullptr);
        member_ = &list.back().second;
        return true;
    }

    // The parser's own message quotes the text it was reading, which may be a secret: only
    // the position is kept.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        error_ = fmt::format("不是合法的 JSON（第 {} 字节）", position);
        return false;
    }

    Value take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        Value* container;
        std::unordered_set<std::string, KeyedHash> keys;
    };

    static bool is_repeated(Frame& frame, const Value::object_t& members, const std::string& name) {
        if (members.size() < INDEX_FROM) {
            return std::any_of(members.begin(), members.end(),
                               [&](const auto& member) { return member.first == name; });
        }
        if (frame.keys.empty()) {
            for (const auto& member : members) frame.keys.insert(member.first);
        }
        return !frame.keys.insert(name).second;
    }

    bool place(Value&& value) {
        placed(std::move(value));
        return true;
    }

    Value* placed(Value&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Value& parent = *frames_.back().container;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Value::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool open(Value&& empty) {
        if (frames_.size() == MAX_DEPTH) {
            error_ = fmt::format("嵌套超过 {} 层", MAX_DEPTH);
            return false;
        }
        frames_.push_back(Frame{placed(std::move(empty)), {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    Value root_;
    std::vector<Frame> frames_;
    Value* member_ = nullptr;
    std::string error_;
};

}  // namespace

Result<Value> parse_strict(std::string_view text) {
    StrictBuilder builder;
    try {
        if (Value::sax_parse(text.data(), text.data() + text.size(), &builder)) return builder.take();
    } catch (const std::exception&) {
        return fail(Error("JSON 太大，读不下"));
    }
    return fail(Error(builder.error()));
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

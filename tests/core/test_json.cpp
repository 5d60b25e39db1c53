/*
 * Checks the strict JSON parser, the two writers and the string lookups through the results they
 * hand back, which hold either a value or an error. Small literal texts fix the accepted grammar,
 * the exact output and the error wording. Large generated texts near the end fix how parsing time
 * grows, measured with a steady clock. Tests use ASSERT before reading a value or an error, since
 * going on without one would be meaningless, and EXPECT where the remaining cases can still run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "support/colliding_names.h"

namespace json = pelk_desktop::json;

namespace {

TEST(JsonParseStrict, AcceptsOneValueWithSurroundingWhiteSpace) {
    const char* cases[] = {
        "{}",
        " \n\t{\"a\": 1}\r\n ",
        "[1, 2]",
        "\"x\"",
        // The same key in different objects, and an object nested under its own name.
        "{\"a\": {\"x\": 1}, \"b\": {\"x\": 2}}",
        "{\"x\": {\"x\": {\"x\": 1}}}",
        "[{\"x\": 1}, {\"x\": 2}]",
    };
    for (const char* text : cases) {
        EXPECT_TRUE(json::parse_strict(text).has_value()) << text;
    }
}

// Key order is seen through dump(): a container that sorted its keys would write "a" before "z",
// and "b" before "y" in the inner object.
TEST(JsonParseStrict, KeepsMembersInDocumentOrder) {
    auto value = json::parse_strict(R"({"z": 1, "a": {"y": 2, "b": 3}})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonParseStrict, RejectsRepeatedKeysAtAnyDepth) {
    struct Case {
        const char* text;
        const char* key;
    };
    // Equal values do not excuse a repeat, as the second case shows. In the last case the key
    // searched for is just the start of the name, so a message that quoted a shortened name would
    // be caught too.
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", "a"},
        {R"({"a": 1, "a": 1})", "a"},
        {R"({"o": {"b": 1, "b": 2}})", "b"},
        {R"([{"x": 1}, {"x": 2, "x": 3}])", "x"},
        // The outer object's keys must survive a nested object in between.
        {R"({"a": {"b": 1}, "a": 2})", "a"},
        {R"({"a": {"b": {}}, "c": {"d": 1, "d": 2}})", "d"},
        {R"({"pk_live_as_a_name": 1, "pk_live_as_a_name": 2})", "pk_live"},
    };
    for (const auto& c : cases) {
        auto value = json::parse_strict(c.text);
        ASSERT_FALSE(value.has_value()) << c.text;
        // The name could be a secret: the message keeps it out.
        EXPECT_EQ(value.error().chain(), "重复的键") << c.text;
        EXPECT_EQ(value.error().chain().find(c.key), std::string::npos) << value.error().chain();
    }
}

TEST(JsonParseStrict, RejectsMalformedOrTrailingText) {
    // The byte FF cannot occur in UTF-8, so the last text fails on its encoding although its
    // brackets and quotes are in order.
    const char* cases[] = {
        "", "   ", "{} x", "{}{}", "1 2", "{\"a\": 1,}", "{'a': 1}", "[1, 2", "// comment\n{}", "{\"a\": \"\xFF\"}",
    };
    for (const char* text : cases) {
        auto value = json::parse_strict(text);
        ASSERT_FALSE(value.has_value()) << text;
        EXPECT_FALSE(value.error().message().empty());
    }
}

TEST(JsonPretty, ExactLayout) {
    json::Value value = json::Value::object();
    value["name"] = "张三 é";
    value["empty_list"] = json::Value::array();
    value["empty_object"] = json::Value::object();
    // The outer braces become an object because each entry is a pair led by a string; {1, "二",
    // true} has no such pairs and becomes an array.
    value["nested"] = {{"list", {1, "二", true}}, {"none", nullptr}};
    value["number"] = 1.5;

    auto text = json::pretty(value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "{\n"
              "  \"name\": \"张三 é\",\n"
              "  \"empty_list\": [],\n"
              "  \"empty_object\": {},\n"
              "  \"nested\": {\n"
              "    \"list\": [\n"
              "      1,\n"
              "      \"二\",\n"
              "      true\n"
              "    ],\n"
              "    \"none\": null\n"
              "  },\n"
              "  \"number\": 1.5\n"
              "}");
}

TEST(JsonPretty, EscapesOnlyWhatJsonRequires) {
    auto text = json::pretty(json::Value("a\"b\\c\n\x01/中"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "\"a\\\"b\\\\c\\n\\u0001/中\"");
}

TEST(JsonCompact, OneLineWithoutSpaces) {
    auto value = json::parse_strict(R"({"a": 1, "b": [2, {"c": "中"}], "d": {}})");
    ASSERT_TRUE(value.has_value());
    auto text = json::compact(*value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"a":1,"b":[2,{"c":"中"}],"d":{}})");
}

TEST(JsonDump, InvalidUtf8StringFails) {
    // Building the value accepts the bad bytes; the failure appears only when the text is written,
    // so callers have to check the result of both writers.
    json::Value value = {{"path", "/Volumes/\xFF\xFE"}};
    EXPECT_FALSE(json::pretty(value).has_value());
    EXPECT_FALSE(json::compact(value).has_value());
    // ED A0 80 has the shape of a three-byte sequence but encodes the surrogate U+D800, which
    // UTF-8 forbids. The good string before it does not rescue the array.
    EXPECT_FALSE(json::pretty(json::Value::array({"ok", "\xED\xA0\x80"})).has_value());
}

TEST(JsonMembers, StringOrAndOptionalString) {
    auto object = json::parse_strict(R"({"s": "v", "empty": "", "n": null, "i": 1, "o": {}, "a": []})");
    ASSERT_TRUE(object.has_value());

    EXPECT_EQ(json::string_or(*object, "s", "d"), "v");
    EXPECT_EQ(json::string_or(*object, "empty", "d"), "");
    EXPECT_EQ(json::string_or(*object, "missing", "d"), "d");
    // A missing key and an explicit null both give an empty optional inside a successful result,
    // which is different from the error for a wrong type.
    for (const auto& [key, expected] : {std::pair<const char*, std::optional<std::string>>{"s", "v"},
                                        {"missing", std::nullopt},
                                        {"n", std::nullopt}}) {
        auto value = json::optional_string(*object, key);
        ASSERT_TRUE(value.has_value()) << key;
        EXPECT_EQ(*value, expected) << key;
    }

    // null is not a string for a field that has a default.
    for (const char* key : {"n", "i", "o", "a"}) {
        auto value = json::string_or(*object, key, "d");
        ASSERT_FALSE(value.has_value()) << key;
        EXPECT_EQ(value.error().message(), std::string("\"") + key + "\" 应为字符串");
    }
    // "n" is left out here because optional_string takes null as absent, whereas string_or above
    // refuses it.
    for (const char* key : {"i", "o", "a"}) {
        auto value = json::optional_string(*object, key);
        ASSERT_FALSE(value.has_value()) << key;
        EXPECT_EQ(value.error().message(), std::string("\"") + key + "\" 应为字符串");
    }
}

TEST(JsonParseStrict, NestingStopsAtSixtyFourLevels) {
    // nested(2) gives "[[]]", so the argument is the exact number of levels.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse_strict(nested(64)).has_value());
    // The long run of brackets is never closed, yet the depth error must win over the one for
    // unfinished text, so the limit has to act while brackets are still being read. The last text
    // has 71 levels, the object plus 70 arrays.
    for (const std::string& text : {nested(65), std::string(10 * 1024 * 1024, '['), R"({"a":)" + nested(70) + "}"}) {
        const auto value = json::parse_strict(text);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error().message(), "嵌套超过 64 层") << text.substr(0, 80);
    }
}

TEST(JsonParseStrict, ErrorsNeverQuoteTheText) {
    // The four texts fail in different ways: an unclosed string, a raw line break within a string,
    // a bare word and a repeated key.
    const char* cases[] = {
        R"({"secret": "pk_live_cut_off)",
        "{\"secret\": \"pk_live_raw\nline\"}",
        R"({"secret": pk_live_bare})",
        R"({"secret": "pk_live_x", "secret": "pk_live_y"})",
    };
    for (const char* text : cases) {
        const auto value = json::parse_strict(text);
        ASSERT_FALSE(value.has_value()) << text;
        EXPECT_EQ(value.error().chain().find("pk_live"), std::string::npos) << value.error().chain();
    }
}

// Work that grew with the square of the text, as a duplicate-key check that rescans each
// object can, takes tens of seconds here; together these take about 0.2 s, and the bound
// leaves room for a loaded machine or a sanitizer build.
std::string object_of(const std::vector<std::string>& names) {
    std::string object = "{";
    // A size above 1 means a member already follows the brace, so "a" and "b" give {"a":0,"b":0}.
    // Names go in unescaped and must not contain quotes, backslashes or control characters.
    for (const auto& name : names) object += fmt::format("{}\"{}\":0", object.size() > 1 ? "," : "", name);
    return object + "}";
}

TEST(JsonParseStrict, NamesChosenToCollideCostInProportionToTheirCount) {
    constexpr std::size_t count = 20'000;
    const auto colliding = pelk_desktop::testing::names_colliding_in_the_standard_hash(count);
    const std::hash<std::string> standard;
    const bool collide = std::all_of(colliding.begin(), colliding.end(),
                                     [&](const auto& name) { return standard(name) == standard(colliding[0]); });
    // Without real collisions the timing below would prove nothing, so the test is skipped rather
    // than passed.
    if (!collide) GTEST_SKIP() << "this standard library hashes strings differently";
    // The fixed seed gives the same names on each run.
    std::mt19937_64 random(7);
    std::vector<std::string> ordinary;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name(24, '0');
        for (char& c : name) c = static_cast<char>('a' + random() % 26);
        ordinary.push_back(name);
    }
    // The parsed value is destroyed after the time is taken, so freeing it is not counted.
    const auto timed = [](const std::string& text) {
        const auto started = std::chrono::steady_clock::now();
        const auto parsed = json::parse_strict(text);
        EXPECT_TRUE(parsed.has_value());
        return std::chrono::steady_clock::now() - started;
    };
    const std::string chosen = object_of(colliding), plain = object_of(ordinary);
    timed(plain);  // warm-up

    const auto chosen_time = timed(chosen);
    // With a plain time of 10 ms the bound is 4 * 10 + 100 = 140 ms, far below the second that
    // colliding names once cost. The fixed part absorbs jitter when the plain time is tiny.
    const auto plain_time = timed(plain);

    // With the standard hash the chosen names took about 1 s here, the plain ones about 10 ms.
    EXPECT_LT(chosen_time, 4 * plain_time + std::chrono::milliseconds(100));
    // A repeated name among them is still found.
    auto repeated = colliding;
    // The repeat comes last, after 20,000 distinct names that share its standard hash.
    repeated.push_back(colliding[count / 2]);
    EXPECT_FALSE(json::parse_strict(object_of(repeated)).has_value());
}

TEST(JsonParseStrict, CostGrowsInProportionToTheText) {
    // Three shapes stress different costs: many tiny objects, extreme depth and one object with
    // many keys.
    std::string many_objects = "[";
    for (int i = 0; i < 200'000; ++i) many_objects += i ? ",{}" : "{}";
    many_objects += "]";
    // These objects are never closed, so this text must be refused; it counts towards the time all
    // the same.
    std::string deep_objects;
    for (int i = 0; i < 1'700'000; ++i) deep_objects += R"({"a":)";
    std::string wide_object = "{";
    for (int i = 0; i < 100'000; ++i) wide_object += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    wide_object += "}";

    const auto started = std::chrono::steady_clock::now();
    const auto objects = json::parse_strict(many_objects);
    const auto deep = json::parse_strict(deep_objects);
    const auto wide = json::parse_strict(wide_object);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(objects.has_value());
    EXPECT_EQ(objects->size(), 200'000u);
    EXPECT_FALSE(deep.has_value());
    ASSERT_TRUE(wide.has_value());
    // Each key carries its own number, so the last member shows that the wide object was read to
    // its end.
    EXPECT_EQ((*wide)["k99999"], 99'999);
    EXPECT_LT(elapsed, std::chrono::seconds(8));
    // The index a large object keeps still finds a repeated key.
    const auto repeated = json::parse_strict(wide_object.substr(0, wide_object.size() - 1) + R"(,"k5":0})");
    // The closing brace was cut off and a second "k5" put in its place, about 100,000 members
    // after the first.
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().chain(), "重复的键");
}

}  // namespace

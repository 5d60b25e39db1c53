/*
 * Tables of literal inputs and expected outputs pin down the UTF-8 helpers: validating, repairing,
 * trimming, upper-casing, cutting by character and percent-encoding. The checks are non-fatal, so
 * a failing row does not hide the ones after it. The tests share no state and may run in any
 * order. Many rows are malformed on purpose, while others hold non-ASCII characters typed
 * directly, so the source has to stay encoded as UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace text = pelk_desktop::text;

namespace {

struct Utf8Case {
    // A std::string, so that a row can carry a NUL: std::string("a\0b", 3) keeps three bytes,
    // where the bare literal would end after the first.
    std::string bytes;
    bool valid;
    // Printed on failure in place of the bytes, which may not be displayable.
    const char* why;
};

// Rows come in pairs around each limit: ED 9F BF is accepted and the next pattern, ED A0 80
// (U+D800), is not.
TEST(Text, IsValidUtf8) {
    const Utf8Case cases[] = {
        {"", true, "empty"},
        {"plain ascii", true, "ascii"},
        {std::string("a\0b", 3), true, "embedded NUL is a character"},
        {"\xC2\x80", true, "smallest two-byte form"},
        {"中文", true, "three-byte characters"},
        {"\xED\x9F\xBF", true, "U+D7FF just below the surrogates"},
        {"\xEE\x80\x80", true, "U+E000 just above the surrogates"},
        {"\xF0\x9F\x98\x80", true, "four-byte emoji"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\xC0\xAF", false, "overlong two-byte slash"},
        {"\xC1\xBF", false, "overlong two-byte"},
        {"\xE0\x80\xAF", false, "overlong three-byte"},
        {"\xE0\x9F\xBF", false, "overlong U+07FF"},
        {"\xF0\x8F\xBF\xBF", false, "overlong four-byte"},
        {"\xED\xA0\x80", false, "high surrogate"},
        {"\xED\xBF\xBF", false, "low surrogate"},
        {"\xF4\x90\x80\x80", false, "U+110000"},
        {"\xF5\x80\x80\x80", false, "lead byte beyond F4"},
        {"\xFF", false, "never a UTF-8 byte"},
        {"\x80", false, "lone continuation"},
        {"a\xE4\xB8", false, "truncated at the end"},
        {"\xE4\x41\xAD", false, "ASCII inside a sequence"},
        {"\xF0\x9F\x98", false, "truncated four-byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.why;
    }
}

// E4 B8 begins a real character, so both bytes share one replacement. FF and FE can begin nothing,
// and A0 may not follow ED, so there each byte gets its own.
TEST(Text, ToValidUtf8ReplacesEachMaximalSubpart) {
    // "\xFF" and "b" are separate literals because a hex escape takes every hex digit after it,
    // and b is one.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"中文 ok", "中文 ok"},
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {"\xFF\xFE", "\uFFFD\uFFFD"},
        {"a\xE4\xB8", "a\uFFFD"},  // one truncated character, one replacement
        {"\xE4\x41",
         "\uFFFD"
         "A"},  // the ASCII letter survives
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is no sequence at all
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::to_valid_utf8(input), expected) << input;
    }
}

// Only the ends are trimmed, so the space inside "a b" stays, and input that is all white space
// becomes empty.
TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   ", ""},
        {"  a b  ", "a b"},
        {"\t\n\r\v\fx\n", "x"},
        {"\u3000key\u3000", "key"},
        {"\u00A0x\u00A0", "x"},
        {"\u2028x\u0085", "x"},
        {"\u1680x\u2003", "x"},
        {"\u3000\n ", ""},
        {"中 文", "中 文"},
        // Zero width space and the BOM are not White_Space.
        {"\u200Bx\u200B", "\u200Bx\u200B"},
        {"\uFEFFx", "\uFEFFx"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::trim(input), expected) << input;
    }
}

// The same notion of white space as trim: U+200B counts as content in both.
TEST(Text, HasNonSpace) {
    EXPECT_FALSE(text::has_non_space(""));
    EXPECT_FALSE(text::has_non_space(" \u3000\n\t\u00A0"));
    EXPECT_TRUE(text::has_non_space(" a"));
    EXPECT_TRUE(text::has_non_space("\u3000中"));
    EXPECT_TRUE(text::has_non_space("\u200B"));
}

// The é row needs the single precomposed character. Saved as e plus a combining accent, its first
// scalar value would be a plain e.
TEST(Text, FirstCharIsOneScalarValue) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a", "a"}, {"abc", "a"}, {"中文", "中"}, {"éx", "é"}, {"😀x", "😀"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::first_char(input), expected) << input;
    }
}

// The result can have more characters than the input, as with ß to SS, so the mapping cannot be
// one character for one.
TEST(Text, ToUpperUsesFullLanguageNeutralMapping) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},    {"abc", "ABC"}, {"ß", "SS"},  {"éx", "ÉX"}, {"i", "I"},  // not the dotted capital of Turkish
        {"ﬁ", "FI"}, {"ŉ", "ʼN"},    {"中", "中"}, {"ǆ", "Ǆ"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::to_upper(input), expected) << input;
    }
}

// The count is in characters, not bytes: 2 of "中文字" is six bytes. A count past the end returns the
// whole string.
TEST(Text, PrefixCharsCountsScalarValues) {
    struct Case {
        std::string input;
        std::size_t n;
        std::string expected;
    };
    const Case cases[] = {
        {"abcdef", 3, "abc"}, {"ab", 12, "ab"},      {"abc", 3, "abc"}, {"abc", 0, ""},
        {"", 5, ""},          {"中文字", 2, "中文"}, {"😀😀😀", 1, "😀"},   {"pk_live_0123456789", 12, "pk_live_0123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::prefix_chars(c.input, c.n), c.expected) << c.input << " / " << c.n;
    }
}

// Encoding works byte by byte with upper-case hex, so · (C2 B7) gives two escapes and a lone FF is
// accepted. Keeping "/" leaves path separators alone, but a literal % still becomes %25.
TEST(Text, PercentEncodingKeepsOnlyUnreservedBytesAndThoseAsked) {
    const struct {
        std::string bytes;
        std::string also_kept;
        std::string encoded;
    } cases[] = {
        {"", "", ""},
        {"AZaz09-._~", "", "AZaz09-._~"},
        {"a b", "", "a%20b"},
        {"·", "", "%C2%B7"},
        {":/?#&=+%", "", "%3A%2F%3F%23%26%3D%2B%25"},
        {std::string("\0\xff", 2), "", "%00%FF"},
        {"授权", "", "%E6%8E%88%E6%9D%83"},
        {"/home/李 四/a%b", "/", "/home/%E6%9D%8E%20%E5%9B%9B/a%25b"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::percent_encode(c.bytes, c.also_kept), c.encoded) << c.bytes;
}

}  // namespace

/*
 * Examines and rewrites UTF-8 text held as raw bytes. The character-wise functions share one
 * stepping scheme: decode gives a code point and a byte length, and the caller moves on by that
 * length, so even malformed input carries the walk forward. Case mapping and repair go through
 * ICU's UnicodeString instead, while the control-character scan and the percent encoder look at
 * bytes directly. Nothing is kept between calls.
 */
#include "core/text.h"

#include <cstdint>

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pelk_desktop::text {

namespace {

struct Decoded {
    UChar32 code_point;  // negative for a malformed sequence
    std::size_t length;  // bytes consumed, at least 1
};

// The character starting at `pos`, read by ICU's U8_NEXT. A malformed sequence (overlong form,
// surrogate, beyond U+10FFFF, truncated) reads as its longest ill-formed start, as the Unicode
// standard recommends, with a negative code point.
Decoded decode(std::string_view bytes, std::size_t pos) {
    std::size_t next = pos;
    UChar32 code_point = 0;
    // U8_NEXT advances `next` past what it read, so the difference is the byte length. It needs at
    // least one byte left, which callers check first.
    U8_NEXT(bytes.data(), next, bytes.size(), code_point);
    return {code_point, next - pos};
}

// The sign test makes a malformed sequence count as non-space: trim keeps it and has_non_space
// answers true for it.
bool is_space(UChar32 code_point) { return code_point >= 0 && u_isUWhiteSpace(code_point); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded decoded = decode(bytes, pos);
        if (decoded.code_point < 0) return false;
        pos += decoded.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    // Valid input, empty text included, is copied without the round trip through UTF-16.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    // ICU substitutes one U+FFFD per maximal subpart, as the Unicode standard recommends.
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::string trim(std::string_view utf8) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last non-space character seen
    bool seen = false;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const Decoded decoded = decode(utf8, pos);
        if (!is_space(decoded.code_point)) {
            if (!seen) {
                begin = pos;
                seen = true;
            }
            // Inner spaces are kept because a later character moves the end past them: " a b "
            // gives begin 1 and end 4.
            end = pos + decoded.length;
        }
        pos += decoded.length;
    }
    if (!seen) return {};
    return std::string(utf8.substr(begin, end - begin));
}

bool has_non_space(std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const Decoded decoded = decode(utf8, pos);
        if (!is_space(decoded.code_point)) return true;
        pos += decoded.length;
    }
    return false;
}

std::string first_char(std::string_view utf8) {
    if (utf8.empty()) return {};
    return std::string(utf8.substr(0, decode(utf8, 0).length));
}

std::string to_upper(std::string_view utf8) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "i" into a dotted capital.
    text.toUpper(icu::Locale::getRoot());
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::string prefix_chars(std::string_view utf8, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < utf8.size(); ++count) {
        // Whole sequences are stepped over, so the cut never falls inside a character; a malformed
        // sequence counts as one.
        pos += decode(utf8, pos).length;
    }
    return std::string(utf8.substr(0, pos));
}

namespace {

bool is_c0_or_delete(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// U+0080 to U+009F are encoded as 0xc2 and a byte equal to the code point. 0xc2 0xa0, the no-break
// space, is outside the range.
bool starts_c1(std::string_view utf8, std::size_t at) {
    return at + 1 < utf8.size() && static_cast<unsigned char>(utf8[at]) == 0xc2 &&
           static_cast<unsigned char>(utf8[at + 1]) >= 0x80 && static_cast<unsigned char>(utf8[at + 1]) <= 0x9f;
}

// The code point of a character at `at` that reorders or breaks the text around it when
// shown (the bidirectional embeddings, overrides and isolates U+202A-U+202E and
// U+2066-U+2069, and the line and paragraph separators U+2028 and U+2029), else 0.
char32_t layout_control_at(std::string_view utf8, std::size_t at) {
    if (at + 2 >= utf8.size() || static_cast<unsigned char>(utf8[at]) != 0xe2) return 0;
    const auto second = static_cast<unsigned char>(utf8[at + 1]);
    const auto third = static_cast<unsigned char>(utf8[at + 2]);
    // The bytes e2 80 ae give 0x2000 + 0 + 0x2e = 0x202e, and e2 81 a6 give 0x2000 + 0x40 + 0x26 =
    // 0x2066.
    const char32_t code = 0x2000 + ((second & 0x3f) << 6) + (third & 0x3f);
    if ((second & 0xc0) != 0x80 || (third & 0xc0) != 0x80) return 0;
    const bool reorders = (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
    return reorders || code == 0x2028 || code == 0x2029 ? code : 0;
}

}  // namespace

bool has_control_character(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Testing single bytes works because values below 0x80 never occur inside a multi-byte
        // character. The layout controls that escape_control_characters rewrites do not count
        // here.
        if (is_c0_or_delete(static_cast<unsigned char>(utf8[i])) || starts_c1(utf8, i)) return true;
    }
    return false;
}

std::string escape_control_characters(std::string_view utf8) {
    std::string escaped;
    escaped.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (starts_c1(utf8, i)) {
            // The second byte is the code point itself, and ++i consumes it so that it is not
            // written again.
            escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(utf8[++i]));
        } else if (const char32_t code = layout_control_at(utf8, i); code != 0) {
            escaped += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code));
            // Two bytes are skipped here and the loop's own ++i takes the last of the three.
            i += 2;
        } else if (byte == '\n') {
            escaped += "\\n";
        } else if (byte == '\r') {
            escaped += "\\r";
        } else if (byte == '\t') {
            escaped += "\\t";
        } else if (is_c0_or_delete(byte)) {
            escaped += fmt::format("\\x{:02x}", byte);
        } else {
            escaped += utf8[i];
        }
    }
    return escaped;
}

std::string percent_encode(std::string_view bytes, std::string_view also_kept) {
    std::string encoded;
    encoded.reserve(bytes.size());
    for (const char c : bytes) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alphanumeric || std::string_view("-._~").find(c) != std::string_view::npos ||
            also_kept.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            // Without the cast, a byte above 0x7f would format as a negative number where char is
            // signed. "é" (c3 a9) becomes %C3%A9.
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return encoded;
}

}  // namespace pelk_desktop::text

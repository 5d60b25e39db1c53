#pragma once

#include <string>
#include <string_view>

namespace pelk_desktop::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each malformed sequence (its maximal subpart) replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string trim(std::string_view utf8);

// True when the text has at least one character that is not Unicode white space.
bool has_non_space(std::string_view utf8);

// The first character (Unicode scalar value) of UTF-8 text, empty for empty text.
std::string first_char(std::string_view utf8);

// Full Unicode upper-case mapping ("ß" gives "SS").
std::string to_upper(std::string_view utf8);

// The first n Unicode scalar values, or the whole text when it is shorter.
std::string prefix_chars(std::string_view utf8, std::size_t n);

// True when the text holds a control character: C0 (below U+0020), DEL, or C1 (U+0080 to
// U+009F, two bytes in UTF-8).
bool has_control_character(std::string_view utf8);

// The text with every control character written as an escape: "\n", "\r", "\t", "\x1b",
// "\u009b", and the characters that reorder or break a line when shown: "\u202e", "\u2066",
// "\u2028"; everything else unchanged.
std::string escape_control_characters(std::string_view utf8);

// Every byte outside A–Z a–z 0–9 - . _ ~ and `also_kept` as %XX (upper-case hex): a query
// value as the sign-in sends it, or with "/" kept, a path as a trash record writes it.
std::string percent_encode(std::string_view bytes, std::string_view also_kept = {});

}  // namespace pelk_desktop::text

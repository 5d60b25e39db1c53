/*
 * Masks secret member values in text bound for the log by scanning bytes once, with no JSON
 * parser, so broken or truncated text works too. secrets copies everything outside string literals
 * as it stands and hands each literal to read_literal. When a colon follows and the decoded name
 * looks secret, end_of_value finds how far the value reaches and a mask takes its place. Nothing
 * is shared between calls.
 */
#include "core/redact.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace pelk_desktop::redact {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

// A string literal starting at the quote `at`: where it ends (after its closing quote, or at
// the end of text cut off inside it) and its content with the escapes that matter for a
// member's name decoded (others become "?").
struct Literal {
    std::size_t end;
    std::string text;
};

Literal read_literal(std::string_view body, std::size_t at) {
    Literal literal{at + 1, {}};
    auto& i = literal.end;
    while (i < body.size() && body[i] != '"') {
        if (body[i] != '\\') {
            literal.text += body[i++];
            continue;
        }
        if (++i >= body.size()) break;
        const char escaped = body[i++];
        if (escaped == 'u') {
            const auto digits = body.substr(i, 4);
            unsigned code = 0;
            const bool hex = digits.size() == 4 && std::all_of(digits.begin(), digits.end(), [](char c) {
                                 return std::isxdigit(static_cast<unsigned char>(c));
                             });
            if (hex) code = static_cast<unsigned>(std::stoul(std::string(digits), nullptr, 16));
            literal.text += hex && code < 0x80 ? static_cast<char>(code) : '?';
            i += digits.size();
        } else {
            // The byte after the backslash is kept as it is, so an escaped quote does not end the
            // literal.
            literal.text += escaped;
        }
    }
    if (i < body.size()) ++i;
    return literal;
}

// Where the value starting at `at` ends; a value cut off runs to the end of the text.
std::size_t end_of_value(std::string_view body, std::size_t at) {
    if (at >= body.size()) return at;
    if (body[at] == '"') return read_literal(body, at).end;
    if (body[at] == '{' || body[at] == '[') {
        int depth = 0;
        for (std::size_t i = at; i < body.size();) {
            // Strings are skipped whole, so a bracket inside one does not change the depth: in
            // {"a":"}"} the value ends at the second brace.
            if (body[i] == '"') {
                i = read_literal(body, i).end;
                continue;
            }
            if (body[i] == '{' || body[i] == '[') ++depth;
            if ((body[i] == '}' || body[i] == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return body.size();
    }
    // A number, true or null ends before a comma, closing bracket or space, which stays in the
    // output.
    std::size_t i = at;
    while (i < body.size() && body[i] != ',' && body[i] != '}' && body[i] != ']' && !is_space(body[i])) ++i;
    return i;
}

}  // namespace

bool names_a_secret(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // A match anywhere in the name counts, so "max_tokens" and "key_prefix" are masked as well.
    return lower.find("key") != std::string::npos || lower.find("token") != std::string::npos ||
           lower.find("secret") != std::string::npos;
}

std::string secrets(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '"') {
            out += body[i++];
            continue;
        }
        const auto name = read_literal(body, i);
        out.append(body.substr(i, name.end - i));
        i = name.end;
        const auto colon = skip_space(body, i);
        // After any other name the scan resumes right behind it, so members nested in its value
        // are still checked.
        if (colon >= body.size() || body[colon] != ':' || !names_a_secret(name.text)) continue;
        const auto value = skip_space(body, colon + 1);
        out.append(body.substr(i, value - i));
        // {"token": "abc"} becomes {"token": "***"}; a number, object or array becomes a bare ***,
        // which is no longer JSON.
        if (value < body.size()) out += body[value] == '"' ? "\"***\"" : "***";
        i = end_of_value(body, value);
    }
    return out;
}

}  // namespace pelk_desktop::redact

#pragma once

// Reads back where a page written by auth::ForwardingPage sends the browser, as a browser
// would: the refresh's address with the HTML entities decoded, the script's string literal
// with its escapes decoded.

#include <regex>
#include <string>
#include <utility>

namespace pelk_desktop::testing {

struct Forwarding {
    std::string refresh;
    std::string script;
};

inline std::string decode_html(const std::string& text) {
    static const std::pair<std::string, std::string> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    std::string decoded;
    for (std::size_t i = 0; i < text.size();) {
        bool matched = false;
        for (const auto& [entity, character] : entities) {
            if (text.compare(i, entity.size(), entity) == 0) {
                decoded += character;
                i += entity.size();
                matched = true;
                break;
            }
        }
        if (!matched) decoded += text[i++];
    }
    return decoded;
}

// Only the escapes the page writes, \uXXXX below 0x100; a bare backslash is kept as it is.
inline std::string decode_script_string(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\u") == 0 && i + 6 <= text.size()) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 2, 4), nullptr, 16));
            i += 5;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

inline Forwarding forwarding_of(const std::string& html) {
    static const std::regex refresh(R"re(<meta http-equiv="refresh" content="0; url=([^"]*)">)re");
    static const std::regex script(R"re(<script>location\.replace\("([^"\\<]*(?:\\.[^"\\<]*)*)"\);</script>)re");
    Forwarding found;
    std::smatch match;
    if (std::regex_search(html, match, refresh)) found.refresh = decode_html(match[1]);
    if (std::regex_search(html, match, script)) found.script = decode_script_string(match[1]);
    return found;
}

}  // namespace pelk_desktop::testing

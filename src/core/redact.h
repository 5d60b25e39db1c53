#pragma once

#include <string>
#include <string_view>

// What the log may show of a body that can hold secrets: the values of members named like one
// written over, whether or not the text is JSON. Fuzzed by bench/fuzzers/redact.cpp.
namespace pelk_desktop::redact {

// Whether a member of this name holds a secret: its name holds "key", "token" or "secret", in
// any case.
bool names_a_secret(std::string_view name);

// The body with the value of every member whose name holds "key", "token" or "secret"
// (any case, escapes decoded) written over with "***". Works on any text, JSON or not, and
// on text cut off inside such a value.
std::string secrets(std::string_view body);

}  // namespace pelk_desktop::redact

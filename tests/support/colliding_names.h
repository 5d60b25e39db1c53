#pragma once

// Names that all fall on one value of the standard library's string hash, for tests and
// benchmarks of code that must not slow down when someone chooses its keys.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pelk_desktop::testing {

// Names of 24 printable bytes that all have the same value under libstdc++'s string hash (a
// fixed-seed multiply-and-shift hash whose every step can be undone): the last 8 bytes are
// solved from the first 16 so the state after them is the same, and kept when printable.
inline std::vector<std::string> names_colliding_in_the_standard_hash(std::size_t count) {
    constexpr std::uint64_t mul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
    constexpr std::uint64_t seed = 0xc70f6907;
    std::uint64_t inverse = mul;
    for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
    const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
    const auto block = [&](std::uint64_t k) { return shift_mix(k * mul) * mul; };
    // Printable, and nothing a JSON string would need to escape.
    const auto plain = [](std::uint64_t k) {
        for (int i = 0; i < 8; ++i) {
            const auto c = static_cast<char>(k >> (8 * i));
            if (c < ' ' || c > '~' || c == '"' || c == '\\') return false;
        }
        return true;
    };
    static constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
    const auto spelled = [](std::uint64_t number) {
        std::uint64_t k = 0;
        for (int i = 0; i < 8; ++i) k |= std::uint64_t(ALPHABET[(number >> (6 * i)) & 63]) << (8 * i);
        return k;
    };
    const auto text = [](std::initializer_list<std::uint64_t> blocks) {
        std::string name;
        for (std::uint64_t k : blocks) name.append(reinterpret_cast<const char*>(&k), 8);
        return name;
    };
    const std::uint64_t start = seed ^ (24 * mul);
    const std::uint64_t target = 0x5eed5eed5eed5eedULL;
    const std::uint64_t k1 = spelled(0x5eed);
    const std::uint64_t after_k1 = (start ^ block(k1)) * mul;
    std::vector<std::string> names;
    for (std::uint64_t tried = 0; names.size() < count; ++tried) {
        const std::uint64_t k2 = spelled(tried);
        const std::uint64_t k3 = shift_mix(((after_k1 ^ block(k2)) * mul ^ target * inverse) * inverse) * inverse;
        if (plain(k3)) names.push_back(text({k1, k2, k3}));
    }
    return names;
}

}  // namespace pelk_desktop::testing

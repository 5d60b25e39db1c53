#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/platform.h"
#include "core/product.h"

namespace pelk_desktop::update {

struct Downloads {
    std::optional<std::string> macos;
    std::optional<std::string> windows;
    std::optional<std::string> linux;

    bool operator==(const Downloads&) const = default;

    // The link under a manifest key ("macos", "windows", "linux"); nothing for another key.
    const std::optional<std::string>* find(std::string_view key) const;
};

// The published description of the latest desktop release.
struct Manifest {
    std::string version;
    std::string notes;
    std::optional<std::string> published_at;
    std::optional<Downloads> downloads;
    std::optional<std::string> page;

    bool operator==(const Manifest&) const = default;

    // Decodes the service's manifest: `version` required, every listed key of the right
    // type (or null where allowed), unknown keys ignored.
    static Result<Manifest> from_json(const json::Value& value);

    // The trimmed link of the given system (present, even if blank), else the trimmed page;
    // nothing when the taken text is blank.
    std::optional<std::string> link(const platform::Values& values = platform::CURRENT) const;
};

// A strict semantic version: major.minor.patch, optional pre-release and build metadata.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    bool operator==(const Version&) const = default;
};

std::optional<Version> parse_semver(std::string_view text);

// Release precedence, then build metadata as the last tie-break (any ranks above none).
std::strong_ordering compare(const Version& a, const Version& b);

// The manifest when its version (leading "v"s removed) ranks above `running`; nothing when it
// does not or when either version cannot be parsed (logged as a warning).
std::optional<Manifest> newer(Manifest manifest, std::string_view running = VERSION);

// Fetches "{base}/desktop/version.json" and returns the manifest of a newer release.
Result<std::optional<Manifest>> check(const std::string& base);

// The update state the rail and the About page show.
struct Status {
    struct Idle {};
    struct Checking {};
    struct UpToDate {};
    struct Available {
        Manifest manifest;
    };
    struct Failed {};

    std::variant<Idle, Checking, UpToDate, Available, Failed> state;

    // The offered manifest while a newer version is available.
    const Manifest* available() const {
        const auto* offer = std::get_if<Available>(&state);
        return offer ? &offer->manifest : nullptr;
    }
};

}  // namespace pelk_desktop::update

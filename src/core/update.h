#pragma once

#include <optional>
#include <string>
#include <variant>

namespace pelk_desktop::update {

struct Downloads {
    std::optional<std::string> macos;
    std::optional<std::string> windows;

    bool operator==(const Downloads&) const = default;
};

// The published description of the latest desktop release.
struct Manifest {
    std::string version;
    std::string notes;
    std::optional<std::string> published_at;
    std::optional<Downloads> downloads;
    std::optional<std::string> page;

    bool operator==(const Manifest&) const = default;
};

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

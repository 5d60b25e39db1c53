#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/error.h"
#include "core/loopback_socket.h"

namespace pelk_desktop::auth {

// The most connections served at once; a further one takes the place of the oldest that has
// not finished its request, or is closed when none has.
inline constexpr std::size_t MAX_CONNECTIONS = 32;
// How long a connection may take over its whole request, and the answer over its sending.
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{2'000};

// The one-shot HTTP listener of a sign-in attempt. One thread of its own serves every
// connection without blocking; when the listener is destroyed that thread has ended and every
// socket is closed. None of its descriptors survives into a program the app starts.
//
// Only GET or HEAD of exactly /callback is a callback, and only one whose `state` is the
// attempt's ends it; one with a missing or other state is answered with `stale` and the
// attempt goes on waiting.
class Listener {
public:
    static Result<std::unique_ptr<Listener>> open(std::string state, Page stale);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const;

    // The target of the callback with the attempt's state once it has arrived within `timeout`,
    // else nothing; an error when the listener stopped serving on its own.
    Result<std::optional<std::string>> next_callback(std::chrono::milliseconds timeout);

    // Answers the callback and returns once the page has gone out, or its connection is gone.
    void answer(Page page);

    struct Shared;

private:
    Listener(loopback::LoopbackPort port, std::string state, Page stale);
    std::unique_ptr<Shared> shared_;
};

}  // namespace pelk_desktop::auth

#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/error.h"

namespace pelk_desktop::auth {

// A descriptor that closes itself.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The listening sockets of one attempt, all on one port: 127.0.0.1 and, where the machine
// has IPv6 loopback, [::1] too, since browsers try [::1] first for "localhost".
struct LoopbackPort {
    std::vector<Descriptor> sockets;
    int port = 0;
};

// Binds the loopback addresses on one port without letting any other socket share it.
// `first_try` 0 lets the system choose the port. When the port is free on 127.0.0.1 but
// taken on [::1], another port is tried, so no other program answers the browser there.
Result<LoopbackPort> bind_loopback(int first_try = 0);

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
    Listener(LoopbackPort port, std::string state, Page stale);
    std::unique_ptr<Shared> shared_;
};

}  // namespace pelk_desktop::auth

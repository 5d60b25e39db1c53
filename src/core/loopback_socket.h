#pragma once

#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/descriptor.h"
#include "core/error.h"

// Sockets on the loopback addresses and for local peers. Every descriptor made here is
// non-blocking and close-on-exec from its creation (where the system allows; elsewhere right
// after it), so none waits on a slow peer or reaches a program the app starts.
namespace pelk_desktop::loopback {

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

// A stream socket of `family` (AF_INET, AF_INET6, AF_UNIX), or the system's error number.
std::expected<Descriptor, int> open_socket(int family);

// A connection taken from a listening socket; an invalid descriptor with errno set when none
// could be taken.
Descriptor accept_connection(int listening);

// The two ends of a pipe, read end first, or the system's error number.
std::expected<std::pair<Descriptor, Descriptor>, int> open_pipe();

// Writing to a connection the peer has closed gives an error, not SIGPIPE: per socket where
// the system has the option (keep_sigpipe_away), per call elsewhere (send_some).
void keep_sigpipe_away(int fd);
ssize_t send_some(int fd, const char* data, std::size_t size);

}  // namespace pelk_desktop::loopback

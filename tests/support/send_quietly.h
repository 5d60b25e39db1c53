#pragma once

#include <string_view>

#include <sys/socket.h>

// Writes all of `bytes` to a socket, stopping at the first failure, without SIGPIPE when the
// peer has gone: MSG_NOSIGNAL where the system has it, SO_NOSIGPIPE on the socket elsewhere.
inline void send_quietly(int fd, std::string_view bytes) {
#ifdef MSG_NOSIGNAL
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

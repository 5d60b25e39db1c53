#include "core/loopback_socket.h"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pelk_desktop::loopback {

namespace {

// Ports tried before giving up when each one is taken on [::1].
constexpr int PORT_TRIES = 16;
std::string system_message(int error) { return std::system_category().message(error); }

// Every descriptor is close-on-exec from its creation where the system allows it, so none can
// reach the browser started while it is open. Elsewhere the flag is set right after creation.
#ifdef __APPLE__
bool set_cloexec_and_nonblocking(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && status >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0;
}
#endif

// A listening socket on the loopback address of `family`, or the system's error number.
// Address reuse lets a port in TIME_WAIT be bound again; port sharing is never turned on, so
// no other socket can bind beside this one and take some of its connections.
std::expected<Descriptor, int> listen_on(int family, int port) {
    auto opened = open_socket(family);
    if (!opened) return opened;
    Descriptor socket = std::move(*opened);
    const int one = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(errno);
    int bound = -1;
    if (family == AF_INET6) {
        if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
            return std::unexpected(errno);
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(socket.get(), SOMAXCONN) != 0) return std::unexpected(errno);
    return socket;
}

// The port an IPv4 socket is bound to, 0 when it has none.
int port_of(const Descriptor& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family != AF_INET) return 0;
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Errors that say the machine has no IPv6 loopback to hold.
bool means_no_ipv6(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT; }

}  // namespace

std::expected<Descriptor, int> open_socket(int family) {
#ifdef __APPLE__
    Descriptor socket(::socket(family, SOCK_STREAM, 0));
    if (!socket || !set_cloexec_and_nonblocking(socket.get())) return std::unexpected(errno);
#else
    Descriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return std::unexpected(errno);
#endif
    return socket;
}

Descriptor accept_connection(int listening) {
#ifdef __APPLE__
    Descriptor socket(::accept(listening, nullptr, nullptr));
    if (socket && !set_cloexec_and_nonblocking(socket.get())) return {};
    return socket;
#else
    return Descriptor(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
#endif
}

std::expected<std::pair<Descriptor, Descriptor>, int> open_pipe() {
    int ends[2];
#ifdef __APPLE__
    if (::pipe(ends) != 0) return std::unexpected(errno);
    std::pair<Descriptor, Descriptor> owned{Descriptor(ends[0]), Descriptor(ends[1])};
    if (!set_cloexec_and_nonblocking(ends[0]) || !set_cloexec_and_nonblocking(ends[1])) return std::unexpected(errno);
    return owned;
#else
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno);
    return std::pair<Descriptor, Descriptor>{Descriptor(ends[0]), Descriptor(ends[1])};
#endif
}

void keep_sigpipe_away([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

ssize_t send_some(int fd, const char* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
    return ::send(fd, data, size, MSG_NOSIGNAL);
#else
    return ::send(fd, data, size, 0);
#endif
}

Result<LoopbackPort> bind_loopback(int first_try) {
    int last_error = EADDRINUSE;
    for (int attempt = 0; attempt < PORT_TRIES; ++attempt) {
        auto v4 = listen_on(AF_INET, attempt == 0 ? first_try : 0);
        if (!v4) {
            if (attempt == 0 && first_try != 0) continue;
            return fail(Error(fmt::format("本机回调端口起不来：{}", system_message(v4.error()))));
        }
        const int port = port_of(*v4);
        if (port == 0) return fail(Error("本机回调端口起不来"));
        LoopbackPort bound;
        bound.port = port;
        bound.sockets.push_back(std::move(*v4));
        auto v6 = listen_on(AF_INET6, port);
        if (v6) {
            bound.sockets.push_back(std::move(*v6));
            return bound;
        }
        if (means_no_ipv6(v6.error())) return bound;
        last_error = v6.error();
        if (last_error != EADDRINUSE) break;
    }
    return fail(Error(fmt::format("本机回调端口起不来：{}", system_message(last_error))));
}

}  // namespace pelk_desktop::loopback

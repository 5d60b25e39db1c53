#include "core/auth_listener.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pelk_desktop::auth {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request head longer than this is no browser's callback.
constexpr std::size_t MAX_REQUEST_HEAD = 16 * 1024;
// Ports tried before giving up when each one is taken on [::1].
constexpr int PORT_TRIES = 16;
// How long accepting pauses when the process has no descriptor left for a new connection.
constexpr auto ACCEPT_BACKOFF = 100ms;

std::string system_message(int error) { return std::system_category().message(error); }

bool make_nonblocking(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    return status >= 0 && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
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

// A listening socket on the loopback address of `family`, or the system's error number.
// Address reuse lets a port in TIME_WAIT be bound again; port sharing is never turned on, so
// no other socket can bind beside this one and take some of its connections.
std::expected<Descriptor, int> listen_on(int family, int port) {
    Descriptor socket(::socket(family, SOCK_STREAM, 0));
    if (!socket) return std::unexpected(errno);
    if (!make_nonblocking(socket.get())) return std::unexpected(errno);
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

std::string head_of(int status, std::string_view content_type, std::size_t length) {
    const std::string_view reason = status == 200 ? "OK" : "Not Found";
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
    if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
    head += fmt::format("Content-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n", length);
    return head;
}

// The target of a request line, "" when the line is not "METHOD TARGET VERSION".
std::string_view target_of(std::string_view head) {
    const auto line = head.substr(0, head.find("\r\n"));
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return {};
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return {};
    return line.substr(first + 1, second - first - 1);
}

struct Connection {
    enum class Phase { Reading, AwaitingPage, Writing };

    Descriptor socket;
    Phase phase = Phase::Reading;
    Clock::time_point deadline;
    std::string received;
    std::string outgoing;
    std::size_t sent = 0;
    bool is_callback = false;
    // The browser has sent all it will; it may still read the page.
    bool peer_finished = false;
};

}  // namespace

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

// What the waiting thread and the serving thread share. The serving thread owns the sockets;
// the rest is guarded by the mutex.
struct Listener::Shared {
    LoopbackPort listening;
    Descriptor wake_read;
    Descriptor wake_write;

    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;  // the one callback has arrived; later ones are strays
    std::optional<std::string> callback;  // its target, until the waiting thread takes it
    std::optional<Page> page;  // the answer to it
    bool finished = false;  // the page went out, or its connection is gone
    bool closing = false;  // the attempt is over
    std::optional<std::string> failure;  // why serving stopped on its own

    std::thread thread;

    template <typename Change>
    void update(Change change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    void wake() {
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(wake_write.get(), &byte, 1);
    }

    void serve();
};

namespace {

// The serving loop: every connection in one poll set, each with its own deadline, so no
// client can hold a thread or a descriptor beyond it.
class Server {
public:
    explicit Server(Listener::Shared& shared) : shared_(shared) {}

    // Returns when the attempt is over or serving failed; every connection is closed then.
    std::optional<std::string> run() {
        for (;;) {
            if (take_page_or_stop()) return std::nullopt;
            std::vector<pollfd> watched = watch_list();
            const int ready = ::poll(watched.data(), static_cast<nfds_t>(watched.size()), poll_timeout());
            if (ready < 0) {
                if (errno == EINTR) continue;
                return system_message(errno);
            }
            drain_wake(watched[0]);
            serve_connections(watched);
            accept_new(watched);
            expire();
        }
    }

private:
    // True when the attempt is over. Hands a decided page to the callback's connection.
    bool take_page_or_stop() {
        std::lock_guard lock(shared_.mutex);
        if (shared_.closing) return true;
        if (!shared_.page) return false;
        for (auto& connection : connections_) {
            if (connection.is_callback && connection.phase == Connection::Phase::AwaitingPage) {
                Page page = std::move(*shared_.page);
                start_writing(connection, head_of(page.status, page.content_type, page.body.size()) + page.body);
            }
        }
        shared_.page.reset();
        return false;
    }

    std::vector<pollfd> watch_list() const {
        std::vector<pollfd> watched{{shared_.wake_read.get(), POLLIN, 0}};
        for (const auto& connection : connections_) {
            short events = connection.phase == Connection::Phase::Writing ? POLLOUT : POLLIN;
            if (connection.peer_finished) events = 0;
            watched.push_back({connection.socket.get(), events, 0});
        }
        if (Clock::now() >= accept_paused_until_) {
            for (const auto& socket : shared_.listening.sockets) watched.push_back({socket.get(), POLLIN, 0});
        }
        return watched;
    }

    // Until the nearest deadline; without one, until something happens.
    int poll_timeout() const {
        std::optional<Clock::time_point> next;
        if (Clock::now() < accept_paused_until_) next = accept_paused_until_;
        for (const auto& connection : connections_) {
            if (connection.phase == Connection::Phase::AwaitingPage) continue;
            if (!next || connection.deadline < *next) next = connection.deadline;
        }
        if (!next) return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
    }

    void drain_wake(const pollfd& wake) {
        if (!(wake.revents & POLLIN)) return;
        char bytes[64];
        while (::read(wake.fd, bytes, sizeof bytes) > 0) {
        }
    }

    void serve_connections(const std::vector<pollfd>& watched) {
        for (const auto& entry : watched) {
            if (entry.revents == 0) continue;
            const auto connection = std::find_if(connections_.begin(), connections_.end(),
                                                 [&](const Connection& c) { return c.socket.get() == entry.fd; });
            if (connection == connections_.end()) continue;
            if (connection->peer_finished && (entry.revents & (POLLERR | POLLHUP))) {
                drop(connection);
                continue;
            }
            const bool keep = connection->phase == Connection::Phase::Writing ? write(*connection) : read(*connection);
            if (!keep) drop(connection);
        }
    }

    // Reads what has arrived; false when the connection is finished with.
    bool read(Connection& connection) {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(connection.socket.get(), chunk, sizeof chunk, 0);
            if (n == 0) {
                // A callback whose sender closed its side still waits for its page.
                connection.peer_finished = connection.phase == Connection::Phase::AwaitingPage;
                return connection.peer_finished;
            }
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // Whatever the browser sends while its page is being decided is of no interest.
            if (connection.phase != Connection::Phase::Reading) continue;
            connection.received.append(chunk, static_cast<std::size_t>(n));
            const auto end = connection.received.find("\r\n\r\n");
            if (end != std::string::npos)
                return dispatch(connection, std::string_view(connection.received).substr(0, end));
            if (connection.received.size() > MAX_REQUEST_HEAD) return false;
        }
    }

    // The first callback waits for its page; every other request gets an empty 404.
    bool dispatch(Connection& connection, std::string_view head) {
        const std::string_view target = target_of(head);
        {
            std::lock_guard lock(shared_.mutex);
            if (target.starts_with("/callback") && !shared_.claimed) {
                shared_.claimed = true;
                shared_.callback = std::string(target);
                connection.is_callback = true;
                connection.phase = Connection::Phase::AwaitingPage;
            }
        }
        if (connection.is_callback) {
            shared_.changed.notify_all();
        } else {
            start_writing(connection, head_of(404, {}, 0));
        }
        connection.received.clear();
        return connection.phase != Connection::Phase::Writing || write(connection);
    }

    void start_writing(Connection& connection, std::string bytes) {
        connection.outgoing = std::move(bytes);
        connection.sent = 0;
        connection.phase = Connection::Phase::Writing;
        connection.deadline = Clock::now() + REQUEST_DEADLINE;
    }

    // Sends what the socket takes; false once everything went out or the connection broke.
    bool write(Connection& connection) {
        while (connection.sent < connection.outgoing.size()) {
            const ssize_t n = send_some(connection.socket.get(), connection.outgoing.data() + connection.sent,
                                        connection.outgoing.size() - connection.sent);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            connection.sent += static_cast<std::size_t>(n);
        }
        ::shutdown(connection.socket.get(), SHUT_WR);
        // Unread input would turn the close into a reset that can destroy the answer in flight.
        char unread[4096];
        while (::recv(connection.socket.get(), unread, sizeof unread, 0) > 0) {
        }
        return false;
    }

    void drop(std::list<Connection>::iterator connection) {
        if (connection->is_callback) shared_.update([&] { shared_.finished = true; });
        connections_.erase(connection);
    }

    void accept_new(const std::vector<pollfd>& watched) {
        for (const auto& listening : shared_.listening.sockets) {
            const auto entry =
                std::find_if(watched.begin(), watched.end(), [&](const pollfd& p) { return p.fd == listening.get(); });
            if (entry == watched.end() || !(entry->revents & POLLIN)) continue;
            for (;;) {
                Descriptor socket(::accept(listening.get(), nullptr, nullptr));
                if (!socket) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        accept_paused_until_ = Clock::now() + ACCEPT_BACKOFF;
                    }
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    break;
                }
                admit(std::move(socket));
            }
        }
    }

    void admit(Descriptor socket) {
        if (!make_nonblocking(socket.get())) return;
        keep_sigpipe_away(socket.get());
        if (connections_.size() >= MAX_CONNECTIONS && !make_room()) return;
        connections_.push_back(Connection{.socket = std::move(socket), .deadline = Clock::now() + REQUEST_DEADLINE});
        // A browser sends its request with the connection; reading it now means a flood
        // arriving right after cannot push it out before it was looked at.
        if (!read(connections_.back())) drop(std::prev(connections_.end()));
    }

    // Closes the oldest connection still sending its request; false when none is.
    bool make_room() {
        const auto oldest = std::find_if(connections_.begin(), connections_.end(),
                                         [](const Connection& c) { return c.phase == Connection::Phase::Reading; });
        if (oldest == connections_.end()) return false;
        drop(oldest);
        return true;
    }

    void expire() {
        const auto now = Clock::now();
        for (auto connection = connections_.begin(); connection != connections_.end();) {
            const auto next = std::next(connection);
            if (connection->phase != Connection::Phase::AwaitingPage && connection->deadline <= now) drop(connection);
            connection = next;
        }
    }

    Listener::Shared& shared_;
    // Oldest first.
    std::list<Connection> connections_;
    Clock::time_point accept_paused_until_{};
};

}  // namespace

void Listener::Shared::serve() {
    Server server(*this);
    const auto stopped_by = server.run();
    update([&] {
        finished = true;
        if (stopped_by) failure = *stopped_by;
    });
}

Result<std::unique_ptr<Listener>> Listener::open() {
    auto port = bind_loopback();
    if (!port) return fail(port.error());
    try {
        return std::unique_ptr<Listener>(new Listener(std::move(*port)));
    } catch (const std::system_error& e) {
        return fail(Error(fmt::format("本机回调端口起不来：{}", e.code().message())));
    }
}

Listener::Listener(LoopbackPort port) : shared_(std::make_unique<Shared>()) {
    shared_->listening = std::move(port);
    int ends[2];
    if (::pipe(ends) != 0) throw std::system_error(errno, std::system_category());
    shared_->wake_read = Descriptor(ends[0]);
    shared_->wake_write = Descriptor(ends[1]);
    make_nonblocking(ends[0]);
    make_nonblocking(ends[1]);
    shared_->thread = std::thread([shared = shared_.get()] { shared->serve(); });
}

Listener::~Listener() {
    shared_->update([&] { shared_->closing = true; });
    shared_->wake();
    shared_->thread.join();
}

int Listener::port() const { return shared_->listening.port; }

Result<std::optional<std::string>> Listener::next_callback(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout, [&] { return shared_->callback || shared_->failure; });
    if (shared_->callback) return std::exchange(shared_->callback, std::nullopt);
    if (shared_->failure) return fail(Error(*shared_->failure));
    return std::nullopt;
}

void Listener::answer(Page page) {
    shared_->update([&] { shared_->page = std::move(page); });
    shared_->wake();
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->finished; });
}

}  // namespace pelk_desktop::auth

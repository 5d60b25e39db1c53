#include "core/auth_listener.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/log.h"

namespace pelk_desktop::auth {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request head longer than this is no browser's callback.
constexpr std::size_t MAX_REQUEST_HEAD = 16 * 1024;
// How long accepting pauses when the process has no descriptor left for a new connection.
constexpr auto ACCEPT_BACKOFF = 100ms;

std::string system_message(int error) { return std::system_category().message(error); }

std::string_view reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Not Found";
    }
}

// The whole answer; an answer to HEAD has the head alone.
std::string answer_of(int status, std::string_view content_type, std::string_view body, bool head_only,
                      std::string_view extra_headers = {}) {
    std::string answer = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_of(status));
    if (!content_type.empty()) answer += fmt::format("Content-Type: {}\r\n", content_type);
    answer += extra_headers;
    answer += fmt::format("Content-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n", body.size());
    if (!head_only) answer += body;
    return answer;
}

// The length of the request head, its closing empty line included, once it has arrived within
// the limit. A line ending in LF alone ends a line here too, so such a head is refused at once
// instead of waiting for its deadline.
std::optional<std::size_t> head_length(std::string_view received) {
    const std::string_view window = received.substr(0, MAX_REQUEST_HEAD);
    for (auto lf = window.find('\n'); lf != std::string_view::npos; lf = window.find('\n', lf + 1)) {
        const std::string_view next = window.substr(lf + 1);
        if (next.starts_with('\n')) return lf + 2;
        if (next.starts_with("\r\n")) return lf + 3;
    }
    return std::nullopt;
}

struct RequestLine {
    std::string_view method;
    std::string_view target;
};

// "METHOD TARGET HTTP/1.x" from a head whose every line ends in CRLF; nothing for any other head.
std::optional<RequestLine> request_line_of(std::string_view head) {
    for (auto lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1)) {
        if (lf == 0 || head[lf - 1] != '\r') return std::nullopt;
    }
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const auto first = line.find(' ');
    if (first == 0 || first == std::string_view::npos) return std::nullopt;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view target = line.substr(first + 1, second - first - 1);
    if (!target.starts_with('/') || !line.substr(second + 1).starts_with("HTTP/1.")) return std::nullopt;
    return RequestLine{line.substr(0, first), target};
}

// Compares in a time that does not depend on where the texts differ.
bool same_secret(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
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
    bool head_only = false;  // the request was HEAD
    // Left out of the poll set until its page is ready: a system that reports the browser's
    // finished sending as a hang-up would otherwise wake the loop again and again.
    bool quiet = false;
};

}  // namespace

// What the waiting thread and the serving thread share. The serving thread owns the sockets;
// the rest is guarded by the mutex.
struct Listener::Shared {
    loopback::LoopbackPort listening;
    Descriptor wake_read;
    Descriptor wake_write;
    std::string state;  // what the callback must carry
    Page stale;  // the answer to a callback with any other state

    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;  // the callback with the state has arrived; later ones are strays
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
        std::optional<Page> page;
        {
            std::lock_guard lock(shared_.mutex);
            if (shared_.closing) return true;
            page = std::exchange(shared_.page, std::nullopt);
        }
        if (!page) return false;
        const auto callback = std::find_if(connections_.begin(), connections_.end(), [](const Connection& c) {
            return c.is_callback && c.phase == Connection::Phase::AwaitingPage;
        });
        if (callback == connections_.end()) return false;
        start_writing(*callback, answer_of(page->status, page->content_type, page->body, callback->head_only));
        if (!write(*callback)) drop(callback);
        return false;
    }

    std::vector<pollfd> watch_list() const {
        std::vector<pollfd> watched{{shared_.wake_read.get(), POLLIN, 0}};
        for (const auto& connection : connections_) {
            if (connection.quiet) continue;
            // Nothing is read after the request head; errors are reported whatever is asked.
            short events = 0;
            if (connection.phase == Connection::Phase::Reading) events = POLLIN;
            if (connection.phase == Connection::Phase::Writing) events = POLLOUT;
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
            bool keep = true;
            switch (connection->phase) {
                case Connection::Phase::Reading:
                    keep = read(*connection);
                    break;
                case Connection::Phase::AwaitingPage:
                    // A browser that reset the connection is gone; one that only finished
                    // sending still reads its page.
                    keep = !(entry.revents & (POLLERR | POLLNVAL));
                    connection->quiet = keep;
                    break;
                case Connection::Phase::Writing:
                    keep = write(*connection);
                    break;
            }
            if (!keep) drop(connection);
        }
    }

    // Reads what has arrived of the request head; false when the connection is finished with.
    bool read(Connection& connection) {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(connection.socket.get(), chunk, sizeof chunk, 0);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            connection.received.append(chunk, static_cast<std::size_t>(n));
            if (const auto length = head_length(connection.received)) {
                return dispatch(connection, std::string_view(connection.received).substr(0, *length));
            }
            if (connection.received.size() >= MAX_REQUEST_HEAD) return refuse(connection, 431);
        }
    }

    // Answers one request head; whatever follows it on the connection is never read.
    bool dispatch(Connection& connection, std::string_view head) {
        const auto request = request_line_of(head);
        if (!request) return refuse(connection, 400);
        const bool head_only = request->method == "HEAD";
        const std::string_view target = request->target;
        if (target.substr(0, target.find('?')) != "/callback") return refuse(connection, 404);
        if (request->method != "GET" && !head_only) return refuse(connection, 405);

        const auto state = query_param(target, "state");
        if (!state || !same_secret(*state, shared_.state)) {
            log::get(log::Target::Auth).warn("登录回调的 state 缺失或不符，已回绝，继续等待");
            const Page& stale = shared_.stale;
            return respond(connection, answer_of(stale.status, stale.content_type, stale.body, head_only));
        }
        {
            std::lock_guard lock(shared_.mutex);
            if (!shared_.claimed) {
                shared_.claimed = true;
                shared_.callback = std::string(target);
                connection.is_callback = true;
                connection.head_only = head_only;
                connection.phase = Connection::Phase::AwaitingPage;
            }
        }
        if (!connection.is_callback) return refuse(connection, 404);
        connection.received.clear();
        shared_.changed.notify_all();
        return true;
    }

    // An answer without a body, the same to HEAD as to any other method.
    bool refuse(Connection& connection, int status) {
        const std::string_view allow = status == 405 ? "Allow: GET, HEAD\r\n" : "";
        return respond(connection, answer_of(status, {}, {}, false, allow));
    }

    bool respond(Connection& connection, std::string answer) {
        connection.received.clear();
        start_writing(connection, std::move(answer));
        return write(connection);
    }

    void start_writing(Connection& connection, std::string bytes) {
        connection.outgoing = std::move(bytes);
        connection.sent = 0;
        connection.phase = Connection::Phase::Writing;
        connection.quiet = false;
        connection.deadline = Clock::now() + REQUEST_DEADLINE;
    }

    // Sends what the socket takes; false once everything went out or the connection broke.
    bool write(Connection& connection) {
        while (connection.sent < connection.outgoing.size()) {
            const ssize_t n = loopback::send_some(connection.socket.get(), connection.outgoing.data() + connection.sent,
                                                  connection.outgoing.size() - connection.sent);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            connection.sent += static_cast<std::size_t>(n);
        }
        ::shutdown(connection.socket.get(), SHUT_WR);
        // Unread input would turn the close into a reset that can destroy the answer in flight;
        // what is already there is taken, but a client that keeps sending is not waited for.
        char unread[4096];
        for (std::size_t taken = 0; taken < MAX_REQUEST_HEAD; taken += sizeof unread) {
            if (::recv(connection.socket.get(), unread, sizeof unread, 0) <= 0) break;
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
                Descriptor socket = loopback::accept_connection(listening.get());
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
        loopback::keep_sigpipe_away(socket.get());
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

Result<std::unique_ptr<Listener>> Listener::open(std::string state, Page stale) {
    auto port = loopback::bind_loopback();
    if (!port) return fail(port.error());
    try {
        return std::unique_ptr<Listener>(new Listener(std::move(*port), std::move(state), std::move(stale)));
    } catch (const std::system_error& e) {
        return fail(Error(fmt::format("本机回调端口起不来：{}", e.code().message())));
    }
}

Listener::Listener(loopback::LoopbackPort port, std::string state, Page stale) : shared_(std::make_unique<Shared>()) {
    shared_->listening = std::move(port);
    shared_->state = std::move(state);
    shared_->stale = std::move(stale);
    auto wake = loopback::open_pipe();
    if (!wake) throw std::system_error(wake.error(), std::system_category());
    shared_->wake_read = std::move(wake->first);
    shared_->wake_write = std::move(wake->second);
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

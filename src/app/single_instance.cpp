#include "app/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWidget>

#include "core/log.h"
#include "core/loopback_socket.h"
#include "core/settings.h"
#include "core/text.h"

namespace pelk_desktop::app {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char RAISE_REQUEST[] = "raise\n";
// A request is one short line; a peer sending more is not one of us.
constexpr std::size_t MAX_REQUEST_BYTES = 64;
// How long a later launch tries to reach the first before it gives up.
constexpr auto HANDOVER_WAIT = 1s;
constexpr auto CONNECT_RETRY_PAUSE = 20ms;

spdlog::logger& logger() { return log::get(log::Target::App); }

std::string shown(const stdfs::path& path) { return text::to_valid_utf8(path.native()); }

Error errno_error(int code) { return Error::from(std::error_code(code, std::generic_category())); }

// Runs `call` (a bind or a connect, which returns 0 or -1 with errno set) with an address that
// reaches `socket`; 0 or the errno. An address holds at most 103 bytes on macOS and 107 on
// Linux, less than a data folder under a long home takes: such a path is reached by its bare
// name from inside its folder, the working folder being put back at once. Only the start-up
// does this, while nothing else in the program uses a relative path.
int at_address(const stdfs::path& socket, const std::function<int(const sockaddr*, socklen_t)>& call) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);
    if (socket.native().size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
        return call(generic, sizeof address) == 0 ? 0 : errno;
    }
    const std::string name = socket.filename().native();
    const Descriptor back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Descriptor folder(::open(socket.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!back || !folder || ::fchdir(folder.get()) != 0) return errno;
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    const int code = call(generic, sizeof address) == 0 ? 0 : errno;
    if (::fchdir(back.get()) != 0) logger().warn("没能回到原来的工作目录: {}", std::strerror(errno));
    return code;
}

// One connection attempt; the connected socket, or an invalid one with errno set.
Descriptor connect_once(const stdfs::path& path, std::chrono::milliseconds patience) {
    auto opened = loopback::open_socket(AF_UNIX);
    if (!opened) {
        errno = opened.error();
        return {};
    }
    Descriptor socket = std::move(*opened);
    const int connected = at_address(
        path, [&](const sockaddr* address, socklen_t length) { return ::connect(socket.get(), address, length); });
    if (connected == 0) return socket;
    errno = connected;
    if (errno == EINPROGRESS || errno == EAGAIN) {
        pollfd writable{.fd = socket.get(), .events = POLLOUT, .revents = 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&writable, 1, static_cast<int>(patience.count())) == 1 &&
            ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            return socket;
        }
        errno = error != 0 ? error : ETIMEDOUT;
    }
    return {};
}

// Sends the raise request to the holder, retrying while it is not listening yet (it takes the
// lock a moment before it listens).
Result<void> ask_to_raise(const stdfs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + HANDOVER_WAIT;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (const Descriptor socket = connect_once(path, std::max(left, 1ms))) {
            loopback::keep_sigpipe_away(socket.get());
            const ssize_t sent = loopback::send_some(socket.get(), RAISE_REQUEST, sizeof RAISE_REQUEST - 1);
            if (sent == static_cast<ssize_t>(sizeof RAISE_REQUEST - 1)) return {};
            return fail(errno_error(sent < 0 ? errno : EIO));
        }
        const int code = errno;
        if (left < CONNECT_RETRY_PAUSE) return fail(errno_error(code));
        std::this_thread::sleep_for(CONNECT_RETRY_PAUSE);
    }
}

}  // namespace

// The notifier is declared after the socket, so it is gone before the socket closes.
struct InstanceGuard::Peer {
    Descriptor socket;
    std::string received;
    std::unique_ptr<QSocketNotifier> notifier;
};

InstanceFiles instance_files(const stdfs::path& data_dir) {
    return {.lock = data_dir / "instance.lock", .socket = data_dir / "instance.sock"};
}

InstanceGuard::InstanceGuard() = default;

InstanceGuard::~InstanceGuard() { release(); }

Launch InstanceGuard::claim() {
    auto folder = settings::ensure_data_dir();
    if (!folder) {
        logger().warn("不做单实例保护继续启动: {}", folder.error().chain());
        return Launch::Unguarded;
    }
    const InstanceFiles files = instance_files(*folder);
    auto lock = fs::FileLock::try_take(files.lock);
    if (!lock) {
        logger().warn("不做单实例保护继续启动: {}", lock.error().chain());
        return Launch::Unguarded;
    }
    if (!*lock) return hand_over(files.socket);
    lock_ = std::move(**lock);
    if (auto listening = listen(files.socket); !listening) {
        logger().warn("以后的启动将无法唤起本窗口: {}", listening.error().chain());
    }
    return Launch::First;
}

// The lock's holder is alive (the system releases the lock of a process that ended), so a
// holder that does not answer is one whose listener failed: this launch opens its own window.
Launch InstanceGuard::hand_over(const stdfs::path& socket) {
    if (auto asked = ask_to_raise(socket); !asked) {
        logger().warn("已有实例在运行，但联系不上它，本次照常打开窗口: {}", asked.error().chain());
        return Launch::Unguarded;
    }
    logger().info("已有实例在运行，已请它显示窗口");
    return Launch::Second;
}

Result<void> InstanceGuard::listen(const stdfs::path& socket) {
    auto opened = loopback::open_socket(AF_UNIX);
    if (!opened) return fail(errno_error(opened.error()).context("无法监听本地套接字 {}", shown(socket)));
    Descriptor server = std::move(*opened);
    // We hold the lock, so a socket by this name was left by a run that was killed.
    ::unlink(socket.c_str());
    const int bound = at_address(
        socket, [&](const sockaddr* address, socklen_t length) { return ::bind(server.get(), address, length); });
    if (bound != 0) return fail(errno_error(bound).context("无法监听本地套接字 {}", shown(socket)));
    if (::listen(server.get(), 8) != 0) {
        return fail(errno_error(errno).context("无法监听本地套接字 {}", shown(socket)));
    }
    server_ = std::move(server);
    socket_path_ = socket;
    server_notifier_ = std::make_unique<QSocketNotifier>(server_.get(), QSocketNotifier::Read);
    connect(server_notifier_.get(), &QSocketNotifier::activated, this, &InstanceGuard::accept_connections);
    return {};
}

void InstanceGuard::accept_connections() {
    for (;;) {
        Descriptor socket = loopback::accept_connection(server_.get());
        if (!socket) return;
        const int fd = socket.get();
        auto peer = std::unique_ptr<Peer>(new Peer{.socket = std::move(socket), .received = {}, .notifier = nullptr});
        Peer& added = *peer;
        added.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(added.notifier.get(), &QSocketNotifier::activated, this, [this, &added] { read_request(added); });
        peers_.push_back(std::move(peer));
        read_request(added);
    }
}

// Reads what the peer sent; the peer is dropped at its first line, at its end, or once it
// has sent more than a request can be.
void InstanceGuard::read_request(Peer& peer) {
    char chunk[MAX_REQUEST_BYTES + 1];
    bool finished = false;
    for (;;) {
        const ssize_t n = ::recv(peer.socket.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            finished = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        if (n == 0) {
            finished = true;
            break;
        }
        peer.received.append(chunk, static_cast<std::size_t>(n));
        if (peer.received.find('\n') != std::string::npos || peer.received.size() > MAX_REQUEST_BYTES) {
            finished = true;
            break;
        }
    }
    if (!finished) return;
    const bool asked = peer.received.starts_with(RAISE_REQUEST);
    // This may run inside the notifier's own signal: its deletion is left to the event loop.
    peer.notifier->setEnabled(false);
    peer.notifier.release()->deleteLater();
    std::erase_if(peers_, [&](const auto& p) { return p.get() == &peer; });
    if (asked) {
        logger().info("另一次启动请求显示窗口");
        emit raise_requested();
    }
}

void InstanceGuard::release() {
    peers_.clear();
    server_notifier_.reset();
    if (server_) {
        server_ = Descriptor();
        ::unlink(socket_path_.c_str());
    }
    if (lock_) {
        lock_->remove_and_release();
        lock_.reset();
    }
}

void bring_to_front(QWidget& window) {
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

void bring_back_on_activation(QWidget& window) {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &window,
                     [&window](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive && (!window.isVisible() || window.isMinimized()))
                             bring_to_front(window);
                     });
}

}  // namespace pelk_desktop::app

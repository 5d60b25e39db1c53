#pragma once

// The listening half of the tests' own servers: a free port of 127.0.0.1 and a thread that
// accepts connections and hands each one to the server's handler until it is stopped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace pelk_desktop::testing {

class LoopbackAcceptor {
public:
    // `handle` gets each accepted connection on the acceptor's thread and owns it.
    explicit LoopbackAcceptor(std::function<void(int)> handle) : handle_(std::move(handle)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(wake_) != 0) {
            throw std::runtime_error("loopback acceptor: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackAcceptor() {
        stop();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    int port() const { return port_; }

    // Ends the loop and waits for the connection in hand; no handler runs after this.
    void stop() {
        if (!thread_.joinable()) return;
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection >= 0) handle_(connection);
        }
    }

    std::function<void(int)> handle_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

}  // namespace pelk_desktop::testing

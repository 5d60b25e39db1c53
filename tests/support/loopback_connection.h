#pragma once

// Talking raw HTTP to a server on 127.0.0.1: bytes out exactly as written, everything the
// server sends read back, no redirect followed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/canned_server.h"
#include "support/send_quietly.h"

namespace pelk_desktop::testing {

// A raw TCP connection to 127.0.0.1, as a browser or a stray local program would open it.
class Connection {
public:
    explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const timeval timeout{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void send(std::string_view bytes) { send_quietly(fd_, bytes); }

    // Everything the other side sends until it closes the connection.
    std::string read_all() {
        std::string data;
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) data.append(chunk, static_cast<size_t>(n));
        return data;
    }

    // Tells the other side nothing more will come; it may still answer.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

    // Closes at once with a reset, like a browser tab that goes away mid-request.
    void abort() {
        const linger hard{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool connected_ = false;
};

// A whole HTTP/1.1 answer split into its parts; status 0 when it was not one.
struct RawReply {
    int status = 0;
    std::string head;
    // Every header line in order, names as the server spells them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header with this name (as the server spells it); empty when absent.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return {};
    }

    // The values of every header with this name, in any case.
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> found;
        for (const auto& [key, value] : headers) {
            if (same_header_name(key, name)) found.push_back(value);
        }
        return found;
    }
};

inline RawReply parse_reply(const std::string& response) {
    const size_t head_end = response.find("\r\n\r\n");
    if (!response.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {};
    RawReply reply{.status = std::stoi(response.substr(9, 3)),
                   .head = response.substr(0, head_end + 2),
                   .body = response.substr(head_end + 4)};
    size_t line_start = response.find("\r\n") + 2;
    while (line_start < head_end) {
        const size_t line_end = response.find("\r\n", line_start);
        const std::string line = response.substr(line_start, line_end - line_start);
        const size_t colon = line.find(':');
        const size_t value = colon == std::string::npos ? std::string::npos : line.find_first_not_of(' ', colon + 1);
        reply.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
        line_start = line_end + 2;
    }
    return reply;
}

// Sends the request bytes as they are and reads the answer until the server closes the
// connection. `finish_sending` tells the server nothing more comes, which a browser never does.
inline RawReply exchange_raw(int port, std::string_view request, bool finish_sending = true) {
    Connection connection(port);
    if (!connection.connected()) return {};
    connection.send(request);
    if (finish_sending) connection.finish_sending();
    return parse_reply(connection.read_all());
}

}  // namespace pelk_desktop::testing

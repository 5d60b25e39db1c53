#pragma once

// A purpose-built HTTP server on 127.0.0.1 for transport tests: every connection gets the
// raw bytes the test chose (any status, header or broken body), or no answer at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/loopback_acceptor.h"
#include "support/send_quietly.h"

namespace pelk_desktop::testing {

inline bool same_header_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct ReceivedRequest {
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header, by case-insensitive name.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (same_header_name(key, name)) return value;
        }
        return std::nullopt;
    }
    // The request target: "/path?query", or the absolute URL a proxy is asked for.
    std::string target() const {
        const auto first = request_line.find(' ');
        const auto second = request_line.find(' ', first + 1);
        return request_line.substr(first + 1, second - first - 1);
    }
};

// A whole HTTP/1.1 response that closes its connection.
inline std::string http_response(int status, std::string_view body, std::string_view extra_headers = {}) {
    return fmt::format("HTTP/1.1 {} Canned\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                       extra_headers, body);
}

inline std::string json_response(int status, std::string_view body) {
    return http_response(status, body, "Content-Type: application/json\r\n");
}

class CannedServer {
public:
    // `reply` gives the raw bytes to send back, or nothing to hold the connection open unanswered.
    using Reply = std::function<std::optional<std::string>(const ReceivedRequest&)>;

    explicit CannedServer(Reply reply)
        : reply_(std::move(reply)), acceptor_([this](int connection) { serve(connection); }) {}

    // Answers every request with the same bytes.
    explicit CannedServer(std::string response)
        : CannedServer([response = std::move(response)](const ReceivedRequest&) { return response; }) {}

    ~CannedServer() {
        acceptor_.stop();
        for (int held : held_) ::close(held);
    }

    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;

    int port() const { return acceptor_.port(); }
    std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve(int connection) {
        timeval timeout{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        auto request = read_request(connection);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        auto answer = reply_(request);
        if (!answer) {
            held_.push_back(connection);
            return;
        }
        send_all(connection, *answer);
        ::shutdown(connection, SHUT_WR);
        drain(connection);
        ::close(connection);
    }

    static ReceivedRequest read_request(int connection) {
        std::string data;
        char buffer[8192];
        size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            data.append(buffer, static_cast<size_t>(n));
        }
        ReceivedRequest request;
        std::string_view head(data.data(), head_end);
        size_t line_end = head.find("\r\n");
        request.request_line = std::string(head.substr(0, line_end));
        size_t content_length = 0;
        while (line_end != std::string_view::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const auto line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(line.substr(0, colon));
            std::string value(line.substr(colon + 1));
            value.erase(0, value.find_first_not_of(' '));
            if (same_header_name(name, "content-length")) content_length = std::stoul(value);
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        request.body = data.substr(head_end + 4);
        while (request.body.size() < content_length) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<size_t>(n));
        }
        return request;
    }

    static void send_all(int connection, std::string_view bytes) { send_quietly(connection, bytes); }

    // Lets the client finish reading before the socket closes, so it sees a clean end.
    static void drain(int connection) {
        char buffer[1024];
        timeval timeout{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
    }

    Reply reply_;
    std::vector<int> held_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    // Last, so that it starts once everything its handler touches exists.
    LoopbackAcceptor acceptor_;
};

// A loopback port that nothing listens on. The socket stays bound, without listening, until
// the process ends: a connection to it is refused, and no test running beside this one can
// take the port in the meantime (as it could once a closed socket had freed it).
inline int refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no loopback port to refuse connections on");
    }
    return ntohs(address.sin_port);
}

// A base URL where nothing listens.
inline std::string closed_base_url() { return fmt::format("http://127.0.0.1:{}", refused_port()); }

}  // namespace pelk_desktop::testing

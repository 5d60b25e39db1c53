#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "files.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"

using pelk_desktop::testing::StandInService;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// RFC 7636 appendix B: a verifier and its S256 challenge, worked out independently of us.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// A TCP connection to 127.0.0.1:port; `connected()` is false when nothing listens there.
class Socket {
public:
    explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Socket() { close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

// Sends the request bytes as they are, then reads the whole answer (the service closes the
// connection once it sees our half-close). Empty when nothing listens on the port.
std::string send_request(int port, const std::string& raw) {
    const Socket socket(port);
    if (!socket.connected()) return {};
    const timeval timeout{.tv_sec = 10, .tv_usec = 0};
    setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (size_t sent = 0; sent < raw.size();) {
        const ssize_t n = send(socket.fd(), raw.data() + sent, raw.size() - sent, 0);
        if (n <= 0) return {};
        sent += static_cast<size_t>(n);
    }
    shutdown(socket.fd(), SHUT_WR);
    std::string response;
    char chunk[4096];
    for (ssize_t n; (n = recv(socket.fd(), chunk, sizeof chunk, 0)) > 0;) {
        response.append(chunk, static_cast<size_t>(n));
    }
    return response;
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;

    // The "error" sentence of an error body; empty when the body has none.
    std::string error() const {
        const json value = json::parse(body, nullptr, false);
        return value.is_object() && value.contains("error") && value["error"].is_string()
                   ? value["error"].get<std::string>()
                   : std::string();
    }
};

Reply call(const StandInService& service, const std::string& raw) {
    const std::string response = send_request(service.port(), raw);
    const size_t head_end = response.find("\r\n\r\n");
    if (!response.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {};
    return {.status = std::stoi(response.substr(9, 3)),
            .head = response.substr(0, head_end + 2),
            .body = response.substr(head_end + 4)};
}

std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string exchange(const std::string& code, const std::string& verifier) {
    return post("/api/desktop/token",
                json{{"code", code}, {"code_verifier", verifier}, {"device", "tester · macOS"}}.dump());
}

std::string balance_query(const std::string& key) {
    return get("/api/comfy/me", "X-API-Key: " + key + "\r\n");
}

std::vector<std::string> labels_of(const json& rows) {
    std::vector<std::string> labels;
    for (const json& row : rows) {
        EXPECT_TRUE(row.contains("value")) << row;
        labels.push_back(row.value("label", ""));
    }
    return labels;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(StandInServiceTest, InstancesListenOnTheirOwnPortsUntilDestroyed) {
    int port = 0;
    {
        const StandInService first, second;
        EXPECT_NE(first.port(), second.port());
        for (const StandInService* service : {&first, &second}) {
            EXPECT_EQ(service->base_url(), "http://127.0.0.1:" + std::to_string(service->port()));
            EXPECT_EQ(call(*service, get("/pricing")).status, 200);
        }
        port = first.port();
    }
    EXPECT_FALSE(Socket(port).connected());
}

TEST(StandInServiceTest, FailedStartReportsWhatTheServiceSaid) {
    try {
        const StandInService service({"--key", "no-balance-given"});
        FAIL() << "started on port " << service.port();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("--key"), std::string::npos) << error.what();
    }
}

TEST(StandInServiceTest, CodeIsExchangedOnceForAKeyThatReadsItsBalance) {
    const StandInService service({"--code", "code-1=" + kChallenge, "--balance", "250",
                                  "--account-email", "mei@example.com", "--account-name", "梅"});
    const Reply granted = call(service, exchange("code-1", kVerifier));
    ASSERT_EQ(granted.status, 200) << granted.body;
    const json grant = json::parse(granted.body);
    const std::string key = grant.at("secret");
    EXPECT_TRUE(key.starts_with("pk_")) << key;
    EXPECT_EQ(grant.at("email"), "mei@example.com");
    EXPECT_EQ(grant.at("name"), "梅");

    const Reply reused = call(service, exchange("code-1", kVerifier));
    EXPECT_EQ(reused.status, 400);
    EXPECT_NE(reused.error(), "") << reused.body;

    const Reply me = call(service, balance_query(key));
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(json::parse(me.body).at("balance"), 250);

    // A code registered while running (as the link page will do) works the same way.
    const std::string registration = json{{"code", "code-2"}, {"code_challenge", kChallenge}}.dump();
    ASSERT_EQ(call(service, post("/_test/codes", registration)).status, 200);
    const Reply second = call(service, exchange("code-2", kVerifier));
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_NE(json::parse(second.body).at("secret"), key);
}

TEST(StandInServiceTest, BalanceQueryCarriesTheOptionListsThePluginDefaultsTo) {
    const StandInService service({"--key", "rich=1000000", "--key", "overdrawn=-5"});
    EXPECT_EQ(json::parse(call(service, balance_query("overdrawn")).body).at("balance"), -5);

    const json options = json::parse(call(service, balance_query("rich")).body).at("options");
    EXPECT_EQ(labels_of(options.at("enhance_types")).size(), 1u);
    // The upscale node preselects these two labels.
    EXPECT_TRUE(contains(labels_of(options.at("qualities")), "标准")) << options;
    EXPECT_TRUE(contains(labels_of(options.at("output_sizes")), "4K")) << options;
}

TEST(StandInServiceTest, RefusalsComeWithTheirOwnErrorSentence) {
    const StandInService service({"--code", "burnt=" + kChallenge, "--key", "known=5"});
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"unknown code", exchange("nobody", kVerifier), 400},
        {"wrong verifier", exchange("burnt", "not-the-verifier"), 400},
        {"malformed JSON", post("/api/desktop/token", R"({"code":)"), 400},
        {"fields missing", post("/api/desktop/token", "{}"), 400},
        {"no key", get("/api/comfy/me"), 401},
        {"unknown key", balance_query("unknown"), 401},
        {"unknown path", get("/api/nothing"), 404},
    };
    std::vector<std::string> errors;
    for (const Case& c : cases) {
        const Reply reply = call(service, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_NE(reply.error(), "") << c.name << ": " << reply.body;
        errors.push_back(reply.error());
    }
    EXPECT_NE(errors[0], errors[1]) << "an unknown code and a wrong verifier read the same";
}

TEST(StandInServiceTest, RecordHoldsEveryRequestAsSentEvenRefusedOnes) {
    const StandInService service;
    const std::string body = R"({"a":"é"})";
    const std::string raw = "POST /api/comfy/me?from=test HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\n"
                            "user-agent: pelk-desktop/0.1.0 (macos)\r\n"
                            "X-API-Key: k\r\n"
                            "Content-Length: 10\r\n"
                            "\r\n" + body;
    EXPECT_EQ(call(service, raw).status, 404);
    EXPECT_EQ(call(service, get("/pricing")).status, 200);

    const std::vector<ordered_json> requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], ordered_json::parse(R"json({
        "method": "POST",
        "path": "/api/comfy/me?from=test",
        "headers": [["Host", "127.0.0.1"], ["user-agent", "pelk-desktop/0.1.0 (macos)"],
                    ["X-API-Key", "k"], ["Content-Length", "10"]],
        "body": "{\"a\":\"é\"}"})json"));
    EXPECT_EQ(requests[1].at("path"), "/pricing");
}

TEST(StandInServiceTest, ManifestIsServedByteForByteOrBuiltFromTheVersion) {
    const TempHome home;
    const auto broken = home.path() / "version.json";
    test_files::write_bytes(broken, "{\"version\": 1, \xff");
    const StandInService from_file({"--manifest", broken.string()});
    const Reply raw = call(from_file, get("/desktop/version.json"));
    EXPECT_EQ(raw.status, 200);
    EXPECT_NE(raw.head.find("Content-Type: application/json\r\n"), std::string::npos) << raw.head;
    EXPECT_EQ(raw.body, "{\"version\": 1, \xff");

    const StandInService built({"--manifest-version", "9.9.9"});
    const json manifest = json::parse(call(built, get("/desktop/version.json")).body);
    EXPECT_EQ(manifest.at("version"), "9.9.9");
    EXPECT_EQ(manifest.at("downloads").at("macos"), built.base_url() + "/downloads/pelk-desktop-9.9.9.dmg");
    EXPECT_EQ(manifest.at("page"), built.base_url() + "/download");
}

}  // namespace

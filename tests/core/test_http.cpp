/*
 * Runs the HTTP client against local test servers that send fixed bytes or answer through a
 * callback, then checks the result, the requests the server recorded and the lines that reached
 * the log. AnyValue accepts whatever JSON arrives, so a failure with it points at the transport or
 * the parsing rather than at a record's fields. Tests about tokens and balances go through the api
 * calls and records instead. A LogCapture has to exist before the request whose lines it collects.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/api.h"
#include "core/http.h"
#include "core/log.h"
#include "core/redact.h"
#include "log_capture.h"
#include "support/canned_server.h"
#include "support/self_signed_server.h"
#include "support/system_texts.h"

namespace http = pelk_desktop::http;
namespace api = pelk_desktop::api;
namespace json = pelk_desktop::json;
using pelk_desktop::log::Target;
using pelk_desktop::testing::CannedServer;
using pelk_desktop::testing::http_response;
using pelk_desktop::testing::json_response;
using pelk_desktop::testing::ReceivedRequest;
using pelk_desktop::testing::SelfSignedServer;

namespace {

// A record that takes any JSON value, for tests of the transport alone.
struct AnyValue {
    json::Value value;
    static pelk_desktop::Result<AnyValue> from_json(const json::Value& value) { return AnyValue{value}; }
};

// Success gives a marker text, so a comparison with an expected error message fails readably and
// error() is not called on a result that has none.
std::string message_of(const pelk_desktop::Result<AnyValue>& result) {
    return result ? std::string("<success>") : result.error().message();
}

const std::string UNEXPECTED(http::UNEXPECTED_CONTENT);

}  // namespace

TEST(HttpInterpret, FailingStatusesBecomeTheServicesTextOrTheStatusMessage) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string message;
    };
    // A string under "error" wins if it holds more than white space, and is kept as sent, outer
    // spaces included. Otherwise the status decides: 599 still gets the sentence for server
    // failures, while 600 lies outside that range and gets the general one with its number. A
    // "message" key does not count, and a body with "error" twice is rejected as a whole.
    const std::vector<Case> cases = {
        {401, R"({"error":"授权码已过期"})", "授权码已过期"},
        {401, R"({"error":"  \n"})", "登录状态已失效，请重新登录"},
        {401, R"({"error":" 前后空格保留 "})", " 前后空格保留 "},
        {403, "", "没有权限完成这次操作"},
        {404, "<html>Not Found</html>", "接口不存在，请升级到新版本"},
        {429, R"({"message":"slow down"})", "请求太频繁，稍后再试"},
        {500, "", "服务暂时不可用，请稍后再试"},
        {502, "<html><body>Bad Gateway</body></html>", "服务暂时不可用，请稍后再试"},
        {599, R"({"error":null})", "服务暂时不可用，请稍后再试"},
        {418, "", "请求失败（418）"},
        {400, R"({"error":42})", "请求失败（400）"},
        {400, R"({"error":""})", "请求失败（400）"},
        {400, R"({"error":"a","error":"b"})", "请求失败（400）"},
        {600, "", "请求失败（600）"},
        {503, R"({"error":"维护中，十分钟后回来"})", "维护中，十分钟后回来"},
    };
    for (const auto& c : cases) {
        const auto error = http::interpret(c.status, c.body);
        EXPECT_EQ(error.message(), c.message) << c.status << " " << c.body;
        // With no causes, chain() equals message(), so the user's sentence has no technical tail.
        EXPECT_TRUE(error.causes().empty());
    }
}

// The closed port the tests point requests at stays closed for the whole run: a test running
// beside it cannot take it and answer in its place.
TEST(RefusedPort, StaysRefusedAndCannotBeTaken) {
    const int port = pelk_desktop::testing::refused_port();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    // A port that is bound but not listening meets both conditions: a second bind fails because
    // the number is in use, and a connection is refused because nobody accepts it.
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port taken by another";
    ::close(other);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // errno has to be read before the close below, which may overwrite it.
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(client);
}

TEST(HttpTransport, FailingStatusOverTheWireUsesTheTable) {
    CannedServer server(http_response(502, "<html><body>Bad Gateway</body></html>", "Content-Type: text/html\r\n"));
    EXPECT_EQ(message_of(http::get_json<AnyValue>(server.url("/x"))), "服务暂时不可用，请稍后再试");

    // The same path with a JSON body: the service's own text replaces the sentence that status 401
    // would otherwise give.
    CannedServer with_text(json_response(401, R"({"error":"API Key 已被吊销"})"));
    EXPECT_EQ(message_of(http::get_json<AnyValue>(with_text.url("/x"), "pk_key")), "API Key 已被吊销");
}

TEST(HttpTransport, SuccessBodiesThatAreNotOneJsonValueAreUnexpectedAndLogged) {
    struct Case {
        std::string name;
        std::string response;
        std::string logged_body;
    };
    // A success status is not enough: the body must be exactly one JSON value. So an empty 204
    // fails, as does a second value after the first, and a repeated key is an error instead of the
    // last one winning.
    const std::vector<Case> cases = {
        {"not json", http_response(200, "<html>hello</html>"), "<html>hello</html>"},
        {"two values", json_response(200, R"({"a":1} {"b":2})"), R"({"a":1} {"b":2})"},
        {"no content", http_response(204, ""), "body="},
        {"duplicate key", json_response(200, R"({"a":1,"a":2})"), R"({"a":1,"a":2})"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the count below at one; a shared one would still
        // hold the errors of earlier cases.
        LogCapture log;
        CannedServer server(c.response);
        const std::string url = server.url("/desktop/version.json");
        EXPECT_EQ(message_of(http::get_json<AnyValue>(url)), UNEXPECTED) << c.name;
        const auto errors = log.messages(Target::Http, spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the line begins with the address.
        EXPECT_EQ(errors[0].rfind(url + " 返回了预期外的内容: ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.logged_body), std::string::npos) << errors[0];
    }
}

TEST(HttpTransport, AcceptsOneValueSurroundedByWhiteSpace) {
    // Space, tab, carriage return and line feed are the white space JSON allows around a value, so
    // trailing ones must not count as a second value.
    CannedServer server(json_response(200, " \n{\"a\":[1,2]}\r\n\t"));
    const auto result = http::get_json<AnyValue>(server.url());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->value["a"][1], 2);
}

TEST(HttpTransport, TheLogNeverCarriesASecret) {
    LogCapture log;
    // This is valid JSON that does not fit the token record (the email is a number), so the call
    // fails and the body is logged with its secrets masked.
    CannedServer server(json_response(200, R"({"secret": "pk_live_abcdef", "api_key":"pk_other", "email": 3})"));
    EXPECT_EQ(api::exchange_code(server.url(""), "c", "v", "d").error().message(), UNEXPECTED);
    const auto errors = log.messages(Target::Http, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].find("pk_live_abcdef"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("pk_other"), std::string::npos) << errors[0];
    // The space after the colon survives, which shows that the masking edits the received text in
    // place and does not write the JSON out anew.
    EXPECT_NE(errors[0].find(R"("secret": "***")"), std::string::npos) << errors[0];
}

TEST(HttpTransport, NoShapeOfBodyCarriesASecretIntoTheLog) {
    const std::string secret = "pk_live_0123456789abcdef";
    struct Case {
        std::string name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"cut off inside the secret", R"({"email":"a@b.c","secret":")" + secret.substr(0, 12)},
        {"escaped key name", R"({"s\u0065cret":")" + secret + R"(","email":3,"balance":1.5})"},
        {"raw line feed in the secret", "{\"secret\":\"" + secret.substr(0, 12) + "\n" + secret.substr(12) + "\"}"},
        {"other secret names",
         R"({"API_KEY":")" + secret + R"(","access_token":{"v":")" + secret + R"("},"refresh_token":7,"balance":"x"})"},
    };
    for (const auto& c : cases) {
        CannedServer server(json_response(200, c.body));
        LogCapture log;
        EXPECT_EQ(api::exchange_code(server.url(""), "c", "v", "d").error().message(), UNEXPECTED) << c.name;
        EXPECT_EQ(api::me(server.url(""), "pk_key").error().message(), UNEXPECTED) << c.name;
        // Each of the two calls above logs one error, so both ways of handling the body are
        // covered.
        ASSERT_EQ(log.messages(Target::Http, spdlog::level::err).size(), 2u) << c.name;
        for (const auto& line : log.lines()) {
            // The halves are "pk_live_0123" and "456789abcdef". Searching for the whole secret
            // would miss a leak of one part, which is all that the cut-off body and the one split
            // by a line feed could show.
            for (const std::string& part : {secret.substr(0, 12), secret.substr(12)}) {
                EXPECT_EQ(line.message.find(part), std::string::npos) << c.name << ": " << line.message;
            }
            // A line feed copied from the body would break one log entry into two.
            EXPECT_EQ(line.message.find('\n'), std::string::npos) << c.name << ": " << line.message;
        }
    }
}

TEST(HttpTransport, AnUnreadableTokenResponseIsLoggedBySizeAndTypeOnly) {
    // The text stops inside the value after 22 bytes, so it cannot be parsed. The log line then
    // ends with that size and the content type, where the parsable token body in the earlier test
    // was logged with masks.
    const std::string body = R"({"secret":"pk_live_cut)";
    CannedServer server(json_response(200, body));
    LogCapture log;
    EXPECT_FALSE(api::exchange_code(server.url(""), "c", "v", "d"));
    const auto errors = log.messages(Target::Http, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].ends_with(fmt::format("body=<未记下：{} 字节，application/json>", body.size()))) << errors[0];
}

TEST(HttpRedaction, MasksEveryValueWhoseNameHoldsASecretWord) {
    // Names match in any letter case and by part, so "monkey" is masked because it contains "key".
    // A string keeps its quotes around the stars, while a number or a whole object becomes bare
    // stars, so the result is meant for reading and need not be JSON. An escaped quote does not
    // end a value, a cut-off string gets its closing quote, and the word "secret" inside a value
    // masks nothing.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"secret": "pk_1", "email": "a@b.c"})", R"({"secret": "***", "email": "a@b.c"})"},
        {R"({"Api_Key":"pk_1","n":1})", R"({"Api_Key":"***","n":1})"},
        {R"({"s\u0065cret" : "pk_1"})", R"({"s\u0065cret" : "***"})"},
        {R"({"token":{"a":["pk_1"]},"b":2})", R"({"token":***,"b":2})"},
        {R"({"monkey": 12345, "x": [1]})", R"({"monkey": ***, "x": [1]})"},
        {R"({"secret":"pk_1\"still the secret","after":1})", R"({"secret":"***","after":1})"},
        {R"({"secret":"pk_cut)", R"({"secret":"***")"},
        {R"({"token":{"pk_cut)", R"({"token":***)"},
        {R"({"note":"secret: pk_1"})", R"({"note":"secret: pk_1"})"},
        {"no JSON", "no JSON"},
    };
    for (const auto& [body, logged] : cases) EXPECT_EQ(pelk_desktop::redact::secrets(body), logged) << body;
}

TEST(HttpTransport, SendsTheProgramsHeaders) {
    CannedServer server(json_response(200, "{}"));
    ASSERT_TRUE(http::get_json<AnyValue>(server.url("/without-key")));
    ASSERT_TRUE(http::get_json<AnyValue>(server.url("/with-key"), "pk_abc"));
    json::Value body = json::Value::object();
    // "b" goes in before "a", and the body is expected in that order below, so the JSON type must
    // keep insertion order; a sorting one would send "a" first.
    body["b"] = "二";
    body["a"] = 1;
    ASSERT_TRUE(http::post_json<AnyValue>(server.url("/post"), body));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("user-agent"), USER_AGENT);
        EXPECT_EQ(request.header("accept-encoding"), "gzip");
    }
    EXPECT_EQ(requests[0].request_line, "GET /without-key HTTP/1.1");
    EXPECT_FALSE(requests[0].header("x-api-key"));
    EXPECT_FALSE(requests[0].header("content-type"));
    EXPECT_EQ(requests[1].header("X-API-Key"), "pk_abc");
    EXPECT_EQ(requests[2].request_line, "POST /post HTTP/1.1");
    EXPECT_EQ(requests[2].header("content-type"), "application/json");
    EXPECT_FALSE(requests[2].header("x-api-key"));
    EXPECT_EQ(requests[2].body, R"({"b":"二","a":1})");
}

TEST(HttpTransport, RefusesAKeyThatWouldBreakTheHeader) {
    CannedServer server(json_response(200, "{}"));
    // Carriage return and line feed end a header, so this key would add a second header of its
    // own. The empty request list shows that the refusal comes before anything is sent.
    EXPECT_FALSE(http::get_json<AnyValue>(server.url(), "pk\r\nX-Evil: 1"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransport, DecompressesGzip) {
    const unsigned char gzipped[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab,
                                     0x56, 0x4a, 0x4a, 0xcc, 0x49, 0xcc, 0x4b, 0x4e, 0x55, 0xb2, 0x32,
                                     0xaf, 0x05, 0x00, 0xd7, 0x4a, 0x87, 0xaf, 0x0d, 0x00, 0x00, 0x00};
    // The length is passed explicitly because the data contains zero bytes, and a view built from
    // the pointer alone would end at the first one.
    CannedServer server(http_response(200, std::string_view(reinterpret_cast<const char*>(gzipped), sizeof gzipped),
                                      "Content-Encoding: gzip\r\n"));
    const auto me = http::get_json<api::Me>(server.url());
    ASSERT_TRUE(me) << me.error().message();
    // The balance can be read only if the body is decompressed before the UTF-8 and JSON checks.
    EXPECT_EQ(me->balance, 7);
}

TEST(HttpTransport, BodyLimitIsTenMebibytes) {
    const std::size_t limit = 10 * 1024 * 1024;
    // The two quotes count towards the size, so quoted(total) is exactly total bytes long: at the
    // limit of 10,485,760 it holds 10,485,758 letters.
    auto quoted = [](std::size_t total) { return "\"" + std::string(total - 2, 'a') + "\""; };

    CannedServer at_limit(json_response(200, quoted(limit)));
    const auto whole = http::get_json<AnyValue>(at_limit.url());
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->value.get<std::string>().size(), limit - 2);

    CannedServer over_limit(json_response(200, quoted(limit + 1)));
    const auto too_long = http::get_json<AnyValue>(over_limit.url());
    ASSERT_FALSE(too_long);
    // Going over the limit must be reported as a transport failure. Cutting the body at the limit
    // and parsing the rest would give the message for unexpected content instead.
    EXPECT_NE(too_long.error().message(), UNEXPECTED);

    // Without a length announced, the limit still holds while the body streams in.
    CannedServer unannounced("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + quoted(limit + 1));
    EXPECT_FALSE(http::get_json<AnyValue>(unannounced.url()));
}

TEST(HttpTransport, BrokenBodiesAreTransportFailuresEvenWithAFailingStatus) {
    // Two bodies are not valid UTF-8, the second of them under status 401. The third promises 100
    // bytes and closes after 11.
    const std::vector<std::string> responses = {
        http_response(200, "\"caf\xe9\""),
        http_response(401, "{\"error\":\"\xff\"}"),
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"balance\":",
    };
    for (const auto& response : responses) {
        CannedServer server(response);
        const auto result = http::get_json<AnyValue>(server.url());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message(), UNEXPECTED);
        // The 401 must not produce its usual sentence: a body that arrived broken is reported as
        // such before the status is interpreted.
        EXPECT_NE(result.error().message(), "登录状态已失效，请重新登录");
    }
}

TEST(HttpTransport, NoAnswerFailsAtTheDeadline) {
    // Returning nullopt makes the server accept the request and stay silent, so nothing but the
    // client's deadline can end the exchange.
    CannedServer silent([](const ReceivedRequest&) { return std::nullopt; });
    const auto started = std::chrono::steady_clock::now();
    const auto result = http::exchange(silent.url(), std::nullopt, std::nullopt, {.deadline = std::chrono::seconds(1)});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "连不上服务：超时");
    // The lower bound shows that the client really waited, with 100 ms to spare for timers; the
    // upper one leaves room for a slow machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(HttpTransport, EachTransportFailureHasItsSentenceAndKeepsTheClientsText) {
    struct Case {
        std::string name;
        std::function<std::string()> url;
        std::string message;
        // Part of the client's own description, which the log keeps behind the sentence.
        std::string cause;
        http::Limits limits = {};
    };
    // The callbacks in the table hold these servers by reference, so the servers have to be
    // declared before it and outlive the loop.
    CannedServer silent([](const ReceivedRequest&) { return std::nullopt; });
    CannedServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"balance\":");
    CannedServer empty_reply(std::string{});
    CannedServer not_http("SSH-2.0-OpenSSH_9.6\r\n");
    CannedServer not_utf8(http_response(200, "\"caf\xe9\""));
    // The body is valid JSON of 2,050 bytes, so with a limit of 1,024 its size is the one reason
    // to fail.
    CannedServer too_big(json_response(200, std::string(2048, ' ') + "{}"));
    // The target redirects to itself again, so the exchange ends when the limit of three redirects
    // is used up.
    CannedServer looping(http_response(302, "", "Location: /again\r\n"));
    SelfSignedServer self_signed;
    // The .invalid domain is reserved and does not resolve. Entries without limits run with the
    // defaults, and the last three are rejected for the form of their address, so they need no
    // server.
    const std::vector<Case> cases = {
        {"no answer",
         [&] { return silent.url(); },
         "连不上服务：超时",
         "timed out",
         {.deadline = std::chrono::milliseconds(200)}},
        {"unknown host", [] { return std::string("http://pelk.invalid/api/comfy/me"); },
         "连不上服务：找不到主机 pelk.invalid", "resolve"},
        {"refused", [] { return fmt::format("http://127.0.0.1:{}/", pelk_desktop::testing::refused_port()); },
         "连不上服务：无法连接到 127.0.0.1", "connect"},
        {"self-signed", [&] { return self_signed.url("/api/comfy/me"); }, "连不上服务：证书校验失败", "certificate"},
        {"cut short", [&] { return cut_short.url(); }, "连不上服务：连接中途断开", "remaining"},
        {"empty reply", [&] { return empty_reply.url(); }, "连不上服务：连接中途断开", "Empty reply"},
        {"not http", [&] { return not_http.url(); }, "连不上服务：对方的回复无法解读", "HTTP/0.9"},
        {"not utf-8", [&] { return not_utf8.url(); }, "服务的回复不是有效的 UTF-8 文字", "UTF-8"},
        {"too big",
         [&] { return too_big.url(); },
         "服务的回复太大，已停止接收",
         "larger than 1024 bytes",
         {.max_body_bytes = 1024}},
        {"redirect loop", [&] { return looping.url(); }, "连不上服务：跳转次数太多", "redirects", {.max_redirects = 3}},
        {"relative address", [] { return std::string("/api/comfy/me"); }, "服务地址的格式不对", "/api/comfy/me"},
        {"no address", [] { return std::string(); }, "服务地址的格式不对", "URL"},
        {"other scheme", [] { return std::string("ftp://127.0.0.1/x"); }, "服务地址的格式不对", "ftp"},
    };
    for (const auto& c : cases) {
        const auto url = c.url();
        const auto result = http::exchange(url, std::nullopt, std::nullopt, c.limits);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name << ": " << result.error().chain();
        ASSERT_FALSE(result.error().causes().empty()) << c.name;
        // The first cause is the one directly below the sentence. It is matched by a fragment,
        // which leaves the rest of the client's wording free to change.
        EXPECT_NE(result.error().causes()[0].find(c.cause), std::string::npos)
            << c.name << ": " << result.error().chain();
    }
}

TEST(HttpTransport, TheKeyNeverReachesTheTransportFailure) {
    // The host name contains the key, and the sentence for an unknown host quotes the host, as in
    // the table above. So the key has to be masked in the message and in its causes.
    const auto result = http::get_json<AnyValue>("http://pk_live_in_url.invalid/me", "pk_live_in_url");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain().find("pk_live_in_url"), std::string::npos) << result.error().chain();
}

TEST(HttpRedirects, FollowsUpToTenAndNoMore) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    CannedServer server([](const ReceivedRequest& request) -> std::optional<std::string> {
        // "/hop/" is five characters long, so "/hop/10" leaves "10".
        const int hops = std::stoi(request.target().substr(5));
        if (hops == 0) return json_response(200, R"({"arrived":true})");
        return http_response(302, "", fmt::format("Location: /hop/{}\r\n", hops - 1));
    });
    EXPECT_TRUE(http::get_json<AnyValue>(server.url("/hop/10")));
    // Ten redirects and the final answer make eleven requests. Starting at /hop/11 would need an
    // eleventh redirect, so that call fails.
    EXPECT_EQ(server.requests().size(), 11u);
    EXPECT_FALSE(http::get_json<AnyValue>(server.url("/hop/11")));
}

TEST(HttpRedirects, AKeyOrABodyNeverLeavesItsOrigin) {
    const std::string refused = "服务把请求转到了另一个网站，为了保护登录信息已停止";
    CannedServer elsewhere(json_response(200, R"({"balance":5,"secret":"pk_1"})"));
    // The full address names a second server on another port, which makes it a different origin.
    // The relative "/me" below stays on the same one.
    const std::string away = "Location: " + elsewhere.url("/me") + "\r\n";
    CannedServer service([&](const ReceivedRequest& request) -> std::optional<std::string> {
        if (request.target() == "/same") return http_response(301, "", "Location: /me\r\n");
        if (request.target() == "/away") return http_response(302, "", away);
        return json_response(200, R"({"balance":9})");
    });

    ASSERT_TRUE(http::get_json<api::Me>(service.url("/same"), "pk_secret"));
    const auto after_same = service.requests();
    ASSERT_EQ(after_same.size(), 2u);
    // A redirect within the origin keeps the key; without it the second request would no longer be
    // signed in.
    EXPECT_EQ(after_same[1].header("x-api-key"), "pk_secret");

    const auto me = http::get_json<api::Me>(service.url("/away"), "pk_secret");
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().message(), refused);
    // The token exchange's body holds the code and the verifier; 303 would drop it, but even
    // that hop is not taken.
    for (const int status : {307, 308, 303}) {
        CannedServer moved(http_response(status, "", away));
        const auto grant = api::exchange_code(moved.url(""), "the-code", "the-verifier", "d");
        ASSERT_FALSE(grant) << status;
        EXPECT_EQ(grant.error().message(), refused) << status;
        // The one request is the original exchange, so the client neither followed the redirect
        // nor tried again.
        EXPECT_EQ(moved.requests().size(), 1u) << status;
    }
    // Dropping the key or the body on the way would not be enough: the other server must not be
    // contacted at all.
    EXPECT_TRUE(elsewhere.requests().empty());

    // Without a key or a body, a redirect may go anywhere.
    ASSERT_TRUE(http::get_json<AnyValue>(service.url("/away")));
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].header("user-agent"), USER_AGENT);
}

TEST(HttpRedirects, PostKeepsItsBodyOnlyWhereHttpSaysSo) {
    CannedServer server([](const ReceivedRequest& request) -> std::optional<std::string> {
        // 307 repeats the request with the same method and body, while 303 asks for a GET without
        // a body.
        if (request.target() == "/keep") return http_response(307, "", "Location: /end\r\n");
        if (request.target() == "/drop") return http_response(303, "", "Location: /end\r\n");
        return json_response(200, "{}");
    });
    json::Value body = {{"code", "c"}};
    ASSERT_TRUE(http::post_json<AnyValue>(server.url("/keep"), body));
    ASSERT_TRUE(http::post_json<AnyValue>(server.url("/drop"), body));
    const auto requests = server.requests();
    // Each post makes two requests, so indexes 1 and 3 are the ones sent after the redirects.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].request_line, "POST /end HTTP/1.1");
    EXPECT_EQ(requests[1].body, R"({"code":"c"})");
    EXPECT_EQ(requests[3].request_line, "GET /end HTTP/1.1");
    EXPECT_EQ(requests[3].body, "");
}

TEST(HttpTransport, UsesTheProxyTheEnvironmentNames) {
    CannedServer proxy(json_response(200, R"({"via":"proxy"})"));
    setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
    // The host does not resolve, so a success can only have come through the proxy. The second
    // call sees NO_PROXY, set after the first, goes direct and fails, which shows that the client
    // reads the environment again for a new request.
    const auto proxied = http::get_json<AnyValue>("http://service.invalid/desktop/version.json");
    setenv("NO_PROXY", "service.invalid", 1);
    const auto bypassed = http::get_json<AnyValue>("http://service.invalid/desktop/version.json");
    // The variables are removed before the first ASSERT, which would return early and leave later
    // tests in this process going through a dead proxy.
    unsetenv("HTTP_PROXY");
    unsetenv("NO_PROXY");

    ASSERT_TRUE(proxied) << proxied.error().message();
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A plain HTTP request to a proxy carries the full address in its request line, not just the
    // path.
    EXPECT_EQ(proxy.requests()[0].target(), "http://service.invalid/desktop/version.json");
    EXPECT_FALSE(bypassed);
}

// A second thread starts an exchange that gets no answer, and the stop comes once the server has
// seen the request. Exit code 0 requires that the waiting call returned a failure within two
// seconds and that a new exchange is refused. The thread writes result and the main thread reads
// it after join(), so no lock is needed.
TEST(HttpTransportDeathTest, StoppingEndsAnExchangeInFlightAndRefusesNewOnes) {
    // Runs in a child process: stopping is for good.
    EXPECT_EXIT(
        {
            CannedServer silent([](const ReceivedRequest&) { return std::nullopt; });
            std::optional<pelk_desktop::Result<http::Response>> result;
            std::thread waiting([&] { result = http::exchange(silent.url(), std::nullopt, std::nullopt); });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (silent.requests().empty()) {
                // Its own exit code separates a request that did not arrive from a stop that did
                // not work, which gives 1.
                if (std::chrono::steady_clock::now() > deadline) std::exit(2);  // the request never arrived
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const auto stopped_at = std::chrono::steady_clock::now();
            http::stop_all();
            waiting.join();
            const bool quick = std::chrono::steady_clock::now() - stopped_at < std::chrono::seconds(2);
            const bool refused = !http::exchange(silent.url(), std::nullopt, std::nullopt);
            std::exit(quick && result && !*result && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

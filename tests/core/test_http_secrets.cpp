/*
 * Feeds the HTTP client answers that repeat a secret back and requires that the secret turns up in
 * neither the captured log lines nor the returned error. Two tests cross the table of echoes with
 * the responses built from it: a pattern is filled with the secret, wrapped in several statuses,
 * sent by a canned server, and the log and error are then searched. For the 200 answers the text
 * that may be logged instead is pinned as well. The last two tests call http::scrub directly, with
 * no server.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/api.h"
#include "core/http.h"
#include "core/json.h"
#include "log_capture.h"
#include "support/canned_server.h"

namespace http = pelk_desktop::http;
namespace api = pelk_desktop::api;
namespace json = pelk_desktop::json;
using pelk_desktop::Error;
using pelk_desktop::log::Target;
using pelk_desktop::testing::CannedServer;
using pelk_desktop::testing::http_response;

namespace {

// The text a JSON string literal holds `text` as.
std::string json_escaped(const std::string& text) {
    const auto literal = json::Value(text).dump();
    // dump() puts the text between quotes, so dropping the first and last character leaves only
    // the escaped content, ready to stand inside a pattern's own quotes.
    return literal.substr(1, literal.size() - 2);
}

// A service's answer that repeats a secret back, `{}` where it stands.
struct Echo {
    std::string name;
    // An fmt pattern: one `{}` takes the secret, and literal braces have to be doubled.
    // `{{"credential":"{}"}}` comes out as a JSON object.
    std::string pattern;
    // The secret appears JSON-escaped, as a server writing JSON would put it.
    bool escaped;
    // The whole body is strict JSON.
    bool is_json;
    // Sent as the response header and, for bodies that are not JSON, expected word for word in the
    // log line.
    std::string content_type;
};

// What must be logged follows the body and not its label: the stray-quote row is sent as
// application/json but does not parse, so it is expected by size and type.
const std::vector<Echo> ECHOES = {
    {"form-encoded", "api_key={}&balance=1", false, false, "application/x-www-form-urlencoded"},
    {"plain text", "X-API-Key: {}\nbalance: 1", false, false, "text/plain"},
    {"Python dict", "{{'api_key': '{}', 'balance': 1}}", true, false, "text/plain"},
    {"YAML", "api_key: {}\nbalance: 1\n", false, false, "application/yaml"},
    {"stray quote before the JSON", R"("{{"api_key":"{}","balance":1}})", true, false, "application/json"},
    {"header pairs", R"({{"headers":[["X-API-Key","{}"]]}})", true, true, "application/json"},
    {"credential", R"({{"credential":"{}"}})", true, true, "application/json"},
};

std::string body_of(const Echo& echo, const std::string& secret) {
    // fmt checks constant patterns at compile time; one read from a table has to go through
    // fmt::runtime. The secret is an argument, so braces inside it would not be taken as
    // placeholders.
    return fmt::format(fmt::runtime(echo.pattern), echo.escaped ? json_escaped(secret) : secret);
}

// Fails the test where the secret, as is or JSON-escaped, is in any log line or the error.
void expect_nowhere(const std::string& secret, const LogCapture& log, const Error& error, const std::string& what) {
    // For a secret without quotes or backslashes the two spellings are equal and the search merely
    // repeats. One holding `"one time"` becomes `\"one time\"` when escaped, which the plain
    // search would miss.
    for (const std::string& spelling : {secret, json_escaped(secret)}) {
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.message.find(spelling), std::string::npos) << what << ": " << line.message;
        }
        // chain() joins the message with its causes, so a secret tucked into a cause is found too.
        EXPECT_EQ(error.chain().find(spelling), std::string::npos) << what << ": " << error.chain();
    }
}

// Checks the one line a success body the record could not be read from leaves: JSON with
// the secret masked, anything else by size and type alone.
void expect_logged_masked(const Echo& echo, const std::string& body, const LogCapture& log, const std::string& what) {
    const auto errors = log.messages(Target::Http, spdlog::level::err);
    // Guards errors[0] below. In a helper a failed ASSERT returns from the helper only, and the
    // calling test goes on.
    ASSERT_EQ(errors.size(), 1u) << what;
    if (echo.is_json) {
        EXPECT_NE(errors[0].find(http::MASK), std::string::npos) << what << ": " << errors[0];
    } else {
        // The size is in bytes and counts the secret as filled in, so `body` has to be built from
        // the same echo and secret as the response.
        EXPECT_TRUE(errors[0].ends_with(fmt::format("body=<未记下：{} 字节，{}>", body.size(), echo.content_type)))
            << what << ": " << errors[0];
    }
}

// The answers each echo is sent as: the bare body with a success and with failing statuses,
// and the body quoted in the service's own error sentence.
std::vector<std::pair<std::string, std::string>> answers(const Echo& echo, const std::string& secret) {
    const auto body = body_of(echo, secret);
    const auto type = "Content-Type: " + echo.content_type + "\r\n";
    // The body becomes a string value inside another JSON document, so an escaped secret is
    // escaped a second time: `"` is `\"` in the body and `\\\"` in the sentence.
    const auto sentence = json::Value{{"error", "无法识别：" + body}}.dump();
    // The first of each pair is a label. The tests compare it with "200" to choose the answer
    // whose log line is checked too.
    return {
        {"200", http_response(200, body, type)},
        {"401", http_response(401, body, type)},
        {"500", http_response(500, body, type)},
        {"400 quoting it", http_response(400, sentence, "Content-Type: application/json\r\n")},
    };
}

TEST(HttpSecrets, TheBalanceQueryNeverLogsTheKeyItSent) {
    for (const std::string key : {"pk_live_Zm9vYmFyYmF6cXV4", R"(pk_live/"quoted"\and+more=)"}) {
        for (const auto& echo : ECHOES) {
            for (const auto& [status, response] : answers(echo, key)) {
                const std::string what = echo.name + ", " + status + ", key " + key;
                // Server and log are new for each answer. The check for exactly one error line
                // would fail if lines of an earlier round were still there.
                CannedServer server(response);
                LogCapture log;
                const auto me = api::me(server.url(""), key);
                // The 200 answers have to fail as well, since none of the echoed bodies can be
                // read as the expected record.
                ASSERT_FALSE(me) << what;
                expect_nowhere(key, log, me.error(), what);
                if (status == "200") expect_logged_masked(echo, body_of(echo, key), log, what);
            }
        }
    }
}

TEST(HttpSecrets, TheTokenExchangeNeverLogsTheCodeOrTheVerifier) {
    const std::string code = R"(code-8f3a/"one time"\z)";
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    // Both values go out in every exchange but each answer repeats just one, so masking the code
    // alone would fail in the verifier's rounds.
    for (const auto& secret : {code, verifier}) {
        for (const auto& echo : ECHOES) {
            for (const auto& [status, response] : answers(echo, secret)) {
                const std::string what = echo.name + ", " + status + ", " + secret;
                CannedServer server(response);
                LogCapture log;
                const auto grant = api::exchange_code(server.url(""), code, verifier, "d");
                ASSERT_FALSE(grant) << what;
                expect_nowhere(secret, log, grant.error(), what);
                if (status == "200") expect_logged_masked(echo, body_of(echo, secret), log, what);
            }
        }
    }
}

TEST(HttpSecrets, TheTokenExchangeNeverLogsTheKeyItReceived) {
    const std::string key = "pk_live_bmV3a2V5Zm9yeW91";
    struct Case {
        std::string name;
        std::string response;
        // Logged by size and type alone: no mask can be sure of it.
        bool size_only = false;
    };
    // The key is not among the arguments of the call, so hiding it can rest only on what the
    // answer itself holds. The first three rows give the email as a number and must fail despite
    // their 200 status.
    const std::vector<Case> cases = {
        {"repeated under another name",
         http_response(200, R"({"secret":")" + key + R"(","email":3,"credential":")" + key + R"("})")},
        {"repeated in header pairs",
         http_response(200, R"({"secret":")" + key + R"(","email":3,"headers":[["X-API-Key",")" + key + R"("]]})")},
        {"repeated with escapes a mask cannot see",
         http_response(200, R"({"secret":")" + key + R"(","email":3,"echo":"\u0070\u006b_live_bmV3a2V5Zm9yeW91"})"),
         true},
        {"nested under a secret name and repeated",
         http_response(200, R"({"token":{"v":")" + key + R"("},"note":")" + key + R"("})")},
        {"quoted in a failure",
         http_response(409, R"({"error":"密钥 )" + key + R"( 已发放","secret":")" + key + R"("})")},
    };
    for (const auto& c : cases) {
        CannedServer server(c.response);
        LogCapture log;
        const auto grant = api::exchange_code(server.url(""), "code-0123456789", "verifier-0123456789", "d");
        ASSERT_FALSE(grant) << c.name;
        expect_nowhere(key, log, grant.error(), c.name);
        if (c.size_only) {
            const auto errors = log.messages(Target::Http, spdlog::level::err);
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_NE(errors[0].find("body=<未记下："), std::string::npos) << errors[0];
        }
    }
}

TEST(HttpSecrets, TransportErrorsNeverCarryTheKey) {
    // The client's own text names the host it could not find.
    const std::string key = "pk-live-aG9zdG5hbWVrZXk";
    LogCapture log;
    // `.invalid` is reserved and never resolves, so the call fails before any answer, with the key
    // inside the host name.
    const auto me = api::me("http://" + key + ".invalid", key);
    ASSERT_FALSE(me);
    expect_nowhere(key, log, me.error(), "unknown host");
    // Without this an error that left the host out altogether would pass too.
    EXPECT_NE(me.error().chain().find(http::MASK), std::string::npos) << me.error().chain();
}

TEST(HttpSecrets, ScrubMasksEverySpellingOfLongEnoughSecrets) {
    const http::Secrets secrets = {"pk_a/b\"c", "é_key", "abc"};
    // One secret in its spellings: plain, in JSON with `/` bare or as `\/`, and percent-encoded
    // with hex digits of either case. Two copies side by side give two masks, `******`, not one.
    const std::pair<std::string, std::string> cases[] = {
        {"key=pk_a/b\"c;", "key=***;"},
        {R"({"k":"pk_a/b\"c"})", R"({"k":"***"})"},
        {R"({"k":"pk_a\/b\"c"})", R"({"k":"***"})"},
        {"k=pk_a%2Fb%22c&x=pk_a%2fb%22c", "k=***&x=***"},
        {R"({"k":"\u00e9_key","m":"é_key"})", R"({"k":"***","m":"***"})"},
        {"pk_a/b\"cpk_a/b\"c", "******"},
        // Too short to guard anything: masking it would blot out the text.
        {"abc abc", "abc abc"},
    };
    for (const auto& [text, masked] : cases) EXPECT_EQ(http::scrub(text, secrets), masked) << text;
}

TEST(HttpSecrets, ScrubMasksTheMessageAndEveryCause) {
    // The key stands in both the context, which becomes the message, and the cause below it, so
    // scrubbing just one of them would show in the chain.
    const auto error = Error("no host pk_live_x1.invalid").context("查询 {}", "pk_live_x1");
    EXPECT_EQ(http::scrub(error, {"pk_live_x1"}).chain(), "查询 ***: no host ***.invalid");
}

}  // namespace

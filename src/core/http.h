#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/platform.h"

namespace pelk_desktop::curl {
struct Library;
}

namespace pelk_desktop::http {

// The user-facing message for a success response the records cannot be read from.
inline constexpr std::string_view UNEXPECTED_CONTENT = "服务返回了预期外的内容，请稍后再试";

// What one exchange ends with when a response arrived: its status and whole body text.
struct Response {
    std::uint16_t status = 0;
    std::string body;
    // As the server named it; empty when it named none.
    std::string content_type = {};
};

// What the user reads when libcurl refuses an option that a request may not go without.
inline constexpr std::string_view OPTION_REFUSED = "连不上服务：网络组件 libcurl 不接受必需的设置";

// How one exchange is carried out; the product always uses the defaults.
struct Limits {
    std::chrono::milliseconds deadline{30'000};
    int max_redirects = 10;
    std::size_t max_body_bytes = 10 * 1024 * 1024;
};

// The values a request knows that no log line and no error text may carry: the key it sends,
// a one-time code, a verifier. The caller names them; nothing here guesses.
using Secrets = std::vector<std::string>;

// What every occurrence of a secret is written over with.
inline constexpr std::string_view MASK = "***";

// Sends one request and reads the whole response. Transport failures (no response, a body
// over the limit, a body that is not UTF-8, a broken connection) are errors whose message is
// one Chinese sentence per kind of failure ("连不上服务：超时") and whose cause is the URL and the
// client's own description, with the key and every one of `secrets` masked. A request that
// carries a key or a body follows redirects only within the origin of `url`; a redirect
// elsewhere is a transport failure.
Result<Response> exchange(const std::string& url, const std::optional<std::string>& api_key,
                          const std::optional<std::string>& post_body, const Limits& limits = {},
                          const Secrets& secrets = {});

// The same through the given libcurl instead of the system's (the tests hand in a stand-in).
Result<Response> exchange(const curl::Library& lib, const std::string& url, const std::optional<std::string>& api_key,
                          const std::optional<std::string>& post_body, const Limits& limits = {},
                          const Secrets& secrets = {});

// "pelk-desktop/VERSION (system)", sent with every request.
std::string user_agent(const platform::Values& values = platform::CURRENT);

// Ends every exchange in flight at once and makes later ones fail: called when the program
// quits, so it never waits out a slow request before it can exit.
void stop_all();

// The error for a status of 400 or above: the service's own non-blank `error`, else the
// message of the status.
Error interpret(std::uint16_t status, std::string_view body);

// The text with every occurrence of each secret written over with MASK: as it is, as a JSON
// writer puts it inside a string (also with "/" escaped, and with every character beyond
// ASCII escaped) and percent-encoded (either case of hex digits). Secrets shorter than four
// bytes are left alone: they guard nothing and would blot out the text.
std::string scrub(std::string_view text, const Secrets& secrets);
Error scrub(const Error& error, const Secrets& secrets);

// The secrets a request sent, and the text of every value of a member whose name holds
// "key", "token" or "secret" in the body (when it is JSON): what the answer handed out.
Secrets secrets_known(const Secrets& sent, std::string_view body);

// Logs a success body the records cannot be read from and gives the user UNEXPECTED_CONTENT.
// The line has every known secret masked and then the values redact::secrets() finds. For a
// response that holds a secret or answers a request that sent one, a body is logged only when
// it is JSON in which no secret is left, else only by its size and content type: no
// masking can be sure of text it cannot read.
Error unexpected(const std::string& url, std::string_view reason, const Response& response, bool holds_secret,
                 const Secrets& sent = {});

// Transport failures pass through, failing statuses become interpret()'s message (with every
// known secret masked), and a success body must hold exactly one JSON value.
Result<json::Value> judge_value(const std::string& url, const Result<Response>& response, bool holds_secret,
                                const Secrets& sent = {});

// A record whose response carries a secret declares `static constexpr bool HOLDS_SECRET = true`.
template <typename T>
constexpr bool holds_secret() {
    if constexpr (requires { T::HOLDS_SECRET; }) {
        return T::HOLDS_SECRET;
    } else {
        return false;
    }
}

// Every record read from the service provides `static Result<T> from_json(const json::Value&)`;
// its error names what was wrong and ends up in the log line.
template <typename T>
Result<T> judge(const std::string& url, const Result<Response>& response, const Secrets& sent = {}) {
    auto value = judge_value(url, response, holds_secret<T>(), sent);
    if (!value) return fail(value.error());
    auto record = T::from_json(*value);
    if (!record) return fail(unexpected(url, record.error().chain(), *response, holds_secret<T>(), sent));
    return record;
}

template <typename T>
Result<T> get_json(const std::string& url, const std::optional<std::string>& api_key = std::nullopt) {
    const Secrets sent = api_key ? Secrets{*api_key} : Secrets{};
    return judge<T>(url, exchange(url, api_key, std::nullopt), sent);
}

// `secrets` names what the body carries that no log may show (a code, a verifier).
template <typename T>
Result<T> post_json(const std::string& url, const json::Value& body, const Secrets& secrets = {}) {
    auto text = json::compact(body);
    if (!text) return fail(text.error());
    return judge<T>(url, exchange(url, std::nullopt, *text, {}, secrets), secrets);
}

}  // namespace pelk_desktop::http

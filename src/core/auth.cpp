/*
 * Signs the user in through the browser with a one-time code and a PKCE verifier. Flow::start()
 * opens a local listener and builds the address to visit; Flow::wait() then polls that listener,
 * exchanges the code from the callback for a grant and answers the browser with a page showing the
 * outcome. The state and verifier made at the start belong to one attempt and travel inside the
 * Flow. ForwardingPage holds a temporary HTML file that leads the browser to a given address and
 * is deleted with its owner.
 */
#include "core/auth.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/auth_listener.h"
#include "core/fs.h"
#include "core/settings.h"
#include "core/text.h"

namespace pelk_desktop::auth {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest single wait for the callback, and so the delay before a cancel is seen.
constexpr auto POLL = 250ms;
constexpr std::string_view CANCELLED = "已取消登录";
constexpr std::string_view TIMED_OUT = "等待授权超时，请重新登录";
constexpr std::string_view NOT_AUTHORIZED = "授权未完成";
constexpr std::string_view NO_CODE = "没有拿到授权码，请重新登录";
constexpr std::string_view STALE = "请求已过期，请回到桌面端重新登录";

// Base64 with the URL alphabet and no padding. The reserved length is exact: 24 bytes give 32
// characters, 32 give 43 and 48 give 64.
std::string base64url(const unsigned char* bytes, std::size_t size) {
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    text.reserve((size * 4 + 2) / 3);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t count = std::min<std::size_t>(3, size - i);
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (count > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (count > 2) group |= bytes[i + 2];
        // A group of `count` bytes yields count + 1 characters, with the missing low bits zero:
        // the single byte 0xFF gives the sextets 63 and 48, so "_w".
        for (std::size_t sextet = 0; sextet <= count; ++sextet) {
            text += ALPHABET[(group >> (18 - 6 * sextet)) & 0x3F];
        }
    }
    return text;
}

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

// A query value as text: "+" is a space, "%XX" the byte it names, any other "%" itself.
// Nothing when the text holds a control character, which no value of a callback has.
std::optional<std::string> decode_query_value(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
            bytes += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else {
            bytes += raw[i];
        }
    }
    // Done on the whole value because one character can span several escapes, as in "%E4%BD%A0",
    // and because "%0A" is a control character only once decoded.
    std::string value = text::to_valid_utf8(bytes);
    if (text::has_control_character(value)) return std::nullopt;
    return value;
}

// Both kinds of quote are escaped too, so the result fits inside an attribute value as well as in
// element text; forwarding_html() needs both.
std::string escape_html(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// `text` as the inside of a script's string literal: quotes, backslashes, control characters
// and the characters that could end the script element are written as escapes.
std::string escape_script_string(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || std::string_view("\"'\\<>&").find(c) != std::string_view::npos) {
            escaped += fmt::format("\\u{:04x}", byte);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// The first of USER and USERNAME that is set and holds UTF-8, even when empty.
std::string user_name() {
    for (const char* variable : {"USER", "USERNAME"}) {
        const char* value = std::getenv(variable);
        if (value && text::is_valid_utf8(value)) return value;
    }
    return "桌面端";
}

}  // namespace

namespace {

// What the browser is shown and what the caller of wait() gets, decided together so that they
// agree.
struct Outcome {
    Page page;
    Result<api::Grant> result;
};

Outcome refusal(std::string_view shown, std::string_view returned) {
    return {page(NOT_AUTHORIZED, shown, false), fail(Error(std::string(returned)))};
}

// Decides the callback, whose state the listener has matched: a refusal from the site, a
// missing code, or the outcome of exchanging the code.
Outcome conclude(const Flow& flow, std::string_view target) {
    // Looked at before the code, so a callback that carries both is refused without an exchange.
    if (const auto error = query_param(target, "error")) return refusal(*error, *error);
    // A missing code, an empty one and one that query_param() rejects for a control character all
    // end in the same refusal.
    const auto code = query_param(target, "code").value_or("");
    if (code.empty()) return refusal(NO_CODE, NO_CODE);
    auto grant = api::exchange_code(flow.base, code, flow.verifier, flow.device);
    // The order inside the braces matters: they are evaluated left to right, so the message is
    // read before `grant` is moved from.
    if (!grant) return {page(NOT_AUTHORIZED, grant.error().message(), false), std::move(grant)};
    return {page("已授权", "可以回到 PELK Desktop 了", true), std::move(grant)};
}

}  // namespace

std::string device_label(std::string_view user, const platform::Values& values) {
    return fmt::format("{} · {}", user, values.name);
}

// Defined here, where auth_listener.h has been included, because destroying the owned listener
// needs its complete type.
Flow::Flow() = default;
Flow::Flow(Flow&&) noexcept = default;
Flow& Flow::operator=(Flow&&) noexcept = default;
Flow::~Flow() = default;

// Needs the listener, so it may be called only between its opening in start() and wait() taking it
// over.
int Flow::port() const { return listener_->port(); }

// The order of steps is fixed by what each needs: the listener is opened with the state it has to
// match, and the redirect address needs the port, known only once the listener is open.
Result<Flow> Flow::start(const std::string& base) {
    Flow flow;
    flow.state = random_b64(24);
    auto listener = Listener::open(flow.state, page(NOT_AUTHORIZED, STALE, false));
    if (!listener) return fail(listener.error());
    flow.listener_ = std::move(*listener);
    flow.base = base;
    // 48 bytes become 64 characters, within the 43 to 128 that PKCE allows for a verifier.
    flow.verifier = random_b64(48);
    flow.device = device_label(user_name());
    const auto redirect = fmt::format("http://localhost:{}/callback", flow.port());
    // Only the verifier's hash goes into the address; the verifier itself is sent with the code in
    // conclude(), which ties the exchange to this attempt. The values are percent-encoded as they
    // hold characters such as ":", "/" and spaces.
    flow.url = fmt::format("{}/desktop/link?redirect_uri={}&state={}&code_challenge={}&device={}", base,
                           text::percent_encode(redirect), text::percent_encode(flow.state),
                           text::percent_encode(challenge_of(flow.verifier)), text::percent_encode(flow.device));
    return flow;
}

// Blocks until a callback, a cancel, an error or the limit, so it does not belong on the UI
// thread. `cancel` is shared and atomic so that another thread can set it meanwhile.
Result<api::Grant> Flow::wait(Flow flow, std::shared_ptr<std::atomic_bool> cancel, std::chrono::milliseconds limit) {
    const auto started = Clock::now();
    // Held by a local so that every return below lets go of the listener.
    const std::unique_ptr<Listener> listener = std::move(flow.listener_);
    if (cancel->load()) return fail(Error(std::string(CANCELLED)));
    for (;;) {
        // Tested only between polls, so a timeout can be reported up to about one POLL late.
        if (Clock::now() - started > limit) return fail(Error(std::string(TIMED_OUT)));
        // Three outcomes: an error ends the wait, an empty value means this poll brought no
        // callback, and otherwise it holds the callback's target.
        auto callback = listener->next_callback(POLL);
        if (!callback) return fail(callback.error());
        if (*callback) {
            // The exchange finishes before the browser is answered, so the page shows its real
            // result. A cancel set during the exchange is not looked at any more: the outcome is
            // returned as it is.
            auto outcome = conclude(flow, **callback);
            listener->answer(std::move(outcome.page));
            // The explicit move is needed, as a member of a local is not moved from implicitly on
            // return.
            return std::move(outcome.result);
        }
        if (cancel->load()) return fail(Error(std::string(CANCELLED)));
    }
}

// `n` counts random bytes, not characters: 12 bytes make a text of 16.
std::string random_b64(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    // Signing in with guessable secrets would be worse than stopping.
    if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) std::abort();
    return base64url(bytes.data(), bytes.size());
}

// The S256 challenge of PKCE: it hashes the verifier's characters as sent, not the bytes they
// encode, and always has 43 characters.
std::string challenge_of(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1) std::abort();
    return base64url(digest, size);
}

// The first piece with this key decides, even when its value is then rejected. Keys are compared
// undecoded and pieces without "=" are skipped: "/callback?code=a%2Bb&state=x" gives "a+b" for
// "code".
std::optional<std::string> query_param(std::string_view target, std::string_view key) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(question + 1);
    for (;;) {
        const auto ampersand = rest.find('&');
        const auto piece = rest.substr(0, ampersand);
        const auto equals = piece.find('=');
        if (equals != std::string_view::npos && piece.substr(0, equals) == key) {
            return decode_query_value(piece.substr(equals + 1));
        }
        if (ampersand == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(ampersand + 1);
    }
}

// Title and message are taken as plain text and escaped here, so callers must not escape them
// first; the message may come straight from the callback's query. Literal braces in the template's
// CSS are doubled for fmt.
Page page(std::string_view title, std::string_view message, bool ok) {
    const std::string safe_title = escape_html(title);
    std::string body = fmt::format(
        R"(<!doctype html>
<html lang="zh-CN">
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>{title} · pelk</title>
<style>
:root {{ color-scheme: dark }}
* {{ box-sizing: border-box }}
body {{ margin: 0; min-height: 100dvh; display: grid; place-items: center; background: #000; color: #f5f5f5; font: 400 15px/1.6 -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif }}
.card {{ width: min(92vw, 420px); padding: 40px 36px; text-align: center; background: #0b0b0c; border: 1px solid rgba(255,255,255,.1); border-radius: 16px }}
.mark {{ width: 52px; height: 52px; margin: 0 auto 22px; display: grid; place-items: center; border-radius: 50%; font-size: 24px; color: #fff; background: {colour} }}
h1 {{ margin: 0 0 10px; font-size: 19px; font-weight: 500; letter-spacing: -.01em }}
p {{ margin: 0; color: #a1a1aa; font-size: 14px }}
.hint {{ margin-top: 26px; font-size: 12px; color: #6b6b73 }}
</style>
<div class="card">
<div class="mark">{mark}</div>
<h1>{title}</h1>
<p>{message}</p>
<p class="hint">这个页面可以关掉了</p>
</div>
)",
        fmt::arg("title", safe_title), fmt::arg("colour", ok ? "#2f7cf6" : "#f05252"), fmt::arg("mark", ok ? "✓" : "!"),
        fmt::arg("message", escape_html(message)));
    return Page{.status = 200, .content_type = "text/html; charset=utf-8", .body = std::move(body)};
}

// The address stands in three places, so that the page still leads on when scripts or the
// automatic refresh do not run. The script string needs its own escaping, since HTML entities are
// not decoded inside a script element.
std::string forwarding_html(std::string_view url) {
    return fmt::format(
        R"(<!doctype html>
<html lang="zh-CN">
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<meta http-equiv="refresh" content="0; url={attribute}">
<title>正在打开登录页 · pelk</title>
<script>location.replace("{script}");</script>
<p>正在打开登录页。没有自动打开时，<a href="{attribute}">点这里继续</a>。</p>
)",
        fmt::arg("attribute", escape_html(url)), fmt::arg("script", escape_script_string(url)));
}

// The returned object owns the file, so it has to be kept until the browser has read the page.
Result<ForwardingPage> ForwardingPage::write(std::string_view url) {
    auto dir = settings::ensure_runtime_dir();
    if (!dir) return fail(dir.error().context("登录页写不进运行目录"));
    // A fresh name per attempt: a page left by an attempt that was killed is never taken for
    // this one's.
    ForwardingPage page(*dir / fmt::format("sign-in-{}.html", random_b64(12)));
    if (auto written = fs::write_atomic(page.path_, forwarding_html(url), 0600); !written) {
        // With the path empty, the destructor has nothing to delete on this failed return.
        page.path_.clear();
        return fail(written.error().context("登录页写不进 {}", text::to_valid_utf8(dir->native())));
    }
    return page;
}

// The source is left with an empty path, so only one object ever deletes the file.
ForwardingPage::ForwardingPage(ForwardingPage&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ForwardingPage& ForwardingPage::operator=(ForwardingPage&& other) noexcept {
    // Without this test a self-assignment would delete the file it is meant to keep.
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

ForwardingPage::~ForwardingPage() { remove(); }

void ForwardingPage::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The overload with an error code does not throw for a file that is already gone or cannot be
    // deleted, which matters in the destructor and the noexcept move assignment.
    std::filesystem::remove(path_, ignored);
    path_.clear();
}

}  // namespace pelk_desktop::auth

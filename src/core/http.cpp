#include "core/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/embedded.h"
#include "core/log.h"
#include "core/product.h"
#include "core/text.h"

namespace pelk_desktop::trust {
extern const std::array<pelk_desktop::EmbeddedFile, 1> FILES;
}

namespace pelk_desktop::http {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic_bool stopping{false};

int abort_when_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopping ? 1 : 0; }

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

const std::string& user_agent() {
    static const std::string value = fmt::format("pelk-desktop/{} (macos)", VERSION);
    return value;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Scheme, host and port: the key may only travel where the caller sent it.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;

    bool operator==(const Origin&) const = default;
};

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
        std::string value(text);
        curl_free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{lower_ascii(*scheme), lower_ascii(*host), *port};
}

std::string first_env(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

// The proxy the usual environment variables name for this scheme; upper- and lower-case
// spellings alike, since desktop users set either.
void apply_proxy(CURL* handle, const std::string& scheme) {
    const std::string proxy = scheme == "https"
                                  ? first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                  : first_env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    const std::string no_proxy = first_env({"no_proxy", "NO_PROXY"});
    curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());
}

void apply_trust(CURL* handle) {
    const std::string_view roots = trust::FILES[0].data;
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
}

struct Body {
    std::string text;
    std::size_t limit = 0;
    bool too_long = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t bytes = size * count;
    if (body->text.size() + bytes > body->limit) {
        body->too_long = true;
        return 0;
    }
    body->text.append(data, bytes);
    return bytes;
}

bool has_control_characters(std::string_view value) {
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

struct Hop {
    std::string url;
    std::optional<std::string> post_body;
    bool send_key = false;
};

struct HopOutcome {
    Response response;
    std::optional<std::string> location;
};

Result<HopOutcome> send(const Hop& hop, const std::optional<std::string>& api_key, std::chrono::milliseconds remaining,
                        std::size_t max_body_bytes) {
    Easy handle(curl_easy_init());
    if (!handle) return fail(Error("无法创建网络请求"));
    CURL* easy = handle.get();
    char error_text[CURL_ERROR_SIZE] = {};
    Body body{.limit = max_body_bytes};

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    apply_trust(easy);

    const auto origin = origin_of(hop.url);
    apply_proxy(easy, origin ? origin->scheme : std::string());

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("user-agent: " + user_agent()).c_str());
    if (hop.send_key && api_key) headers = curl_slist_append(headers, ("X-API-Key: " + *api_key).c_str());
    if (hop.post_body) {
        headers = curl_slist_append(headers, "content-type: application/json");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.post_body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.post_body->size()));
    }
    HeaderList header_list(headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curl_easy_perform(easy);
    if (body.too_long || code == CURLE_FILESIZE_EXCEEDED) {
        return fail(Error(fmt::format("response body is larger than {} bytes", max_body_bytes)));
    }
    if (code != CURLE_OK) {
        return fail(Error(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code))));
    }
    if (!text::is_valid_utf8(body.text)) return fail(Error("response body is not valid UTF-8"));

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    HopOutcome outcome{.response = {static_cast<std::uint16_t>(status), std::move(body.text)}};
    char* location = nullptr;
    if (status >= 300 && status < 400 && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location) {
        outcome.location = location;
    }
    return outcome;
}

// The request that follows a redirect: 303 always, and 301/302 after a POST, turn into a GET
// the way browsers do; the key goes along only while the origin stays the same.
Hop follow(const Hop& from, std::uint16_t status, std::string location, const std::optional<Origin>& first) {
    const bool becomes_get = status == 303 || ((status == 301 || status == 302) && from.post_body);
    return Hop{
        .url = location,
        .post_body = becomes_get ? std::nullopt : from.post_body,
        .send_key = from.send_key && first && origin_of(location) == first,
    };
}

// Writes "***" over the string values of keys that hold a secret, so a logged body never
// carries one. Works on any text, JSON or not.
std::string redact_secrets(std::string_view body) {
    std::string out(body);
    for (std::string_view key : {"\"secret\"", "\"api_key\""}) {
        size_t at = 0;
        while ((at = out.find(key, at)) != std::string::npos) {
            size_t pos = at + key.size();
            auto skip_space = [&] {
                while (pos < out.size() && (out[pos] == ' ' || out[pos] == '\t' || out[pos] == '\n' || out[pos] == '\r'))
                    ++pos;
            };
            skip_space();
            if (pos < out.size() && out[pos] == ':') {
                ++pos;
                skip_space();
                if (pos < out.size() && out[pos] == '"') {
                    size_t end = pos + 1;
                    while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
                    end = std::min(end, out.size());
                    out.replace(pos + 1, end - pos - 1, "***");
                }
            }
            at = pos;
        }
    }
    return out;
}

}  // namespace

Result<Response> exchange(const std::string& url, const std::optional<std::string>& api_key,
                          const std::optional<std::string>& post_body, const Limits& limits) {
    init_curl_once();
    if (api_key && has_control_characters(*api_key)) return fail(Error("API key holds a control character"));

    if (stopping) return fail(Error("the program is quitting"));
    const auto deadline = Clock::now() + limits.deadline;
    const auto first = origin_of(url);
    Hop hop{.url = url, .post_body = post_body, .send_key = api_key.has_value()};
    for (int redirects = 0;; ++redirects) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            return fail(Error(fmt::format("Operation timed out after {} milliseconds", limits.deadline.count())));
        }
        auto outcome = send(hop, api_key, remaining, limits.max_body_bytes);
        if (!outcome) return fail(outcome.error());
        if (!outcome->location) return std::move(outcome->response);
        if (redirects == limits.max_redirects) {
            return fail(Error(fmt::format("Maximum ({}) redirects followed", limits.max_redirects)));
        }
        hop = follow(hop, outcome->response.status, std::move(*outcome->location), first);
    }
}

void stop_all() { stopping = true; }

Error interpret(std::uint16_t status, std::string_view body) {
    if (auto parsed = json::parse_strict(body); parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end() && error->is_string()) {
            auto message = error->get<std::string>();
            if (text::has_non_space(message)) return Error(std::move(message));
        }
    }
    switch (status) {
        case 401:
            return Error("登录状态已失效，请重新登录");
        case 403:
            return Error("没有权限完成这次操作");
        case 404:
            return Error("接口不存在，请升级到新版本");
        case 429:
            return Error("请求太频繁，稍后再试");
        default:
            if (status >= 500 && status <= 599) return Error("服务暂时不可用，请稍后再试");
            return Error(fmt::format("请求失败（{}）", status));
    }
}

Error unexpected(const std::string& url, std::string_view reason, std::string_view body) {
    log::get(log::Target::Http).error("{} 返回了预期外的内容: {}; body={}", url, reason, redact_secrets(body));
    return Error(std::string(UNEXPECTED_CONTENT));
}

Result<json::Value> judge_value(const std::string& url, const Result<Response>& response) {
    if (!response) return fail(response.error());
    if (response->status >= 400) return fail(interpret(response->status, response->body));
    auto value = json::parse_strict(response->body);
    if (!value) return fail(unexpected(url, value.error().chain(), response->body));
    return value;
}

}  // namespace pelk_desktop::http

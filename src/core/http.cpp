/*
 * Sends one HTTP request through a libcurl function table and returns the final response, or an
 * error with a sentence for the user in front of the technical cause. An exchange runs hop by hop
 * under one deadline: send performs a single request, and follow decides whether a redirect may be
 * taken and what it carries. Masking wraps this core, so exchange scrubs the errors it returns,
 * while judge_value and unexpected scrub what comes out of a response's body. The one piece of
 * changing shared state is the stopping flag, which stop_all sets and nothing clears, so every
 * later exchange fails at once.
 */
#include "core/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/curl_library.h"
#include "core/embedded.h"
#include "core/log.h"
#include "core/product.h"
#include "core/redact.h"
#include "core/text.h"

namespace pelk_desktop::trust {
// Only declared here. apply_trust hands these bytes to libcurl without a copy, so they must stay
// in place while a transfer runs.
extern const std::array<pelk_desktop::EmbeddedFile, 1> FILES;
}

namespace pelk_desktop::http {

namespace {

using Clock = std::chrono::steady_clock;

// Read before an exchange starts and from the progress callback during a transfer; atomic, so
// stop_all may be called from another thread than the one that waits.
std::atomic_bool stopping{false};

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// transport_failure words as the program quitting. It is called only because send sets
// CURLOPT_NOPROGRESS to 0.
int abort_when_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopping ? 1 : 0; }

// Scheme, host and port: the key may only travel where the caller sent it.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;

    // Compares the strings exactly, so both sides must come from origin_of, which lowers the case
    // and fills in the port.
    bool operator==(const Origin&) const = default;
};

// Changes A to Z only, whatever the locale; the bytes of a non-ASCII host name pass through as
// they are.
std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// Nothing when the URL does not parse or lacks a part. With flags 0 libcurl guesses no scheme, so
// an address such as example.com/x has no origin.
std::optional<Origin> origin_of(const curl::Library& lib, const std::string& url) {
    const std::unique_ptr<CURLU, decltype(lib.url_cleanup)> handle(lib.url(), lib.url_cleanup);
    if (!handle || lib.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (lib.url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
        std::string value(text);
        // curl_url_get allocates the text, and it has to go back through libcurl's own free once
        // it is copied.
        lib.free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{lower_ascii(*scheme), lower_ascii(*host), *port};
}

// Sets the options of one request and keeps the first refusal: a request without its
// protocol limit, certificate check, size limit, deadline or proxy is one the program must
// not send, so it ends before anything goes out.
class Options {
public:
    Options(const curl::Library& lib, CURL* easy) : lib_(lib), easy_(easy) {}

    // The value goes through a variadic C function, so its type must be exactly what the option
    // reads: long (hence 1L), curl_off_t or a pointer. A plain int where libcurl reads a long is
    // undefined behaviour. A refusal does not stop the calls that follow; outcome reports it.
    template <typename Value>
    void require(CURLoption option, std::string_view name, Value value) {
        if (const CURLcode code = lib_.easy_setopt(easy_, option, value); code != CURLE_OK) refuse(name, code);
    }

    // An option that asks libcurl to leave something out: a build without that part
    // (CURLE_NOT_BUILT_IN) already leaves it out.
    template <typename Value>
    void require_where_built(CURLoption option, std::string_view name, Value value) {
        const CURLcode code = lib_.easy_setopt(easy_, option, value);
        if (code != CURLE_OK && code != CURLE_NOT_BUILT_IN) refuse(name, code);
    }

    // Must be asked after the last option and before easy_perform, since require itself returns
    // nothing.
    Result<void> outcome() const {
        if (refused_) return fail(*refused_);
        return {};
    }

private:
    void refuse(std::string_view name, CURLcode code) {
        if (refused_) return;
        // libcurl's own words become the cause for the log, and OPTION_REFUSED goes in front as
        // the context.
        refused_ = Error(fmt::format("libcurl {} refused {}: {} (CURLcode {})", curl::version_text(lib_.version), name,
                                     lib_.easy_strerror(code), static_cast<int>(code)))
                       .context("{}", OPTION_REFUSED);
    }

    const curl::Library& lib_;
    CURL* easy_;
    std::optional<Error> refused_;
};

// The option and its name for the log.
#define PELK_OPTION(option) option, #option

// Only http and https, for the request and for any redirect libcurl might follow.
void limit_to_web(Options& options, unsigned long version) {
    // Decided by the version of the library in use at run time, which need not be the one whose
    // headers this was built with.
    if (version >= curl::PROTOCOLS_AS_TEXT_SINCE) {
        options.require(PELK_OPTION(CURLOPT_PROTOCOLS_STR), "http,https");
        options.require(PELK_OPTION(CURLOPT_REDIR_PROTOCOLS_STR), "http,https");
        return;
    }
    // The bit masks newer headers mark as deprecated are the only form older libraries take.
    constexpr long WEB = CURLPROTO_HTTP | CURLPROTO_HTTPS;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    options.require(PELK_OPTION(CURLOPT_PROTOCOLS), WEB);
    options.require(PELK_OPTION(CURLOPT_REDIR_PROTOCOLS), WEB);
#pragma GCC diagnostic pop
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
void apply_proxy(Options& options, const std::string& scheme) {
    const std::string proxy = scheme == "https" ? first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                                : first_env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    // Set even when empty: an empty string tells libcurl to use no proxy, while leaving the option
    // unset would let it search the environment by its own rules, which ignore an upper-case
    // HTTP_PROXY.
    options.require(PELK_OPTION(CURLOPT_PROXY), proxy.c_str());
    const std::string no_proxy = first_env({"no_proxy", "NO_PROXY"});
    options.require(PELK_OPTION(CURLOPT_NOPROXY), no_proxy.empty() ? nullptr : no_proxy.c_str());
}

// Only the roots compiled in: neither the system's file nor its folder of certificates.
void apply_trust(Options& options) {
    const std::string_view roots = trust::FILES[0].data;
    // The cast is needed because curl_blob holds a plain void pointer. With CURL_BLOB_NOCOPY
    // libcurl keeps a pointer to the bytes, which outlive this function; the local struct itself
    // is copied.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    // A null clears the default path that may be built into libcurl, which would otherwise add its
    // certificates to ours.
    options.require(PELK_OPTION(CURLOPT_CAINFO), nullptr);
    options.require_where_built(PELK_OPTION(CURLOPT_CAPATH), nullptr);
    options.require(PELK_OPTION(CURLOPT_CAINFO_BLOB), &blob);
    options.require(PELK_OPTION(CURLOPT_SSL_VERIFYPEER), 1L);
    // The value 2 demands that the certificate names the host that was asked for, besides being
    // signed by a known root.
    options.require(PELK_OPTION(CURLOPT_SSL_VERIFYHOST), 2L);
}

// What collect fills during a transfer. too_long lets send tell a body stopped for its size from
// other write failures.
struct Body {
    std::string text;
    std::size_t limit = 0;
    bool too_long = false;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer. The limit itself is
// allowed: with a limit of 100 and 90 bytes held, a chunk of 10 is taken and a chunk of 11 is
// refused whole. The bytes counted are those after decompression.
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

// The one sentence the user reads for a request that got no usable answer. The client's own
// description stays behind it as the cause, for the log.
Error transport_failure(const curl::Library& lib, CURLcode code, const std::string& url, std::string detail) {
    const auto origin = origin_of(lib, url);
    // A URL without an origin is shown whole in place of its host.
    const std::string host = origin ? origin->host : url;
    const auto sentence = [&]() -> std::string {
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                return "连不上服务：超时";
            case CURLE_COULDNT_RESOLVE_HOST:
                return fmt::format("连不上服务：找不到主机 {}", host);
            case CURLE_COULDNT_RESOLVE_PROXY:
                return "连不上服务：找不到代理服务器";
            case CURLE_COULDNT_CONNECT:
                return fmt::format("连不上服务：无法连接到 {}", host);
            case CURLE_PEER_FAILED_VERIFICATION:
                return "连不上服务：证书校验失败";
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_ENGINE_NOTFOUND:
            case CURLE_SSL_ENGINE_SETFAILED:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
                return "连不上服务：安全连接没能建立";
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
                return "连不上服务：连接中途断开";
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_BAD_CONTENT_ENCODING:
                return "连不上服务：对方的回复无法解读";
            case CURLE_TOO_MANY_REDIRECTS:
                return "连不上服务：跳转次数太多";
            case CURLE_FILESIZE_EXCEEDED:
                return "服务的回复太大，已停止接收";
            case CURLE_ABORTED_BY_CALLBACK:
                return "程序正在退出，请求已取消";
            case CURLE_UNSUPPORTED_PROTOCOL:
                // Also what an answer in no version of HTTP gets, from a web address.
                if (origin && (origin->scheme == "http" || origin->scheme == "https")) {
                    return "连不上服务：对方的回复无法解读";
                }
                return "服务地址的格式不对";
            case CURLE_URL_MALFORMAT:
                return "服务地址的格式不对";
            default:
                return "连不上服务：网络出错";
        }
    }();
    // The URL goes into the cause as it is, with any secret in its query; exchange scrubs the
    // error before it leaves.
    return Error(fmt::format("{}: {}", url, detail)).context("{}", sentence);
}

// One request of the chain. A post_body makes it a POST, even an empty one; without it the request
// is a GET. The key itself stays outside, and send_key says whether to attach it.
struct Hop {
    std::string url;
    std::optional<std::string> post_body;
    bool send_key = false;
};

// A location is present only when the answer is a redirect to follow; without one the response is
// final.
struct HopOutcome {
    Response response;
    std::optional<std::string> location;
};

Result<HopOutcome> send(const curl::Library& lib, const Hop& hop, const std::optional<std::string>& api_key,
                        std::chrono::milliseconds remaining, std::size_t max_body_bytes) {
    const std::unique_ptr<CURL, decltype(lib.easy_cleanup)> handle(lib.easy_init(), lib.easy_cleanup);
    if (!handle) return fail(Error("无法创建网络请求"));
    CURL* easy = handle.get();
    // Zeroed so that an empty first byte shows that libcurl wrote no detail, in which case the
    // general text for the code is used.
    char error_text[CURL_ERROR_SIZE] = {};
    Body body{.limit = max_body_bytes};

    Options options(lib, easy);
    options.require(PELK_OPTION(CURLOPT_ERRORBUFFER), error_text);
    options.require(PELK_OPTION(CURLOPT_URL), hop.url.c_str());
    limit_to_web(options, lib.version);
    // Keeps libcurl from using signals for its timeouts, which is not sound in a program with
    // several threads.
    options.require(PELK_OPTION(CURLOPT_NOSIGNAL), 1L);
    // libcurl must not follow redirects itself, or the origin check in follow would be skipped.
    options.require(PELK_OPTION(CURLOPT_FOLLOWLOCATION), 0L);
    // The time left for the whole exchange, not a fresh allowance for each hop. It must be above
    // zero, since libcurl takes 0 as no limit; exchange_unmasked checks that first.
    options.require(PELK_OPTION(CURLOPT_TIMEOUT_MS), static_cast<long>(remaining.count()));
    // Compression only saves time: a library built without it sends the request without.
    lib.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Refuses an answer whose announced length is too large before its body arrives. collect
    // covers answers that announce none or that grow when decompressed.
    options.require(PELK_OPTION(CURLOPT_MAXFILESIZE_LARGE), static_cast<curl_off_t>(max_body_bytes));
    options.require(PELK_OPTION(CURLOPT_WRITEFUNCTION), collect);
    options.require(PELK_OPTION(CURLOPT_WRITEDATA), &body);
    options.require(PELK_OPTION(CURLOPT_XFERINFOFUNCTION), abort_when_stopping);
    options.require(PELK_OPTION(CURLOPT_NOPROGRESS), 0L);
    apply_trust(options);

    // Taken from this hop and not from the first URL, since a redirect may change the scheme and
    // with it the proxy variables that apply.
    const auto origin = origin_of(lib, hop.url);
    apply_proxy(options, origin ? origin->scheme : std::string());

    curl_slist* headers = nullptr;
    static const std::string agent_header = "user-agent: " + user_agent();
    headers = lib.slist_append(headers, agent_header.c_str());
    // slist_append copies the string, so the temporary may go at the end of the statement.
    if (hop.send_key && api_key) headers = lib.slist_append(headers, ("X-API-Key: " + *api_key).c_str());
    if (hop.post_body) {
        headers = lib.slist_append(headers, "content-type: application/json");
        // libcurl does not copy the body, so the hop must outlive the transfer. The size is given
        // separately, so a zero byte does not cut the body short.
        options.require(PELK_OPTION(CURLOPT_POSTFIELDS), hop.post_body->data());
        options.require(PELK_OPTION(CURLOPT_POSTFIELDSIZE_LARGE), static_cast<curl_off_t>(hop.post_body->size()));
    }
    // Owns the list from here on, through the early returns too; libcurl only borrows it and needs
    // it until the transfer ends.
    const std::unique_ptr<curl_slist, decltype(lib.slist_free_all)> header_list(headers, lib.slist_free_all);
    options.require(PELK_OPTION(CURLOPT_HTTPHEADER), headers);
    if (auto set = options.outcome(); !set) return fail(set.error());

    const CURLcode code = lib.easy_perform(easy);
    // Tested before the general failure: when collect stops a long body the code is
    // CURLE_WRITE_ERROR, which would read as a plain network error.
    if (body.too_long || code == CURLE_FILESIZE_EXCEEDED) {
        return fail(transport_failure(lib, CURLE_FILESIZE_EXCEEDED, hop.url,
                                      fmt::format("response body is larger than {} bytes", max_body_bytes)));
    }
    if (code != CURLE_OK) {
        return fail(transport_failure(lib, code, hop.url, error_text[0] ? error_text : lib.easy_strerror(code)));
    }
    // Applies to the body of each hop, whatever its status, so the JSON and masking steps after it
    // get valid text.
    if (!text::is_valid_utf8(body.text)) {
        return fail(Error("response body is not valid UTF-8").context("服务的回复不是有效的 UTF-8 文字"));
    }

    // Has to be a long, because easy_getinfo writes a long through the pointer.
    long status = 0;
    lib.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Points into the handle's memory and stays null when the answer has no such header, so it is
    // copied into a string before the handle goes.
    char* content_type = nullptr;
    lib.easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);
    HopOutcome outcome{.response = {static_cast<std::uint16_t>(status), std::move(body.text),
                                    content_type ? std::string(content_type) : std::string()}};
    char* location = nullptr;
    if (status >= 300 && status < 400 && lib.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location) {
        outcome.location = location;
    }
    return outcome;
}

// The request that follows a redirect: 303 always, and 301/302 after a POST, turn into a GET
// the way browsers do. A request that carries a key or a body never leaves its origin: neither
// may reach a host the caller did not name.
Result<Hop> follow(const curl::Library& lib, const Hop& from, std::uint16_t status, std::string location,
                   const std::optional<Origin>& first) {
    // Judged on the request just sent, not on the next one: a POST answered by a 303 to another
    // site stops here, even though its body would have been dropped.
    const bool carries_secret = from.send_key || from.post_body;
    // The comparison is with the origin of the caller's URL, however many hops lie between.
    // Without the test of first, two URLs that do not parse would compare equal as empty
    // optionals. A step from https to http on the same host is refused too, as the scheme differs.
    if (carries_secret && (!first || origin_of(lib, location) != first)) {
        return fail(Error("服务把请求转到了另一个网站，为了保护登录信息已停止"));
    }
    // 307 and 308 repeat the POST with its body. send_key is kept in either case, since the origin
    // has been checked by now.
    const bool becomes_get = status == 303 || ((status == 301 || status == 302) && from.post_body);
    return Hop{
        .url = std::move(location),
        .post_body = becomes_get ? std::nullopt : from.post_body,
        .send_key = from.send_key,
    };
}

// Below this, a "secret" guards nothing and masking it would blot out the text.
constexpr std::size_t SHORTEST_SECRET = 4;

bool worth_masking(const std::string& secret) { return secret.size() >= SHORTEST_SECRET; }

// The text percent-encoded as the sign-in sends it, or with lower-case hex digits.
std::string percent_encoded(std::string_view secret, bool lower_hex) {
    std::string encoded = text::percent_encode(secret);
    if (lower_hex) {
        // Relies on two digits after each percent sign, as in %2F, which becomes %2f. Letters
        // outside the escapes keep their case, as they belong to the secret.
        for (std::size_t at = encoded.find('%'); at != std::string::npos; at = encoded.find('%', at + 1)) {
            for (std::size_t digit = at + 1; digit <= at + 2; ++digit) {
                encoded[digit] = static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[digit])));
            }
        }
    }
    return encoded;
}

// The content of the JSON string literal that holds `text`.
std::string json_escaped(const std::string& text, bool ascii) {
    const auto literal = json::Value(text).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
    // Drops the quotes around the literal, which is at least two characters long even for empty
    // text.
    return literal.substr(1, literal.size() - 2);
}

// Every spelling of each secret that text may carry, longest first so that no shorter one
// leaves the rest of a longer one behind.
std::vector<std::string> spellings(const Secrets& secrets) {
    std::vector<std::string> all;
    for (const auto& secret : secrets) {
        if (!worth_masking(secret)) continue;
        const auto escaped = json_escaped(secret, false);
        std::string slashes;
        // JSON also allows a slash to be escaped, which dump does not do, so that form is built
        // here: ab/cd becomes ab\/cd.
        for (const char c : escaped) slashes += c == '/' ? std::string("\\/") : std::string(1, c);
        all.insert(all.end(), {secret, escaped, json_escaped(secret, true), slashes, percent_encoded(secret, false),
                               percent_encoded(secret, true)});
    }
    // A secret of plain letters and digits can have the same text in all its spellings, so equal
    // neighbours are dropped after the sort.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

// Every string of a member named like a secret, at any depth below it.
void collect_named(const json::Value& value, bool under_secret_name, Secrets& into) {
    if (value.is_string() && under_secret_name) into.push_back(value.get<std::string>());
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            // The flag stays set on the way down: if names_a_secret accepts the name k, then {"k":
            // {"a": ["x"]}} yields x. Numbers and booleans are not collected.
            collect_named(member, under_secret_name || redact::names_a_secret(name), into);
        }
    }
    if (value.is_array()) {
        for (const auto& element : value) collect_named(element, under_secret_name, into);
    }
}

// Whether a name or a string anywhere in the value, escapes decoded, still holds a secret.
bool holds_any(const json::Value& value, const Secrets& secrets) {
    const auto in = [&](const std::string& text) {
        return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
            return worth_masking(secret) && text.find(secret) != std::string::npos;
        });
    };
    if (value.is_string()) return in(value.get<std::string>());
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (in(name) || holds_any(member, secrets)) return true;
        }
    }
    if (value.is_array()) {
        return std::any_of(value.begin(), value.end(),
                           [&](const json::Value& element) { return holds_any(element, secrets); });
    }
    return false;
}

std::string size_only(const Response& response) {
    return fmt::format("<未记下：{} 字节，{}>", response.body.size(),
                       response.content_type.empty() ? "没有 Content-Type" : response.content_type);
}

// The body as the log may show it. `guarded`: the request sent a secret or the answer holds
// one, so only JSON that can be checked clean is shown.
std::string loggable_body(const Response& response, bool guarded, const Secrets& known) {
    // Text that is not JSON cannot be decoded and searched again, so when guarded only its size
    // and type are given.
    if (!json::parse_strict(response.body)) return guarded ? size_only(response) : redact::secrets(response.body);
    auto masked = scrub(response.body, known);
    const auto again = json::parse_strict(masked);
    // Masking works on raw text and may break the JSON, or miss an unusual escape; in both cases
    // the body is withheld.
    if (!again || holds_any(*again, known)) return size_only(response);
    return redact::secrets(masked);
}

Result<Response> exchange_unmasked(const curl::Library& lib, const std::string& url,
                                   const std::optional<std::string>& api_key,
                                   const std::optional<std::string>& post_body, const Limits& limits) {
    // A line break in the key would end the header line early and turn the rest into another
    // header.
    if (api_key && text::has_control_character(*api_key)) {
        return fail(Error("API key holds a control character").context("密钥的格式不对，请重新登录"));
    }
    if (stopping) return fail(transport_failure(lib, CURLE_ABORTED_BY_CALLBACK, url, "the program is quitting"));
    // One deadline for all hops, on a steady clock that changes to the system time do not move.
    const auto deadline = Clock::now() + limits.deadline;
    const auto first = origin_of(lib, url);
    Hop hop{.url = url, .post_body = post_body, .send_key = api_key.has_value()};
    for (int redirects = 0;; ++redirects) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast rounds down, so less than a millisecond left counts as timed out and 0 never
        // reaches libcurl.
        if (remaining.count() <= 0) {
            return fail(
                transport_failure(lib, CURLE_OPERATION_TIMEDOUT, hop.url,
                                  fmt::format("Operation timed out after {} milliseconds", limits.deadline.count())));
        }
        auto outcome = send(lib, hop, api_key, remaining, limits.max_body_bytes);
        if (!outcome) return fail(outcome.error());
        // Any status without a redirect target is a success at this level, 404 and 500 included;
        // judge_value sorts them out.
        if (!outcome->location) return std::move(outcome->response);
        // Checked after the answer, so max_redirects of 2 allows three requests: the first two
        // redirects are followed and a third one is an error.
        if (redirects == limits.max_redirects) {
            return fail(transport_failure(lib, CURLE_TOO_MANY_REDIRECTS, hop.url,
                                          fmt::format("Maximum ({}) redirects followed", limits.max_redirects)));
        }
        auto next = follow(lib, hop, outcome->response.status, std::move(*outcome->location), first);
        if (!next) return fail(next.error());
        hop = std::move(*next);
    }
}

}  // namespace

std::string scrub(std::string_view text, const Secrets& secrets) {
    std::string out(text);
    for (const auto& spelling : spellings(secrets)) {
        // The search goes on behind the inserted mask, so a spelling that occurs within the mask
        // itself cannot keep the loop running forever.
        for (auto at = out.find(spelling); at != std::string::npos; at = out.find(spelling, at + MASK.size())) {
            out.replace(at, spelling.size(), MASK);
        }
    }
    return out;
}

Error scrub(const Error& error, const Secrets& secrets) {
    return error.rewritten([&](const std::string& text) { return scrub(text, secrets); });
}

// Adds the strings the answer holds under secret names to those sent. A body that is not JSON adds
// nothing, and neither does a bare string at its top, which has no name.
Secrets secrets_known(const Secrets& sent, std::string_view body) {
    Secrets known = sent;
    if (const auto value = json::parse_strict(body)) collect_named(*value, false, known);
    return known;
}

Result<Response> exchange(const std::string& url, const std::optional<std::string>& api_key,
                          const std::optional<std::string>& post_body, const Limits& limits, const Secrets& secrets) {
    const auto& opened = curl::library();
    if (!opened) return fail(opened.error());
    return exchange(*opened, url, api_key, post_body, limits, secrets);
}

Result<Response> exchange(const curl::Library& lib, const std::string& url, const std::optional<std::string>& api_key,
                          const std::optional<std::string>& post_body, const Limits& limits, const Secrets& secrets) {
    auto response = exchange_unmasked(lib, url, api_key, post_body, limits);
    // A response is handed over unmasked, since the caller needs its real content; only errors are
    // scrubbed here.
    if (response) return response;
    Secrets sent = secrets;
    // The key is added for the caller, so secrets need only list what else was sent, such as a
    // token in the URL or the body.
    if (api_key) sent.push_back(*api_key);
    return fail(scrub(response.error(), sent));
}

std::string user_agent(const platform::Values& values) {
    return fmt::format("pelk-desktop/{} ({})", VERSION, values.agent_name);
}

// Returns at once without waiting: a running transfer ends when libcurl next calls the progress
// callback.
void stop_all() { stopping = true; }

// The service's own words win over the status: {"error": "x"} gives x, while a blank or non-string
// error falls through to the sentence for the status. The message is not masked here; judge_value
// does that.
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

Error unexpected(const std::string& url, std::string_view reason, const Response& response, bool holds_secret,
                 const Secrets& sent) {
    // The reason is scrubbed along with the URL, since a parser's message may quote the body.
    const auto known = secrets_known(sent, response.body);
    log::get(log::Target::Http)
        .error("{} 返回了预期外的内容: {}; body={}", scrub(url, known), scrub(reason, known),
               log::excerpt(loggable_body(response, holds_secret || !sent.empty(), known), log::BODY_LIMIT));
    return Error(std::string(UNEXPECTED_CONTENT));
}

Result<json::Value> judge_value(const std::string& url, const Result<Response>& response, bool holds_secret,
                                const Secrets& sent) {
    // Passed on as it is, because exchange has already scrubbed its errors.
    if (!response) return fail(response.error());
    if (response->status >= 400) {
        return fail(scrub(interpret(response->status, response->body), secrets_known(sent, response->body)));
    }
    // Whatever is below 400 must hold JSON, a 3xx without a target included. The parser's
    // complaint goes to the log only, and the caller gets the fixed sentence from unexpected.
    auto value = json::parse_strict(response->body);
    if (!value) return fail(unexpected(url, value.error().chain(), *response, holds_secret, sent));
    return value;
}

}  // namespace pelk_desktop::http

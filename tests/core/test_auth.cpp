/*
 * Exercises the sign-in over real loopback sockets: Flow::start opens a port and builds the
 * browser's URL, Flow::wait follows the requests on that port, and a callback with the right state
 * leads to a token exchange and ends the attempt with a grant or an error. The helpers play the
 * other parties, with raw connections as browser or stray client and small local servers as token
 * endpoint. begin_wait puts the wait on a thread of its own, so the test can talk to it meanwhile.
 * Some tests inspect this process's own descriptors, which works because the listener runs inside
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/auth.h"
#include "core/auth_listener.h"
#include "support/loopback_connection.h"
#include "core/http.h"
#include "log_capture.h"
#include "support/canned_server.h"
#include "support/joined_thread.h"
#include "support/forwarding_page.h"
#include "support/scoped_env.h"
#include "support/stand_in_service.h"
#include "support/system_texts.h"
#include "support/temp_home.h"

namespace auth = pelk_desktop::auth;
namespace stdfs = std::filesystem;
namespace api = pelk_desktop::api;
namespace http = pelk_desktop::http;
using pelk_desktop::Result;
using pelk_desktop::testing::CannedServer;
using pelk_desktop::testing::http_response;
using pelk_desktop::testing::StandInService;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using pelk_desktop::testing::Connection;

namespace {

// The base64url alphabet without `=`, so padding fails the check as well.
const std::string BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const std::string EXPIRED_PAGE = "请求已过期，请回到桌面端重新登录";
const std::string NO_CODE = "没有拿到授权码，请重新登录";
const std::string CANCELLED = "已取消登录";

// Empty text passes too, since nothing in it lies outside the alphabet; the tests check the length
// separately.
bool is_base64url(const std::string& text) { return text.find_first_not_of(BASE64URL) == std::string::npos; }

// Answers by making a real connection, so on an open port the listener sees one more client that
// connects and leaves without a request.
bool refuses_connections(int port) { return !Connection(port).connected(); }

using Reply = pelk_desktop::testing::RawReply;
using pelk_desktop::testing::parse_reply;

// One request on a connection of its own, read until the reply is over. It blocks the caller, so
// whatever must happen for the answer to come has to run on another thread.
Reply get(int port, const std::string& target) {
    Connection connection(port);
    connection.send("GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    return parse_reply(connection.read_all());
}

// Long enough for every case, short enough that a wait which misses its end fails the test
// instead of holding the suite for the product's five minutes.
constexpr std::chrono::milliseconds TEST_LIMIT = 10s;

// A flow whose wait runs on a thread of its own, as the program runs it.
struct Waiting {
    // Port, state and verifier are copies taken before the flow moves into the wait; the tests
    // need them to build callbacks and to check what was sent.
    int port = 0;
    std::string state;
    std::string verifier;
    // Shared between the test and the waiting thread, so the flag stays alive whichever of the two
    // lets go of it first.
    std::shared_ptr<std::atomic_bool> cancel = std::make_shared<std::atomic_bool>(false);
    // It comes from std::async, so its destructor blocks until the wait has returned. A test that
    // stops early can therefore be held here until the attempt reaches its time limit.
    std::future<Result<api::Grant>> result;

    // With 0ms this asks, without waiting, whether the attempt is already over; the tests use it
    // to show that a request did not end it.
    bool ends_within(std::chrono::milliseconds time) const {
        return result.wait_for(time) == std::future_status::ready;
    }
};

Waiting begin_wait(auth::Flow flow, std::chrono::milliseconds limit = TEST_LIMIT) {
    // Reads the flow before the next statement moves it away; in the other order these values
    // would come from a moved-from object.
    Waiting waiting{.port = flow.port(), .state = flow.state, .verifier = flow.verifier};
    // launch::async forces a real thread. A deferred call would start only at get(), and wait_for
    // would report it as deferred, so ends_within would stay false. The lambda is mutable because
    // it moves its captured flow onward.
    waiting.result = std::async(std::launch::async, [flow = std::move(flow), cancel = waiting.cancel, limit]() mutable {
        return auth::Flow::wait(std::move(flow), cancel, limit);
    });
    return waiting;
}

Waiting begin_wait(const std::string& base, std::chrono::milliseconds limit = TEST_LIMIT) {
    auto flow = auth::Flow::start(base);
    // The ASSERT macros need a function that returns void, so a failed start is thrown instead,
    // and the test framework reports the exception as a failure of the test.
    if (!flow) throw std::runtime_error(flow.error().message());
    return begin_wait(std::move(*flow), limit);
}

// The message a failed attempt ended with.
std::string error_of(const Result<api::Grant>& result) {
    // A success is turned into text as well: a comparison with an expected message then fails with
    // a readable line, instead of asking a grant for its error.
    return result ? "(signed in as " + result->email + ")" : result.error().message();
}

// Makes the service accept `code` for the verifier whose challenge is given, as its link page
// does once the user approves.
void register_code(const StandInService& service, const std::string& code, const std::string& challenge) {
    const auto reply = http::exchange(service.base_url() + "/_test/codes", std::nullopt,
                                      nlohmann::json{{"code", code}, {"code_challenge", challenge}}.dump());
    // ASSERT leaves this helper only, not the test that called it: the failure is recorded, and
    // the test goes on with a code the service does not know.
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().message());
}

// The bodies in the order they were recorded. An empty list means that no code was sent for
// exchange, not even one that was refused.
std::vector<std::string> token_requests(const StandInService& service) {
    std::vector<std::string> bodies;
    for (const auto& request : service.requests()) {
        if (request["path"] == "/api/desktop/token") bodies.push_back(request["body"].get<std::string>());
    }
    return bodies;
}

std::string replaced(std::string text, std::string_view placeholder, const std::string& value) {
    // Each round replaces one match and searches again from the start, so `value` must not contain
    // the placeholder or the loop would not end. The codes and states put in here are base64url
    // text with a plain prefix at most, and so hold no braces.
    for (size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), value);
    return text;
}

// The same text with its last character swapped for another of the alphabet.
std::string off_by_one(std::string text) {
    // The text must not be empty. A final `A` becomes `B` and any other ending becomes `A`, so the
    // result differs from the input yet keeps its length.
    text.back() = text.back() == 'A' ? 'B' : 'A';
    return text;
}

// A socket of `family` bound to that family's loopback address on `port`, or -1. With
// `share_port` it asks for SO_REUSEPORT, as a program out to take connections would.
int bind_loopback_socket(int family, int port, bool share_port) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    // SO_REUSEADDR lets the bind succeed over old connections in TIME_WAIT, so that a failure
    // points to a socket which holds the port now.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (share_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    int bound = -1;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // Success means bound and listening. When either step fails the descriptor is closed here, so
    // -1 leaves the caller nothing to clean up.
    if (bound != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool machine_has_ipv6_loopback() {
    // Port 0 lets the system choose a free port, so a failure points to the address itself and not
    // to a port in use.
    const int fd = bind_loopback_socket(AF_INET6, 0, false);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The answer of the listener on [::1] to a plain request, as a browser that tries "localhost"
// over IPv6 first would get it.
std::string get_over_ipv6(int port, const std::string& target) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    std::string reply;
    // When the connection fails the reply stays empty, and the caller's check of the status line
    // reports it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // Five seconds without data make recv fail, so a listener that accepts and stays silent
        // fails the test instead of hanging it.
        const timeval timeout{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), 0);
        char chunk[4096];
        // recv gives 0 once the peer has closed and -1 on an error or timeout; both end the loop
        // and keep what has arrived so far.
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

// What this process holds: open descriptors, and (where the system lists them) threads.
struct Holdings {
    size_t descriptors = 0;
    size_t threads = 0;
};

size_t entries_in(const char* folder) {
    std::error_code error;
    size_t count = 0;
    // The error_code forms do not throw; on a failure the loop ends with the count so far. Listing
    // the descriptor folder opens a descriptor of its own, which is counted too, but it is in both
    // snapshots a test compares and so cancels out.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
    return count;
}

Holdings holdings() {
#ifdef __linux__
    return {entries_in("/proc/self/fd"), entries_in("/proc/self/task")};
#else
    // No thread list is read here, so the count is 0 before and after, and a comparison of threads
    // holds by itself.
    return {entries_in("/dev/fd"), 0};
#endif
}

std::set<int> open_descriptors() {
#ifdef __linux__
    const char* folder = "/proc/self/fd";
#else
    const char* folder = "/dev/fd";
#endif
    std::set<int> found;
    std::error_code error;
    // The set can include the descriptor opened to read this very folder, which is closed again by
    // the time the function returns. Callers must therefore expect a number that no longer names
    // an open file.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        found.insert(std::stoi(it->path().filename().string()));
    }
    return found;
}

// The listener runs in this process, so the end of a connection it has accepted is one of the
// process's descriptors: the socket whose peer is the address `client` connects from. Its
// inode, while the listener holds it.
std::optional<ino_t> accepted_end_of(const Connection& client) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&from), &length) != 0) return std::nullopt;
    for (const int fd : open_descriptors()) {
        sockaddr_in peer{};
        // getpeername writes the real length back into this variable, so it is set anew for each
        // descriptor.
        length = sizeof peer;
        struct stat info {};
        // getpeername fails for files, pipes and listening sockets, which drops them here; the
        // client's own end is left out by its number.
        if (fd == client.fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (peer.sin_family == AF_INET && peer.sin_port == from.sin_port &&
            peer.sin_addr.s_addr == from.sin_addr.s_addr && ::fstat(fd, &info) == 0) {
            // The inode and not the descriptor number: once the listener closes the socket, the
            // number can be given to the next file that is opened.
            return info.st_ino;
        }
    }
    return std::nullopt;
}

bool holds_socket(ino_t inode) {
    for (const int fd : open_descriptors()) {
        struct stat info {};
        // Inode numbers are unique only within one file system, so a regular file may have the
        // same number; the check for a socket rules that out.
        if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == inode) return true;
    }
    return false;
}

// Looks at `condition` every few milliseconds until it holds; false when `limit` passed first.
bool becomes_true_within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    // The condition is tried before the clock is read, so it gets at least one try even with a
    // limit of zero. A slow condition can overrun the limit, because time is checked only between
    // tries.
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A token endpoint that refuses the code, but only once the test releases it: the exchange of
// a callback is under way from its arrival until then. It lets go by itself after a while, so
// a listener that wrongly waits for the exchange fails the test instead of holding it.
class HeldTokenService {
public:
    HeldTokenService() = default;
    // Frees a handler still blocked in refuse_when_released before the members are destroyed, so
    // that the server does not go down around a request that waits for its release.
    ~HeldTokenService() { release(); }
    HeldTokenService(const HeldTokenService&) = delete;
    HeldTokenService& operator=(const HeldTokenService&) = delete;

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
    // Counts the requests the server has recorded, whatever their path.
    size_t exchanges() const { return server_.requests().size(); }

    bool exchange_arrives_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate is looked at before sleeping, so an exchange that arrived before this call
        // is seen at once and no notification can be missed.
        return changed_.wait_for(lock, limit, [this] { return arrived_; });
    }

    void release() {
        {
            // Setting the flag under the mutex keeps it from falling between the handler's check
            // and its sleep, where the notification would be lost. The notification follows after
            // the block, so the woken thread does not have to wait for this lock.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::optional<std::string> refuse_when_released() {
        // Called for each request the server gets. Waiting on the condition gives up the mutex,
        // which lets release() take it. The outcome of the wait is ignored: released or after 5 s,
        // the answer is the same 401. Neither flag is ever set back, so once released, further
        // requests are refused without delay.
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 5s, [this] { return released_; });
        return http_response(401, "");
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
    // Last, so that it serves once everything its handler touches exists.
    CannedServer server_{[this](const pelk_desktop::testing::ReceivedRequest&) { return refuse_when_released(); }};
};

}  // namespace

TEST(AuthSecrets, ChallengeIsTheS256OfTheVerifier) {
    // The worked example of the PKCE standard.
    EXPECT_EQ(auth::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthSecrets, RandomTextIsUnpaddedBase64urlOfFreshBytes) {
    // Base64 turns 3 bytes into 4 characters; without padding, one byte left over gives 2
    // characters and two give 3. So 4 bytes make 4 + 2 = 6 characters, and 48 bytes make 64.
    const std::vector<std::pair<size_t, size_t>> lengths = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {24, 32}, {48, 64}};
    for (const auto& [bytes, characters] : lengths) {
        const std::string text = auth::random_b64(bytes);
        EXPECT_EQ(text.size(), characters) << bytes << " bytes: " << text;
        EXPECT_TRUE(is_base64url(text)) << text;
    }
    // Two draws of 384 random bits do not come out equal in practice, so equal texts would mean
    // that the bytes are not fresh.
    EXPECT_NE(auth::random_b64(48), auth::random_b64(48));
}

TEST(AuthFlowStart, EachAttemptHasItsOwnSecretsAndPort) {
    auto first = auth::Flow::start("http://service.test");
    auto second = auth::Flow::start("http://service.test");
    ASSERT_TRUE(first && second);
    for (const auto* flow : {&*first, &*second}) {
        // By the lengths tested above, 64 characters are 48 bytes and 32 characters are 24. The
        // challenge is a SHA-256 hash of 32 bytes: 30 bytes make 40 characters and the last two
        // make 3, which gives 43.
        EXPECT_EQ(flow->verifier.size(), 64u);
        EXPECT_EQ(flow->state.size(), 32u);
        EXPECT_TRUE(is_base64url(flow->verifier) && is_base64url(flow->state)) << flow->verifier << " " << flow->state;
        EXPECT_EQ(auth::challenge_of(flow->verifier).size(), 43u);
        // The port already takes connections here although no wait has begun, so a browser opened
        // right after start() is not turned away.
        EXPECT_FALSE(refuses_connections(flow->port()));
    }
    // Both flows are alive at this point, so each must have a port of its own.
    EXPECT_NE(first->port(), second->port());
    EXPECT_NE(first->state, second->state);
    EXPECT_NE(first->verifier, second->verifier);
}

TEST(AuthFlowStart, DroppingAFlowUnusedClosesItsPort) {
    int port = 0;
    {
        auto flow = auth::Flow::start("http://service.test");
        ASSERT_TRUE(flow);
        // The move has to carry the open sockets along: the port is read from the new object, and
        // the end of the scope must close it without any wait having run.
        auto moved = std::move(*flow);
        port = moved.port();
    }
    EXPECT_TRUE(refuses_connections(port));
}

TEST(AuthFlowStart, UrlSendsTheBrowserToTheLinkPageWithEveryValueEncoded) {
    // Fixes the user part of the device name, which the expected URL below spells out.
    const ScopedEnv user("USER", "xiaoman");
    auto flow = auth::Flow::start("https://pelk.example/sub");
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->base, "https://pelk.example/sub");
    EXPECT_EQ(flow->device, "xiaoman · " + SYSTEM_NAME);
    // The redirect address is encoded whole, `:` as %3A and `/` as %2F, so none of it can be read
    // as part of the outer query. The middle dot becomes its two UTF-8 bytes, %C2%B7, and a space
    // becomes %20, not `+`. SYSTEM_NAME is put in as it stands, which holds as long as it has no
    // character that needs encoding.
    EXPECT_EQ(flow->url, fmt::format("https://pelk.example/sub/desktop/link?redirect_uri=http%3A%2F%2Flocalhost%3A{}"
                                     "%2Fcallback&state={}&code_challenge={}&device=xiaoman%20%C2%B7%20{}",
                                     flow->port(), flow->state, auth::challenge_of(flow->verifier), SYSTEM_NAME));
}

TEST(AuthFlowStart, DeviceIsNamedAfterTheFirstUsableUserVariable) {
    struct Case {
        std::optional<std::string> user, username;
        std::string user_shown;
    };
    // USER decides whenever it is set to valid UTF-8, even when it is empty: the device name then
    // starts with the separator. `\xff` and a lone `\xc3` are not valid UTF-8, so a variable
    // holding them is passed over like an unset one, and when neither is usable the fixed word
    // stands in.
    const std::vector<Case> cases = {
        {"xiaoman", "other", "xiaoman"},        {std::nullopt, "林小满", "林小满"},
        {"bad\xff", "other", "other"},          {"", "other", ""},
        {std::nullopt, std::nullopt, "桌面端"}, {"bad\xff", "\xc3", "桌面端"},
    };
    for (const auto& c : cases) {
        const ScopedEnv user("USER", c.user);
        const ScopedEnv username("USERNAME", c.username);
        auto flow = auth::Flow::start("http://service.test");
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->device, c.user_shown + " · " + SYSTEM_NAME)
            << c.user.value_or("(unset)") << " / " << c.username.value_or("(unset)");
    }
}

TEST(AuthEncoding, QueryParameterIsTheFirstMatchDecoded) {
    struct Case {
        std::string target, key;
        std::optional<std::string> value;
    };
    // An incomplete or non-hex escape stays as written, while a decoded byte that is not UTF-8
    // becomes U+FFFD, the bytes EF BF BD. Keys are compared without decoding, so `a%20b` and `a+b`
    // do not match `a b` and the answer is 3. The query begins at the first `?`, which makes
    // `1?y=2` the value of x. A key without `=` is no match, but `code=` is an empty value.
    // `%C2%85` is U+0085, a control character beyond ASCII.
    const std::vector<Case> cases = {
        {"/callback?code=abc&state=xyz", "state", "xyz"},
        {"/callback?code=first&code=second", "code", "first"},
        {"/callback?error=a+b%20c", "error", "a b c"},
        {"/callback?e=%E6%8E%88%e6%9d%83", "e", "授权"},
        {"/callback?e=100%&f=%zz%4", "e", "100%"},
        {"/callback?e=100%&f=%zz%4", "f", "%zz%4"},
        {"/callback?e=%FFok", "e", "\xEF\xBF\xBDok"},
        {"/callback?e=%2B%26%3D", "e", "+&="},
        {"/callback", "code", std::nullopt},
        {"/callback?code", "code", std::nullopt},
        {"/callback?code&code=later", "code", "later"},
        {"/callback?code=", "code", ""},
        {"/callback?state=s", "code", std::nullopt},
        {"/callback?a%20b=1&a+b=2&a b=3", "a b", "3"},
        {"/callback?x=1?y=2&y=3", "y", "3"},
        {"/callback?x=a=b", "x", "a=b"},
        {"/callback?x=1#frag", "x", "1#frag"},
        // A control character makes the value unusable; the first match still decides.
        {"/callback?state=a%00b", "state", std::nullopt},
        {"/callback?state=%00&state=ok", "state", std::nullopt},
        {"/callback?e=tab%09", "e", std::nullopt},
        {"/callback?e=%0D%0Aline", "e", std::nullopt},
        {"/callback?e=%7F", "e", std::nullopt},
        {"/callback?e=%C2%85", "e", std::nullopt},
    };
    for (const auto& c : cases) {
        // Comparing optionals tells an empty value from a missing one; the callback handling
        // depends on that difference.
        EXPECT_EQ(auth::query_param(c.target, c.key), c.value) << c.target << " [" << c.key << "]";
    }
}

TEST(PageTest, TextFromOutsideShowsAsText) {
    const auto result = auth::page("<script>alert('x')</script>", R"(a & "b" <i>)", false);
    // The title is shown in two places, the title element and the heading, and each needs its own
    // escaping check.
    EXPECT_NE(result.body.find("<title>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; · pelk</title>"),
              std::string::npos);
    EXPECT_NE(result.body.find("<h1>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</h1>"), std::string::npos);
    EXPECT_NE(result.body.find("<p>a &amp; &quot;b&quot; &lt;i&gt;</p>"), std::string::npos);
    // The page is expected to have no script of its own, so a match could come only from the title
    // passed in.
    EXPECT_EQ(result.body.find("<script"), std::string::npos);
    EXPECT_EQ(result.body.find("<i>"), std::string::npos);
}

TEST(PageTest, BothLooksAreCompleteHtmlAnswers) {
    struct Look {
        bool ok;
        std::string colour, other_colour, mark;
    };
    // The accent colour shows which look was used: the page must hold its own look's colour and no
    // trace of the other's.
    for (const auto& look : {Look{true, "#2f7cf6", "#f05252", "✓"}, Look{false, "#f05252", "#2f7cf6", "!"}}) {
        const auto result = auth::page("已授权", "", look.ok);
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.content_type, "text/html; charset=utf-8");
        EXPECT_NE(result.body.find("background: " + look.colour + " }"), std::string::npos) << look.ok;
        EXPECT_EQ(result.body.find(look.other_colour), std::string::npos) << look.ok;
        // The document's parts in their order; an empty message leaves an empty paragraph.
        size_t at = 0;
        for (const std::string& part :
             std::vector<std::string>{"<!doctype html>", R"(<html lang="zh-CN">)", R"(<meta charset="utf-8">)",
                                      R"(<meta name="viewport" content="width=device-width,initial-scale=1">)",
                                      "<title>已授权 · pelk</title>", "<style>", "</style>", R"(<div class="card">)",
                                      R"(<div class="mark">)" + look.mark + "</div>", "<h1>已授权</h1>", "<p></p>",
                                      R"(<p class="hint">这个页面可以关掉了</p>)", "</div>"}) {
            const size_t found = result.body.find(part, at);
            // Has to stop the test: going on with npos would wrap `at` around and make the later
            // searches meaningless.
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << result.body;
            at = found + part.size();
        }
    }
}

// Whatever a sign-in URL holds reaches the browser as that URL, through the refresh and the
// script alike, and nothing in it can end either and start markup or code of its own.
TEST(ForwardingPageTest, PageLeadsToTheExactUrlWhateverItHolds) {
    // Each URL aims at a different way out: quotes and tags for the attribute, a quote,
    // backslashes and a comment opener for the script's string, ready-made entities that must not
    // be decoded once too often, a line separator and control bytes, and `;url=`, which has a
    // meaning of its own inside a refresh value.
    const std::string urls[] = {
        "https://pelk.ai/desktop/link?redirect_uri=http%3A%2F%2Flocalhost%3A4242%2Fcallback&state=s_-1&"
        "code_challenge=c&device=%E6%A2%85",
        R"(https://x.example/"><script>alert(1)</script>)",
        "https://x.example/'; alert(1); '\\\"</script><!--",
        "https://x.example/&amp;&lt;\u2028\x01\x7f",
        "https://例子.example/路径?a=1;url=https://elsewhere.example",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        const std::string html = auth::forwarding_html(url);
        // Reads the target back from the refresh and from the script separately, so a URL escaped
        // rightly for one and wrongly for the other is noticed.
        const pelk_desktop::testing::Forwarding forwarding = pelk_desktop::testing::forwarding_of(html);
        EXPECT_EQ(forwarding.refresh, url) << html;
        EXPECT_EQ(forwarding.script, url) << html;
        // One script element, the page's own; one link, the page's own.
        EXPECT_EQ(html.find("<script"), html.rfind("<script")) << html;
        // First and last match at the same place mean that there is no second one.
        EXPECT_EQ(html.find("</script"), html.rfind("</script")) << html;
        EXPECT_EQ(html.find("<!--"), std::string::npos) << html;
    }
}

// The page is the user's alone (0600 in a 0700 folder of theirs): in the runtime folder when
// the system's is usable, else in the cache folder. Each attempt has its own, gone with it.
TEST(ForwardingPageTest, PageIsTheUsersOwnAndGoesWithTheAttempt) {
    struct Case {
        const char* label;
        std::function<void(const TempHome&)> set_up;
        std::function<stdfs::path(const TempHome&)> folder;
    };
    const auto in_runtime = [](const TempHome& home) { return home.runtime_dir(); };
    const auto in_cache = [](const TempHome& home) { return home.path() / ".cache" / "pelk-desktop"; };
    // Permissions 0777 and 0770 both let someone other than the owner write in the runtime root;
    // the page must then move to the cache folder rather than fail or be written there. The last
    // case shows that XDG_CACHE_HOME replaces `.cache` but still gets a folder of the app's own
    // inside it.
    const Case cases[] = {
        {"runtime folder", [](const TempHome&) {}, in_runtime},
        {"no runtime folder", [](const TempHome&) { ::unsetenv("XDG_RUNTIME_DIR"); }, in_cache},
        {"runtime folder anyone may write in",
         [](const TempHome& home) { stdfs::permissions(home.runtime_root(), stdfs::perms::all); }, in_cache},
        {"runtime folder its group may write in",
         [](const TempHome& home) { stdfs::permissions(home.runtime_root(), stdfs::perms(0770)); }, in_cache},
        {"cache folder named by its variable",
         [](const TempHome& home) {
             ::unsetenv("XDG_RUNTIME_DIR");
             ::setenv("XDG_CACHE_HOME", (home.path() / "elsewhere").c_str(), 1);
         },
         [](const TempHome& home) { return home.path() / "elsewhere" / "pelk-desktop"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        // Runs after the temporary home exists, because the cases change its folders or the
        // variables that lead to them, and before the first write, which chooses the folder.
        c.set_up(home);
        const std::string url = "https://pelk.ai/desktop/link?state=" + auth::random_b64(32);
        auto first = auth::ForwardingPage::write(url);
        ASSERT_TRUE(first.has_value()) << first.error().chain();
        // The same URL again while the first page still exists: the name must not depend on the
        // URL alone, or the two attempts would share a file.
        auto second = auth::ForwardingPage::write(url);
        ASSERT_TRUE(second.has_value()) << second.error().chain();
        const stdfs::path page = first->path();
        EXPECT_NE(page, second->path());
        EXPECT_EQ(page.parent_path(), c.folder(home));

        struct stat file {
        }, folder{};
        // lstat does not follow links: a symbolic link in place of the page or its folder would
        // fail the type checks below instead of passing for its target.
        ASSERT_EQ(::lstat(page.c_str(), &file), 0);
        ASSERT_EQ(::lstat(page.parent_path().c_str(), &folder), 0);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        // The mask also covers the setuid, setgid and sticky bits, so the comparison demands that
        // none of them is set.
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(file.st_uid, ::geteuid());
        EXPECT_TRUE(S_ISDIR(folder.st_mode));
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_EQ(folder.st_uid, ::geteuid());
        std::ifstream in(page, std::ios::binary);
        const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(pelk_desktop::testing::forwarding_of(html).script, url);

        { const auth::ForwardingPage ended = std::move(*first); }
        // The page was moved into an object whose scope has just ended. The file must go with that
        // new owner, and only that file: the second attempt's page is still needed.
        EXPECT_FALSE(stdfs::exists(page));
        EXPECT_TRUE(stdfs::exists(second->path()));
    }
}

TEST(FlowWait, StrayRequestsGet404AndTheCallbackSignsIn) {
    const ScopedEnv user("USER", "xiaoman");
    StandInService service({"--account-email", "xiaoman@example.com", "--account-name", "林小满"});
    const std::string code = "code-" + auth::random_b64(12);
    // Created before the flow, so lines logged while it starts are searched for secrets as well.
    const LogCapture log;
    auto flow = auth::Flow::start(service.base_url());
    ASSERT_TRUE(flow);
    // Must come before the next line, which moves the flow and its verifier away.
    register_code(service, code, auth::challenge_of(flow->verifier));
    auto waiting = begin_wait(std::move(*flow));

    // `/call` is the beginning of `/callback`, so it shows that a partial match of the path is not
    // enough.
    for (const std::string stray : {"/favicon.ico", "/", "/call"}) {
        const auto reply = get(waiting.port, stray);
        EXPECT_EQ(reply.status, 404) << stray;
        EXPECT_EQ(reply.body, "") << stray;
    }
    EXPECT_FALSE(waiting.ends_within(0ms));

    const auto reply = get(waiting.port, "/callback?code=" + code + "&state=" + waiting.state);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.values("Content-Type"), std::vector<std::string>{"text/html; charset=utf-8"});
    // Compared with a page built by the same function: this fixes which texts are shown, while
    // PageTest checks the markup.
    EXPECT_EQ(reply.body, auth::page("已授权", "可以回到 PELK Desktop 了", true).body);

    ASSERT_TRUE(waiting.ends_within(5s));
    const auto grant = waiting.result.get();
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_TRUE(grant->secret.starts_with("pk_")) << grant->secret;
    EXPECT_EQ(grant->email, "xiaoman@example.com");
    EXPECT_EQ(grant->name, "林小满");
    // nlohmann::json keeps its keys sorted, so dump() gives code, code_verifier, device. The
    // recorded body must be the same text, and the list with one entry also shows that the code
    // was sent once.
    const auto sent =
        nlohmann::json{{"code", code}, {"code_verifier", waiting.verifier}, {"device", "xiaoman · " + SYSTEM_NAME}};
    EXPECT_EQ(token_requests(service), std::vector<std::string>{sent.dump()});
    EXPECT_TRUE(refuses_connections(waiting.port));
    // The key, the verifier and the code must not show up in a log line of any target, since each
    // of them helps to get into the account.
    for (const auto& line : log.lines()) {
        for (const std::string& secret : {grant->secret, waiting.verifier, code}) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.logger << ": " << line.message;
        }
    }
}

TEST(FlowWait, FaultyCallbacksEndTheAttemptWithoutAnExchange) {
    struct Case {
        std::string target, shown, returned;
    };
    // An `error` decides even beside a good code, and an empty one still counts: it ends the
    // attempt with an empty message, not with NO_CODE. A value with `%00` is unusable and treated
    // as absent, so such a code or error leads to NO_CODE. The script text is returned as it was
    // decoded, and only the page escapes it.
    const std::vector<Case> cases = {
        {"/callback?code=&state={state}", NO_CODE, NO_CODE},
        {"/callback?state={state}", NO_CODE, NO_CODE},
        {"/callback?code=%00{code}&state={state}", NO_CODE, NO_CODE},
        {"/callback?error=denied%00&state={state}", NO_CODE, NO_CODE},
        {"/callback?error=access_denied&code={code}&state={state}", "access_denied", "access_denied"},
        {"/callback?error=&code={code}&state={state}", "", ""},
        {"/callback?error=%3Cscript%3Ealert(1)%3C%2Fscript%3E&state={state}", "<script>alert(1)</script>",
         "<script>alert(1)</script>"},
    };
    StandInService service;
    for (const auto& c : cases) {
        auto flow = auth::Flow::start(service.base_url());
        ASSERT_TRUE(flow);
        const std::string code = "code-" + auth::random_b64(12);
        // The code is made good for this attempt's verifier, so a listener that exchanged it by
        // mistake would sign in, and the test would notice.
        register_code(service, code, auth::challenge_of(flow->verifier));
        auto waiting = begin_wait(std::move(*flow));
        const std::string target = replaced(replaced(c.target, "{code}", code), "{state}", waiting.state);

        const auto reply = get(waiting.port, target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.body, auth::page("授权未完成", c.shown, false).body) << target;
        ASSERT_TRUE(waiting.ends_within(5s)) << target;
        EXPECT_EQ(error_of(waiting.result.get()), c.returned) << target;
        EXPECT_TRUE(refuses_connections(waiting.port)) << target;
    }
    // One check for all the cases, since they share the service: none of them may have reached the
    // token endpoint.
    EXPECT_EQ(token_requests(service), std::vector<std::string>{});
}

TEST(FlowWait, FailedExchangeIsShownAndReturned) {
    CannedServer expired(http_response(401, ""));
    StandInService service;
    const std::string code = "code-" + auth::random_b64(12);
    // The code belongs to another attempt's verifier, so the service refuses ours.
    register_code(service, code, auth::challenge_of(auth::random_b64(48)));

    const std::vector<std::pair<std::string, std::string>> cases = {
        {fmt::format("http://127.0.0.1:{}", expired.port()), "登录状态已失效，请重新登录"},
        {service.base_url(), "授权校验没有通过，请回到桌面端重新登录"},
    };
    for (const auto& [base, message] : cases) {
        auto waiting = begin_wait(base);
        // The page and the returned error must carry the same message: the page is answered only
        // once the exchange has failed, not as soon as the callback arrives.
        const auto reply = get(waiting.port, "/callback?code=" + code + "&state=" + waiting.state);
        EXPECT_EQ(reply.body, auth::page("授权未完成", message, false).body) << base;
        ASSERT_TRUE(waiting.ends_within(5s)) << base;
        EXPECT_EQ(error_of(waiting.result.get()), message) << base;
        EXPECT_TRUE(refuses_connections(waiting.port)) << base;
    }
    EXPECT_EQ(expired.requests().size(), 1u);
}

TEST(FlowWait, OnlyTheFirstCallbackIsHandled) {
    // Declared first and so destroyed last: if a check ends the test early, both futures block
    // before the service's destructor can release the exchange, and its own 5 s limit is what
    // frees them.
    HeldTokenService service;
    auto waiting = begin_wait(service.base_url());
    auto first =
        std::async(std::launch::async, [&] { return get(waiting.port, "/callback?code=c&state=" + waiting.state); });
    // From here until release() the first callback is surely still being exchanged, so the second
    // request below meets a listener that is busy with it.
    ASSERT_TRUE(service.exchange_arrives_within(5s)) << "the first callback's code was never exchanged";

    // The same URL with the same valid state gets a 404, since the attempt already has its
    // callback.
    const auto second = get(waiting.port, "/callback?code=c&state=" + waiting.state);
    EXPECT_EQ(second.status, 404);
    // A look without waiting: the second answer has arrived while the first is still open.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout)
        << "the second callback waited for the first one's exchange";
    service.release();

    EXPECT_EQ(first.get().body, auth::page("授权未完成", "登录状态已失效，请重新登录", false).body);
    ASSERT_TRUE(waiting.ends_within(5s));
    EXPECT_EQ(error_of(waiting.result.get()), "登录状态已失效，请重新登录");
    EXPECT_EQ(service.exchanges(), 1u);
}

TEST(FlowWait, StalledAndGarbageConnectionsDoNotDelayTheSignIn) {
    CannedServer expired(http_response(401, ""));
    auto waiting = begin_wait(fmt::format("http://127.0.0.1:{}", expired.port()));
    const auto started = Clock::now();
    const std::vector<std::string> junk = {
        "\x16\x03\x01\x02\xfc\x03\x03",  // the start of a TLS greeting
        "GET /callback?state=" + waiting.state,  // a request that never ends
        "NONSENSE\r\n\r\n",
        "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n",  // an endless request line
        "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n",
        std::string("\0\xff\xfe\r\n\r\n", 6),
    };
    // 50 connections open at once; those without junk to send stay silent.
    std::vector<std::unique_ptr<Connection>> strays;
    // The first six connections each send one piece of junk and the other 44 send nothing. The
    // vector keeps them all open until the end of the test.
    for (int i = 0; i < 50; ++i) {
        strays.push_back(std::make_unique<Connection>(waiting.port));
        if (i < static_cast<int>(junk.size())) strays.back()->send(junk[i]);
    }
    // The listener takes connections in the order they came and reads each as it takes it.
    ASSERT_TRUE(becomes_true_within(5s, [&] { return accepted_end_of(*strays.back()).has_value(); }))
        << "the last stray is not among the listener's connections";

    const auto reply = get(waiting.port, "/callback?code=c&state=" + waiting.state);
    EXPECT_EQ(reply.body, auth::page("授权未完成", "登录状态已失效，请重新登录", false).body);
    ASSERT_TRUE(waiting.ends_within(5s));
    // The clock started before the strays connected, so this covers taking all 50 of them as well
    // as the callback, the exchange and the end of the attempt.
    const auto elapsed = Clock::now() - started;
    EXPECT_LT(elapsed, 1s) << "the stray connections held up the callback or the end of the attempt";
    EXPECT_EQ(error_of(waiting.result.get()), "登录状态已失效，请重新登录");
    EXPECT_TRUE(refuses_connections(waiting.port));
}

TEST(LoopbackListener, NoOtherSocketSharesThePortOnEitherLoopbackAddress) {
    auto flow = auth::Flow::start("http://service.test");
    ASSERT_TRUE(flow);
    const int port = flow->port();
    // On Linux, sockets that all set SO_REUSEPORT can share a port, so the first try would succeed
    // if the listener had set it too. The second is the ordinary conflict.
    for (const bool share : {true, false}) {
        const int intruder = bind_loopback_socket(AF_INET, port, share);
        EXPECT_LT(intruder, 0) << "another socket bound 127.0.0.1:" << port << (share ? " with" : " without")
                               << " SO_REUSEPORT";
        // An unexpected success is closed at once, so the socket does not disturb the checks that
        // follow.
        if (intruder >= 0) ::close(intruder);
    }
    if (!machine_has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    const int intruder = bind_loopback_socket(AF_INET6, port, true);
    EXPECT_LT(intruder, 0) << "another socket bound [::1]:" << port;
    if (intruder >= 0) ::close(intruder);
    // The listener itself answers there.
    const std::string reply = get_over_ipv6(port, "/favicon.ico");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply;
}

TEST(LoopbackListener, APortTakenOnIpv6LoopbackIsPassedOver) {
    if (!machine_has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    // A port free on 127.0.0.1 whose [::1] side another program holds.
    int taken = 0;
    int holder = -1;
    for (int tries = 0; tries < 20 && holder < 0; ++tries) {
        taken = pelk_desktop::testing::refused_port();
        holder = bind_loopback_socket(AF_INET6, taken, false);
    }
    ASSERT_GE(holder, 0);
    // Asks for the port whose IPv6 side is held. Taking it for IPv4 alone would send a browser
    // that tries `localhost` over IPv6 first to the other program, so another port must be chosen.
    const auto bound = pelk_desktop::loopback::bind_loopback(taken);
    ::close(holder);
    ASSERT_TRUE(bound) << bound.error().message();
    EXPECT_NE(bound->port, taken);
    // One socket for each loopback address, both on the same port; the last check shows that the
    // IPv6 side is really held.
    EXPECT_EQ(bound->sockets.size(), 2u);
    EXPECT_LT(bind_loopback_socket(AF_INET6, bound->port, true), 0);
}

TEST(FlowWait, AFloodOfSlowClientsNeitherDelaysTheCallbackNorOutlivesTheWait) {
    CannedServer expired(http_response(401, ""));
    // Taken after the server has started, so that what it had open by then is part of the baseline
    // and the difference shows what the flow left behind.
    const Holdings before = holdings();
    auto flow = auth::Flow::start(fmt::format("http://127.0.0.1:{}", expired.port()));
    ASSERT_TRUE(flow);
    const int port = flow->port();
    const std::string state = flow->state;

    std::optional<Result<api::Grant>> result;
    // A plain thread, joined before the second count so that it is not counted itself. No ASSERT
    // may stand between here and the join: leaving the function with the thread unjoined would
    // terminate the whole program.
    std::thread waiting(
        [&] { result = auth::Flow::wait(std::move(*flow), std::make_shared<std::atomic_bool>(false), TEST_LIMIT); });
    // 100 clients that start a request and never finish it.
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<Connection>(port));
        // The state is the right one, but the line has no end, so the listener has to keep the
        // request as unfinished.
        slow.back()->send("GET /callback?state=" + state);
    }
    const auto started = Clock::now();
    const auto reply = get(port, "/callback?code=c&state=" + state);
    const auto answered_in = Clock::now() - started;
    waiting.join();

    EXPECT_EQ(reply.body, auth::page("授权未完成", "登录状态已失效，请重新登录", false).body);
    EXPECT_LT(answered_in, 1s) << "the slow clients held up the callback";
    ASSERT_TRUE(result);
    EXPECT_EQ(error_of(*result), "登录状态已失效，请重新登录");
    // Only the test's own 100 client sockets are still open; the listener kept nothing.
    const Holdings after = holdings();
    // The 100 client ends are still open in `slow`, so exactly that many more than before are
    // expected; one more would be a socket the listener had failed to close.
    EXPECT_EQ(after.descriptors, before.descriptors + slow.size());
    EXPECT_EQ(after.threads, before.threads);
}

TEST(FlowWait, BrowserGoneBeforeItsPageStillEndsTheAttempt) {
    HeldTokenService service;
    auto waiting = begin_wait(service.base_url());
    Connection browser(waiting.port);
    browser.send("GET /callback?code=c&state=" + waiting.state + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(service.exchange_arrives_within(5s)) << "the callback's code was never exchanged";
    // Remembers the listener's end of the connection by its inode while the exchange is held,
    // since the page has not been sent yet.
    const auto held = accepted_end_of(browser);
    ASSERT_TRUE(held) << "the listener let go of the callback before its page";
    browser.abort();
    // Checked before release(), so the listener has to notice the reset on its own and not first
    // when it tries to write the page.
    EXPECT_TRUE(becomes_true_within(5s, [&] { return !holds_socket(*held); }))
        << "the listener still holds the connection the browser reset";
    service.release();

    ASSERT_TRUE(waiting.ends_within(5s));
    // The exchange's outcome still becomes the result although nobody was left to read the page.
    EXPECT_EQ(error_of(waiting.result.get()), "登录状态已失效，请重新登录");
    EXPECT_TRUE(refuses_connections(waiting.port));
}

TEST(FlowWait, CancelEndsTheWaitWithinOnePollInterval) {
    auto waiting = begin_wait("http://service.test");
    // The cancel comes while the wait is under way, past its first round: nothing outside the
    // wait can see where it is, so the test lets more than a round go by.
    ASSERT_FALSE(waiting.ends_within(400ms)) << error_of(waiting.result.get());
    const auto cancelled_at = Clock::now();
    *waiting.cancel = true;
    // The 2 s only keep the test from hanging; the real demand is the latency below, which has to
    // stay under 500 ms.
    ASSERT_TRUE(waiting.ends_within(2s));
    const auto latency = Clock::now() - cancelled_at;
    EXPECT_LT(latency, 500ms);
    EXPECT_EQ(error_of(waiting.result.get()), CANCELLED);
    EXPECT_TRUE(refuses_connections(waiting.port));
}

TEST(FlowWait, CancelledBeforeTheWaitEndsAtOnce) {
    auto flow = auth::Flow::start("http://service.test");
    ASSERT_TRUE(flow);
    const int port = flow->port();
    const auto started = Clock::now();
    // Runs on the test's own thread without a limit argument, so a wait that overlooked the flag
    // would hold the test for the default time.
    const auto result = auth::Flow::wait(std::move(*flow), std::make_shared<std::atomic_bool>(true));
    EXPECT_LT(Clock::now() - started, 100ms);
    EXPECT_EQ(error_of(result), CANCELLED);
    EXPECT_TRUE(refuses_connections(port));
}

TEST(FlowWait, NoCallbackWithinTheLimitTimesOut) {
    const auto started = Clock::now();
    auto waiting = begin_wait("http://service.test", 300ms);
    ASSERT_TRUE(waiting.ends_within(3s));
    // The clock was read before the wait began, so the elapsed time is never shorter than the wait
    // itself. The lower bound shows that the attempt did not give up early, the upper one that it
    // ended soon after its 300 ms.
    const auto elapsed = Clock::now() - started;
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 1200ms);
    EXPECT_EQ(error_of(waiting.result.get()), "等待授权超时，请重新登录");
    EXPECT_TRUE(refuses_connections(waiting.port));
}

namespace {

// What one connection got back for its request bytes, and how long that took. The client never
// says it has finished sending, as a browser keeping its connection open would not.
struct Answered {
    // The unparsed bytes are kept beside the reply, because a second answer on the same connection
    // shows only there.
    std::string raw;
    Reply reply;
    Clock::duration took{};
};

Answered answer_to(int port, const std::vector<std::string>& writes) {
    Connection connection(port);
    // The clock starts once the connection exists, and the time taken includes the pauses between
    // pieces.
    const auto started = Clock::now();
    for (const auto& bytes : writes) {
        connection.send(bytes);
        // A pause between pieces makes each arrive, and be read, on its own, as from a slow client.
        if (writes.size() > 1) std::this_thread::sleep_for(1ms);
    }
    Answered answered;
    answered.raw = connection.read_all();
    answered.took = Clock::now() - started;
    answered.reply = parse_reply(answered.raw);
    return answered;
}

size_t status_lines_in(const std::string& raw) {
    size_t count = 0;
    // Moves on by 9, the length of the text searched for. A count of 2 would mean that a second
    // request on the connection was answered too.
    for (size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) ++count;
    return count;
}

std::string request(const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A request for a stray path whose head, closing empty line included, is exactly `size` bytes.
std::string head_of_size(size_t size) {
    const std::string start = "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    // The fixed text is 51 bytes before the padding and 4 after it, so a head of 16,384 bytes gets
    // 16,329 letters. A size below 55 would wrap the unsigned subtraction around.
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

std::vector<std::string> in_pieces(const std::string& bytes, size_t piece) {
    std::vector<std::string> pieces;
    // The last piece may be shorter: 16,385 bytes in pieces of 1,000 make 16 full ones and one of
    // 385. `piece` must not be 0, or the loop would not advance.
    for (size_t at = 0; at < bytes.size(); at += piece) pieces.push_back(bytes.substr(at, piece));
    return pieces;
}

// What an attempt ends with when the token endpoint answers with an empty 401. The tests below use
// it as a sign that the callback was accepted and its code sent on.
const std::string KEY_EXPIRED = "登录状态已失效，请重新登录";

}  // namespace

TEST(FlowWait, ForgedCallbacksAreTurnedAwayAndTheRealOneStillSignsIn) {
    StandInService service({"--account-email", "mei@example.com"});
    const LogCapture log;
    auto flow = auth::Flow::start(service.base_url());
    ASSERT_TRUE(flow);
    const std::string code = "code-" + auth::random_b64(12);
    register_code(service, code, auth::challenge_of(flow->verifier));
    auto waiting = begin_wait(std::move(*flow));
    const std::string forged_text = "forged-" + auth::random_b64(6);
    // Same length and all but the last character right, so a check that compares only the length
    // or the beginning would let it through.
    const std::string wrong = off_by_one(waiting.state);

    // The state is missing, wrong, placed before or after the other parameter, one character too
    // long, one too short, followed by a NUL, or empty. Several entries carry the registered code,
    // so a listener that skipped the state check would sign in with it.
    const std::vector<std::string> forged = {
        "/callback?error=" + forged_text,
        "/callback?error=" + forged_text + "&state=" + wrong,
        "/callback?state=" + wrong + "&error=" + forged_text,
        "/callback?code=" + code,
        "/callback?code=" + code + "&state=" + wrong,
        "/callback?code=" + code + "&state=" + waiting.state + "x",
        "/callback?code=" + code + "&state=" + waiting.state.substr(1),
        "/callback?code=" + code + "&state=" + waiting.state + "%00",
        "/callback?code=" + code + "&state=",
        "/callback",
    };
    for (const auto& target : forged) {
        const auto reply = get(waiting.port, target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.body, auth::page("授权未完成", EXPIRED_PAGE, false).body) << target;
        // Turned away must not mean ended: otherwise any page that can reach the port could break
        // off a sign-in under way.
        EXPECT_FALSE(waiting.ends_within(0ms)) << "ended by " << target;
    }
    EXPECT_EQ(token_requests(service), std::vector<std::string>{}) << "a forged callback spent the code";

    const auto reply = get(waiting.port, "/callback?code=" + code + "&state=" + waiting.state);
    EXPECT_EQ(reply.body, auth::page("已授权", "可以回到 PELK Desktop 了", true).body);
    ASSERT_TRUE(waiting.ends_within(5s));
    const auto grant = waiting.result.get();
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->email, "mei@example.com");

    // Each forged callback left a warning, none of which repeats what it carried.
    const auto warnings = log.messages(pelk_desktop::log::Target::Auth, spdlog::level::warn);
    // One warning for each of the ten forged requests, and none for the genuine callback that
    // followed them.
    EXPECT_EQ(warnings.size(), forged.size());
    for (const auto& line : log.lines()) {
        for (const std::string& carried : {forged_text, code, wrong, waiting.state}) {
            EXPECT_EQ(line.message.find(carried), std::string::npos) << line.logger << ": " << line.message;
        }
    }
}

TEST(FlowWait, RequestsThatAreNotTheCallbackAreAnsweredAtOnceAndTheAttemptGoesOn) {
    CannedServer expired(http_response(401, ""));
    auto waiting = begin_wait(fmt::format("http://127.0.0.1:{}", expired.port()));
    const std::string real = "/callback?code=c&state=" + waiting.state;
    // A HEAD request gets no body but must still announce this page's length, so the page is built
    // once and used for both the body and the Content-Length.
    const std::string stale_body = auth::page("授权未完成", EXPIRED_PAGE, false).body;
    struct Case {
        std::string name;
        std::string bytes;
        int status;
        std::string body;
        std::string content_length;
    };
    // The path is taken literally, so a longer one, dot segments or a trailing slash give 404 even
    // with the right state. Bare line feeds and a missing version give 400, although the target is
    // the real callback. In the pipelined cases the second request is a valid callback, yet it is
    // dropped with the connection, and the attempt goes on.
    const std::vector<Case> cases = {
        {"POST", "POST " + real + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405, "", "0"},
        {"OPTIONS", request("OPTIONS", real), 405, "", "0"},
        {"longer path", request("GET", "/callbackXYZ?code=c&state=" + waiting.state), 404, "", "0"},
        {"dot segments", request("GET", "/callback/../callback?code=c&state=" + waiting.state), 404, "", "0"},
        {"trailing slash", request("GET", "/callback/?code=c&state=" + waiting.state), 404, "", "0"},
        {"bare LF", "GET " + real + " HTTP/1.1\nHost: localhost\n\n", 400, "", "0"},
        {"bare LF, stray", "GET /x HTTP/1.1\n\n", 400, "", "0"},
        {"no version", "GET " + real + "\r\n\r\n", 400, "", "0"},
        {"HEAD, stray", request("HEAD", "/favicon.ico"), 404, "", "0"},
        {"HEAD, stale state", request("HEAD", "/callback?state=" + off_by_one(waiting.state)), 200, "",
         std::to_string(stale_body.size())},
        {"pipelined after a stray", request("GET", "/favicon.ico") + request("GET", real), 404, "", "0"},
        {"pipelined after a stale callback", request("GET", "/callback?error=x") + request("GET", real), 200,
         stale_body, std::to_string(stale_body.size())},
    };
    for (const auto& c : cases) {
        const auto answered = answer_to(waiting.port, {c.bytes});
        EXPECT_EQ(answered.reply.status, c.status) << c.name << "\n" << answered.raw;
        EXPECT_EQ(answered.reply.body, c.body) << c.name;
        EXPECT_EQ(answered.reply.values("Content-Length"), std::vector<std::string>{c.content_length}) << c.name;
        EXPECT_EQ(answered.reply.values("Connection"), std::vector<std::string>{"close"}) << c.name;
        EXPECT_EQ(status_lines_in(answered.raw), 1u) << c.name << "\n" << answered.raw;
        // The client does not say that it has finished sending, so a quick end means that the
        // listener answered and closed on its own.
        EXPECT_LT(answered.took, 500ms) << c.name << " was left to its deadline";
        EXPECT_FALSE(waiting.ends_within(0ms)) << "ended by " << c.name;
    }
    const auto not_allowed = answer_to(waiting.port, {request("OPTIONS", real)});
    EXPECT_EQ(not_allowed.reply.values("Allow"), std::vector<std::string>{"GET, HEAD"});

    // The real callback still works after all the cases, so neither the dropped pipelined
    // callbacks nor the POST had used it up.
    EXPECT_EQ(get(waiting.port, real).body, auth::page("授权未完成", KEY_EXPIRED, false).body);
    ASSERT_TRUE(waiting.ends_within(5s));
    EXPECT_EQ(error_of(waiting.result.get()), KEY_EXPIRED);
}

TEST(FlowWait, HeadCallbackGetsThePageHeadWithoutItsBody) {
    CannedServer expired(http_response(401, ""));
    auto waiting = begin_wait(fmt::format("http://127.0.0.1:{}", expired.port()));
    // A HEAD with the right state counts as the callback: its code is exchanged and the attempt
    // ends. Only the body is left out, and Content-Length still gives the size the page has.
    const auto answered = answer_to(waiting.port, {request("HEAD", "/callback?code=c&state=" + waiting.state)});
    const auto page = auth::page("授权未完成", KEY_EXPIRED, false);
    EXPECT_EQ(answered.reply.status, 200) << answered.raw;
    EXPECT_EQ(answered.reply.body, "");
    EXPECT_EQ(answered.reply.values("Content-Length"), std::vector<std::string>{std::to_string(page.body.size())});
    ASSERT_TRUE(waiting.ends_within(5s));
    EXPECT_EQ(error_of(waiting.result.get()), KEY_EXPIRED);
}

TEST(FlowWait, RequestHeadMayBeAtMost16KiBHoweverItArrives) {
    auto waiting = begin_wait("http://service.test");
    struct Case {
        size_t size;
        int status;
    };
    // 16,384 is 16 x 1024. A head of exactly that size is still read and gets the 404 of its stray
    // path, while one byte more gets 431.
    for (const auto& [size, status] : {Case{16'384, 404}, Case{16'385, 431}, Case{20'480, 431}}) {
        const std::string head = head_of_size(size);
        // Sent once in a single write and once in pieces of 1,000 bytes, so the limit has to apply
        // to the sum of what arrived and not to one read.
        for (const size_t piece : {head.size(), size_t{1'000}}) {
            const auto answered = answer_to(waiting.port, in_pieces(head, piece));
            EXPECT_EQ(answered.reply.status, status) << size << " bytes in writes of " << piece;
            EXPECT_LT(answered.took, 500ms) << size << " bytes in writes of " << piece;
        }
    }
    EXPECT_FALSE(waiting.ends_within(0ms));
    *waiting.cancel = true;
    ASSERT_TRUE(waiting.ends_within(2s));
}

TEST(FlowWait, ClientThatFinishedSendingGetsItsPagePromptly) {
    CannedServer expired(http_response(401, ""));
    auto waiting = begin_wait(fmt::format("http://127.0.0.1:{}", expired.port()));
    Connection browser(waiting.port);
    const auto started = Clock::now();
    browser.send(request("GET", "/callback?code=c&state=" + waiting.state));
    // Ends the sending direction only. The listener sees the end of the input but must not take it
    // for a browser that has gone, as the page can still be received.
    browser.finish_sending();
    const auto reply = parse_reply(browser.read_all());
    EXPECT_LT(Clock::now() - started, 500ms);
    EXPECT_EQ(reply.body, auth::page("授权未完成", KEY_EXPIRED, false).body);
    ASSERT_TRUE(waiting.ends_within(1s));
    EXPECT_EQ(error_of(waiting.result.get()), KEY_EXPIRED);
}

TEST(FlowWait, ClientStreamingAfterItsRequestDoesNotHoldTheListener) {
    CannedServer expired(http_response(401, ""));
    auto waiting = begin_wait(fmt::format("http://127.0.0.1:{}", expired.port()));
    Connection streaming(waiting.port);
    // The stale state makes this an ordinary answered request, so the attempt is still open for
    // the genuine callback below.
    streaming.send(request("GET", "/callback?error=x&state=" + off_by_one(waiting.state)));
    std::promise<void> flowing;
    // Sends 64 blocks of 16 KiB, 1 MiB in all, that no request announced. Declared after the
    // connection and the promise it uses, the thread object is destroyed before them.
    test_threads::JoinedThread flood([&] {
        const std::string block(16 * 1024, 'x');
        for (int i = 0; i < 64; ++i) {
            streaming.send(block);
            // Only after the first block: setting the same promise twice would throw.
            if (i == 0) flowing.set_value();
        }
    });
    ASSERT_EQ(flowing.get_future().wait_for(5s), std::future_status::ready) << "the stream never started";

    const auto started = Clock::now();
    const auto reply = get(waiting.port, "/callback?code=c&state=" + waiting.state);
    // The stream began before this request was sent, so a listener that first read it to its end
    // would answer too late.
    EXPECT_LT(Clock::now() - started, 500ms);
    EXPECT_EQ(reply.body, auth::page("授权未完成", KEY_EXPIRED, false).body);
    ASSERT_TRUE(waiting.ends_within(1s));
    EXPECT_EQ(error_of(waiting.result.get()), KEY_EXPIRED);
}

TEST(LoopbackListener, NoDescriptorOfTheListenerReachesAStartedProgram) {
    // Taken before the flow exists, so descriptors the process already had are left out of the
    // check below.
    const std::set<int> before = open_descriptors();
    auto flow = auth::Flow::start("http://service.test");
    ASSERT_TRUE(flow);
    // One connection the listener has accepted and still holds.
    Connection client(flow->port());
    // The head has no end, so the listener has to keep the connection open and its descriptor is
    // there to be checked. No wait has begun; the listener takes connections from start() on.
    client.send("GET /favicon.ico");
    ASSERT_TRUE(becomes_true_within(5s, [&] { return accepted_end_of(client).has_value(); }))
        << "the listener never took the connection";

    size_t checked = 0;
    for (const int fd : open_descriptors()) {
        const int flags = ::fcntl(fd, F_GETFD);
        // Negative flags mean that the number no longer names an open descriptor, as with the one
        // that was used to list the folder.
        if (before.contains(fd) || fd == client.fd() || flags < 0) continue;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " is inherited by programs the app starts";
        ++checked;
    }
    // The listening sockets, the accepted connection and both ends of the wake pipe.
    EXPECT_GE(checked, 4u);
}

#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/api.h"
#include "core/error.h"
#include "core/platform.h"

namespace pelk_desktop::auth {

class Listener;

// How the service names this computer among the user's devices: "{user} · {system}".
std::string device_label(std::string_view user, const platform::Values& values = platform::CURRENT);

// One browser sign-in attempt: a one-shot loopback listener, the URL that sends the browser
// to the service's link page, and the secrets the callback is checked and exchanged with.
class Flow {
public:
    // Binds 127.0.0.1:0 and builds the sign-in URL for `base` (no trailing slash). Does not
    // open the browser and does not block.
    static Result<Flow> start(const std::string& base);

    // The longest wait for the callback; the product always uses it, tests pass a shorter one.
    static constexpr std::chrono::milliseconds WAIT_LIMIT{300'000};

    // Serves the listener until the callback has been answered, `limit` passes or `cancel` is
    // set (seen within 250 ms). Exchanges the code itself, so the browser page shows the final
    // result. The listener is closed when this returns.
    static Result<api::Grant> wait(Flow flow, std::shared_ptr<std::atomic_bool> cancel,
                                   std::chrono::milliseconds limit = WAIT_LIMIT);

    Flow(Flow&&) noexcept;
    Flow& operator=(Flow&&) noexcept;
    ~Flow();

    std::string url;
    std::string base;
    std::string state;
    std::string verifier;
    std::string device;
    // The port the listener is bound to.
    int port() const;

private:
    Flow();
    std::unique_ptr<Listener> listener_;
};

// n bytes from the secure random generator, base64url without padding.
std::string random_b64(std::size_t n);
// The S256 code challenge of a verifier: base64url(SHA-256(verifier)) without padding.
std::string challenge_of(std::string_view verifier);
// The decoded value of the first query parameter named `key` in a request target; nothing when
// there is none, or when its value holds a control character (NUL included).
std::optional<std::string> query_param(std::string_view target, std::string_view key);

// The page the browser is answered with at the end of an attempt.
struct Page {
    int status = 200;
    std::string content_type;
    std::string body;
};
Page page(std::string_view title, std::string_view message, bool ok);

// The HTML of a page that sends the browser on to `url` at once (a script, and a refresh for
// a browser without one), the URL escaped for both.
std::string forwarding_html(std::string_view url);

// A page of the user's own that sends the browser on to a sign-in URL. The browser is opened
// at this file, so the URL (its state, port and challenge) never stands on a command line,
// where every local user can read it. The file is 0600 under a fresh name in the runtime
// folder (0700, the user's own) and is removed when this goes.
class ForwardingPage {
public:
    static Result<ForwardingPage> write(std::string_view url);

    ForwardingPage(ForwardingPage&& other) noexcept;
    ForwardingPage& operator=(ForwardingPage&& other) noexcept;
    ~ForwardingPage();
    ForwardingPage(const ForwardingPage&) = delete;
    ForwardingPage& operator=(const ForwardingPage&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    explicit ForwardingPage(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;
};

}  // namespace pelk_desktop::auth

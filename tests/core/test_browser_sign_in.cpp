// The whole browser sign-in with a real browser: the flow's listener, headless Chromium
// following the sign-in URL through the stand-in service's link page and back, the code
// exchange and a call with the key it gave.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/api.h"
#include "core/auth.h"
#include "files.h"
#include "support/stand_in_service.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using pelk_desktop::Result;
using pelk_desktop::api::Grant;
using pelk_desktop::auth::Flow;
using pelk_desktop::testing::StandInService;

const char* const kChromium = "/usr/bin/chromium";
constexpr auto kBrowserLimit = 60s;

bool have_chromium() { return access(kChromium, X_OK) == 0; }

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelk-chromium-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error(std::string("cannot create a temporary folder: ") + std::strerror(errno));
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct BrowserRun {
    bool exited = false;  // on its own, within the time limit
    int status = -1;      // its exit status, when it exited
    std::string dom;      // what it printed: the DOM of the page it ended on
    std::string log;      // what it said on stderr, for failure messages

    std::string report() const {
        return std::string(exited ? "Chromium exited with " + std::to_string(status)
                                  : "Chromium did not finish in time and was killed") +
               "\n--- DOM ---\n" + dom + "\n--- stderr ---\n" + log;
    }
};

// Reads `fd` until end of file; false when the deadline came first.
bool read_to_end(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{.fd = fd, .events = POLLIN};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        out.append(chunk, static_cast<size_t>(got));
    }
}

// Waits for `pid` to exit but leaves it unreaped, so that its process group id stays
// taken; false when the deadline came first.
bool exited_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        if (info.si_pid == pid) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Loads `url` in headless Chromium, which follows every redirect and prints the DOM of the
// page it ends on. Each run has a new profile and a new HOME, both removed afterwards.
// The browser and all its helper processes (its own process group) are killed once it has
// exited or when it runs past the limit.
BrowserRun dump_dom(const std::string& url) {
    const TempDir dir;
    const std::string log_path = (dir.path() / "stderr.log").string();
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (dir.path() / "profile").string(),
                                     "--dump-dom",
                                     url};
    // Chromium also writes below HOME (crash reports, dconf cache), so it gets a home of its own.
    std::vector<std::string> env = {"HOME=" + dir.path().string()};
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        if (!variable.starts_with("HOME=") && !variable.starts_with("XDG_CONFIG_HOME=") &&
            !variable.starts_with("XDG_CACHE_HOME=")) {
            env.emplace_back(variable);
        }
    }
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    for (auto& variable : env) envp.push_back(variable.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    fcntl(out[1], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#ifdef __GLIBC__
    // The flow's listening socket is not close-on-exec; a browser holding a copy would keep
    // the port open after the flow has closed it, and a later request there would hang
    // instead of being refused.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    pid_t pid = -1;
    const int failed = posix_spawn(&pid, kChromium, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    if (failed) {
        close(out[0]);
        throw std::runtime_error(std::string("cannot run ") + kChromium + ": " + std::strerror(failed));
    }

    BrowserRun run;
    const auto deadline = std::chrono::steady_clock::now() + kBrowserLimit;
    run.exited = read_to_end(out[0], deadline, run.dom) && exited_by(pid, deadline);
    close(out[0]);
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (run.exited) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.log = test_files::read_bytes(log_path);
    return run;
}

struct SignIn {
    BrowserRun browser;
    Result<Grant> result;
};

// Waits on the flow in the background, as the app does, while the browser plays the user.
SignIn finish_in_browser(Flow flow) {
    const std::string url = flow.url;
    auto cancel = std::make_shared<std::atomic_bool>(false);
    auto waiting = std::async(std::launch::async, [flow = std::move(flow), cancel]() mutable {
        return Flow::wait(std::move(flow), cancel);
    });
    BrowserRun browser = dump_dom(url);
    // A browser that got its page has already ended the attempt; one that never came back
    // must not leave the wait running out its five minutes.
    cancel->store(true);
    return {std::move(browser), waiting.get()};
}

// The paths (without query) the service was asked for, leaving out the browser's icon.
std::vector<std::string> paths_asked(const StandInService& service) {
    std::vector<std::string> paths;
    for (const auto& request : service.requests()) {
        const std::string target = request.at("path");
        const std::string path = target.substr(0, target.find('?'));
        if (path != "/favicon.ico") paths.push_back(request.at("method").get<std::string>() + " " + path);
    }
    return paths;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(BrowserSignIn, ApprovalEndsOnTheSuccessPageWithAKeyThatReadsTheBalance) {
    if (!have_chromium()) GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    const StandInService service({"--auto-approve", "--balance", "321", "--account-email", "mei@example.com",
                                  "--account-name", "梅"});
    Result<Flow> flow = Flow::start(service.base_url());
    ASSERT_TRUE(flow.has_value()) << flow.error().message();

    const SignIn sign_in = finish_in_browser(std::move(*flow));
    const BrowserRun& browser = sign_in.browser;
    ASSERT_TRUE(browser.exited && browser.status == 0) << browser.report();
    EXPECT_TRUE(has(browser.dom, "<title>已授权 · pelk</title>") && has(browser.dom, "可以回到 PELK Desktop 了"))
        << browser.report();
    ASSERT_TRUE(sign_in.result.has_value()) << sign_in.result.error().message() << "\n" << service.log();
    EXPECT_EQ(sign_in.result->email, "mei@example.com");
    EXPECT_EQ(sign_in.result->name, "梅");

    const auto me = pelk_desktop::api::me(service.base_url(), sign_in.result->secret);
    ASSERT_TRUE(me.has_value()) << me.error().message();
    EXPECT_EQ(me->balance, 321);
    EXPECT_EQ(paths_asked(service),
              (std::vector<std::string>{"GET /desktop/link", "POST /api/desktop/token", "GET /api/comfy/me"}));
}

TEST(BrowserSignIn, DenialEndsOnTheFailurePageWithTheServicesSentence) {
    if (!have_chromium()) GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    const StandInService service({"--auto-deny"});
    Result<Flow> flow = Flow::start(service.base_url());
    ASSERT_TRUE(flow.has_value()) << flow.error().message();

    const SignIn sign_in = finish_in_browser(std::move(*flow));
    const BrowserRun& browser = sign_in.browser;
    ASSERT_TRUE(browser.exited && browser.status == 0) << browser.report();
    const std::string sentence = "你在浏览器里拒绝了这次授权";
    EXPECT_TRUE(has(browser.dom, "<title>授权未完成 · pelk</title>") && has(browser.dom, sentence))
        << browser.report();
    ASSERT_FALSE(sign_in.result.has_value());
    EXPECT_EQ(sign_in.result.error().message(), sentence);
    EXPECT_EQ(paths_asked(service), std::vector<std::string>{"GET /desktop/link"});
}

TEST(BrowserSignIn, LinkPageShowsThisComputersLabelAsTextAboveBothButtons) {
    if (!have_chromium()) GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    const StandInService service;
    const ScopedEnv user("USER", "梅 <b>&</b>");
    Result<Flow> flow = Flow::start(service.base_url());
    ASSERT_TRUE(flow.has_value()) << flow.error().message();

    const BrowserRun page = dump_dom(flow->url);
    ASSERT_TRUE(page.exited && page.status == 0) << page.report();
    // The DOM as Chromium serializes it: markup in the label came out as text, not as an element.
    EXPECT_TRUE(has(page.dom, "设备“梅 &lt;b&gt;&amp;&lt;/b&gt; · macOS”上的 PELK Desktop")) << page.report();
    EXPECT_TRUE(has(page.dom, "<button type=\"submit\">授权登录</button>")) << page.report();
    EXPECT_TRUE(has(page.dom, "<button type=\"submit\">拒绝</button>")) << page.report();
}

}  // namespace

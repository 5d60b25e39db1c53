#pragma once

// Headless Chromium playing the user's browser: it loads one URL, follows every redirect
// and prints the DOM of the page it ends on.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelk_desktop::testing {

// Found when the build was configured; empty when there was none.
inline constexpr const char* kChromium = PELK_CHROMIUM;
inline constexpr auto kBrowserLimit = std::chrono::seconds(60);

inline bool have_chromium() { return access(kChromium, X_OK) == 0; }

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

struct BrowserRun {
    bool exited = false;  // on its own, within the time limit
    int status = -1;  // its exit status, when it exited
    std::string dom;  // what it printed: the DOM of the page it ended on
    std::string log;  // what it said on stderr, for failure messages

    std::string report() const {
        return std::string(exited ? "Chromium exited with " + std::to_string(status)
                                  : "Chromium did not finish in time and was killed") +
               "\n--- DOM ---\n" + dom + "\n--- stderr ---\n" + log;
    }
};

// Reads `fd` until end of file; false when the deadline came first.
inline bool read_to_end(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
inline bool exited_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        if (info.si_pid == pid) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Loads `url` in headless Chromium, which follows every redirect and prints the DOM of the
// page it ends on. Each run has a new profile and a new HOME, both removed afterwards.
// The browser and all its helper processes (its own process group) are killed once it has
// exited or when it runs past the limit.
inline BrowserRun dump_dom(const std::string& url) {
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
    std::ifstream log(log_path, std::ios::binary);
    run.log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return run;
}

}  // namespace pelk_desktop::testing

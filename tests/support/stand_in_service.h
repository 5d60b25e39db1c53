#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace pelk_desktop::testing {

// The stand-in service (service/server.py) running for the life of the object on a free
// port of 127.0.0.1. Every request it receives is recorded; `requests()` reads them back.
// The process and its temporary folder are gone when the object is destroyed; should the
// test process die first, the service notices its closed standard input and exits too.
class StandInService {
public:
    explicit StandInService(std::vector<std::string> flags = {}) : dir_(make_temp_dir()) {
        try {
            spawn(flags);
            wait_for_listening_line();
        } catch (const std::runtime_error& error) {
            terminate();
            std::string message = std::string("stand-in service did not start: ") + error.what() + "\n" + log();
            std::filesystem::remove_all(dir_);
            throw std::runtime_error(message);
        }
    }

    ~StandInService() {
        terminate();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Every request received so far, in arrival order, each
    // {"method", "path" (with query), "headers": [[name, value], ...] as sent, "body"}.
    std::vector<nlohmann::ordered_json> requests() const {
        std::vector<nlohmann::ordered_json> lines;
        std::ifstream in(record_path(), std::ios::binary);
        std::string line;
        // A line without its newline is still being written; it belongs to a later call.
        while (std::getline(in, line) && !in.eof()) {
            lines.push_back(nlohmann::ordered_json::parse(line));
        }
        return lines;
    }

    // What the service wrote to stderr so far: its request log and any traceback.
    std::string log() const {
        std::ifstream in(dir_ / "stderr.log", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static constexpr auto kStartTimeout = std::chrono::seconds(10);
    static constexpr auto kStopTimeout = std::chrono::seconds(5);

    static std::filesystem::path make_temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelk-service-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error(std::string("cannot create a temporary folder: ") + std::strerror(errno));
        }
        return pattern;
    }

    // A pipe whose ends are not inherited by programs this process starts later.
    static void make_pipe(int fds[2]) {
        if (pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    }

    std::filesystem::path record_path() const { return dir_ / "requests.jsonl"; }

    void spawn(const std::vector<std::string>& flags) {
        int in[2], out[2];
        make_pipe(in);
        make_pipe(out);
        stdin_fd_ = in[1];
        stdout_fd_ = out[0];

        const std::string err_path = (dir_ / "stderr.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

        std::vector<std::string> args = {PELK_PYTHON,
                                         PELK_SERVICE_SCRIPT,
                                         "--port",
                                         "0",
                                         "--record",
                                         record_path().string(),
                                         "--exit-on-stdin-close"};
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (failed) {
            pid_ = -1;
            throw std::runtime_error(std::string("cannot run " PELK_PYTHON ": ") + std::strerror(failed));
        }
    }

    void wait_for_listening_line() {
        const std::string prefix = "listening on http://127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        std::string output;
        while (output.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{.fd = stdout_fd_, .events = POLLIN};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
                throw std::runtime_error("no \"listening on\" line within 10 s");
            }
            char chunk[256];
            const ssize_t got = read(stdout_fd_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw std::runtime_error("it exited before listening");
            output.append(chunk, static_cast<size_t>(got));
        }
        if (!output.starts_with(prefix)) throw std::runtime_error("unexpected first line: " + output);
        port_ = std::atoi(output.c_str() + prefix.size());
    }

    // SIGTERM, then SIGKILL if the service has not exited in time; closes the pipes.
    void terminate() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!reaped_within(kStopTimeout)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        for (int* fd : {&stdin_fd_, &stdout_fd_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    bool reaped_within(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;  // held open: the service exits when it closes
    int stdout_fd_ = -1;
    int port_ = 0;
};

}  // namespace pelk_desktop::testing

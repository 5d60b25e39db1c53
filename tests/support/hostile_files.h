#pragma once

// What a messy or hostile disk puts where a file is expected, and a way to act as an
// ordinary user even when the tests run as root (whom file modes do not stop).

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_files {

// A FIFO at `path` that cannot hang a test for ever: if something opens it blocking and is
// stuck, a writer opens and closes it after `patience`, and the stuck reader sees the end.
class Fifo {
public:
    explicit Fifo(const std::filesystem::path& path, std::chrono::milliseconds patience = std::chrono::seconds(5))
        : path_(path) {
        ::mkfifo(path.c_str(), 0644);
        rescuer_ = std::thread([this, patience] {
            {
                std::unique_lock lock(mutex_);
                if (gone_.wait_for(lock, patience, [this] { return going_; })) return;
            }
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    ~Fifo() {
        {
            std::lock_guard lock(mutex_);
            going_ = true;
        }
        gone_.notify_one();
        rescuer_.join();
    }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable gone_;
    bool going_ = false;
    std::thread rescuer_;
};

// A file of `bytes` that takes no room on disk.
inline void make_sparse(const std::filesystem::path& path, off_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    (void)!::ftruncate(fd, bytes);
    ::close(fd);
}

// A disk that fills up: while this lives, a write that would make a file longer than
// `bytes` fails with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// The user and group an unprivileged run takes when the tests run as root.
inline constexpr uid_t NOBODY = 65534;
inline constexpr gid_t NOGROUP = 65534;

inline bool running_as_root() { return ::geteuid() == 0; }

// Gives everything below `dir` (and `dir` itself) to the unprivileged user, so a run as that
// user can work there as its owner. Does nothing unless the tests run as root.
inline void hand_to_unprivileged(const std::filesystem::path& dir) {
    if (!running_as_root()) return;
    (void)!::chown(dir.c_str(), NOBODY, NOGROUP);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        (void)!::lchown(entry.path().c_str(), NOBODY, NOGROUP);
    }
}

// Runs `body` in a child process as an ordinary user (the unprivileged user when the tests
// run as root, else the current one) and returns what it returned.
inline bool run_unprivileged(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (running_as_root() && (::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0)) ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_files

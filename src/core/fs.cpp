#include "core/fs.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"

namespace pelk_desktop::fs {

namespace {

Error errno_error(int code) { return Error::from(std::error_code(code, std::generic_category())); }

// Closes the descriptor on every path out of a function unless released.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Closes now and reports close's own failure, which can carry a deferred write error.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::string random_suffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Best effort: makes the rename itself durable. Some file systems refuse to sync a
// directory, which is no reason to report the write as failed.
void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<std::string> read_bytes(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno_error(errno));
    Descriptor file(fd);

    std::string content;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(errno));
        }
        if (count == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return content;
}

Result<std::string> read_text(const std::filesystem::path& path) {
    auto content = read_bytes(path);
    if (content && !text::is_valid_utf8(*content)) return fail(Error("不是有效的 UTF-8 文本"));
    return content;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno_error(errno));
    Descriptor file(fd);
    int code = write_all(file.get(), bytes);
    const int close_code = file.close();
    if (code == 0) code = close_code;
    if (code != 0) return fail(errno_error(code));
    return {};
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    std::filesystem::path temp;
    int fd = -1;
    // A name clash is only possible with a leftover of this same process id; retry a few times.
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = dir / fmt::format(".{}.{}.{}.tmp", path.filename().native(), ::getpid(), random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || (errno != EEXIST && errno != EINTR)) break;
    }
    if (fd < 0) return fail(errno_error(errno));

    Descriptor file(fd);
    int code = write_all(file.get(), bytes);
    if (code == 0) code = fsync_retrying(file.get());
    const int close_code = file.close();
    if (code == 0) code = close_code;
    if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(temp.c_str());
        return fail(errno_error(code));
    }
    sync_directory(dir);
    return {};
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

bool is_link(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ignored));
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto without_trailing_separator = [](const std::filesystem::path& path) {
        return path.has_relative_path() && !path.has_filename() ? path.parent_path() : path;
    };
    return without_trailing_separator(a) == without_trailing_separator(b);
}

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
}

}  // namespace pelk_desktop::fs

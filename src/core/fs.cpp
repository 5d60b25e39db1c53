#include "core/fs.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/descriptor.h"
#include "core/log.h"
#include "core/text.h"
#ifdef __APPLE__
#include "core/macos.h"
#endif

namespace pelk_desktop::fs {

namespace {

// What `read` takes from the password database's entry for `uid`; `otherwise` when it has none.
template <typename T, typename Read>
T from_password_entry(uid_t uid, T otherwise, Read read) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr ? read(*found) : otherwise;
}

// One text field of the password database's entry for `uid`; empty when there is none.
std::string password_entry_field(uid_t uid, char* passwd::*field) {
    return from_password_entry(uid, std::string(),
                               [&](const passwd& entry) { return std::string(entry.*field ? entry.*field : ""); });
}

// Closes the file and gives the first failure: `code` from the writes before, else the
// close's own, which can carry a deferred write error; 0 when both went well.
int close_after(Descriptor& file, int code) {
    const int closed = file.close();
    return code != 0 ? code : closed;
}

Error errno_error(int code) { return Error::from(std::error_code(code, std::generic_category())); }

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
#ifdef __APPLE__
    // There fsync only hands the data to the drive, which may still lose it from its cache in
    // a power cut; F_FULLFSYNC has the drive write it. A file system that refuses it (some
    // network and FAT volumes do) gets the fsync.
    int full = 0;
    do {
        full = ::fcntl(fd, F_FULLFSYNC);
    } while (full == -1 && errno == EINTR);
    if (full != -1) return 0;
#endif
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
    fsync_retrying(fd);
    ::close(fd);
}

std::string_view kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "命名管道";
    if (S_ISCHR(mode)) return "字符设备";
    if (S_ISBLK(mode)) return "块设备";
    if (S_ISSOCK(mode)) return "套接字";
    return "特殊文件";
}

Error too_long(const std::filesystem::path& path, std::size_t max_bytes) {
    log::get(log::Target::Fs).warn("{} 超过 {} 字节，没有读", text::to_valid_utf8(path.native()), max_bytes);
    return Error(fmt::format("文件超过 {} 字节", max_bytes));
}

Error not_users_own(const std::filesystem::path& path, uid_t owner) {
    const std::string name = owner_name(owner);
    log::get(log::Target::Fs)
        .warn("{} 属于用户 {}，不是当前用户的文件，没有读", text::to_valid_utf8(path.native()), name);
    return Error(fmt::format("这个文件属于用户 {}，不是你的", name));
}

// A link of another owner may point anywhere it likes, also at a file of the user's own.
Result<void> refuse_foreign_link(const std::filesystem::path& path, Owner owner) {
    struct stat link {};
    if (owner == Owner::User && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        link.st_uid != ::geteuid()) {
        return fail(not_users_own(path, link.st_uid));
    }
    return {};
}

// A folder gives the system's own error, as reading it would; anything else that is not a
// regular file, is too long or is another's when only the user's own may be read, is
// refused with a warning.
Result<void> refuse_unless_readable(const std::filesystem::path& path, const struct stat& info, std::size_t max_bytes,
                                    Owner owner) {
    if (S_ISDIR(info.st_mode)) return fail(errno_error(EISDIR));
    if (owner == Owner::User && info.st_uid != ::geteuid()) return fail(not_users_own(path, info.st_uid));
    if (!S_ISREG(info.st_mode)) {
        const auto kind = kind_of(info.st_mode);
        log::get(log::Target::Fs).warn("{} 是{}，不是普通文件，没有读", text::to_valid_utf8(path.native()), kind);
        return fail(Error(fmt::format("这里是{}，不是普通文件", kind)));
    }
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return fail(too_long(path, max_bytes));
    return {};
}

}  // namespace

Result<std::string> read_bytes(const std::filesystem::path& path, std::size_t max_bytes, Owner owner) {
    if (auto refused = refuse_foreign_link(path, owner); !refused) return fail(refused.error());
    // Looked at before opening, so not even a device is opened; the open file is checked again.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (auto refused = refuse_unless_readable(path, info, max_bytes, owner); !refused) return fail(refused.error());
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno_error(errno));
    Descriptor file(fd);
    if (::fstat(file.get(), &info) != 0) return fail(errno_error(errno));
    if (auto refused = refuse_unless_readable(path, info, max_bytes, owner); !refused) return fail(refused.error());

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
        // The file grew while it was read.
        if (content.size() > max_bytes) return fail(too_long(path, max_bytes));
    }
    return content;
}

Result<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes, Owner owner) {
    auto content = read_bytes(path, max_bytes, owner);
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
    if (const int code = close_after(file, write_all(file.get(), bytes)); code != 0) return fail(errno_error(code));
    return {};
}

namespace {

// The atomic replacement shared by both forms: `prepare` gets the new file's descriptor
// before anything is written to it and returns 0 or an errno value.
Result<void> replace_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                const std::function<int(int)>& prepare) {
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
    int code = prepare(file.get());
    if (code == 0) code = write_all(file.get(), bytes);
    if (code == 0) code = fsync_retrying(file.get());
    code = close_after(file, code);
    if (code == 0 && ::rename(temp.c_str(), path.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(temp.c_str());
        return fail(errno_error(code));
    }
    sync_directory(dir);
    return {};
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    return replace_atomically(path, bytes, mode, [](int) { return 0; });
}

Result<void> write_atomic_keeping(const std::filesystem::path& path, std::string_view bytes, mode_t mode, gid_t group) {
    // Created owner-only; the group comes first, so the group's bits never reach anyone else.
    return replace_atomically(path, bytes, 0600, [&](int fd) {
        mode_t kept = mode & 0770;
        if (::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
            log::get(log::Target::Fs)
                .warn("{} 的组没能保留（{}），新文件只给自己读写", text::to_valid_utf8(path.native()),
                      errno_error(errno).message());
            kept &= 0700;
        }
        return ::fchmod(fd, kept) == 0 ? 0 : errno;
    });
}

std::string owner_name(uid_t uid) {
    std::string name = password_entry_field(uid, &passwd::pw_name);
    return name.empty() ? std::to_string(uid) : name;
}

Result<std::optional<FileLock>> FileLock::try_take(const std::filesystem::path& path) {
    // The holder removes the file as it lets go; a file opened just before that is no
    // longer the lock, so the open starts over with the new one.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return fail(errno_error(errno).context("打不开锁文件 {}", text::to_valid_utf8(path.native())));
        FileLock lock(Descriptor(fd), path);
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) return fail(errno_error(errno));
        if (!S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            return fail(Error(fmt::format("锁文件 {} 不是当前用户的普通文件", text::to_valid_utf8(path.native()))));
        }
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return std::optional<FileLock>();
            return fail(errno_error(errno).context("锁不住 {}", text::to_valid_utf8(path.native())));
        }
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            return std::optional<FileLock>(std::move(lock));
        }
    }
    return fail(Error(fmt::format("锁文件 {} 一直在被替换", text::to_valid_utf8(path.native()))));
}

void FileLock::remove_and_release() {
    if (!file_) return;
    ::unlink(path_.c_str());
    file_.close();
}

Result<std::filesystem::path> ensure_own_folder(const std::filesystem::path& dir, std::string_view what) {
    std::error_code ec;
    if (!dir.parent_path().empty()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(errno_error(errno).context("建不了文件夹 {}", dir.string()));
    }
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return fail(errno_error(errno).context("看不到文件夹 {}", dir.string()));
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(Error(fmt::format("{} 不是文件夹（可能是链接），请把它换成一个普通文件夹", dir.string())));
    }
    if (info.st_uid != ::geteuid()) {
        return fail(
            Error(fmt::format("{}属于其他用户：{} 属于 {}，请把它改回你的账户（例如 sudo chown -R {} \"{}\"）", what,
                              dir.string(), owner_name(info.st_uid), owner_name(::geteuid()), dir.string())));
    }
    if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return fail(errno_error(errno).context("改不了 {} 的权限", dir.string()));
    }
    return dir;
}

Result<std::filesystem::path> write_target(const std::filesystem::path& path) {
    if (!is_link(path)) return path;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    struct stat info {};
    if (ec || ::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return fail(
            Error(fmt::format("{} 是链接，指向的不是你自己的普通文件，没有写", text::to_valid_utf8(path.native()))));
    }
    return target;
}

bool is_temporary_of(const std::filesystem::path& name, const std::filesystem::path& target) {
    const std::string& text = name.native();
    return text.starts_with("." + target.native() + ".") && text.ends_with(".tmp");
}

#ifdef __APPLE__

// The system's trash keeps its own record of where the item was; the Finder puts it back there.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& item, const std::filesystem::path&) {
    return macos::move_to_trash(item);
}

#else

namespace {

// $XDG_DATA_HOME, or ~/.local/share; empty when neither can be found.
std::filesystem::path data_home() {
    const char* named = std::getenv("XDG_DATA_HOME");
    if (named != nullptr && std::filesystem::path(named).is_absolute()) return named;
    const std::filesystem::path home = home_dir();
    return home.empty() ? home : home / ".local" / "share";
}

// The device a path is on, or would be once created: that of its nearest existing folder.
std::optional<dev_t> device_of(std::filesystem::path path) {
    for (;;) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) return info.st_dev;
        if (!path.has_relative_path()) return std::nullopt;
        path = path.parent_path();
    }
}

// The trash for something at `item` on `device`: the home trash when it is on that device,
// else the volume's own: .Trash/<uid> below a shared sticky .Trash at its top that root or
// the user made (anyone else's could read or remove what goes there), or .Trash-<uid> there.
std::filesystem::path trash_for(const std::filesystem::path& item, dev_t device) {
    const std::filesystem::path home_data = data_home();
    if (!home_data.empty() && device_of(home_data / "Trash") == device) return home_data / "Trash";
    std::filesystem::path top = item.parent_path();
    while (top.has_relative_path() && device_of(top.parent_path()) == device) top = top.parent_path();
    struct stat shared {};
    const std::filesystem::path admin = top / ".Trash";
    if (::lstat(admin.c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX) != 0 &&
        (shared.st_uid == 0 || shared.st_uid == ::geteuid())) {
        return admin / std::to_string(::geteuid());
    }
    return top / fmt::format(".Trash-{}", ::geteuid());
}

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local));
}

}  // namespace

Result<std::filesystem::path> move_to_trash(const std::filesystem::path& item, const std::filesystem::path& original) {
    std::error_code ec;
    const std::filesystem::path absolute_item = std::filesystem::absolute(item, ec);
    const std::filesystem::path absolute_original = std::filesystem::absolute(original, ec);
    struct stat info {};
    if (ec) return fail(Error::from(ec));
    if (::lstat(absolute_item.c_str(), &info) != 0) return fail(errno_error(errno));
    const std::filesystem::path trash = trash_for(absolute_item, info.st_dev);
    if (trash.empty()) return fail(Error("这个磁盘上没有废纸篓"));
    const std::filesystem::path files = trash / "files";
    if (!ensure_own_folder(trash, "废纸篓") || !ensure_own_folder(files, "废纸篓") ||
        !ensure_own_folder(trash / "info", "废纸篓")) {
        return fail(Error(fmt::format("废纸篓 {} 用不了", text::to_valid_utf8(trash.native()))));
    }
    // The original name when it is free, else that name with a random ending.
    const std::string base = absolute_original.filename().native();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = attempt == 0 ? base : fmt::format("{}.{}", base, random_suffix());
        const std::filesystem::path target = files / name;
        // The record claims the name: whoever creates it first owns the name in files/.
        const std::filesystem::path record = trash / "info" / (name + ".trashinfo");
        const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(errno_error(errno));
        }
        Descriptor file(fd);
        if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
            ::unlink(record.c_str());
            continue;
        }
        int code =
            write_all(file.get(), fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                              text::percent_encode(absolute_original.native(), "/"), local_time_now()));
        code = close_after(file, code);
        if (code == 0 && ::rename(absolute_item.c_str(), target.c_str()) != 0) code = errno;
        if (code != 0) {
            ::unlink(record.c_str());
            return fail(errno_error(code));
        }
        return target;
    }
    return fail(Error("废纸篓里找不到空的名字"));
}

#endif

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
    return password_entry_field(::getuid(), &passwd::pw_dir);
}

gid_t primary_group() {
    return from_password_entry(::geteuid(), ::getegid(), [](const passwd& entry) { return entry.pw_gid; });
}

bool group_is_private(gid_t group) {
    const uid_t me = ::geteuid();
    const std::string my_name = password_entry_field(me, &passwd::pw_name);
    if (my_name.empty() || primary_group() != group) return false;
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct group entry {};
    struct group* found = nullptr;
    while (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->gr_name == nullptr || my_name != found->gr_name) return false;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (my_name != *member) return false;
    }
    return true;
}

bool others_can_write(const std::filesystem::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return false;
    if (info.st_uid != ::geteuid() || (info.st_mode & S_IWOTH) != 0) return true;
    return (info.st_mode & S_IWGRP) != 0 && !group_is_private(info.st_gid);
}

bool is_own_link(const std::filesystem::path& path) {
    // Every hop: the link, and the folder the next name is looked up in, are the user's, so
    // no one else can change where the chain ends; so is the file at its end.
    constexpr int MOST_HOPS = 40;
    const auto own_folder = [](const std::filesystem::path& folder) {
        struct stat info {};
        return ::stat(folder.c_str(), &info) == 0 && info.st_uid == ::geteuid();
    };
    std::filesystem::path at = path;
    for (int hop = 0; hop <= MOST_HOPS; ++hop) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) return hop > 0 && errno == ENOENT;
        if (info.st_uid != ::geteuid()) return false;
        if (!S_ISLNK(info.st_mode)) return hop > 0;
        std::error_code error;
        const std::filesystem::path next = std::filesystem::read_symlink(at, error);
        if (error) return false;
        at = next.is_absolute() ? next : at.parent_path() / next;
        if (!own_folder(at.parent_path())) return false;
    }
    return false;
}

}  // namespace pelk_desktop::fs

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/descriptor.h"
#include "core/error.h"

namespace pelk_desktop::fs {

// The most bytes read from a file of ours (settings, credentials, a plugin's config.json or
// pyproject.toml), and from the Desktop app's list of installations, which may be long.
inline constexpr std::size_t SMALL_FILE_LIMIT = 1024 * 1024;
inline constexpr std::size_t LIST_FILE_LIMIT = 64 * 1024 * 1024;

// Whose file may be read: anyone's, or only one the current user owns (the file opened, and
// the link that led to it, if any), since someone else could have put there what they like.
enum class Owner { Anyone, User };

// The whole file as it is, when it is a regular file of at most `max_bytes`. A FIFO, a
// device or a socket in its place, a longer file, or with Owner::User a file of another
// owner, is never read (so nothing blocks on it or fills memory from it): the error says
// what it is, and a warning names it in the log.
Result<std::string> read_bytes(const std::filesystem::path& path, std::size_t max_bytes, Owner owner = Owner::Anyone);
// The same as UTF-8 text; an error when it cannot be read or is not UTF-8.
Result<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes, Owner owner = Owner::Anyone);

// The name of the account with this user id, or the number when it has none.
std::string owner_name(uid_t uid);

// An exclusive lock on a file of the user's own, created 0600 when missing, held while this
// object lives. Other processes' locks are seen at once (no waiting); a holder that died in
// any way has released its lock, so a lock is never stale.
class FileLock {
public:
    // The lock; nothing when another process holds it; an error when the file cannot be
    // opened, or is a link, not a regular file, or not the user's own.
    static Result<std::optional<FileLock>> try_take(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    // Deletes the file, then releases the lock: for a lock file that should not outlive its
    // holder. A process that opened the old file meanwhile sees it gone and starts over.
    void remove_and_release();

private:
    FileLock(Descriptor file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}

    Descriptor file_;
    std::filesystem::path path_;
};

// Creates or truncates the file (new files get `mode` before the umask) and writes the bytes.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Replaces the file's content atomically: the bytes go to a new file in the same folder,
// created with `mode` (before the umask), flushed, then renamed over the target. A failure
// at any step leaves the old file as it was and removes the temporary one. The error is
// the system's message; callers add their own context.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// The same for a file someone set up: the new file gets exactly `mode` (its bits for others
// dropped) and `group`, as the file it replaces had them. When the group cannot be given,
// the group's bits are dropped too, so no one may read it who could not read the old one.
Result<void> write_atomic_keeping(const std::filesystem::path& path, std::string_view bytes, mode_t mode, gid_t group);

// Moves a file or folder into the user's trash, where the file manager can put it back at
// `original` (its own path, or the path it had before it was renamed aside); returns where it
// went. Only a rename, never a copy: the home trash for what is on the home's volume, else
// that volume's own trash folder. An error when no trash can take it there. On macOS the
// system's own trash takes it (macos::move_to_trash), and puts it back where it is now.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& item, const std::filesystem::path& original);

// Creates the folder (and its parents) with mode 0700, or tightens an existing one of the
// user's own. The mode is set on the folder itself, never through a link; a link or another
// user's folder in its place is an error naming `what` it is and how to take it back.
Result<std::filesystem::path> ensure_own_folder(const std::filesystem::path& dir, std::string_view what);

// Where a write meant for `path` goes so that a link there keeps its place: the path itself
// when it is no link; for a link, its final target when that is a regular file of the user's
// own, else an error (a link to a folder, a device, another user's file or nothing).
Result<std::filesystem::path> write_target(const std::filesystem::path& path);

// Whether `name` is one of the temporary files write_atomic makes for a file named `target`.
bool is_temporary_of(const std::filesystem::path& name, const std::filesystem::path& target);

// What is at a path, false when that cannot be read: a folder or a regular file (links
// followed), or a symbolic link itself.
bool is_folder(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);
bool is_link(const std::filesystem::path& path);

// Path equality component by component, a trailing separator making no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The current user's home folder: $HOME, else the password database; empty when neither.
std::filesystem::path home_dir();

// The current user's primary group, as the password database has it.
gid_t primary_group();

// Whether the group holds the current user alone: their primary group, named as they are,
// with no other member. Debian and Ubuntu give every user such a private group; the shared
// primary group of the Mac ("staff") holds every local user.
bool group_is_private(gid_t group);

// Whether someone other than the current user may change what is in the folder: it is
// writable by others, or by a group that is not the user's private one, or it belongs to
// someone else. False when the folder cannot be read.
bool others_can_write(const std::filesystem::path& dir);

// Whether `path` is a link of the current user's own whose every further link, the folder
// each next name is looked up in, and what it leads to (when that exists) are theirs too: a
// link someone else made, or one through someone else's folder, could send a write to any
// file of the user's.
bool is_own_link(const std::filesystem::path& path);

}  // namespace pelk_desktop::fs

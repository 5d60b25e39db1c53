#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace pelk_desktop::fs {

// The most bytes read from a file of ours (settings, credentials, a plugin's config.json or
// pyproject.toml), and from the Desktop app's list of installations, which may be long.
inline constexpr std::size_t SMALL_FILE_LIMIT = 1024 * 1024;
inline constexpr std::size_t LIST_FILE_LIMIT = 64 * 1024 * 1024;

// The whole file as it is, when it is a regular file of at most `max_bytes`. A FIFO, a
// device or a socket in its place, or a longer file, is never read (so nothing blocks on
// it or fills memory from it): the error says what it is, and a warning names it in the log.
Result<std::string> read_bytes(const std::filesystem::path& path, std::size_t max_bytes);
// The same as UTF-8 text; an error when it cannot be read or is not UTF-8.
Result<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes);

// Creates or truncates the file (new files get `mode` before the umask) and writes the bytes.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Replaces the file's content atomically: the bytes go to a new file in the same folder,
// created with `mode` (before the umask), flushed, then renamed over the target. A failure
// at any step leaves the old file as it was and removes the temporary one. The error is
// the system's message; callers add their own context.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// What is at a path, false when that cannot be read: a folder or a regular file (links
// followed), or a symbolic link itself.
bool is_folder(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);
bool is_link(const std::filesystem::path& path);

// Path equality component by component, a trailing separator making no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The current user's home folder: $HOME, else the password database; empty when neither.
std::filesystem::path home_dir();

}  // namespace pelk_desktop::fs

#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace pelk_desktop::fs {

// The whole file as UTF-8 text; an error when it cannot be read or is not UTF-8.
Result<std::string> read_text(const std::filesystem::path& path);

// Replaces the file's content atomically: the bytes go to a new file in the same folder,
// created with `mode` (before the umask), flushed, then renamed over the target. A failure
// at any step leaves the old file as it was and removes the temporary one. The error is
// the system's message; callers add their own context.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The current user's home folder: $HOME, else the password database; empty when neither.
std::filesystem::path home_dir();

}  // namespace pelk_desktop::fs

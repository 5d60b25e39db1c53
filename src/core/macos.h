#pragma once

// What only macOS's own frameworks do, in plain C++ for the callers: core/macos.mm, the one
// Objective-C++ file, is built on Apple only, and nothing here knows the toolkit.

#include <filesystem>

#include "core/error.h"

namespace pelk_desktop::macos {

// Moves a file or folder to the trash as the Finder does: into the trash of the volume it is
// on, with the record the Finder's "Put Back" returns it by, to where it is now. Returns where
// it went (empty when the system does not say); the error says why it stayed.
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& item);

}  // namespace pelk_desktop::macos

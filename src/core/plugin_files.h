#pragma once

#include <array>

#include "core/embedded.h"

// The ComfyUI plugin exactly as it is written into an installation: its files, compiled in from
// plugin/comfyui-pelk/ at build time, in the order they are written (the list is PLUGIN_FILES
// in src/core/CMakeLists.txt; the build fails when the count here differs from it).
namespace pelk_desktop::plugin_files {
extern const std::array<pelk_desktop::EmbeddedFile, 13> FILES;
}

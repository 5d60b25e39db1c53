#pragma once

#include <array>

#include "core/embedded.h"

// The ComfyUI plugin exactly as it is written into an installation: its twelve files, compiled
// in from plugin/comfyui-pelk/ at build time, in the order they are written.
namespace pelk_desktop::plugin_files {
extern const std::array<pelk_desktop::EmbeddedFile, 12> FILES;
}

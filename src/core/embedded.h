#pragma once

#include <string_view>

namespace pelk_desktop {

// One file compiled into the program by the build (see cmake/embed.cmake).
struct EmbeddedFile {
    std::string_view path;
    std::string_view data;
};

}  // namespace pelk_desktop

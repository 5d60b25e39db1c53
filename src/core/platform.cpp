#include "core/platform.h"

#include <cstdlib>
#include <string>

#include "core/fs.h"

namespace pelk_desktop::platform {

namespace stdfs = std::filesystem;

stdfs::path settings_root(const Values& values) {
    if (!values.settings_variable.empty()) {
        // A relative value is ignored, as the desktop's base-directory rules ask.
        const char* named = std::getenv(std::string(values.settings_variable).c_str());
        if (named != nullptr && stdfs::path(named).is_absolute()) return named;
    }
    const stdfs::path home = fs::home_dir();
    if (home.empty()) return {};
    return home / values.settings_in_home;
}

}  // namespace pelk_desktop::platform

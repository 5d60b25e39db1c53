#include "core/platform.h"

#include <cstdlib>
#include <string>

#include "core/fs.h"

namespace pelk_desktop::platform {

namespace stdfs = std::filesystem;

namespace {

// The folder a variable names when it holds an absolute path (a relative value is ignored, as
// the desktop's base-directory rules ask), else `in_home` under the home; empty without either.
stdfs::path base_folder(std::string_view variable, std::string_view in_home) {
    if (!variable.empty()) {
        const char* named = std::getenv(std::string(variable).c_str());
        if (named != nullptr && stdfs::path(named).is_absolute()) return named;
    }
    const stdfs::path home = fs::home_dir();
    if (home.empty()) return {};
    return home / in_home;
}

}  // namespace

stdfs::path settings_root(const Values& values) {
    return base_folder(values.settings_variable, values.settings_in_home);
}

stdfs::path logs_dir(const Values& values) {
    const stdfs::path base = base_folder(values.logs_variable, values.logs_in_home);
    return base.empty() ? base : base / values.logs_folder;
}

stdfs::path cache_root(const Values& values) { return base_folder(values.cache_variable, values.cache_in_home); }

}  // namespace pelk_desktop::platform

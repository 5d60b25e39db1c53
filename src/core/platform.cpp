#include "core/platform.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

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

// The folder `name` in what base_folder gives, as people are told it.
std::string folder_as_told(std::string_view variable, std::string_view in_home, std::string_view name) {
    const std::string from_home = fmt::format("~/{}/{}/", in_home, name);
    if (variable.empty()) return from_home;
    return fmt::format("${}/{}/（默认 {}）", variable, name, from_home);
}

}  // namespace

stdfs::path settings_root(const Values& values) {
    return base_folder(values.settings_variable, values.settings_in_home);
}

stdfs::path logs_dir(const Values& values) {
    const stdfs::path base = base_folder(values.logs_variable, values.logs_in_home);
    return base.empty() ? base : base / values.logs_folder;
}

std::string settings_folder_as_told(std::string_view name, const Values& values) {
    return folder_as_told(values.settings_variable, values.settings_in_home, name);
}

std::string logs_dir_as_told(const Values& values) {
    return folder_as_told(values.logs_variable, values.logs_in_home, values.logs_folder);
}

stdfs::path cache_root(const Values& values) { return base_folder(values.cache_variable, values.cache_in_home); }

}  // namespace pelk_desktop::platform

#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "core/error.h"

namespace pelk_desktop::log {

// One logger per module, named by the module's path.
enum class Target { App, Settings, Http, Comfy, Update, Fs, Auth };

std::string_view target_name(Target target);

// Sets up the process-wide log facility: the filter in spdlog syntax
// ("info" when empty, e.g. "warn,pelk_desktop::http=off") and the colour style
// ("always", "never", anything else = auto). Safe to call again; later calls
// replace the filter and style.
void init(std::string_view filter, std::string_view style);

// init() from the environment: PELK_LOG and PELK_LOG_STYLE.
void init_from_env();

// Also writes every record, escaped as on the console, to "pelk-desktop.log" in `folder`
// (created 0700), rotated at 1 MiB with three older files kept.
Result<void> write_to_files(const std::filesystem::path& folder);

// Adds a sink that receives every record of every target (tests capture the log with it).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

spdlog::logger& get(Target target);

// Writes out what every sink still buffers (before an exit that skips the destructors).
void flush();

}  // namespace pelk_desktop::log

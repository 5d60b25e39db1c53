#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "core/error.h"

namespace pelk_desktop::log {

// One logger per module, named by the module's path.
enum class Target { App, Settings, Http, Comfy, Update, Fs, Auth };

std::string_view target_name(Target target);

// The most bytes of one record the log writes (after its escapes), and of a body (an answer
// from a server) a record should quote: one line cannot push the rest out of the files.
inline constexpr std::size_t RECORD_LIMIT = 8 * 1024;
inline constexpr std::size_t BODY_LIMIT = 1024;

// The text when it has at most `max_bytes`, else its first bytes up to there (never part of
// a UTF-8 sequence) followed by "…（共 N 字节）", N the length of the whole text.
std::string excerpt(std::string_view text, std::size_t max_bytes);

// Sets up the process-wide log facility: the filter in spdlog syntax
// ("info" when empty, e.g. "warn,pelk_desktop::http=off") and the colour style
// ("always", "never", anything else = auto). Safe to call again; later calls
// replace the filter and style.
void init(std::string_view filter, std::string_view style);

// init() from the environment: PELK_LOG and PELK_LOG_STYLE.
void init_from_env();

// Also writes every record, escaped and capped as on the console, to "pelk-desktop.log" in `folder`
// (created 0700), rotated at 1 MiB with three older files kept.
Result<void> write_to_files(const std::filesystem::path& folder);

// Adds a sink that receives every record of every target (tests capture the log with it).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

spdlog::logger& get(Target target);

// From here on records go to the files and added sinks only, not to the console (the program
// has said what it had to say there).
void stop_console();

// Writes out what every sink still buffers (before an exit that skips the destructors).
void flush();

}  // namespace pelk_desktop::log

#include "core/log.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/details/registry.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"

namespace pelk_desktop::log {

namespace {

constexpr const char* LOG_FILE = "pelk-desktop.log";
constexpr std::size_t LOG_FILE_BYTES = 1024 * 1024;
constexpr std::size_t OLDER_LOG_FILES = 3;

constexpr std::array<Target, 7> TARGETS = {Target::App,    Target::Settings, Target::Http, Target::Comfy,
                                           Target::Update, Target::Fs,       Target::Auth};

bool continues_sequence(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The largest length of at most `max_bytes` that does not end inside a UTF-8 sequence.
std::size_t character_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    std::size_t end = max_bytes;
    while (end > 0 && max_bytes - end < 3 && continues_sequence(text[end])) --end;
    return continues_sequence(text[end]) ? max_bytes : end;
}

std::string whole_length(std::size_t bytes) { return fmt::format("…（共 {} 字节）", bytes); }

// The record as the sinks get it: every control and reordering character written as an
// escape, and cut after RECORD_LIMIT bytes between two characters, so that neither an escape
// nor a UTF-8 sequence is split. Escaping can make a record six times longer, so a long one is
// escaped character by character only as far as the limit.
std::string written_record(std::string_view payload) {
    if (payload.size() <= RECORD_LIMIT) {
        std::string escaped = text::escape_control_characters(payload);
        if (escaped.size() <= RECORD_LIMIT) return escaped;
    }
    std::string kept;
    for (std::size_t at = 0; at < payload.size();) {
        std::size_t end = at + 1;
        while (end < payload.size() && end - at < 4 && continues_sequence(payload[end])) ++end;
        const std::string character = text::escape_control_characters(payload.substr(at, end - at));
        if (kept.size() + character.size() > RECORD_LIMIT) break;
        kept += character;
        at = end;
    }
    return kept + whole_length(payload.size());
}

// Every record fans out from here to the console and to any added sink, with its control
// characters and its reordering characters written as escapes: text from outside can
// neither start a forged line, nor steer the terminal, nor make a line read otherwise.
class EscapingFanOut final : public spdlog::sinks::dist_sink_mt {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string_view payload(message.payload.data(), message.payload.size());
        const std::string escaped = written_record(payload);
        if (escaped == payload) return spdlog::sinks::dist_sink_mt::sink_it_(message);
        spdlog::details::log_msg copy = message;
        copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
        spdlog::sinks::dist_sink_mt::sink_it_(copy);
    }
};

struct State {
    std::mutex mutex;
    bool initialized = false;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out = std::make_shared<EscapingFanOut>();
    std::shared_ptr<spdlog::sinks::sink> console;
    std::shared_ptr<spdlog::sinks::sink> file;
    std::array<std::shared_ptr<spdlog::logger>, TARGETS.size()> loggers;
};

State& state() {
    static State instance;
    return instance;
}

spdlog::color_mode color_mode(std::string_view style) {
    if (style == "always") return spdlog::color_mode::always;
    if (style == "never") return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

// A record of note is on disk at once, so the log shows a problem while it lasts; the log is
// small enough that this costs nothing.
std::shared_ptr<spdlog::logger> make_logger(std::string name, std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out) {
    auto logger = std::make_shared<spdlog::logger>(std::move(name), std::move(fan_out));
    logger->flush_on(spdlog::level::info);
    return logger;
}

// Expects the state's mutex to be held.
void init_locked(State& s, std::string_view filter, std::string_view style) {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode(style));
    if (s.console) s.fan_out->remove_sink(s.console);
    s.fan_out->add_sink(console);
    s.console = console;

    // Registering every logger up front makes load_levels reach all of them, and the
    // registry hands the same levels to any logger registered later.
    for (std::size_t i = 0; i < TARGETS.size(); ++i) {
        const std::string name(target_name(TARGETS[i]));
        auto& logger = s.loggers[i];
        if (!logger) logger = make_logger(name, s.fan_out);
        if (spdlog::get(name) != logger) {
            spdlog::drop(name);
            spdlog::register_logger(logger);
        }
    }

    // A new filter replaces the old one completely: levels it does not mention go back to info.
    auto info = spdlog::level::info;
    spdlog::details::registry::instance().set_levels({}, &info);
    spdlog::cfg::helpers::load_levels(filter.empty() ? std::string("info") : std::string(filter));
    s.initialized = true;
}

State& initialized_state(std::unique_lock<std::mutex>& lock) {
    State& s = state();
    lock = std::unique_lock(s.mutex);
    if (!s.initialized) {
        try {
            init_locked(s, {}, {});
        } catch (const std::exception&) {
            // Logging must never take the program down; the loggers still exist.
        }
    }
    return s;
}

}  // namespace

std::string_view target_name(Target target) {
    switch (target) {
        case Target::App:
            return "pelk_desktop::app";
        case Target::Settings:
            return "pelk_desktop::settings";
        case Target::Http:
            return "pelk_desktop::http";
        case Target::Comfy:
            return "pelk_desktop::comfy";
        case Target::Update:
            return "pelk_desktop::update";
        case Target::Fs:
            return "pelk_desktop::fs";
        case Target::Auth:
            return "pelk_desktop::auth";
    }
    return "pelk_desktop";
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    return std::string(text.substr(0, character_boundary(text, max_bytes))) + whole_length(text.size());
}

void init(std::string_view filter, std::string_view style) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    try {
        init_locked(s, filter, style);
    } catch (const std::exception&) {
        // Logging must never take the program down; the loggers still exist.
    }
}

void init_from_env() {
    const char* filter = std::getenv("PELK_LOG");
    const char* style = std::getenv("PELK_LOG_STYLE");
    init(filter ? filter : "", style ? style : "");
}

Result<void> write_to_files(const std::filesystem::path& folder) {
    auto made = fs::ensure_own_folder(folder, "日志目录");
    if (!made) return fail(made.error());
    try {
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / LOG_FILE).string(), LOG_FILE_BYTES,
                                                                           OLDER_LOG_FILES);
        std::unique_lock<std::mutex> lock;
        State& s = initialized_state(lock);
        if (s.file) s.fan_out->remove_sink(s.file);
        s.fan_out->add_sink(file);
        s.file = std::move(file);
    } catch (const std::exception& error) {
        return fail(Error(error.what()).context("打不开日志文件 {}", (folder / LOG_FILE).string()));
    }
    return {};
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    std::unique_lock<std::mutex> lock;
    initialized_state(lock).fan_out->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    std::unique_lock<std::mutex> lock;
    initialized_state(lock).fan_out->remove_sink(sink);
}

spdlog::logger& get(Target target) {
    std::unique_lock<std::mutex> lock;
    State& s = initialized_state(lock);
    auto& logger = s.loggers[static_cast<std::size_t>(target)];
    if (!logger) {
        // Only reachable when the first set-up failed half way.
        logger = make_logger(std::string(target_name(target)), s.fan_out);
    }
    return *logger;
}

void stop_console() {
    std::unique_lock<std::mutex> lock;
    State& s = initialized_state(lock);
    if (s.console) s.fan_out->remove_sink(s.console);
    s.console.reset();
}

void flush() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

}  // namespace pelk_desktop::log

/*
 * Collects log output in memory for as long as one object lives and hands it back as plain
 * structs. The constructor attaches a ring buffer to the program's log and the destructor detaches
 * it, so the object has to be created before the code whose lines a test wants to see. lines()
 * copies out what the ring holds at that moment, and messages() filters such a copy.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/log.h"

// Records every log line of every target while it lives.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string logger;
        std::string message;
    };

    // The ring keeps 256 records and then drops the oldest for each new one: after 300 lines, only
    // the last 256 can be read back.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        pelk_desktop::log::add_sink(sink_);
    }
    ~LogCapture() { pelk_desktop::log::remove_sink(sink_); }
    // A copy would share the sink, and the first of the two to be destroyed would detach it from
    // both.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::vector<Line> result;
        for (const auto& record : sink_->last_raw()) {
            // The record holds string views, so name and message are copied by pointer and length
            // into strings that outlive it.
            result.push_back({record.level, std::string(record.logger_name.data(), record.logger_name.size()),
                              std::string(record.payload.data(), record.payload.size())});
        }
        return result;
    }

    // The lines one target wrote at one level.
    std::vector<std::string> messages(pelk_desktop::log::Target target, spdlog::level::level_enum level) const {
        std::vector<std::string> result;
        for (const auto& line : lines()) {
            if (line.logger == pelk_desktop::log::target_name(target) && line.level == level) {
                result.push_back(line.message);
            }
        }
        return result;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

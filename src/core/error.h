#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelk_desktop {

// A failure as a value: the outermost message is what the user sees, the causes
// (outermost first) complete the story for the log.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    static Error from(const std::error_code& code) { return Error(code.message()); }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The message and every cause, joined by ": ".
    std::string chain() const {
        std::string text = message_;
        for (const auto& cause : causes_) {
            text += ": ";
            text += cause;
        }
        return text;
    }

    // Wraps this error in an outer message, e.g. error.context("写入 {}", path).
    template <typename... Args>
    Error context(fmt::format_string<Args...> format, Args&&... args) const {
        Error outer(fmt::format(format, std::forward<Args>(args)...));
        outer.causes_.reserve(causes_.size() + 1);
        outer.causes_.push_back(message_);
        outer.causes_.insert(outer.causes_.end(), causes_.begin(), causes_.end());
        return outer;
    }

    // The same error with its message and every cause passed through `rewrite`.
    template <typename F>
    Error rewritten(F&& rewrite) const {
        Error copy(rewrite(message_));
        copy.causes_.reserve(causes_.size());
        for (const auto& cause : causes_) copy.causes_.push_back(rewrite(cause));
        return copy;
    }

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace pelk_desktop

#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tallyglass {

// Every failure the program reports is an exception derived from Error; its description is the
// fixed English text of the failure's case, or the platform's own text for platform failures.
class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    // A failure worded twice: the description in English for the log, shown in the user's
    // language for a window or a menu.
    Error(std::string description, std::string shown)
        : description_(std::move(description)), shown_(std::move(shown)) {}

    const std::string& description() const noexcept { return description_; }
    const std::string& shownText() const noexcept { return shown_ ? *shown_ : description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
    std::optional<std::string> shown_;
};

// The JSON reader's error: malformed text, a missing required member or a value of the wrong kind.
// The description names the member's path, for example
// "rateLimitsByLimitId.codex.secondary.resetsAt: expected a number, found a string".
class DecodingError : public Error {
public:
    using Error::Error;
};

// A failure reported by the operating system, in its own words: the description in English, the
// shown text in the user's language (strerror).
class SystemError : public Error {
public:
    explicit SystemError(int code);
    SystemError(int code, std::string description) : Error(std::move(description)), code_(code) {}
    SystemError(int code, std::string description, std::string shown)
        : Error(std::move(description), std::move(shown)), code_(code) {}

    int code() const noexcept { return code_; }

private:
    int code_;
};

// The user-facing text of any failure: the description of an Error, what() of anything else.
std::string describe(const std::exception& error);
std::string describe(const std::exception_ptr& error);

}  // namespace tallyglass

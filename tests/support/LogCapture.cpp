/*
 * Collects log lines in memory so that a test can compare them as text. The constructor installs
 * one sink through setLogSinks, spdlog's base_sink passes it each message, and the destructor
 * hands over an empty list rather than putting earlier sinks back.
 */
#include "support/LogCapture.h"

#include <algorithm>

namespace tallyglass::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    // base_sink already holds mutex_ when it calls this, and a std::mutex cannot be taken twice by
    // one thread, so locking here as snapshot() does would deadlock.
    void sink_it_(const spdlog::details::log_msg& message) override {
        std::string line(message.logger_name.data(), message.logger_name.size());
        line += ' ';
        auto level = spdlog::level::to_string_view(message.level);
        line.append(level.data(), level.size());
        line += ": ";
        line.append(message.payload.data(), message.payload.size());
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    setLogSinks({sink_});
}

LogCapture::~LogCapture() {
    setLogSinks({});
}

std::vector<std::string> LogCapture::lines() const {
    return sink_->snapshot();
}

bool LogCapture::contains(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

void LogCapture::clear() {
    sink_->reset();
}

}  // namespace tallyglass::testing

/*
 * Hands out one spdlog logger per category, each feeding a shared dispatch sink that cleans a
 * message and passes it to the current targets. A process-wide registry holds the loggers, the
 * level and that sink, and its mutex guards every change to them. The first request for a logger
 * installs the default targets unless setLogSinks came earlier; a level change reaches existing
 * loggers at once and later ones at creation.
 */
#include "support/Logging.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/systemd_sink.h>

#include "support/Text.h"

namespace tallyglass {
namespace {

// Every logger writes to this one sink, which forwards to a replaceable list, so the targets can
// change while other threads log. Messages carry texts of peers (Codex's errors, its standard
// error): each is made one line and cut here, the one place every log line passes.
class DispatchSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void setTargets(std::vector<spdlog::sink_ptr> targets) {
        // base_sink holds this same mutex around sink_it_ and flush_, so the list cannot change
        // halfway through a message.
        std::lock_guard lock(mutex_);
        targets_ = std::move(targets);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string_view payload(message.payload.data(), message.payload.size());
        const std::string cleaned = loggableText(payload);
        // The copy keeps the level, time and logger name; its payload only views cleaned, which
        // therefore has to outlive the loop.
        spdlog::details::log_msg line = message;
        line.payload = spdlog::string_view_t(cleaned.data(), cleaned.size());
        for (auto& target : targets_) {
            target->log(line);
        }
    }
    void flush_() override {
        for (auto& target : targets_) {
            target->flush();
        }
    }

private:
    std::vector<spdlog::sink_ptr> targets_;
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>();
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    // Separate from hasTargets: an empty list is also a choice, and logger() must not replace it
    // with the defaults.
    bool sinksChosen = false;
    bool hasTargets = false;
    spdlog::level::level_enum level = spdlog::level::info;

    // Without targets every level is off, so a discarded line is not even formatted.
    spdlog::level::level_enum effectiveLevel() const {
        return hasTargets ? level : spdlog::level::off;
    }
    void applyLevel() {
        for (auto& [category, entry] : loggers) {
            entry->set_level(effectiveLevel());
        }
    }
    void chooseSinks(std::vector<spdlog::sink_ptr> sinks) {
        // Has to be read before the move below gives the list away.
        hasTargets = !sinks.empty();
        dispatch->setTargets(std::move(sinks));
        sinksChosen = true;
        applyLevel();
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::vector<spdlog::sink_ptr> defaultSinks() {
    if (std::getenv("JOURNAL_STREAM") != nullptr) {
        return {std::make_shared<spdlog::sinks::systemd_sink_mt>("tallyglass")};
    }
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern("%Y-%m-%d %H:%M:%S.%e tallyglass[%P] %n %l: %v");
    return {sink};
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& category) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.sinksChosen) {
        r.chooseSinks(defaultSinks());
    }
    // operator[] inserts a null pointer for a new category, which the test below turns into a
    // logger.
    auto& entry = r.loggers[category];
    if (!entry) {
        entry = std::make_shared<spdlog::logger>(category, r.dispatch);
        entry->set_level(r.effectiveLevel());
        entry->flush_on(spdlog::level::info);
    }
    return entry;
}

void setLogSinks(std::vector<spdlog::sink_ptr> sinks) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.chooseSinks(std::move(sinks));
}

void setLogLevel(LogLevel level) {
    // Indexed by LogLevel, so the order must match its enumerators: warn is 2 and picks spdlog's
    // warn.
    static constexpr spdlog::level::level_enum kLevels[] = {
        spdlog::level::debug, spdlog::level::info, spdlog::level::warn, spdlog::level::err};
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = kLevels[static_cast<int>(level)];
    r.applyLevel();
}

std::string_view logLevelName(LogLevel level) {
    return kLogLevelNames.at(static_cast<std::size_t>(level));
}

}  // namespace tallyglass

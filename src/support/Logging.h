#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "support/LogLevel.h"

namespace tallyglass {

// One logger per category ("LimitMonitor", "CodexAppServerClient", "Notifications", ...), all
// writing to the process's sinks: the journal when started under systemd (JOURNAL_STREAM set),
// standard error otherwise. Loggers are created on first use and shared; safe from any thread.
std::shared_ptr<spdlog::logger> logger(const std::string& category);

// Replaces the sinks of every logger, present and future (tests capture lines this way; the
// headless mode silences logs unless asked for them). An empty list discards all log lines.
void setLogSinks(std::vector<spdlog::sink_ptr> sinks);

// The lowest level written by every logger, present and future; info until set.
void setLogLevel(LogLevel level);

}  // namespace tallyglass

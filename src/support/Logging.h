#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace tallyglass {

// One logger per category ("LimitMonitor", "CodexAppServerClient", "Notifications", ...), all
// writing to the process's sinks: the journal when started under systemd (JOURNAL_STREAM set),
// standard error otherwise. Loggers are created on first use and shared; safe from any thread.
std::shared_ptr<spdlog::logger> logger(const std::string& category);

// Replaces the sinks of every logger, present and future (tests capture lines this way; the
// headless mode silences logs unless asked for them). An empty list discards all log lines.
void setLogSinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace tallyglass

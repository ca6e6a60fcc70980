#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "config/AppConfiguration.h"
#include "monitor/LimitMonitor.h"

namespace tallyglass {

// Where the process-wide monitor runs.
struct LiveMonitorRuntime {
    boost::asio::any_io_executor monitorExecutor;  // the monitor's strand is made on it
    boost::asio::any_io_executor ioExecutor;       // the app-server clients' I/O
    std::shared_ptr<Application> application;
};

// The process's monitor: the configured fixed notifier or the system one, the Codex resolver for
// the configured path, app-server clients on runtime.ioExecutor.
std::shared_ptr<LimitMonitor> makeLiveMonitor(const AppConfiguration& configuration,
                                              LiveMonitorRuntime runtime);

}  // namespace tallyglass

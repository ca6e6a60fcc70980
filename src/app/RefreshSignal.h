#pragma once

#include <memory>

#include <boost/asio/signal_set.hpp>

#include "monitor/LimitMonitor.h"

namespace tallyglass {

// Refreshes the monitor at every signal the set waits for (SIGUSR1), for as long as the set
// lives: `tallyglass --refresh` and `kill -USR1` ask for a refresh as the Refresh control does.
inline void refreshOnSignal(boost::asio::signal_set& set, std::weak_ptr<LimitMonitor> monitor) {
    set.async_wait([&set, monitor](const boost::system::error_code& error, int) {
        if (error) {
            return;
        }
        if (auto live = monitor.lock()) {
            live->refreshNow();
        }
        refreshOnSignal(set, monitor);
    });
}

}  // namespace tallyglass

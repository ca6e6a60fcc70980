#pragma once

#include <boost/asio/awaitable.hpp>

#include "support/Instant.h"

namespace tallyglass {

// Wall-clock time and sleeping, injected so that tests run the poll loop in virtual time.
class MonitorClock {
public:
    virtual ~MonitorClock() = default;

    virtual Instant now() const = 0;
    // Suspends the calling coroutine for the duration without blocking its thread. A duration that
    // cannot be expressed as a 64-bit count of nanoseconds (infinity included) never ends.
    virtual boost::asio::awaitable<void> sleep(Seconds duration) = 0;
};

// The system clock and an Asio steady timer on the caller's executor.
class SystemMonitorClock final : public MonitorClock {
public:
    Instant now() const override;
    boost::asio::awaitable<void> sleep(Seconds duration) override;
};

}  // namespace tallyglass

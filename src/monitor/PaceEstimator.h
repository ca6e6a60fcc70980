#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "limits/RateLimitSnapshot.h"
#include "support/Instant.h"

namespace tallyglass {

// How fast the weekly quota is being used, as of the latest reading.
struct PaceEstimate {
    enum class Kind {
        notEnoughReadings,  // fewer than three readings, or spanning under 30 minutes
        idle,               // the fitted rate is not positive
        projected,          // a positive rate and the instant it would use up what remains
    };

    Kind kind = Kind::notEnoughReadings;
    // Used percent per hour, the slope of the fitted line; absent without enough readings.
    std::optional<double> ratePercentPerHour;
    // now + remaining / rate; projected only. Absent too when a vanishing rate puts it past the
    // end of the year 9999, where dates stop being written with four digits.
    std::optional<Instant> projectedExhaustion;
    // True when the projected exhaustion comes before the window's reset.
    bool beforeReset = false;
    Instant resetsAt;  // of the window the readings belong to
    Instant at;        // the latest reading's check time: the estimate's "now"

    friend bool operator==(const PaceEstimate&, const PaceEstimate&) = default;
};

// The readings of one run for the current weekly window, and the least-squares pace through
// them. Pure: the caller feeds every applied snapshot (refreshes and pushes alike) in order.
class PaceEstimator {
public:
    struct Reading {
        Instant checkedAt;
        double usedPercent = 0;

        friend bool operator==(const Reading&, const Reading&) = default;
    };

    static constexpr double window = 6 * 3600;  // seconds of readings kept before the latest
    // At the 5-second minimum poll interval six hours hold this many readings; pushes on top
    // of that drop the oldest rather than grow the history.
    static constexpr std::size_t capacity = 4320;
    static constexpr std::size_t minimumReadings = 3;
    static constexpr double minimumSpan = 30 * 60;  // seconds from the first to the last reading

    // A snapshot of another weekly window (a new resetsAt) starts afresh.
    void add(const RateLimitSnapshot& snapshot);
    // Starts the weekly window that resets at resetsAt from readings kept earlier (by an
    // earlier run, say), in any order; the next add() of that window goes on from them.
    void restore(std::vector<Reading> readings, Instant resetsAt);
    // Absent before the first reading.
    std::optional<PaceEstimate> estimate() const;

    const std::deque<Reading>& readings() const { return readings_; }

private:
    std::deque<Reading> readings_;
    Instant resetsAt_;
    double remainingPercent_ = 0;
};

}  // namespace tallyglass

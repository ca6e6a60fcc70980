/*
 * Keeps a time-ordered queue of used-percent readings for one weekly window and fits a straight
 * line through them to project when the quota runs out. Readings enter through add, one at a time,
 * or through restore, in bulk; both trim the queue to the same age and size limits and record the
 * remaining percent. estimate changes nothing and measures from the latest reading, not from the
 * wall clock.
 */
#include "monitor/PaceEstimator.h"

#include <algorithm>
#include <cmath>

namespace tallyglass {
namespace {

constexpr double kSecondsPerHour = 3600;
constexpr double kLastWrittenSecond = 253'402'300'799;  // 9999-12-31T23:59:59Z

}  // namespace

void PaceEstimator::add(const RateLimitSnapshot& snapshot) {
    // Readings of two windows must not share a line: use starts over at a reset, which would bend
    // the slope.
    if (!readings_.empty() && snapshot.resetsAt != resetsAt_) {
        readings_.clear();
    }
    // A wall clock set back leaves readings "after" this one: they belong to another timeline.
    while (!readings_.empty() && readings_.back().checkedAt > snapshot.checkedAt) {
        readings_.pop_back();
    }
    resetsAt_ = snapshot.resetsAt;
    remainingPercent_ = snapshot.remainingPercent;
    readings_.push_back({snapshot.checkedAt, snapshot.usedPercent});
    const Instant oldestKept = snapshot.checkedAt - Seconds(window);
    // The reading just added is never older than the cutoff, so the loop stops before the queue is
    // empty and front() stays valid.
    while (readings_.front().checkedAt < oldestKept || readings_.size() > capacity) {
        readings_.pop_front();
    }
}

void PaceEstimator::restore(std::vector<Reading> readings, Instant resetsAt) {
    std::sort(readings.begin(), readings.end(),
              [](const Reading& a, const Reading& b) { return a.checkedAt < b.checkedAt; });
    // Sorted oldest first, so erasing from the start keeps the newest readings.
    if (readings.size() > capacity) {
        readings.erase(readings.begin(), readings.end() - static_cast<std::ptrdiff_t>(capacity));
    }
    readings_.assign(readings.begin(), readings.end());
    resetsAt_ = resetsAt;
    if (!readings_.empty()) {
        // Stored readings carry no remaining percent, so it is derived: 37 used gives 63. The
        // clamp keeps a used value above 100 from giving a negative remainder.
        remainingPercent_ = std::clamp(100 - readings_.back().usedPercent, 0.0, 100.0);
        const Instant oldestKept = readings_.back().checkedAt - Seconds(window);
        while (readings_.front().checkedAt < oldestKept) {
            readings_.pop_front();
        }
    }
}

std::optional<PaceEstimate> PaceEstimator::estimate() const {
    if (readings_.empty()) {
        return std::nullopt;
    }
    PaceEstimate estimate;
    estimate.resetsAt = resetsAt_;
    estimate.at = readings_.back().checkedAt;
    const Instant origin = readings_.front().checkedAt;
    // Returns with the default kind, notEnoughReadings, and no rate.
    if (readings_.size() < minimumReadings || (estimate.at - origin).count() < minimumSpan) {
        return estimate;
    }

    // Least squares through (hours since the first reading, used percent); hours from the first
    // reading keep the sums well inside a double's precision.
    const double count = static_cast<double>(readings_.size());
    double meanHours = 0;
    double meanUsed = 0;
    for (const auto& reading : readings_) {
        meanHours += (reading.checkedAt - origin).count() / kSecondsPerHour;
        meanUsed += reading.usedPercent;
    }
    meanHours /= count;
    meanUsed /= count;
    // Readings of 10, 12 and 14 percent at hours 0, 1 and 2 give a covariance of 4 and a variance
    // of 2, so a rate of 2 percent per hour.
    double covariance = 0;
    double variance = 0;
    for (const auto& reading : readings_) {
        const double dh = (reading.checkedAt - origin).count() / kSecondsPerHour - meanHours;
        covariance += dh * (reading.usedPercent - meanUsed);
        variance += dh * dh;
    }
    const double rate = covariance / variance;  // variance > 0: the span is at least 30 minutes
    estimate.ratePercentPerHour = rate;
    // Written as a negation so that a NaN rate also ends up idle.
    if (!(rate > 0)) {
        estimate.kind = PaceEstimate::Kind::idle;
        return estimate;
    }

    estimate.kind = PaceEstimate::Kind::projected;
    // With 40 percent left at 8 percent per hour this lies 5 hours, or 18000 seconds, after the
    // latest reading.
    const double exhaustion =
        secondsSinceEpoch(estimate.at) + remainingPercent_ / rate * kSecondsPerHour;
    if (std::isfinite(exhaustion) && exhaustion <= kLastWrittenSecond) {
        estimate.projectedExhaustion = instantFromSeconds(exhaustion);
        estimate.beforeReset = *estimate.projectedExhaustion < resetsAt_;
    }
    return estimate;
}

}  // namespace tallyglass

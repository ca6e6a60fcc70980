#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "limits/RateLimitSnapshot.h"
#include "monitor/PaceEstimator.h"
#include "support/Instant.h"

namespace tallyglass {

enum class LimitNotificationEvent { lowQuota, redQuota, quotaExhausted, quotaIncreased };

std::string_view rawValue(LimitNotificationEvent event);
std::optional<LimitNotificationEvent> limitNotificationEventFromRawValue(std::string_view text);
std::string title(LimitNotificationEvent event);
// Only current is read.
std::string body(LimitNotificationEvent event, const RateLimitSnapshot& previous,
                 const RateLimitSnapshot& current);

// At the pace of use the weekly quota runs out before its reset. One per weekly window, which
// its reset instant names.
struct PaceAlert {
    static constexpr std::string_view rawValue = "quotaRunningFast";

    Instant projectedExhaustion;
    Instant resetsAt;

    // "tallyglass-quotaRunningFast-<whole seconds of resetsAt>".
    std::string notificationIdentifier() const;
    std::string title() const;  // "Codex weekly quota is running fast"
    // "At this pace it runs out Thursday at 3:05 PM."
    std::string body(Instant now = currentInstant()) const;

    friend bool operator==(const PaceAlert&, const PaceAlert&) = default;
};

namespace LimitNotificationPolicy {

inline constexpr double lowQuotaThreshold = 20;
inline constexpr double redQuotaThreshold = 10;

// Crossings only: exhausted, then red, then low, then a gained slot; nothing without a previous.
std::optional<LimitNotificationEvent> event(const std::optional<RateLimitSnapshot>& previous,
                                            const RateLimitSnapshot& current);

// No pace alert in the first hour of a run: a pace judged from minutes of readings is mostly
// noise.
inline constexpr double paceQuietPeriod = 3600;

// An alert when the pace runs out before the reset and the run is past its quiet period; the
// monitor posts one per window.
std::optional<PaceAlert> paceAlert(const std::optional<PaceEstimate>& pace, Instant runStartedAt);

// "less than 1 hour", "5 hours", "1 day", "2 days 1 hour", ... from checkedAt to resetsAt.
std::string resetDuration(Instant checkedAt, Instant resetsAt);

}  // namespace LimitNotificationPolicy
}  // namespace tallyglass

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The short window (five hours on today's plans) used up, or refilled after that. The window is
// named by its reset instant.
struct ShortLimitAlert {
    enum class Kind { reached, reset };

    Kind kind = Kind::reached;
    std::int64_t windowDurationMins = 0;
    Instant resetsAt;

    // "shortLimitReached", "shortLimitReset".
    std::string_view rawValue() const;
    // "tallyglass-" + rawValue + "-" + whole seconds of resetsAt.
    std::string notificationIdentifier() const;
    // "Codex 5-hour limit reached", "Codex 5-hour limit has reset".
    std::string title() const;
    // "Resets today at 3:24 PM.", "Codex can be used again."
    std::string body(Instant now = currentInstant()) const;

    friend bool operator==(const ShortLimitAlert&, const ShortLimitAlert&) = default;
};

// What a reading calls for about the short window: a notice to post, and whether the reached
// notice that stands has gone stale (its window refilled or ended).
struct ShortLimitDecision {
    std::optional<ShortLimitAlert> post;
    bool withdrawStanding = false;

    friend bool operator==(const ShortLimitDecision&, const ShortLimitDecision&) = default;
};

// "tallyglass-" + the event's raw value + "-": the start of every identifier of its notices.
std::string notificationIdentifierPrefix(LimitNotificationEvent event);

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

// The earlier weekly notices that an event makes stale: a rise (the refill after a reset
// included) withdraws the exhausted, red and low notices whose condition no longer holds.
std::vector<LimitNotificationEvent> staleEvents(LimitNotificationEvent event,
                                                const RateLimitSnapshot& current);

// standing is the reached notice posted in this run and not yet followed by its reset. A used-up
// short window is told once: again only for a later window (the reading is past the told one's
// reset). Once the told window has refilled its notice is withdrawn, and the reset is told
// unless the weekly quota is used up (then Codex cannot be used again yet).
ShortLimitDecision shortLimitDecision(const RateLimitSnapshot& current,
                                      const std::optional<ShortLimitAlert>& standing);

// "less than 1 hour", "5 hours", "1 day", "2 days 1 hour", ... from checkedAt to resetsAt.
std::string resetDuration(Instant checkedAt, Instant resetsAt);

}  // namespace LimitNotificationPolicy
}  // namespace tallyglass

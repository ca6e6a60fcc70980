#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "limits/RateLimitSnapshot.h"

namespace tallyglass {

enum class LimitNotificationEvent { lowQuota, redQuota, quotaExhausted, quotaIncreased };

std::string_view rawValue(LimitNotificationEvent event);
std::optional<LimitNotificationEvent> limitNotificationEventFromRawValue(std::string_view text);
std::string title(LimitNotificationEvent event);
// Only current is read.
std::string body(LimitNotificationEvent event, const RateLimitSnapshot& previous,
                 const RateLimitSnapshot& current);

namespace LimitNotificationPolicy {

inline constexpr double lowQuotaThreshold = 20;
inline constexpr double redQuotaThreshold = 10;

// Crossings only: exhausted, then red, then low, then a gained slot; nothing without a previous.
std::optional<LimitNotificationEvent> event(const std::optional<RateLimitSnapshot>& previous,
                                            const RateLimitSnapshot& current);

// "less than 1 hour", "5 hours", "1 day", "2 days 1 hour", ... from checkedAt to resetsAt.
std::string resetDuration(Instant checkedAt, Instant resetsAt);

}  // namespace LimitNotificationPolicy
}  // namespace tallyglass

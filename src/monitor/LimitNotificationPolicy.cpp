#include "monitor/LimitNotificationPolicy.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "limits/QuotaIndicatorSlots.h"
#include "text/Formatters.h"
#include "text/LimitTexts.h"

namespace tallyglass {

std::string_view rawValue(LimitNotificationEvent event) {
    switch (event) {
        case LimitNotificationEvent::lowQuota:
            return "lowQuota";
        case LimitNotificationEvent::redQuota:
            return "redQuota";
        case LimitNotificationEvent::quotaExhausted:
            return "quotaExhausted";
        case LimitNotificationEvent::quotaIncreased:
            return "quotaIncreased";
    }
    return "lowQuota";
}

std::optional<LimitNotificationEvent> limitNotificationEventFromRawValue(std::string_view text) {
    for (auto event :
         {LimitNotificationEvent::lowQuota, LimitNotificationEvent::redQuota,
          LimitNotificationEvent::quotaExhausted, LimitNotificationEvent::quotaIncreased}) {
        if (rawValue(event) == text) {
            return event;
        }
    }
    return std::nullopt;
}

std::string title(LimitNotificationEvent event) {
    switch (event) {
        case LimitNotificationEvent::lowQuota:
        case LimitNotificationEvent::redQuota:
            return "Codex weekly quota is low";
        case LimitNotificationEvent::quotaExhausted:
            return "Codex weekly limit exhausted";
        case LimitNotificationEvent::quotaIncreased:
            return "Codex weekly quota increased";
    }
    return "Codex weekly quota is low";
}

std::string body(LimitNotificationEvent event, const RateLimitSnapshot& /*previous*/,
                 const RateLimitSnapshot& current) {
    switch (event) {
        case LimitNotificationEvent::lowQuota:
            return "Less than 20% remaining.";
        case LimitNotificationEvent::redQuota:
            return "Less than 10% remaining.";
        case LimitNotificationEvent::quotaExhausted:
            return "Reset is in " +
                   LimitNotificationPolicy::resetDuration(current.checkedAt, current.resetsAt) +
                   ".";
        case LimitNotificationEvent::quotaIncreased:
            return "Weekly remaining is now " +
                   DisplayFormatters::percentage(current.remainingPercent) + ".";
    }
    return {};
}

std::string PaceAlert::notificationIdentifier() const {
    return "tallyglass-" + std::string(rawValue) + "-" +
           DisplayFormatters::plainDecimal(std::trunc(secondsSinceEpoch(resetsAt)));
}

std::string PaceAlert::title() const {
    return "Codex weekly quota is running fast";
}

std::string PaceAlert::body(Instant now) const {
    return "At this pace it runs out " +
           DisplayFormatters::alertResetDayAndTime(projectedExhaustion, now) + ".";
}

std::string_view ShortLimitAlert::rawValue() const {
    return kind == Kind::reached ? "shortLimitReached" : "shortLimitReset";
}

std::string ShortLimitAlert::notificationIdentifier() const {
    return "tallyglass-" + std::string(rawValue()) + "-" +
           DisplayFormatters::plainDecimal(std::trunc(secondsSinceEpoch(resetsAt)));
}

std::string ShortLimitAlert::title() const {
    const auto limit = "Codex " + LimitTexts::windowLengthText(windowDurationMins) + " limit";
    return kind == Kind::reached ? limit + " reached" : limit + " has reset";
}

std::string ShortLimitAlert::body(Instant now) const {
    if (kind == Kind::reset) {
        return "Codex can be used again.";
    }
    return "Resets " + DisplayFormatters::alertResetDayAndTime(resetsAt, now) + ".";
}

std::string notificationIdentifierPrefix(LimitNotificationEvent event) {
    return "tallyglass-" + std::string(rawValue(event)) + "-";
}

namespace LimitNotificationPolicy {

std::vector<LimitNotificationEvent> staleEvents(LimitNotificationEvent event,
                                                const RateLimitSnapshot& current) {
    if (event != LimitNotificationEvent::quotaIncreased) {
        return {};
    }
    const double c = current.remainingPercent;
    std::vector<LimitNotificationEvent> stale;
    if (c > 0) {
        stale.push_back(LimitNotificationEvent::quotaExhausted);
    }
    if (c >= redQuotaThreshold) {
        stale.push_back(LimitNotificationEvent::redQuota);
    }
    if (c > lowQuotaThreshold) {
        stale.push_back(LimitNotificationEvent::lowQuota);
    }
    return stale;
}

ShortLimitDecision shortLimitDecision(const RateLimitSnapshot& current,
                                      const std::optional<ShortLimitAlert>& standing) {
    const bool reached = isShortLimitReached(current);
    ShortLimitDecision decision;
    if (standing) {
        if (reached && current.checkedAt < standing->resetsAt) {
            return decision;  // the told window, still used up
        }
        decision.withdrawStanding = true;
        if (!reached) {
            if (current.remainingPercent > 0) {
                decision.post = ShortLimitAlert{ShortLimitAlert::Kind::reset,
                                                standing->windowDurationMins, standing->resetsAt};
            }
            return decision;
        }
    }
    if (reached) {
        decision.post =
            ShortLimitAlert{ShortLimitAlert::Kind::reached, current.shortWindow->windowDurationMins,
                            current.shortWindow->resetsAt};
    }
    return decision;
}

std::optional<PaceAlert> paceAlert(const std::optional<PaceEstimate>& pace, Instant runStartedAt) {
    // Nothing left (exhaustion "now") is the exhausted alert's to tell, not this one's.
    if (!pace || !pace->beforeReset || !pace->projectedExhaustion ||
        *pace->projectedExhaustion <= pace->at ||
        (pace->at - runStartedAt).count() < paceQuietPeriod) {
        return std::nullopt;
    }
    return PaceAlert{*pace->projectedExhaustion, pace->resetsAt};
}

std::optional<LimitNotificationEvent> event(const std::optional<RateLimitSnapshot>& previous,
                                            const RateLimitSnapshot& current) {
    if (!previous) {
        return std::nullopt;
    }
    const double p = previous->remainingPercent;
    const double c = current.remainingPercent;
    if (c <= 0 && p > 0) {
        return LimitNotificationEvent::quotaExhausted;
    }
    if (c < redQuotaThreshold && p >= redQuotaThreshold) {
        return LimitNotificationEvent::redQuota;
    }
    if (c <= lowQuotaThreshold && p > lowQuotaThreshold) {
        return LimitNotificationEvent::lowQuota;
    }
    if (QuotaIndicatorSlots::filledSlots(p) < QuotaIndicatorSlots::filledSlots(c)) {
        return LimitNotificationEvent::quotaIncreased;
    }
    return std::nullopt;
}

namespace {

std::string counted(std::int64_t count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

}  // namespace

std::string resetDuration(Instant checkedAt, Instant resetsAt) {
    double seconds = secondsSinceEpoch(resetsAt) - secondsSinceEpoch(checkedAt);
    if (!(seconds > 0)) {
        seconds = 0;  // a reset in the past, or no usable difference (NaN)
    }
    const double wholeHours = std::trunc(seconds / 3600);
    // A corrupt reset instant can be further away than 2^63 hours: say the most there is room for.
    constexpr double int64Limit = 9223372036854775808.0;  // 2^63
    const std::int64_t hours = wholeHours >= int64Limit ? std::numeric_limits<std::int64_t>::max()
                                                        : static_cast<std::int64_t>(wholeHours);
    if (hours < 1) {
        return "less than 1 hour";
    }
    const std::int64_t days = hours / 24;
    const std::int64_t rest = hours % 24;
    std::string text;
    if (days > 0) {
        text = counted(days, "day", "days");
    }
    if (rest > 0) {
        if (!text.empty()) {
            text += " ";
        }
        text += counted(rest, "hour", "hours");
    }
    return text;
}

}  // namespace LimitNotificationPolicy
}  // namespace tallyglass

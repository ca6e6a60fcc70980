/*
 * Turns the earliest expiry among the banked resets into at most one alert, and an alert into the
 * notice the user reads. The policy function picks the level from the time left;
 * resetExpiryNotice() then joins the alert's wording to an identifier built from level, expiry and
 * launch. Nothing is remembered between calls, so asking again within the same interval gives an
 * equal alert, and holding back repeats is up to the caller.
 */
#include "monitor/ResetCreditExpiryPolicy.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "text/Catalogue.h"
#include "text/Formatters.h"

namespace tallyglass {

std::string ResetCreditExpiryAlert::notificationIdentifier() const {
    // Fractions of a second are dropped here but still count in equality and the hash, so two
    // unequal alerts can share an identifier.
    return "tallyglass-reset-expiry-" + std::string(rawValue(level)) + "-" +
           DisplayFormatters::plainDecimal(std::trunc(secondsSinceEpoch(expiry)));
}

std::string ResetCreditExpiryAlert::body(std::int64_t availableCount, Instant now) const {
    const std::string when = DisplayFormatters::alertResetDayAndTime(expiry, now);
    switch (level) {
        case Level::critical:
            return Catalogue::format(
                Catalogue::tr("Use the reset before {when} to avoid losing it."), {{"when", when}});
        case Level::warning:
            // The plural choice takes an unsigned number, so a negative count is clamped to 0
            // rather than wrapping to a huge one; the text still prints the count as given.
            return Catalogue::format(
                Catalogue::trn(
                    "One of your {count} banked reset expires {when}.",
                    "One of your {count} banked resets expires {when}.",
                    static_cast<std::uint64_t>(std::max<std::int64_t>(availableCount, 0))),
                {{"count", std::to_string(availableCount)}, {"when", when}});
    }
    // Reached only by a value outside the enumerators.
    return {};
}

std::string resetExpiryRequestIdentifier(const ResetCreditExpiryAlert& alert,
                                         std::string_view launchIdentifier) {
    return alert.notificationIdentifier() + "-launch-" + std::string(launchIdentifier);
}

Notice resetExpiryNotice(const ResetCreditExpiryAlert& alert, std::int64_t availableCount,
                         std::string_view launchIdentifier, Instant now) {
    return {
        .identifier = resetExpiryRequestIdentifier(alert, launchIdentifier),
        .title = {},
        .body = alert.body(availableCount, now),
        .urgency = alert.level == ResetCreditExpiryAlert::Level::critical
                       ? Notice::Urgency::critical
                       : Notice::Urgency::normal,
    };
}

std::string_view rawValue(ResetCreditExpiryAlert::Level level) {
    switch (level) {
        case ResetCreditExpiryAlert::Level::warning:
            return "warning";
        case ResetCreditExpiryAlert::Level::critical:
            return "critical";
    }
    return "warning";
}

std::optional<ResetCreditExpiryAlert::Level> resetCreditExpiryLevelFromRawValue(
    std::string_view text) {
    // Searching through rawValue() keeps both directions in step; the match is exact, so "Warning"
    // gives nothing.
    for (auto level :
         {ResetCreditExpiryAlert::Level::warning, ResetCreditExpiryAlert::Level::critical}) {
        if (rawValue(level) == text) {
            return level;
        }
    }
    return std::nullopt;
}

std::size_t ResetCreditExpiryAlertHash::operator()(
    const ResetCreditExpiryAlert& alert) const noexcept {
    const std::size_t levelHash = std::hash<int>{}(static_cast<int>(alert.level));
    const std::size_t expiryHash = std::hash<double>{}(secondsSinceEpoch(alert.expiry));
    return expiryHash ^ (levelHash + 0x9e3779b97f4a7c15ULL + (expiryHash << 6) + (expiryHash >> 2));
}

namespace ResetCreditExpiryPolicy {

std::optional<ResetCreditExpiryAlert> alert(const std::optional<RateLimitResetCredits>& credits,
                                            Instant now) {
    if (!credits) {
        return std::nullopt;
    }
    const auto expiry = credits->earliestAvailableExpiry();
    if (!expiry) {
        return std::nullopt;
    }
    const double left = secondsSinceEpoch(*expiry) - secondsSinceEpoch(now);
    // Negated so that a NaN difference, which fails every comparison, also ends here.
    if (!(left > 0)) {
        return std::nullopt;  // already expired (or no usable difference)
    }
    // The shorter interval must be tested first, since 1800 seconds left would pass both tests.
    // Both bounds are inclusive: exactly 3600 is critical, 3601 a warning, 86401 no alert.
    if (left <= criticalInterval) {
        return ResetCreditExpiryAlert{ResetCreditExpiryAlert::Level::critical, *expiry};
    }
    if (left <= warningInterval) {
        return ResetCreditExpiryAlert{ResetCreditExpiryAlert::Level::warning, *expiry};
    }
    return std::nullopt;
}

}  // namespace ResetCreditExpiryPolicy
}  // namespace tallyglass

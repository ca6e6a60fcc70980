/*
 * Declares when an expiring banked reset deserves an alert and how that alert is identified,
 * worded and compared. The level and the expiry together are the alert's identity, so one expiry
 * yields a different alert, with a different identifier, once it moves from warning to critical.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "limits/RateLimitModels.h"
#include "monitor/Notice.h"
#include "support/Instant.h"

namespace tallyglass {

struct ResetCreditExpiryAlert {
    enum class Level { warning, critical };

    Level level = Level::warning;
    Instant expiry;

    // "tallyglass-reset-expiry-<level>-<whole expiry seconds>".
    std::string notificationIdentifier() const;
    // The default time is read afresh at each call; the count appears only in the warning text.
    std::string body(std::int64_t availableCount, Instant now = currentInstant()) const;

    friend bool operator==(const ResetCreditExpiryAlert&, const ResetCreditExpiryAlert&) = default;
};

std::string_view rawValue(ResetCreditExpiryAlert::Level level);
// The inverse of rawValue(); unknown text gives nothing.
std::optional<ResetCreditExpiryAlert::Level> resetCreditExpiryLevelFromRawValue(
    std::string_view text);

// The alert's identifier + "-launch-" + launchIdentifier: each launch tells its own.
std::string resetExpiryRequestIdentifier(const ResetCreditExpiryAlert& alert,
                                         std::string_view launchIdentifier);
// No title, the alert's body for availableCount at now; critical for a critical alert.
Notice resetExpiryNotice(const ResetCreditExpiryAlert& alert, std::int64_t availableCount,
                         std::string_view launchIdentifier, Instant now);

// Covers the same two fields as operator==, as unordered containers keyed by alerts require.
struct ResetCreditExpiryAlertHash {
    std::size_t operator()(const ResetCreditExpiryAlert& alert) const noexcept;
};

namespace ResetCreditExpiryPolicy {

// Seconds before the expiry, here 24 hours; must stay above criticalInterval or no warning is ever
// chosen.
inline constexpr double warningInterval = 86400;
inline constexpr double criticalInterval = 3600;

// Nothing without credits, without an expiry, or once it has passed.
std::optional<ResetCreditExpiryAlert> alert(const std::optional<RateLimitResetCredits>& credits,
                                            Instant now);

}  // namespace ResetCreditExpiryPolicy
}  // namespace tallyglass

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "limits/RateLimitModels.h"
#include "support/Error.h"
#include "support/Instant.h"

namespace tallyglass {

class RateLimitSelectionError : public Error {
public:
    enum class Case { missingMainCodexBucket, missingWeeklyWindow };

    explicit RateLimitSelectionError(Case which);
    Case which() const noexcept { return which_; }

private:
    Case which_;
};

// The main bucket's other, shorter window (five hours on today's plans): used up, it blocks the
// user even with weekly quota left.
struct RateLimitShortWindow {
    double usedPercent = 0;       // as sent
    double remainingPercent = 0;  // 0...100
    std::int64_t windowDurationMins = 0;
    Instant resetsAt;

    friend bool operator==(const RateLimitShortWindow&, const RateLimitShortWindow&) = default;
};

// A limit bucket beside the main one (a model-specific limit, say), as far as it is shown.
struct RateLimitExtraLimit {
    std::string limitId;
    std::optional<std::string> limitName;
    // The bucket's weekly window as the main limit picks it, and its other window; a bucket
    // with one short window alone has only shortWindow.
    std::optional<RateLimitShortWindow> weekly;
    std::optional<RateLimitShortWindow> shortWindow;
    std::optional<std::string> rateLimitReachedType;

    friend bool operator==(const RateLimitExtraLimit&, const RateLimitExtraLimit&) = default;
};

// The main Codex limit's weekly window, flattened: the one number series the program shows.
struct RateLimitSnapshot {
    std::string limitId;
    std::optional<std::string> limitName;
    double usedPercent = 0;       // as sent
    double remainingPercent = 0;  // 0...100
    std::int64_t windowDurationMins = 0;
    Instant resetsAt;
    Instant checkedAt;
    std::optional<std::string> planType;
    std::string sourcePath;
    std::optional<RateLimitResetCredits> resetCredits;
    // The bucket's window beside the weekly one, when it has one that is not a week long.
    std::optional<RateLimitShortWindow> shortWindow;
    // The bucket's own word that a limit is reached, as sent.
    std::optional<std::string> rateLimitReachedType;
    // False when the bucket has no weekly window and its short window is the reading instead.
    bool isWeekly = true;
    // The other buckets of the map, in key order.
    std::vector<RateLimitExtraLimit> extraLimits;
    // The main bucket's credits, else those of a rateLimits bucket of the same limit (the
    // app-server sends them there only).
    std::optional<RateLimitCredits> credits;

    // The "codex" map entry, else a "codex" rateLimits bucket; then its weekly window, or its
    // only window when it has no weekly one. Throws RateLimitSelectionError.
    static RateLimitSnapshot mainCodexWeekly(const RateLimitsEnvelope& envelope, Instant checkedAt,
                                             std::string sourcePath);

    RateLimitSnapshot withResetCredits(std::optional<RateLimitResetCredits> credits) const;

    friend bool operator==(const RateLimitSnapshot&, const RateLimitSnapshot&) = default;
};

// The reached type the app-server sends when the bucket's own usage limit is hit (the other
// types are about credits and workspace spending).
inline constexpr std::string_view rateLimitReachedValue = "rate_limit_reached";

}  // namespace tallyglass

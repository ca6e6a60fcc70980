/*
 * Flattens a decoded envelope into one reading of the main "codex" limit, with the other buckets
 * of the map attached as extra limits. It picks the bucket first, then the window to show, then
 * gathers extras and credits; a missing bucket or window throws RateLimitSelectionError. The
 * results are copies, so a snapshot outlives its envelope.
 */
#include "limits/RateLimitSnapshot.h"

#include "support/CatalogueMark.h"

namespace tallyglass {
namespace {

// In English; the monitor shows them translated.
std::string selectionMessage(RateLimitSelectionError::Case which) {
    switch (which) {
        case RateLimitSelectionError::Case::missingMainCodexBucket:
            return Catalogue::marked("The main Codex limit bucket was not returned.");
        case RateLimitSelectionError::Case::missingWeeklyWindow:
            return Catalogue::marked("The main Codex bucket did not include a weekly window.");
    }
    return {};
}

RateLimitShortWindow readingOf(const RateLimitWindow& window) {
    return {window.usedPercent, window.remainingPercent(), window.windowDurationMins,
            window.resetDate()};
}

// The window that weeklyWindow() did not pick, when it is not a week long too.
std::optional<RateLimitShortWindow> shortWindowOf(const RateLimitBucket& bucket) {
    constexpr std::int64_t kWeek = 10080;
    const bool secondaryIsWeekly =
        bucket.secondary && bucket.secondary->windowDurationMins == kWeek;
    const bool primaryIsWeekly = bucket.primary && bucket.primary->windowDurationMins == kWeek;
    // Mirrors the order in weeklyWindow(), so the two must change together. Primary 10080 with
    // secondary 300 picks the secondary; when both are 10080 the primary is picked and then
    // rejected below as a week long.
    const auto& other = !secondaryIsWeekly && primaryIsWeekly ? bucket.secondary : bucket.primary;
    if (!other || other->windowDurationMins == kWeek) {
        return std::nullopt;
    }
    return readingOf(*other);
}

RateLimitExtraLimit extraLimitOf(const RateLimitBucket& bucket) {
    RateLimitExtraLimit limit{bucket.limitId, bucket.limitName, std::nullopt, std::nullopt,
                              bucket.rateLimitReachedType};
    if (auto weekly = bucket.weeklyWindow()) {
        limit.weekly = readingOf(*weekly);
        limit.shortWindow = shortWindowOf(bucket);
    } else if (bucket.primary) {
        // Reached when there is no secondary and the primary is not a week long. A bucket with no
        // windows skips both branches and is still listed, with both fields empty.
        limit.shortWindow = readingOf(*bucket.primary);
    }
    return limit;
}

}  // namespace

RateLimitSelectionError::RateLimitSelectionError(Case which)
    : Error(selectionMessage(which)), which_(which) {}

RateLimitSnapshot RateLimitSnapshot::mainCodexWeekly(const RateLimitsEnvelope& envelope,
                                                     Instant checkedAt, std::string sourcePath) {
    // Points into the envelope, and its address later tells the main bucket from the others.
    const RateLimitBucket* bucket = nullptr;
    if (envelope.rateLimitsByLimitId) {
        if (auto it = envelope.rateLimitsByLimitId->find("codex");
            it != envelope.rateLimitsByLimitId->end()) {
            bucket = &it->second;
        }
    }
    // The map entry wins and is found by its key; this bucket has no key, so its limitId decides.
    if (bucket == nullptr && envelope.rateLimits && envelope.rateLimits->limitId == "codex") {
        bucket = &*envelope.rateLimits;
    }
    if (bucket == nullptr) {
        throw RateLimitSelectionError(RateLimitSelectionError::Case::missingMainCodexBucket);
    }
    auto window = bucket->weeklyWindow();
    // Noted before the fallback below, after which window no longer shows where it came from.
    const bool isWeekly = window.has_value();
    // A plan with a short window alone: that window is the reading, not a failure.
    if (!window) {
        window = bucket->primary;
    }
    if (!window) {
        throw RateLimitSelectionError(RateLimitSelectionError::Case::missingWeeklyWindow);
    }
    std::vector<RateLimitExtraLimit> extraLimits;
    if (envelope.rateLimitsByLimitId) {
        for (const auto& [key, other] : *envelope.rateLimitsByLimitId) {
            // Compared by address, not id: when the main bucket came from rateLimits, the map's
            // buckets all become extras.
            if (&other != bucket) {
                extraLimits.push_back(extraLimitOf(other));
            }
        }
    }
    auto credits = bucket->credits;
    // The id check keeps another limit's credits from being shown as the main one's.
    if (!credits && envelope.rateLimits && &*envelope.rateLimits != bucket &&
        envelope.rateLimits->limitId == bucket->limitId) {
        credits = envelope.rateLimits->credits;
    }
    // Filled by position, in the struct's member order. Without a weekly window the primary is
    // already the reading, so shortWindow stays empty rather than repeating it.
    return {
        bucket->limitId,
        bucket->limitName,
        window->usedPercent,
        window->remainingPercent(),
        window->windowDurationMins,
        window->resetDate(),
        checkedAt,
        bucket->planType,
        std::move(sourcePath),
        envelope.rateLimitResetCredits,
        isWeekly ? shortWindowOf(*bucket) : std::nullopt,
        bucket->rateLimitReachedType,
        isWeekly,
        std::move(extraLimits),
        std::move(credits),
    };
}

RateLimitSnapshot RateLimitSnapshot::withResetCredits(
    std::optional<RateLimitResetCredits> credits) const {
    // The original is left unchanged. The monitor uses this to carry known credits over to a push
    // that omits them; passing nothing clears them.
    auto copy = *this;
    copy.resetCredits = std::move(credits);
    return copy;
}

}  // namespace tallyglass

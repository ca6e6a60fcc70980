/*
 * Decides whether a rate limit blocks use at a given moment, which window is the cause and when
 * the block ends. Two entry points bring differently shaped inputs, the main snapshot and an extra
 * limit, into one common reading, and a single rule then judges it. A separate query finds the
 * next reset among the snapshot's windows, whether or not they are used up. Nothing is kept
 * between calls: the current time is always passed in, and the reset-time helpers give every path
 * the same meaning of unknown and passed.
 */
#include "limits/LimitBlock.h"

#include <array>
#include <vector>

namespace tallyglass {
namespace {

// A null pointer marks a window the limit does not have; the rule skips it.
struct Window {
    const RateLimitShortWindow* window = nullptr;
    LimitBlock::Cause cause = LimitBlock::Cause::weeklyWindow;
};

// One limit's windows, weekly first, as the rule reads them.
struct LimitReading {
    // The reading only borrows: this view, the references and the window pointers must outlive it.
    // The block copies what it keeps.
    std::string_view limitId;
    const std::optional<std::string>& limitName;
    std::array<Window, 2> windows;
    const std::optional<std::string>& reachedType;
};

// An unknown reset never counts as passed, so such a window goes on blocking.
bool blocksAt(const RateLimitShortWindow& window, Instant now) {
    return !hasResetPassed(window.resetsAt, now);
}

// Later than every known reset when unknown: such a window blocks until a reading says otherwise.
bool endsLater(const RateLimitShortWindow& a, const RateLimitShortWindow& b) {
    if (!isResetKnown(a.resetsAt)) {
        return isResetKnown(b.resetsAt);
    }
    // Equal resets give false, as do two unknown ones, so the window seen first, the weekly one,
    // stays chosen.
    return isResetKnown(b.resetsAt) && a.resetsAt > b.resetsAt;
}

std::optional<LimitBlock> blockOf(const LimitReading& reading, Instant now) {
    LimitBlock block{LimitBlock::Cause::reachedType,
                     std::string(reading.limitId),
                     reading.limitName,
                     0,
                     std::nullopt,
                     std::nullopt};
    if (reading.reachedType && !reading.reachedType->empty()) {
        block.reachedType = reading.reachedType;
    }
    const bool limitHit = block.reachedType && *block.reachedType == rateLimitReachedValue;
    const bool otherReason = block.reachedType && !limitHit;

    // Pointers into the reading's own array, so they stay valid for the whole call.
    std::vector<const Window*> usedUp;
    for (const auto& window : reading.windows) {
        if (window.window != nullptr && window.window->remainingPercent <= 0) {
            usedUp.push_back(&window);
        }
    }
    // The peer says the bucket's own limit is hit while no window reads empty: the short window
    // when there is one (the weekly one still has quota), else the weekly one.
    if (usedUp.empty() && limitHit) {
        // Walking backwards meets the short window first, because the array holds the weekly one
        // first.
        for (auto it = reading.windows.rbegin(); it != reading.windows.rend(); ++it) {
            if (it->window != nullptr) {
                usedUp.push_back(&*it);
                break;
            }
        }
    }
    const Window* latest = nullptr;
    bool untilKnown = true;
    for (const auto* window : usedUp) {
        // A used-up window whose reset has passed no longer counts. With resets at 500 and 900 and
        // now at 600, only the second blocks, until 900; at 100 both do, and the end is still 900.
        if (!blocksAt(*window->window, now)) {
            continue;
        }
        untilKnown = untilKnown && isResetKnown(window->window->resetsAt);
        if (latest == nullptr || endsLater(*window->window, *latest->window)) {
            latest = window;
        }
    }
    if (otherReason) {
        // Workspace credits or spending: no window's reset ends it.
        return block;
    }
    if (latest == nullptr) {
        if (limitHit && usedUp.empty()) {
            return block;  // hit, but no window to say until when
        }
        // Either nothing is used up, or each used-up window has since reset. The latter overrides
        // even a reported hit, since that report predates the reset.
        return std::nullopt;
    }
    block.cause = latest->cause;
    block.windowDurationMins = latest->window->windowDurationMins;
    // One blocking window with an unknown reset leaves the end empty, even if the other's is
    // known.
    if (untilKnown) {
        block.until = latest->window->resetsAt;
    }
    return block;
}

RateLimitShortWindow mainWindow(const RateLimitSnapshot& snapshot) {
    return {snapshot.usedPercent, snapshot.remainingPercent, snapshot.windowDurationMins,
            snapshot.resetsAt};
}

void earliestAfter(const std::optional<RateLimitShortWindow>& window, Instant now,
                   std::optional<Instant>& earliest) {
    // Strictly later than now, matching hasResetPassed, which counts a reset at exactly now as
    // passed.
    if (window && isResetKnown(window->resetsAt) && window->resetsAt > now &&
        (!earliest || window->resetsAt < *earliest)) {
        earliest = window->resetsAt;
    }
}

}  // namespace

std::string_view rawName(LimitBlock::Cause cause) {
    switch (cause) {
        case LimitBlock::Cause::weeklyWindow:
            return "weeklyWindow";
        case LimitBlock::Cause::shortWindow:
            return "shortWindow";
        case LimitBlock::Cause::reachedType:
            return "reachedType";
    }
    // Reached only by a value outside the enumerators; without it the function could end without
    // returning.
    return "reachedType";
}

bool isResetKnown(Instant resetsAt) {
    // The epoch itself and anything before it stand for an unknown reset.
    return secondsSinceEpoch(resetsAt) > 0;
}

bool hasResetPassed(Instant resetsAt, Instant now) {
    return isResetKnown(resetsAt) && resetsAt <= now;
}

std::optional<LimitBlock> codexBlock(const RateLimitSnapshot& snapshot, Instant now) {
    // A named local, because the reading stores its address until blockOf returns.
    const auto main = mainWindow(snapshot);
    const auto* shortWindow = snapshot.shortWindow ? &*snapshot.shortWindow : nullptr;
    const LimitReading reading{
        snapshot.limitId, snapshot.limitName,
        snapshot.isWeekly
            ? std::array<Window, 2>{Window{&main, LimitBlock::Cause::weeklyWindow},
                                    Window{shortWindow, LimitBlock::Cause::shortWindow}}
            : std::array<Window, 2>{Window{}, Window{&main, LimitBlock::Cause::shortWindow}},
        snapshot.rateLimitReachedType};
    return blockOf(reading, now);
}

std::optional<LimitBlock> limitBlock(const RateLimitExtraLimit& limit, Instant now) {
    const LimitReading reading{
        limit.limitId,
        limit.limitName,
        {Window{limit.weekly ? &*limit.weekly : nullptr, LimitBlock::Cause::weeklyWindow},
         Window{limit.shortWindow ? &*limit.shortWindow : nullptr, LimitBlock::Cause::shortWindow}},
        limit.rateLimitReachedType};
    return blockOf(reading, now);
}

std::optional<Instant> nextResetAfter(const RateLimitSnapshot& snapshot, Instant now) {
    std::optional<Instant> earliest;
    earliestAfter(mainWindow(snapshot), now, earliest);
    earliestAfter(snapshot.shortWindow, now, earliest);
    for (const auto& limit : snapshot.extraLimits) {
        earliestAfter(limit.weekly, now, earliest);
        earliestAfter(limit.shortWindow, now, earliest);
    }
    return earliest;
}

}  // namespace tallyglass

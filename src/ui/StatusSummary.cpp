/*
 * Turns one moment's monitor and updater views into typed fields and a flat list of text lines.
 * The constructor copies what the views state directly, then fills the parts that need a reading,
 * building the main limit before the lines that depend on it. It also builds a whole popover model
 * from the same views and moment, takes the reset credits from it and reuses its texts as the tail
 * of the list. The failure and blocking lines go in front, and their repeats in the popover's
 * texts are dropped by comparing strings.
 */
#include "ui/StatusSummary.h"

#include "text/Formatters.h"
#include "text/LimitTexts.h"

namespace tallyglass {
namespace {

namespace texts = StatusPopoverTexts;

RateLimitShortWindow mainWindow(const RateLimitSnapshot& snapshot) {
    return {snapshot.usedPercent, snapshot.remainingPercent, snapshot.windowDurationMins,
            snapshot.resetsAt};
}

// A main reading that is not weekly fills the short slot and leaves the weekly one empty. The text
// stays unset, since only limits beside the main one carry a row.
LimitSummary mainLimit(const RateLimitSnapshot& snapshot, Instant now) {
    LimitSummary limit;
    limit.limitId = snapshot.limitId;
    limit.limitName = snapshot.limitName;
    if (snapshot.isWeekly) {
        limit.weekly = mainWindow(snapshot);
        limit.shortWindow = snapshot.shortWindow;
    } else {
        limit.shortWindow = mainWindow(snapshot);
    }
    limit.limitReached = codexBlock(snapshot, now).has_value();
    limit.limitReachedType = snapshot.rateLimitReachedType;
    return limit;
}

LimitSummary extraLimit(const RateLimitExtraLimit& extra, std::optional<Instant> mainReset,
                        Instant now) {
    // Positional initialisation: the values must keep the order in which LimitSummary declares its
    // fields.
    return {extra.limitId,
            extra.limitName,
            extra.weekly,
            extra.shortWindow,
            limitBlock(extra, now).has_value(),
            extra.rateLimitReachedType,
            texts::extraLimitText(extra, mainReset, now)};
}

// The short window's line: reached (until its reset) while it is used up, else what is left.
std::string shortWindowLine(const RateLimitShortWindow& window, const LimitSummary& main,
                            Instant now) {
    // With 0% left and the reset an hour ahead the window reads as blocked; with the reset an hour
    // past, the same 0% falls through to the ordinary window text.
    if (window.remainingPercent <= 0 && !hasResetPassed(window.resetsAt, now)) {
        LimitBlock block{LimitBlock::Cause::shortWindow, main.limitId, main.limitName,
                         window.windowDurationMins,      std::nullopt, std::nullopt};
        // An unknown reset leaves the block without an end time.
        if (isResetKnown(window.resetsAt)) {
            block.until = window.resetsAt;
        }
        return LimitTexts::blockedText(block, now);
    }
    return texts::shortWindowText(window, now);
}

// These values of the source path stand for states, not files, so they must not be reported as an
// executable's path.
bool isMarker(std::string_view sourcePath) {
    return sourcePath == MonitorView::resolvingSourcePath ||
           sourcePath == MonitorView::notFoundSourcePath ||
           sourcePath == MonitorView::fixtureSourcePath;
}

}  // namespace

StatusSummary::StatusSummary(const MonitorView& monitor, const UpdaterView& updater, Instant now)
    : state(monitor.state.kind()),
      refreshing(monitor.isRefreshing),
      reading(monitor.state.snapshot()),
      barText("--"),
      stale(StatusRules::isStale(monitor)),
      sourceText(texts::sourceText(monitor.sourcePath)),
      notificationState(monitor.notificationState),
      notificationsText(StatusPopoverTexts::notificationsText(monitor.notificationState)),
      build(monitor.buildIdentity),
      buildText(monitor.buildIdentity.displayText()),
      lastError(monitor.lastError),
      lastErrorDetail(monitor.lastError ? monitor.lastErrorDetail : std::nullopt),
      menuBar(monitor, now) {
    const StatusPopoverModel popover(monitor, updater, now);
    failureText = monitor.failureLine();
    if (reading) {
        remainingText = DisplayFormatters::percentage(reading->remainingPercent);
        barText = *remainingText;
        resetText = texts::resetText(monitor.state, now);
        // Has to be the first entry: the short window's line below takes the limit's id and name
        // from the front of the list.
        limits.push_back(mainLimit(*reading, now));
        if (reading->shortWindow) {
            shortWindowText = shortWindowLine(*reading->shortWindow, limits.front(), now);
        }
        for (const auto& extra : reading->extraLimits) {
            limits.push_back(extraLimit(extra, mainWeeklyReset(*reading), now));
        }
        if (reading->credits) {
            creditsText = texts::creditsText(*reading->credits);
        }
        if (reading->planType) {
            planText = texts::planText(*reading->planType);
        }
        if (monitor.pace) {
            pace = monitor.pace;
            paceText = texts::paceText(*monitor.pace, now);
        }
        blocked = codexBlock(*reading, now);
        if (blocked) {
            blockedText = LimitTexts::blockedText(*blocked, now);
        }
        limited = blocked.has_value();
    }
    // A failure comes first: the blocking line below it is as old as the reading on display.
    leadText = failureText ? failureText : blockedText;
    resetCredits = popover.resetCredits;
    // The reading is dereferenced without a check here, which relies on staleness implying a
    // snapshot on display.
    if (stale) {
        staleSince = monitor.failingSince;
        lastSuccessfulCheckText = texts::lastSuccessfulCheckText(*reading, now);
    } else if (monitor.shouldShowLastCheck(now)) {
        lastCheckText = texts::lastCheckedText(monitor.state);
    }
    if (!isMarker(monitor.sourcePath)) {
        sourcePath = monitor.sourcePath;
    }
    for (const auto* lead : {&failureText, &blockedText}) {
        if (*lead) {
            lines.push_back(**lead);
        }
    }
    auto rest = popover.statusTexts();
    // Only a last text equal to the error is removed, so another row at the end survives.
    if (popover.lastError && !rest.empty() && rest.back() == *popover.lastError) {
        rest.pop_back();  // the failure line says it
    }
    // Only the first match is skipped; a later row with the same wording is kept.
    bool blockedSkipped = false;
    for (auto& line : rest) {
        // The popover may lead with the blocking line too: it is said once.
        if (blockedText && !blockedSkipped && line == *blockedText) {
            blockedSkipped = true;
            continue;
        }
        lines.push_back(std::move(line));
    }
}

}  // namespace tallyglass

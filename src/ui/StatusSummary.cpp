#include "ui/StatusSummary.h"

#include "text/Formatters.h"

namespace tallyglass {
namespace {

namespace texts = StatusPopoverTexts;

RateLimitShortWindow mainWindow(const RateLimitSnapshot& snapshot) {
    return {snapshot.usedPercent, snapshot.remainingPercent, snapshot.windowDurationMins,
            snapshot.resetsAt};
}

LimitSummary mainLimit(const RateLimitSnapshot& snapshot) {
    LimitSummary limit;
    limit.limitId = snapshot.limitId;
    limit.limitName = snapshot.limitName;
    if (snapshot.isWeekly) {
        limit.weekly = mainWindow(snapshot);
        limit.shortWindow = snapshot.shortWindow;
    } else {
        limit.shortWindow = mainWindow(snapshot);
    }
    limit.limitReached = StatusRules::isLimited(snapshot);
    limit.limitReachedType = snapshot.rateLimitReachedType;
    return limit;
}

LimitSummary extraLimit(const RateLimitExtraLimit& extra, std::optional<Instant> mainReset,
                        Instant now) {
    return {extra.limitId,
            extra.limitName,
            extra.weekly,
            extra.shortWindow,
            StatusRules::isLimited(extra),
            extra.rateLimitReachedType,
            texts::extraLimitText(extra, mainReset, now)};
}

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
      notificationsText("Notifications " + std::string(displayName(monitor.notificationState))),
      build(monitor.buildIdentity),
      buildText(monitor.buildIdentity.displayText()),
      lastError(monitor.lastError),
      lastErrorDetail(monitor.lastError ? monitor.lastErrorDetail : std::nullopt),
      menuBar(monitor, now) {
    const StatusPopoverModel popover(monitor, updater, now);
    // What blocks Codex leads, above the weekly figure it would otherwise read as usable.
    leadText = popover.limitAlarm;
    if (reading) {
        remainingText = DisplayFormatters::percentage(reading->remainingPercent);
        barText = *remainingText;
        resetText = texts::resetText(monitor.state, now);
        if (reading->shortWindow) {
            // Used up, the window's text is the alarm line the popover leads with.
            shortWindowText = popover.limitAlarm
                                  ? *popover.limitAlarm
                                  : texts::shortWindowText(*reading->shortWindow, now);
        }
        limits.push_back(mainLimit(*reading));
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
        limited = StatusRules::isLimited(*reading);
    }
    resetCredits = popover.resetCredits;
    if (stale) {
        staleSince = monitor.failingSince;
        lastSuccessfulCheckText = texts::lastSuccessfulCheckText(*reading, now);
    } else if (monitor.shouldShowLastCheck(now)) {
        lastCheckText = "Last checked " + texts::lastCheckText(monitor.state);
    }
    if (!isMarker(monitor.sourcePath)) {
        sourcePath = monitor.sourcePath;
    }
    if (leadText) {
        lines.push_back(*leadText);
    }
    bool leadSkipped = false;
    for (auto& line : popover.statusTexts()) {
        if (leadText && !leadSkipped && line == *leadText) {
            leadSkipped = true;
            continue;
        }
        lines.push_back(std::move(line));
    }
}

}  // namespace tallyglass

#pragma once

#include <string>
#include <vector>

#include "monitor/MonitorView.h"
#include "update/UpdaterView.h"

namespace tallyglass::testing {

// One popover situation: the views and the moment it is looked at. Times are New York wall
// times on Wednesday 2024-12-25; the formatting environment is en_US in New York with the home
// directory /home/me (setPopoverFormatting).
struct PopoverScene {
    std::string name;
    MonitorView monitor;
    UpdaterView updater;
    Instant now;
    // The "+N more limits" row opened, as a click on it leaves the popover.
    bool showAllLimits = false;
};

void setPopoverFormatting();

Instant sceneTime(int month, int day, int hour, int minute);
// Ready with this remaining percentage, checked 10:00, resetting Friday 3:05 PM.
MonitorView readyView(double remaining);
// The same with two banked resets, the earliest expiring at expiry.
MonitorView readyViewWithCredits(double remaining, Instant expiry);

// A week of readings up to the snapshot's, for the chart.
std::shared_ptr<const WeekHistory> weekHistoryUpTo(const RateLimitSnapshot& snapshot);

// idle, loading, ready, readyWithCredits, warningExpiry, criticalExpiry, failed, refreshing,
// lastCheckOverdue, updateAvailable, shortWindowAndPace, shortLimitReached, lastErrorWhileReady,
// fastPace, everyLimit, staleSignedOut; while blocked: blockedWeekly, blockedBoth, reachedType;
// fiveHourOnly, fiveHourOnlyUsedUp, limitsReached (opened), resetPassed; and the longest texts:
// longestTexts, longestAlert, longestBlocked, longestReachedType.
std::vector<PopoverScene> popoverScenes();
PopoverScene popoverScene(const std::string& name);

}  // namespace tallyglass::testing

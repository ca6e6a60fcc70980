/*
 * Splits a rate-limit snapshot into one row per window, gives the windows their text names, and
 * decides whether a row is worth keeping after the last one.
 */
#include "history/ReadingHistory.h"

namespace tallyglass {

std::string_view rawName(HistoryWindow window) {
    switch (window) {
        case HistoryWindow::weekly:
            return "weekly";
        case HistoryWindow::shortWindow:
            return "short";
    }
    return "weekly";
}

// Has to accept the same words that rawName gives; anything else, other letter case included,
// yields nothing.
std::optional<HistoryWindow> historyWindowFromRawName(std::string_view name) {
    if (name == "weekly") {
        return HistoryWindow::weekly;
    }
    if (name == "short") {
        return HistoryWindow::shortWindow;
    }
    return std::nullopt;
}

std::vector<HistoryReading> historyReadings(const RateLimitSnapshot& snapshot) {
    std::vector<HistoryReading> rows;
    rows.push_back({snapshot.checkedAt, snapshot.limitId, HistoryWindow::weekly,
                    snapshot.usedPercent, snapshot.windowDurationMins, snapshot.resetsAt,
                    snapshot.sourcePath});
    if (const auto& window = snapshot.shortWindow) {
        rows.push_back({snapshot.checkedAt, snapshot.limitId, HistoryWindow::shortWindow,
                        window->usedPercent, window->windowDurationMins, window->resetsAt,
                        snapshot.sourcePath});
    }
    return rows;
}

namespace HistoryRules {

bool shouldStore(const std::optional<HistoryReading>& last, const HistoryReading& next) {
    if (!last) {
        return true;
    }
    // The numbers are compared exactly, so the smallest change counts as one. The time is left out
    // here because the plateau test below judges it.
    const bool same = last->usedPercent == next.usedPercent &&
                      last->windowMinutes == next.windowMinutes &&
                      last->resetsAt == next.resetsAt && last->source == next.source;
    if (!same) {
        return true;
    }
    const double elapsed = (next.at - last->at).count();
    // With equal values, a reading 1799 seconds after the last is dropped and one at 1800 is
    // stored.
    return elapsed >= plateauInterval || elapsed < 0;
}

}  // namespace HistoryRules
}  // namespace tallyglass

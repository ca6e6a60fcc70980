#include "history/ReadingHistory.h"

#include <algorithm>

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
    auto add = [&](const std::string& limitId, HistoryWindow window, double usedPercent,
                   std::int64_t windowMinutes, Instant resetsAt) {
        rows.push_back({snapshot.checkedAt, limitId, window, usedPercent, windowMinutes, resetsAt,
                        snapshot.sourcePath});
    };
    // A main limit without a weekly window reads its short one: it is stored as what it is.
    add(snapshot.limitId, snapshot.isWeekly ? HistoryWindow::weekly : HistoryWindow::shortWindow,
        snapshot.usedPercent, snapshot.windowDurationMins, snapshot.resetsAt);
    if (const auto& window = snapshot.shortWindow) {
        add(snapshot.limitId, HistoryWindow::shortWindow, window->usedPercent,
            window->windowDurationMins, window->resetsAt);
    }
    for (const auto& limit : snapshot.extraLimits) {
        // A bucket that repeats an id already written would interleave with that limit's series.
        const bool repeated =
            limit.limitId == snapshot.limitId ||
            std::any_of(snapshot.extraLimits.data(), &limit,
                        [&](const auto& other) { return other.limitId == limit.limitId; });
        if (repeated) {
            continue;
        }
        if (const auto& window = limit.weekly) {
            add(limit.limitId, HistoryWindow::weekly, window->usedPercent,
                window->windowDurationMins, window->resetsAt);
        }
        if (const auto& window = limit.shortWindow) {
            add(limit.limitId, HistoryWindow::shortWindow, window->usedPercent,
                window->windowDurationMins, window->resetsAt);
        }
    }
    return rows;
}

namespace HistoryRules {

bool shouldStore(const std::optional<HistoryReading>& last, const HistoryReading& next) {
    if (!last) {
        return true;
    }
    const bool same = last->usedPercent == next.usedPercent &&
                      last->windowMinutes == next.windowMinutes &&
                      last->resetsAt == next.resetsAt && last->source == next.source;
    if (!same) {
        return true;
    }
    const double elapsed = (next.at - last->at).count();
    return elapsed >= plateauInterval || elapsed < 0;
}

}  // namespace HistoryRules
}  // namespace tallyglass

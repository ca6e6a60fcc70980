/*
 * Turns a rate-limit snapshot into readings for the optional history store, points in the chart
 * copy and input for the pace. On the first snapshot, or when the limit or its reset time changes,
 * keep has loadWindow rebuild week_ from the store and restore the pace before it adds the
 * snapshot itself. week_ is replaced by a new object rather than edited, so a reader holding the
 * old one sees no change. The marks live apart from this, in memory and in the store.
 */
#include "monitor/WeekRecord.h"

#include <algorithm>
#include <vector>

namespace tallyglass {

WeekRecord::WeekRecord(std::shared_ptr<ReadingHistory> history) : history_(std::move(history)) {}

// keep repeats the removal only once lastRemovalAt_ is set, so the first one has to come from a
// direct call.
void WeekRecord::removeExpired(Instant now) {
    if (!history_) {
        return;
    }
    history_->removeReadingsBefore(now - Seconds(HistoryRules::retention));
    lastRemovalAt_ = now;
}

void WeekRecord::keep(const RateLimitSnapshot& snapshot, Instant now) {
    if (!week_ || week_->resetsAt != snapshot.resetsAt || week_->limitId != snapshot.limitId) {
        // Sets week_ even without a store, so the copy made below has an object to start from.
        loadWindow(snapshot);
    }
    if (history_) {
        if (lastRemovalAt_ && (now - *lastRemovalAt_).count() >= HistoryRules::pruneInterval) {
            removeExpired(now);
        }
        history_->record(historyReadings(snapshot));
    }
    // The chart's copy follows the store's plateau rule, so a long run does not grow it.
    auto week = std::make_shared<WeekHistory>(*week_);
    // The window test above does not compare durations, so a changed one is taken over here.
    week->windowMinutes = snapshot.windowDurationMins;
    auto reading = [](Instant at, double used) {
        HistoryReading row;
        row.at = at;
        row.usedPercent = used;
        return row;
    };
    auto append = [&](std::vector<WeekHistory::Point>& points, double used) {
        std::optional<HistoryReading> last;
        if (!points.empty()) {
            last = reading(points.back().at, points.back().usedPercent);
        }
        if (HistoryRules::shouldStore(last, reading(snapshot.checkedAt, used))) {
            points.push_back({snapshot.checkedAt, used});
        }
    };
    append(week->weekly, snapshot.usedPercent);
    if (snapshot.shortWindow) {
        append(week->shortWindow, snapshot.shortWindow->usedPercent);
    }
    week_ = std::move(week);
    // Every applied reading, pushed or read, feeds the pace.
    pace_.add(snapshot);
}

void WeekRecord::loadWindow(const RateLimitSnapshot& snapshot) {
    auto week = std::make_shared<WeekHistory>();
    week->limitId = snapshot.limitId;
    week->resetsAt = snapshot.resetsAt;
    week->windowMinutes = snapshot.windowDurationMins;
    std::vector<PaceEstimator::Reading> recent;
    if (history_) {
        HistoryQuery query;
        query.limitId = snapshot.limitId;
        const Instant paceFrom = snapshot.checkedAt - Seconds(PaceEstimator::window);
        // Late in a window the pace's span begins after the window does and is the shorter load;
        // soon after a reset the window's start is the later of the two.
        query.since = onlyPaceReadings_ ? std::max(week->startsAt(), paceFrom) : week->startsAt();
        query.until = snapshot.checkedAt;
        // Without a weekly window the short one is the reading, and it is stored as such.
        query.window = snapshot.isWeekly ? HistoryWindow::weekly : HistoryWindow::shortWindow;
        for (const auto& row : history_->readings(query)) {
            // The query selects by limit and time, not by reset, so rows of another window can
            // come back.
            if (row.resetsAt != snapshot.resetsAt) {
                continue;
            }
            week->weekly.push_back({row.at, row.usedPercent});
            if (row.at >= paceFrom) {
                recent.push_back({row.at, row.usedPercent});
            }
        }
        // Short-window rows are not filtered by reset time, because one week spans many short
        // windows.
        if (snapshot.isWeekly && !onlyPaceReadings_) {
            query.window = HistoryWindow::shortWindow;
            for (const auto& row : history_->readings(query)) {
                week->shortWindow.push_back({row.at, row.usedPercent});
            }
        }
    }
    if (!recent.empty()) {
        pace_.restore(std::move(recent), snapshot.resetsAt);
    }
    week_ = std::move(week);
}

void WeekRecord::close() {
    if (history_) {
        history_->close();
    }
}

bool WeekRecord::isMarked(std::string_view kind, std::string_view limitId, Instant window) const {
    if (marks_.contains({std::string(kind), std::string(limitId), window})) {
        return true;
    }
    return history_ && history_->hasMark(kind, limitId, window);
}

void WeekRecord::setMark(std::string_view kind, std::string_view limitId, Instant window,
                         bool present) {
    std::tuple<std::string, std::string, Instant> key{kind, limitId, window};
    // Memory and store change together; a mark left in either would still make isMarked return
    // true.
    if (present) {
        marks_.insert(std::move(key));
    } else {
        marks_.erase(key);
    }
    if (history_) {
        history_->setMark(kind, limitId, window, present);
    }
}

}  // namespace tallyglass

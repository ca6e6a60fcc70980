#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "history/ReadingHistory.h"
#include "limits/RateLimitSnapshot.h"
#include "monitor/PaceEstimator.h"
#include "support/Instant.h"

namespace tallyglass {

// The week's record: the readings of the main window on display (kept in the history store when
// there is one, and loaded from it when a window first shows), the pace through them, and the
// once-only marks of what was told. Without a store it holds what this run saw.
//
// Confined to the monitor's strand; nothing in it suspends.
class WeekRecord {
public:
    explicit WeekRecord(std::shared_ptr<ReadingHistory> history);

    // Removes the stored readings older than the retention.
    void removeExpired(Instant now);
    // Stores the reading and adds it to its window's chart copy and to the pace; a new window is
    // first loaded from the store, and the pace goes on from its stored readings. The store is
    // cleared of old readings again once a day.
    void keep(const RateLimitSnapshot& snapshot, Instant now);

    // The window on display, stored readings included; absent before the first reading. Never
    // changed once handed out.
    const std::shared_ptr<const WeekHistory>& week() const { return week_; }
    std::optional<PaceEstimate> pace() const { return pace_.estimate(); }

    // Whether what `kind` names was told for the limit's window that resets at `window`: by this
    // run, an earlier one or another process over the same store.
    bool isMarked(std::string_view kind, std::string_view limitId, Instant window) const;
    void setMark(std::string_view kind, std::string_view limitId, Instant window, bool present);

    // A single reading draws no chart: only the pace's readings are loaded.
    void keepOnlyPaceReadings() { onlyPaceReadings_ = true; }
    // Folds the store's journal into its file (the tray never destroys its monitor).
    void close();

private:
    void loadWindow(const RateLimitSnapshot& snapshot);

    std::shared_ptr<ReadingHistory> history_;
    std::optional<Instant> lastRemovalAt_;
    std::shared_ptr<const WeekHistory> week_;
    PaceEstimator pace_;
    std::set<std::tuple<std::string, std::string, Instant>> marks_;  // this run's
    bool onlyPaceReadings_ = false;
};

}  // namespace tallyglass

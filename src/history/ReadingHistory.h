#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "limits/RateLimitSnapshot.h"
#include "support/Instant.h"

namespace tallyglass {

// Which of a bucket's windows a stored reading belongs to.
enum class HistoryWindow { weekly, shortWindow };

// "weekly", "short".
std::string_view rawName(HistoryWindow window);
std::optional<HistoryWindow> historyWindowFromRawName(std::string_view name);

// One stored reading of one window of one limit.
struct HistoryReading {
    Instant at;
    std::string limitId;
    HistoryWindow window = HistoryWindow::weekly;
    double usedPercent = 0;
    std::int64_t windowMinutes = 0;
    Instant resetsAt;
    std::string source;

    friend bool operator==(const HistoryReading&, const HistoryReading&) = default;
};

// The rows an applied snapshot gives: the main limit's reading and its short window, then each
// other limit's weekly and short window, as far as each has them.
std::vector<HistoryReading> historyReadings(const RateLimitSnapshot& snapshot);

namespace HistoryRules {

// A reading equal to the last stored one of its limit and window waits this long.
inline constexpr double plateauInterval = 30 * 60;
// Rows older than this go.
inline constexpr double retention = 8 * 7 * 24 * 3600;
inline constexpr double pruneInterval = 24 * 3600;

// Whether next is worth a row after last (of the same limit and window): a changed value, or an
// unchanged one 30 minutes on. A clock set back stores the reading too: the old row says
// nothing about the new timeline.
bool shouldStore(const std::optional<HistoryReading>& last, const HistoryReading& next);

}  // namespace HistoryRules

// The readings of one weekly window, oldest first, as the chart draws them: the stored ones and
// the run's, thinned by the same plateau rule.
struct WeekHistory {
    struct Point {
        Instant at;
        double usedPercent = 0;

        friend bool operator==(const Point&, const Point&) = default;
    };

    std::string limitId;
    Instant resetsAt;
    std::int64_t windowMinutes = 0;
    std::vector<Point> weekly;
    // The short window's readings over the same span, for its used-up stretches.
    std::vector<Point> shortWindow;

    Instant startsAt() const { return resetsAt - Seconds(windowMinutes * 60.0); }

    friend bool operator==(const WeekHistory&, const WeekHistory&) = default;
};

// Which stored readings to read, oldest first.
struct HistoryQuery {
    std::optional<Instant> since;  // at or after
    std::optional<Instant> until;  // before
    std::optional<std::string> limitId;
    std::optional<HistoryWindow> window;
    std::optional<Instant> resetsAt;  // of exactly this window
};

// The readings store as the monitor uses it, on the monitor's executor only. It never throws: a
// failed use is skipped (and logged once per kind of failure), and the next use tries again.
class ReadingHistory {
public:
    virtual ~ReadingHistory() = default;

    // Stores each reading that HistoryRules::shouldStore lets through against the last stored
    // one of its limit and window, all in one write.
    virtual void record(std::span<const HistoryReading> readings) = 0;
    void record(const HistoryReading& reading) { record(std::span(&reading, 1)); }
    virtual std::vector<HistoryReading> readings(const HistoryQuery& query) = 0;
    // Removes the readings taken before the cutoff.
    virtual void removeReadingsBefore(Instant cutoff) = 0;

    // Once-only marks, such as "the pace alert of the window that resets then was posted".
    virtual bool hasMark(std::string_view kind, std::string_view limitId, Instant resetsAt) = 0;
    virtual void setMark(std::string_view kind, std::string_view limitId, Instant resetsAt,
                         bool present) = 0;

    // As the program ends: everything stored goes into the store's main file, so that file
    // alone holds every reading. A later use opens the store again.
    virtual void close() {}
};

}  // namespace tallyglass

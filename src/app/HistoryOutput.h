#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/HeadlessCommand.h"
#include "history/ReadingHistory.h"

namespace tallyglass {

// The stored readings in a history format, written as they come (oldest first, the store's
// order) to a sink in pieces of some 64 KiB: memory stays flat in the number of readings.
//   csv: a header line, then one line per reading: at, limitId, window, usedPercent,
//        windowMinutes, resetsAt, source; instants in RFC 3339, fields quoted where they must be.
//   json: an array of one object per reading, keys as in the status output
//        (docs/status.schema.json, $defs/history), then a newline.
//   text (and waybar): one line per local calendar day of the weekly readings: the used
//        percent at the day's end and its change from the day before ("reset" when the window
//        reset that day), and when readings were blocked that day ("blocked 14:05-16:40 by the
//        5-hour limit": the first and the last reading of a window at 0 % left), one block per
//        limit; it holds a line per day until the end.
class HistoryWriter {
public:
    // Takes each piece of output; false stops the writing.
    using Sink = std::function<bool(std::string_view)>;

    HistoryWriter(HeadlessFormat format, Sink sink);
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // The only window the format shows, if it shows one only (the store need not read others).
    static std::optional<HistoryWindow> shownWindow(HeadlessFormat format);

    // False once the sink has refused a piece.
    bool add(const HistoryReading& reading);
    // Writes the rest; false when the sink refused any of it.
    bool finish();

private:
    // The first and the last reading of one window at 0 % left on one day.
    struct Blocked {
        std::optional<Instant> first;
        std::optional<Instant> last;
        std::int64_t windowMinutes = 0;

        void add(const HistoryReading& reading);
    };

    // One limit's table: the lines of its finished days and the day being read.
    struct LimitDays {
        std::string lines;
        bool inDay = false;
        int year = 0;
        int yearDay = 0;
        std::string label;
        double first = 0;
        double end = 0;
        bool reset = false;
        Instant lastResetsAt;
        std::optional<double> previousEnd;  // used at the end of the day before
        Blocked weeklyBlocked;
        Blocked shortBlocked;
        // Short-window readings of a day whose first weekly reading has not come yet.
        int pendingYear = -1;
        int pendingYearDay = -1;
        Blocked pendingShort;
    };

    void addDay(LimitDays& limit, const HistoryReading& reading);
    static void addShort(LimitDays& limit, const HistoryReading& reading);
    void endDay(LimitDays& limit) const;

    bool flush(bool always);

    HeadlessFormat format_;
    Sink sink_;
    std::string buffer_;
    bool failed_ = false;
    bool first_ = true;
    std::map<std::string, LimitDays> days_;
    // The text table's heading line and column widths, in the locale's words.
    std::string heading_;
    std::size_t dayWidth_ = 0;
    std::size_t usedWidth_ = 0;
    std::size_t changeWidth_ = 0;
};

std::string historyCsv(const std::vector<HistoryReading>& readings);
std::string historyJson(const std::vector<HistoryReading>& readings);
std::string historyText(const std::vector<HistoryReading>& readings);

}  // namespace tallyglass

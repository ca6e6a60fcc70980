#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/Instant.h"

namespace tallyglass::WeekChartTexts {

// A mark's time on the chart, short enough to sit above it: "3:05 PM" on now's local day, else
// with the short day name, "Fri 3:05 PM".
std::string markTime(Instant at, Instant now);
// "Resets Fri 3:05 PM"; "Reset 9:02 AM" once it has passed.
std::string resetMark(Instant resetsAt, Instant now);
// "Runs out Thu 4:00 AM".
std::string runOutMark(Instant runsOutAt, Instant now);

// The reading under the pointer: "63% left, today at 9:00 AM".
std::string readingTip(double remainingPercent, Instant at, Instant now);
// The pace's projection under the pointer: "At this pace 20% left, tomorrow at 4:00 AM".
std::string projectionTip(double remainingPercent, Instant at, Instant now);

// What the chart shows, for its accessible description.
struct Summary {
    bool weekly = true;
    std::int64_t windowMinutes = 0;
    double remainingPercent = 0;  // of the reading on display
    Instant checkedAt;
    // The last reading of each earlier local day of the window, oldest first.
    struct DayEnd {
        Instant at;
        double remainingPercent = 0;
    };
    std::vector<DayEnd> earlierDays;
    Instant resetsAt;
    // The pace's projection when it runs out before the reset; lastsUntilReset otherwise.
    std::optional<Instant> runsOutAt;
    bool lastsUntilReset = false;
};

// "Weekly remaining this week: 63% left now, 91% on Monday, 80% on Tuesday, resets Friday at
// 3:05 PM, at this pace runs out tomorrow at 4:00 AM"; "5-hour remaining: 70% left now, resets
// today at 3:24 PM"; a reading from before a reset that has passed says when it was taken,
// "0% left when read today at 8:40 AM, reset today at 9:00 AM".
std::string description(const Summary& summary, Instant now);

}  // namespace tallyglass::WeekChartTexts

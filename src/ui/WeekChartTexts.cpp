#include "ui/WeekChartTexts.h"

#include "text/Formatters.h"
#include "text/LimitTexts.h"

namespace tallyglass::WeekChartTexts {
namespace {

bool sameLocalDay(Instant a, Instant b) {
    const auto endOfA = DisplayFormatters::nextLocalMidnight(a);
    return endOfA && endOfA == DisplayFormatters::nextLocalMidnight(b);
}

std::string left(double remainingPercent) {
    return DisplayFormatters::percentage(remainingPercent) + " left";
}

}  // namespace

std::string markTime(Instant at, Instant now) {
    const std::string clock = DisplayFormatters::resetTime(at);
    return sameLocalDay(at, now) ? clock : DisplayFormatters::shortWeekday(at) + " " + clock;
}

std::string resetMark(Instant resetsAt, Instant now) {
    return (resetsAt < now ? "Reset " : "Resets ") + markTime(resetsAt, now);
}

std::string runOutMark(Instant runsOutAt, Instant now) {
    return "Runs out " + markTime(runsOutAt, now);
}

std::string readingTip(double remainingPercent, Instant at, Instant now) {
    return left(remainingPercent) + ", " + DisplayFormatters::alertResetDayAndTime(at, now);
}

std::string projectionTip(double remainingPercent, Instant at, Instant now) {
    return "At this pace " + left(remainingPercent) + ", " +
           DisplayFormatters::alertResetDayAndTime(at, now);
}

std::string description(const Summary& summary, Instant now) {
    std::string text = summary.weekly
                           ? "Weekly remaining this week: "
                           : LimitTexts::windowLengthText(summary.windowMinutes) + " remaining: ";
    text += left(summary.remainingPercent);
    const bool over = summary.resetsAt < now;
    text += over ? " when read " + DisplayFormatters::alertResetDayAndTime(summary.checkedAt, now)
                 : std::string(" now");
    for (const auto& day : summary.earlierDays) {
        text += ", " + DisplayFormatters::percentage(day.remainingPercent) + " on " +
                DisplayFormatters::weekday(day.at);
    }
    if (over) {
        text += ", reset " + DisplayFormatters::alertResetDayAndTime(summary.resetsAt, now);
        return text;
    }
    text += ", resets " + (summary.weekly
                               ? DisplayFormatters::resetDayAndTime(summary.resetsAt)
                               : DisplayFormatters::alertResetDayAndTime(summary.resetsAt, now));
    if (summary.runsOutAt) {
        text += *summary.runsOutAt <= now
                    ? std::string(", at this pace used up by now")
                    : ", at this pace runs out " +
                          DisplayFormatters::alertResetDayAndTime(*summary.runsOutAt, now);
    } else if (summary.lastsUntilReset) {
        text += ", at this pace lasts until the reset";
    }
    return text;
}

}  // namespace tallyglass::WeekChartTexts

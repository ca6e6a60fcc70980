#include "ui/WeekChartTexts.h"

#include "text/Catalogue.h"
#include "text/Formatters.h"
#include "text/LimitTexts.h"

namespace tallyglass::WeekChartTexts {
namespace {

using Catalogue::format;
using Catalogue::tr;

bool sameLocalDay(Instant a, Instant b) {
    const auto endOfA = DisplayFormatters::nextLocalMidnight(a);
    return endOfA && endOfA == DisplayFormatters::nextLocalMidnight(b);
}

}  // namespace

std::string markTime(Instant at, Instant now) {
    const std::string clock = DisplayFormatters::resetTime(at);
    if (sameLocalDay(at, now)) {
        return clock;
    }
    // TRANSLATORS: a chart mark's short day and time, "Fri 3:05 PM".
    return format(tr("{day} {time}"),
                  {{"day", DisplayFormatters::shortWeekday(at)}, {"time", clock}});
}

std::string resetMark(Instant resetsAt, Instant now) {
    const auto when = markTime(resetsAt, now);
    if (resetsAt < now) {
        // TRANSLATORS: the chart's mark of a passed reset; {when} is "Fri 9:02 AM", or the
        // time alone today. Keep it short: it shares the chart's top edge with the run-out.
        return format(tr("Reset {when}"), {{"when", when}});
    }
    // TRANSLATORS: the chart's reset mark; {when} is "Fri 3:05 PM", or the time alone today.
    // The popover's reset row too, with "Friday at 3:05 PM". Keep it short: on the chart it
    // shares the top edge with the run-out.
    return format(tr("Resets {when}"), {{"when", when}});
}

std::string runOutMark(Instant runsOutAt, Instant now) {
    // TRANSLATORS: the chart's mark of the projected run-out, "Runs out Thu 4:00 AM".
    return format(tr("Runs out {when}"), {{"when", markTime(runsOutAt, now)}});
}

std::string readingTip(double remainingPercent, Instant at, Instant now) {
    // TRANSLATORS: the reading under the pointer, "63% left, today at 9:00 AM".
    return format(tr("{percent} left, {when}"),
                  {{"percent", DisplayFormatters::percentage(remainingPercent)},
                   {"when", DisplayFormatters::alertResetDayAndTime(at, now)}});
}

std::string projectionTip(double remainingPercent, Instant at, Instant now) {
    return format(tr("At this pace {percent} left, {when}"),
                  {{"percent", DisplayFormatters::percentage(remainingPercent)},
                   {"when", DisplayFormatters::alertResetDayAndTime(at, now)}});
}

std::string description(const Summary& summary, Instant now) {
    // The description is a list of clauses joined by the catalogue's separator; each clause is
    // one whole pattern.
    const std::string separator = tr(", ");
    const auto percent = DisplayFormatters::percentage(summary.remainingPercent);
    const bool over = summary.resetsAt < now;
    std::string text;
    if (summary.weekly) {
        text =
            over ? format(
                       tr("Weekly remaining this week: {percent} left when read {when}"),
                       {{"percent", percent},
                        {"when", DisplayFormatters::alertResetDayAndTime(summary.checkedAt, now)}})
                 : format(tr("Weekly remaining this week: {percent} left now"),
                          {{"percent", percent}});
    } else {
        const auto length = LimitTexts::windowLengthText(summary.windowMinutes);
        text =
            over ? format(
                       tr("{length} remaining: {percent} left when read {when}"),
                       {{"length", length},
                        {"percent", percent},
                        {"when", DisplayFormatters::alertResetDayAndTime(summary.checkedAt, now)}})
                 : format(tr("{length} remaining: {percent} left now"),
                          {{"length", length}, {"percent", percent}});
    }
    for (const auto& day : summary.earlierDays) {
        // TRANSLATORS: an earlier day's reading in the chart's description, "40% on Monday".
        text +=
            separator + format(tr("{percent} on {day}"),
                               {{"percent", DisplayFormatters::percentage(day.remainingPercent)},
                                {"day", DisplayFormatters::weekday(day.at)}});
    }
    if (over) {
        return text + separator +
               format(tr("reset {when}"),
                      {{"when", DisplayFormatters::alertResetDayAndTime(summary.resetsAt, now)}});
    }
    text += separator +
            format(tr("resets {when}"),
                   {{"when", summary.weekly ? DisplayFormatters::resetDayAndTime(summary.resetsAt)
                                            : DisplayFormatters::alertResetDayAndTime(
                                                  summary.resetsAt, now)}});
    if (summary.runsOutAt) {
        text += separator + (*summary.runsOutAt <= now
                                 ? tr("at this pace used up by now")
                                 : format(tr("at this pace runs out {when}"),
                                          {{"when", DisplayFormatters::alertResetDayAndTime(
                                                        *summary.runsOutAt, now)}}));
    } else if (summary.lastsUntilReset) {
        text += separator + tr("at this pace lasts until the reset");
    }
    return text;
}

}  // namespace tallyglass::WeekChartTexts

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/Instant.h"

namespace tallyglass::DisplayFormatters {

// Where texts take their locale, zone and home directory from. The process default reads
// LC_ALL, LC_TIME, LANG (C, POSIX or unset: en_US), TZ (else the system zone) and HOME (else the
// passwd entry) once; tests install their own before the first format.
struct FormattingEnvironment {
    // The LC_TIME locale without its codeset, e.g. "en_US", "de_DE", "sr_RS@latin". Its UTF-8
    // data from the C library gives the names and conventions; where the system has none, the
    // texts keep en_US's.
    std::string localeName;
    // TZ's value without a leading ':' ("Europe/Berlin", "CET-1CEST"); empty: the system zone.
    std::string timeZoneId;
    std::string homeDirectory;  // without a trailing separator
};

FormattingEnvironment processFormattingEnvironment();
// Replaces the environment used by every later call. A zone other than the process's own is
// installed as the process's TZ, since the C library keeps one zone per process. Not to be called
// while other threads format.
void setFormattingEnvironment(FormattingEnvironment environment);
// A copy: the environment in use may be replaced by setFormattingEnvironment.
FormattingEnvironment formattingEnvironment();

// A whole number in plain ASCII decimal digits, no grouping and no exponent ("1718000000");
// -0 is written "0", non-finite values "nan", "inf" and "-inf".
std::string plainDecimal(double wholeNumber);

// Rounded half away from zero, plain digits, with the sign the way the language writes it:
// 62.5 -> "63%", "63\u00A0%" in German. Display texts only; machine output keeps plain numbers.
std::string percentage(double value);

// The pieces of the texts about days and times, in the locale's conventions; safe to use from
// several threads at once. Times have a plain space before AM/PM.
std::string time(Instant instant);     // the clock time: "3:05 PM", "15:05"
std::string weekday(Instant instant);  // "Monday", "Montag"
// The month by name: "March 14", "14. März", "14 de marzo". A translation gives the order and the
// words around the day and the month; English takes them from the locale's date format, so that
// en_GB reads "14 March".
std::string monthAndDay(Instant instant);

// How a text names the day of an instant.
enum class DayReference { today, tomorrow, weekday, nextWeekday, date };
struct DayAndTime {
    DayReference reference = DayReference::weekday;
    std::string day;  // weekday() or monthAndDay(); empty for today and tomorrow
    std::string time;
    int clockHour = 0;  // the hour as the time shows it: 0-23, or 1-12 on a 12-hour clock
};
// The one place where the pieces are worded: "today at 9:30 PM", "Friday at 3:05 PM",
// "next Friday at 3:05 PM", "on March 14 at 3:05 PM".
std::string wordedDayAndTime(const DayAndTime& pieces);

std::string resetDayAndTime(Instant instant);  // the weekday and time: "Friday at 3:05 PM"
std::string resetTime(Instant instant);        // time(instant)

// Today, tomorrow, else the weekday: "today at 9:30 PM", "tomorrow at 7:00 AM", "Friday at ...".
DayAndTime alertResetDay(Instant date, Instant now = currentInstant());
std::string alertResetDayAndTime(Instant date, Instant now = currentInstant());
// The weekday up to 7 calendar days ahead ("Friday at 3:05 PM"), "next" and the weekday up to
// 14, the month and day beyond ("on March 29 at 3:05 PM").
DayAndTime bankedResetExpiryDay(Instant date, Instant now = currentInstant());
std::string bankedResetExpiryDayAndTime(Instant date, Instant now = currentInstant());

// Plain text prefix test against the home directory: "/home/me/bin/codex" -> "~/bin/codex".
std::string shortPath(std::string_view path);
// "Fixture" for a source starting with "Fixture:", else shortPath(source).
std::string sourceLabel(std::string_view source);

// The first moment of the local day after now's, when "today" and "tomorrow" change their
// meaning; nothing when the calendar cannot compute it.
std::optional<Instant> nextLocalMidnight(Instant now = currentInstant());

// The locale's short stand-alone day name: "Mon", "Mo", "lun.".
std::string shortWeekday(Instant instant);

}  // namespace tallyglass::DisplayFormatters

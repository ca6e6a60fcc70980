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
    std::string localeName;     // ICU locale id, e.g. "en_US", "de_DE"
    std::string timeZoneId;     // e.g. "Europe/Berlin"; empty: the system zone
    std::string homeDirectory;  // without a trailing separator
};

FormattingEnvironment processFormattingEnvironment();
// Replaces the environment used by every later call; the shared formatters are rebuilt.
// Not to be called while other threads format.
void setFormattingEnvironment(FormattingEnvironment environment);
// A copy: the environment in use may be replaced by setFormattingEnvironment.
FormattingEnvironment formattingEnvironment();

// A whole number in plain ASCII decimal digits, no grouping and no exponent ("1718000000");
// -0 is written "0", non-finite values "nan", "inf" and "-inf".
std::string plainDecimal(double wholeNumber);

// Rounded half away from zero, plain digits, "%": 62.5 -> "63%".
std::string percentage(double value);

// The three shared formatters: built once, safe to use from several threads at once.
std::string time(Instant instant);             // the locale's short time style, "3:05 PM"
std::string resetDayAndTime(Instant instant);  // "EEEE 'at' h:mm a", "Friday at 3:05 PM"
std::string resetTime(Instant instant);        // "h:mm a", "3:05 PM"
std::string weekday(Instant instant);          // "EEEE", "Monday"

// "today at 9:30 PM", "tomorrow at 7:00 AM", else resetDayAndTime.
std::string alertResetDayAndTime(Instant date, Instant now = currentInstant());
// "Friday at 3:05 PM" up to 7 calendar days ahead, "next Friday at 3:05 PM" up to 14,
// "on 3/14 at 3:05 PM" beyond.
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

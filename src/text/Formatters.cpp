#include "text/Formatters.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "support/Error.h"

namespace tallyglass::DisplayFormatters {
namespace {

// About 100 million days either side of 1970 (year -271821 to 275760): every instant a calendar
// can sensibly show, and far inside the range ICU's calendars compute without clamping.
constexpr double maximumMilliseconds = 8.64e15;

UDate toUDate(Instant instant) {
    const double milliseconds = secondsSinceEpoch(instant) * 1000;
    if (std::isnan(milliseconds)) {
        return 0;
    }
    return std::clamp(milliseconds, -maximumMilliseconds, maximumMilliseconds);
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) {
        throw Error(std::string("Could not create the ") + what + ": " + u_errorName(status) + ".");
    }
}

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// "de_DE.UTF-8@euro" -> "de_DE"; C and POSIX name no language, so they read as en_US.
std::string icuLocaleId(std::string posixName) {
    posixName = posixName.substr(0, posixName.find_first_of(".@"));
    if (posixName.empty() || posixName == "C" || posixName == "POSIX") {
        return "en_US";
    }
    return posixName;
}

bool isKnownZone(const std::string& id) {
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
    return zone != nullptr && *zone != icu::TimeZone::getUnknown();
}

std::string homeFromPasswd() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return {};
    }
    return found->pw_dir;
}

// The formatters of one environment. Built once and never changed; threads format with clones.
struct Prototypes {
    FormattingEnvironment environment;
    icu::Locale locale;
    std::unique_ptr<icu::Calendar> calendar;  // the locale's calendar in the zone
    std::unique_ptr<icu::DateFormat> time;
    std::unique_ptr<icu::DateFormat> resetDayAndTime;
    std::unique_ptr<icu::DateFormat> resetTime;
    // The locale's best patterns for the skeletons "EEEE" and "Md"; the generator is costly.
    icu::UnicodeString weekdayPattern;
    icu::UnicodeString monthDayPattern;
};

std::unique_ptr<icu::DateFormat> fixedPattern(const char16_t* pattern, const Prototypes& p) {
    UErrorCode status = U_ZERO_ERROR;
    auto format =
        std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern), p.locale, status);
    check(status, "date formatter");
    format->setCalendar(*p.calendar);
    return format;
}

std::unique_ptr<icu::DateFormat> shortTime(const icu::Calendar& calendar,
                                           const icu::Locale& locale) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    if (format == nullptr) {
        throw Error("Could not create the short time formatter.");
    }
    format->setCalendar(calendar);
    return format;
}

std::shared_ptr<const Prototypes> buildPrototypes(FormattingEnvironment environment) {
    auto p = std::make_shared<Prototypes>();
    p->environment = std::move(environment);
    p->locale = icu::Locale::createCanonical(p->environment.localeName.c_str());
    if (p->locale.isBogus()) {
        p->locale = icu::Locale("en_US");
    }
    icu::TimeZone* zone = p->environment.timeZoneId.empty()
                              ? icu::TimeZone::detectHostTimeZone()
                              : icu::TimeZone::createTimeZone(
                                    icu::UnicodeString::fromUTF8(p->environment.timeZoneId));
    UErrorCode status = U_ZERO_ERROR;
    p->calendar.reset(icu::Calendar::createInstance(zone, p->locale, status));
    check(status, "calendar");

    p->time = shortTime(*p->calendar, p->locale);
    p->resetDayAndTime = fixedPattern(u"EEEE 'at' h:mm a", *p);
    p->resetTime = fixedPattern(u"h:mm a", *p);

    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(p->locale, status));
    check(status, "date pattern generator");
    p->weekdayPattern = generator->getBestPattern(u"EEEE", status);
    p->monthDayPattern = generator->getBestPattern(u"Md", status);
    check(status, "date patterns");
    return p;
}

struct SharedPrototypes {
    std::mutex mutex;
    std::shared_ptr<const Prototypes> current;  // guarded by mutex
};

// Never destroyed: a background thread may still format a notification while the process exits.
SharedPrototypes& sharedPrototypes() {
    static auto* shared = new SharedPrototypes;
    return *shared;
}

std::shared_ptr<const Prototypes> prototypes() {
    auto& shared = sharedPrototypes();
    std::lock_guard lock(shared.mutex);
    if (shared.current == nullptr) {
        shared.current = buildPrototypes(processFormattingEnvironment());
    }
    return shared.current;
}

// Each thread formats with its own clones: ICU formatters and calendars keep mutable state, so
// one instance used by two threads at once would race.
struct ThreadFormatters {
    std::shared_ptr<const Prototypes> source;
    std::unique_ptr<icu::DateFormat> time;
    std::unique_ptr<icu::DateFormat> resetDayAndTime;
    std::unique_ptr<icu::DateFormat> resetTime;
    std::unique_ptr<icu::Calendar> calendar;
};

ThreadFormatters& threadFormatters() {
    thread_local ThreadFormatters formatters;
    auto shared = prototypes();
    if (formatters.source != shared) {
        formatters.time.reset(shared->time->clone());
        formatters.resetDayAndTime.reset(shared->resetDayAndTime->clone());
        formatters.resetTime.reset(shared->resetTime->clone());
        formatters.calendar.reset(shared->calendar->clone());
        if (!formatters.time || !formatters.resetDayAndTime || !formatters.resetTime ||
            !formatters.calendar) {
            formatters.source.reset();
            throw Error("Could not copy the date formatters.");
        }
        formatters.source = std::move(shared);
    }
    return formatters;
}

std::string format(const icu::DateFormat& formatter, UDate date) {
    icu::UnicodeString text;
    formatter.format(date, text);
    return utf8(text);
}

std::optional<std::int32_t> julianDay(icu::Calendar& calendar, UDate date) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(date, status);
    const std::int32_t day = calendar.get(UCAL_JULIAN_DAY, status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return day;
}

bool sameCalendarDay(icu::Calendar& calendar, UDate a, UDate b) {
    const auto dayOfA = julianDay(calendar, a);
    const auto dayOfB = julianDay(calendar, b);
    return dayOfA && dayOfB && *dayOfA == *dayOfB;
}

// The same wall time `days` calendar days later, when the calendar can compute it.
std::optional<UDate> addingDays(icu::Calendar& calendar, UDate date, std::int32_t days) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(date, status);
    calendar.add(UCAL_DATE, days, status);
    const UDate result = calendar.getTime(status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return result;
}

// A new formatter per call with the caller's calendar (and so its zone) and locale.
std::string localizedDatePart(const icu::UnicodeString& bestPattern, UDate date,
                              const icu::Calendar& calendar, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(bestPattern, locale, status);
    check(status, "date formatter");
    formatter.setCalendar(calendar);
    return format(formatter, date);
}

std::string localizedTime(UDate date, const icu::Calendar& calendar, const icu::Locale& locale) {
    return format(*shortTime(calendar, locale), date);
}

}  // namespace

FormattingEnvironment processFormattingEnvironment() {
    FormattingEnvironment environment;
    std::string localeName;
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        localeName = environmentValue(name);
        if (!localeName.empty()) {
            break;
        }
    }
    environment.localeName = icuLocaleId(localeName);

    // TZ may be ":Area/City"; anything ICU does not know as a zone id (a POSIX rule such as
    // "CET-1CEST") is left to ICU's host detection, which also reads /etc/localtime.
    std::string zone = environmentValue("TZ");
    if (!zone.empty() && zone.front() == ':') {
        zone.erase(0, 1);
    }
    if (!zone.empty() && isKnownZone(zone)) {
        environment.timeZoneId = zone;
    }

    std::string home = environmentValue("HOME");
    if (home.empty()) {
        home = homeFromPasswd();
    }
    while (!home.empty() && home.back() == '/') {
        home.pop_back();
    }
    environment.homeDirectory = home;
    return environment;
}

void setFormattingEnvironment(FormattingEnvironment environment) {
    auto built = buildPrototypes(std::move(environment));
    auto& shared = sharedPrototypes();
    std::lock_guard lock(shared.mutex);
    shared.current = std::move(built);
}

FormattingEnvironment formattingEnvironment() {
    return prototypes()->environment;
}

std::string plainDecimal(double wholeNumber) {
    if (std::isnan(wholeNumber)) {
        return "nan";
    }
    if (wholeNumber == 0) {
        return "0";  // also for -0
    }
    const int length = std::snprintf(nullptr, 0, "%.0f", wholeNumber);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.0f", wholeNumber);
    return text;
}

std::string percentage(double value) {
    return plainDecimal(std::round(value)) + "%";
}

std::string time(Instant instant) {
    return format(*threadFormatters().time, toUDate(instant));
}

std::string weekday(Instant instant) {
    auto& formatters = threadFormatters();
    const Prototypes& shared = *formatters.source;
    return localizedDatePart(shared.weekdayPattern, toUDate(instant), *formatters.calendar,
                             shared.locale);
}

std::string resetDayAndTime(Instant instant) {
    return format(*threadFormatters().resetDayAndTime, toUDate(instant));
}

std::string resetTime(Instant instant) {
    return format(*threadFormatters().resetTime, toUDate(instant));
}

std::string alertResetDayAndTime(Instant date, Instant now) {
    auto& formatters = threadFormatters();
    icu::Calendar& calendar = *formatters.calendar;
    const UDate day = toUDate(date);
    const UDate today = toUDate(now);

    const char* dayWord = nullptr;
    if (sameCalendarDay(calendar, day, today)) {
        dayWord = "today";
    } else if (const auto tomorrow = addingDays(calendar, today, 1);
               tomorrow && sameCalendarDay(calendar, day, *tomorrow)) {
        dayWord = "tomorrow";
    }
    if (dayWord != nullptr) {
        return std::string(dayWord) + " at " + format(*formatters.resetTime, day);
    }
    return format(*formatters.resetDayAndTime, day);
}

std::string bankedResetExpiryDayAndTime(Instant date, Instant now) {
    auto& formatters = threadFormatters();
    const Prototypes& shared = *formatters.source;
    icu::Calendar& calendar = *formatters.calendar;
    const UDate day = toUDate(date);
    const UDate today = toUDate(now);

    const std::string weekday =
        localizedDatePart(shared.weekdayPattern, day, calendar, shared.locale);
    const std::string clock = localizedTime(day, calendar, shared.locale);
    if (const auto week = addingDays(calendar, today, 7); week && day <= *week) {
        return weekday + " at " + clock;
    }
    if (const auto fortnight = addingDays(calendar, today, 14); fortnight && day <= *fortnight) {
        return "next " + weekday + " at " + clock;
    }
    return "on " + localizedDatePart(shared.monthDayPattern, day, calendar, shared.locale) +
           " at " + clock;
}

std::string shortPath(std::string_view path) {
    const std::string home = prototypes()->environment.homeDirectory;
    // An unknown home (or "/", which loses its only character) would prefix every path.
    if (home.empty() || !path.starts_with(home)) {
        return std::string(path);
    }
    return "~" + std::string(path.substr(home.size()));
}

std::string sourceLabel(std::string_view source) {
    if (source.starts_with("Fixture:")) {
        return "Fixture";
    }
    return shortPath(source);
}

std::optional<Instant> nextLocalMidnight(Instant now) {
    icu::Calendar& calendar = *threadFormatters().calendar;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(toUDate(now), status);
    calendar.add(UCAL_DATE, 1, status);
    // A day that starts with a clock change keeps no midnight: ICU moves to the first valid time.
    for (const auto field : {UCAL_HOUR_OF_DAY, UCAL_MINUTE, UCAL_SECOND, UCAL_MILLISECOND}) {
        calendar.set(field, 0);
    }
    const UDate midnight = calendar.getTime(status);
    if (U_FAILURE(status) || midnight <= toUDate(now)) {
        return std::nullopt;
    }
    return instantFromSeconds(midnight / 1000);
}

std::string shortWeekday(Instant instant) {
    auto& formatters = threadFormatters();
    const Prototypes& shared = *formatters.source;
    // The stand-alone form: a label on its own, not a word inside a date.
    return localizedDatePart(u"ccc", toUDate(instant), *formatters.calendar, shared.locale);
}

}  // namespace tallyglass::DisplayFormatters

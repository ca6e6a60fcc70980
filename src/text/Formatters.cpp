#include "text/Formatters.h"

#include "text/Catalogue.h"

#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tallyglass::DisplayFormatters {
namespace {

// About 270,000 years either side of 1970: every instant a calendar can sensibly show, and
// inside what the C library's calendar computes (its year is an int).
constexpr double maximumSeconds = 8.64e12;

// Where the locale's data is missing (C, POSIX, a locale the system has not generated) the
// English texts keep en_US's conventions rather than the C locale's 24-hour clock.
constexpr const char* englishClock = "%-I:%M %p";
constexpr const char* englishMonthAndDay = "%B %-d";

std::time_t toTime(Instant instant) {
    const double seconds = secondsSinceEpoch(instant);
    if (std::isnan(seconds)) {
        return 0;
    }
    return static_cast<std::time_t>(
        std::floor(std::clamp(seconds, -maximumSeconds, maximumSeconds)));
}

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// "de_DE.UTF-8@euro" -> "de_DE@euro"; C and POSIX name no language, so they read as en_US.
std::string localeIdOf(const std::string& posixName) {
    const auto dot = posixName.find('.');
    const auto at = posixName.find('@');
    std::string id = posixName.substr(0, std::min(dot, at));
    if (id.empty() || id == "C" || id == "POSIX") {
        return "en_US";
    }
    if (at != std::string::npos) {
        id += posixName.substr(at);
    }
    return id;
}

std::string homeFromPasswd() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit; the fixed size is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so
    // both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return {};
    }
    // pw_dir points into buffer, so the text is copied into the result before the buffer goes.
    return found->pw_dir;
}

// One strftime conversion ("%-d", "%OB") or the literal text between two.
struct PatternPart {
    bool conversion = false;
    std::string text;  // the literal, or the flags and modifier of the conversion
    char name = 0;     // the conversion character
};

std::vector<PatternPart> parts(std::string_view pattern) {
    std::vector<PatternPart> result;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '%' || i + 1 >= pattern.size()) {
            if (result.empty() || result.back().conversion) {
                result.push_back({});
            }
            result.back().text += pattern[i++];
            continue;
        }
        PatternPart part{true, {}, 0};
        ++i;
        while (i < pattern.size() &&
               std::string_view("-_0^#EO").find(pattern[i]) != std::string_view::npos) {
            part.text += pattern[i++];
        }
        if (i < pattern.size()) {
            part.name = pattern[i++];
        }
        result.push_back(std::move(part));
    }
    return result;
}

std::string joined(const std::vector<PatternPart>& parts) {
    std::string result;
    for (const auto& part : parts) {
        result += part.conversion ? "%" + part.text + part.name : part.text;
    }
    return result;
}

// The conversions that stand for others, written out so that their fields can be read.
std::string expanded(std::string_view pattern, locale_t locale, int depth = 0) {
    std::string result;
    for (const auto& part : parts(pattern)) {
        std::string_view inner;
        if (part.conversion && depth < 3) {
            switch (part.name) {
                case 'r':
                    inner = nl_langinfo_l(T_FMT_AMPM, locale);
                    if (inner.empty()) {
                        inner = "%I:%M:%S %p";
                    }
                    break;
                case 'T':
                    inner = "%H:%M:%S";
                    break;
                case 'R':
                    inner = "%H:%M";
                    break;
                case 'X':
                    inner = nl_langinfo_l(T_FMT, locale);
                    break;
                default:
                    break;
            }
        }
        if (!inner.empty()) {
            result += expanded(inner, locale, depth + 1);
        } else {
            result += joined({part});
        }
    }
    return result;
}

std::size_t leadingNonSpace(const std::string& text) {
    return std::min(text.find(' '), text.size());
}

// The locale's time format (T_FMT) to the minute: its hour style (12-hour with AM/PM or
// 24-hour), separators and order, without the seconds and the zone, and a 12-hour hour unpadded.
std::string clockPattern(locale_t locale) {
    auto pattern = parts(expanded(nl_langinfo_l(T_FMT, locale), locale));
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        auto& part = pattern[i];
        if (!part.conversion) {
            continue;
        }
        if (part.name == 'S') {
            // "%M:%S" and "%M.%S" lose the separator before; "%M分%S秒" the word after.
            if (i > 0 && !pattern[i - 1].conversion && !pattern[i - 1].text.empty() &&
                (pattern[i - 1].text.back() == ':' || pattern[i - 1].text.back() == '.')) {
                pattern[i - 1].text.pop_back();
            } else if (i + 1 < pattern.size() && !pattern[i + 1].conversion) {
                pattern[i + 1].text.erase(0, leadingNonSpace(pattern[i + 1].text));
            }
            part = {};
        } else if (part.name == 'Z' || part.name == 'z') {
            part = {};
        } else if (part.name == 'I' || part.name == 'l' || part.name == 'k') {
            part.text = "-";
        }
    }
    std::string result = joined(pattern);
    // A removed zone leaves its space behind; a space is never the pattern's end or start.
    while (!result.empty() && result.back() == ' ') {
        result.pop_back();
    }
    result.erase(0, result.find_first_not_of(' '));
    return result.empty() ? englishClock : result;
}

bool isDay(const PatternPart& part) {
    return part.conversion && (part.name == 'd' || part.name == 'e');
}

bool isMonth(const PatternPart& part) {
    return part.conversion &&
           (part.name == 'b' || part.name == 'B' || part.name == 'h' || part.name == 'm');
}

// The day of the month and the month's name in the order, and with the separators, of the
// locale's date format (_DATE_FMT, as date(1) writes it: "%-d. %b" gives "%-d. %B"), else the
// order of its numeric date (D_FMT).
std::string monthAndDayPattern(locale_t locale) {
    const auto full = parts(nl_langinfo_l(_DATE_FMT, locale));
    const auto day = std::find_if(full.begin(), full.end(), isDay);
    const auto month = std::find_if(full.begin(), full.end(), isMonth);
    if (day != full.end() && month != full.end()) {
        const auto first = std::min(day, month);
        const auto last = std::max(day, month);
        if (std::none_of(first + 1, last, [](const auto& p) { return p.conversion; })) {
            std::vector<PatternPart> pattern(first, last + 1);
            for (auto& part : pattern) {
                if (isDay(part)) {
                    part = {true, "-", 'd'};
                } else if (isMonth(part)) {
                    part = {true, "", 'B'};
                }
            }
            // A word that belongs to the last field ("%e日") stays with it.
            if (last + 1 != full.end() && !(last + 1)->conversion) {
                pattern.push_back(
                    {false, (last + 1)->text.substr(0, leadingNonSpace((last + 1)->text))});
            }
            return joined(pattern);
        }
    }
    const auto numeric = parts(nl_langinfo_l(D_FMT, locale));
    const auto numericDay = std::find_if(numeric.begin(), numeric.end(), isDay);
    const auto numericMonth = std::find_if(numeric.begin(), numeric.end(), isMonth);
    return numericDay < numericMonth ? "%-d %B" : englishMonthAndDay;
}

// The C library's LC_TIME data of the locale, in UTF-8, as close to the name as the system has.
locale_t loadLocale(const std::string& id) {
    const auto at = id.find('@');
    const std::string base = id.substr(0, at);
    std::vector<std::string> candidates;
    if (at != std::string::npos) {
        candidates.push_back(base + ".UTF-8" + id.substr(at));
    }
    candidates.push_back(base + ".UTF-8");
    for (const auto& name : candidates) {
        if (locale_t locale = newlocale(LC_TIME_MASK, name.c_str(), nullptr)) {
            return locale;
        }
    }
    return nullptr;
}

// The names and patterns of one environment. Built once and never changed: locale_t data is only
// read, so any number of threads format with it at once.
struct Conventions {
    FormattingEnvironment environment;
    locale_t locale = nullptr;
    std::string clock;        // strftime pattern: "%-I:%M %p", "%H:%M"
    std::string monthAndDay;  // "%B %-d", "%-d. %B"

    Conventions() = default;
    Conventions(const Conventions&) = delete;
    Conventions& operator=(const Conventions&) = delete;
    ~Conventions() {
        if (locale != nullptr) {
            freelocale(locale);
        }
    }
};

std::shared_ptr<const Conventions> buildConventions(FormattingEnvironment environment) {
    auto c = std::make_shared<Conventions>();
    c->environment = std::move(environment);
    c->locale = loadLocale(c->environment.localeName);
    if (c->locale != nullptr) {
        c->clock = clockPattern(c->locale);
        c->monthAndDay = monthAndDayPattern(c->locale);
    } else {
        c->locale = newlocale(LC_TIME_MASK, "C", nullptr);
        c->clock = englishClock;
        c->monthAndDay = englishMonthAndDay;
    }
    return c;
}

struct SharedConventions {
    std::mutex mutex;
    std::shared_ptr<const Conventions> current;  // guarded by mutex
};

// Never destroyed: a background thread may still format a notification while the process exits.
SharedConventions& sharedConventions() {
    static auto* shared = new SharedConventions;
    return *shared;
}

std::shared_ptr<const Conventions> conventions() {
    auto& shared = sharedConventions();
    std::lock_guard lock(shared.mutex);
    if (shared.current == nullptr) {
        shared.current = buildConventions(processFormattingEnvironment());
    }
    return shared.current;
}

// The C library reads the zone from TZ, one per process; tzset makes localtime_r see a change.
void installZone(const std::string& zone) {
    const char* current = std::getenv("TZ");
    if (zone.empty() ? current == nullptr : (current != nullptr && zone == current)) {
        return;
    }
    if (zone.empty()) {
        unsetenv("TZ");
    } else {
        setenv("TZ", zone.c_str(), 1);
    }
    tzset();
}

std::tm localTime(std::time_t time) {
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) {
        const std::time_t epoch = 0;
        gmtime_r(&epoch, &local);
    }
    return local;
}

std::string formatted(const char* pattern, const std::tm& local, locale_t locale) {
    char buffer[256];
    const std::size_t length = strftime_l(buffer, sizeof buffer, pattern, &local, locale);
    return std::string(buffer, length);
}

// One kind of space before AM/PM: some locales' data has a no-break or narrow no-break space.
std::string withPlainSpaces(std::string text) {
    for (const std::string_view space : {"\u202F", "\u00A0"}) {
        for (auto at = text.find(space); at != std::string::npos; at = text.find(space, at)) {
            text.replace(at, space.size(), " ");
        }
    }
    return text;
}

std::string clockText(const std::tm& local, const Conventions& c) {
    return withPlainSpaces(formatted(c.clock.c_str(), local, c.locale));
}

int clockHour(const std::tm& local, const Conventions& c) {
    const bool twelveHours = c.clock.find("%I") != std::string::npos ||
                             c.clock.find("%-I") != std::string::npos ||
                             c.clock.find("%l") != std::string::npos;
    if (!twelveHours) {
        return local.tm_hour;
    }
    return local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
}

// The locale gives the names; the language's catalogue the words and order around them ("9 de
// abril" where the locale's own date format has "%d %b"). Without a translation, English keeps
// the order of the locale's date format: "April 9" in the United States, "9 April" in Britain.
std::string monthAndDayText(const std::tm& local, const Conventions& c) {
    using Catalogue::marked;
    using Catalogue::tr;
    // TRANSLATORS: a date beyond a week: {day} is the day of the month in digits, {month} the
    // month's name from the locale's data ("April", "avril"): "April 9", "9. April", "9 de abril".
    constexpr const char* dayAndMonth = marked("{month} {day}");
    // TRANSLATORS: the first of a month, for the languages that write it apart ("1er avril",
    // "1º de abril"); else as "{month} {day}" with 1 for the day.
    constexpr const char* firstOfMonth = marked("{month} 1");
    std::string pattern = tr(dayAndMonth);
    if (local.tm_mday == 1) {
        if (std::string first = tr(firstOfMonth); first != firstOfMonth) {
            pattern = std::move(first);
        }
    }
    if (pattern == dayAndMonth) {
        return formatted(c.monthAndDay.c_str(), local, c.locale);
    }
    return Catalogue::format(pattern, {{"day", formatted("%-d", local, c.locale)},
                                       {"month", formatted("%B", local, c.locale)}});
}

bool sameCalendarDay(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; any day of the month,
// past its end or before its start, counts on from the month's first.
std::int64_t daysFromCivil(std::int64_t year, int month, std::int64_t day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468 + (day - 1);
}

// The same wall time `days` calendar days later (the first valid time after it where clocks
// skip it). Not mktime: it reads TZ and sets the C library's zone state again at every call,
// which threads formatting at once would share; localtime_r only reads it.
std::optional<std::time_t> addingDays(const std::tm& local, int days) {
    const std::int64_t wall = daysFromCivil(std::int64_t(local.tm_year) + 1900, local.tm_mon + 1,
                                            std::int64_t(local.tm_mday) + days) *
                                  86400 +
                              local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    const auto offsetAt = [](std::time_t time) { return localTime(time).tm_gmtoff; };
    const std::time_t first = wall - local.tm_gmtoff;
    const long firstOffset = offsetAt(first);
    if (firstOffset == local.tm_gmtoff) {
        return first;
    }
    const std::time_t second = wall - firstOffset;
    if (offsetAt(second) == firstOffset) {
        return second;
    }
    return std::max(first, second);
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
    environment.localeName = localeIdOf(localeName);

    // TZ may be ":Area/City"; the C library reads the rest (a zone id, a POSIX rule).
    std::string zone = environmentValue("TZ");
    if (!zone.empty() && zone.front() == ':') {
        zone.erase(0, 1);
    }
    environment.timeZoneId = zone;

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
    installZone(environment.timeZoneId);
    auto built = buildConventions(std::move(environment));
    auto& shared = sharedConventions();
    std::lock_guard lock(shared.mutex);
    shared.current = std::move(built);
}

FormattingEnvironment formattingEnvironment() {
    return conventions()->environment;
}

std::string plainDecimal(double wholeNumber) {
    if (std::isnan(wholeNumber)) {
        return "nan";
    }
    if (wholeNumber == 0) {
        return "0";  // also for -0
    }
    // The first call just measures: "%.0f" writes all digits without an exponent, so 1e21 needs 22
    // characters and no fixed size is assumed. The second call's size includes the terminating
    // null, which lands on the string's own.
    const int length = std::snprintf(nullptr, 0, "%.0f", wholeNumber);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.0f", wholeNumber);
    return text;
}

std::string percentage(double value) {
    // TRANSLATORS: every percentage the texts show; {percent} is a whole number in plain digits.
    // Write the sign as the language does; a space before it is a no-break one (U+00A0, or the
    // narrow U+202F), so that no line breaks between the number and the sign.
    return Catalogue::format(Catalogue::tr("{percent}%"),
                             {{"percent", plainDecimal(std::round(value))}});
}

std::string time(Instant instant) {
    return clockText(localTime(toTime(instant)), *conventions());
}

std::string weekday(Instant instant) {
    return formatted("%A", localTime(toTime(instant)), conventions()->locale);
}

std::string monthAndDay(Instant instant) {
    const auto c = conventions();
    return monthAndDayText(localTime(toTime(instant)), *c);
}

std::string wordedDayAndTime(const DayAndTime& pieces) {
    using Catalogue::format;
    using Catalogue::trn;
    const Catalogue::Argument time{"time", pieces.time};
    // The clock's hour picks the form, for the languages whose word before a time follows it
    // (Spanish "a la 1:05" but "a las 3:05"); in English the forms are one text.
    const auto hour = static_cast<std::uint64_t>(pieces.clockHour);
    switch (pieces.reference) {
        case DayReference::today:
            // TRANSLATORS: the form is chosen by the hour that {time} shows (0-23, or 1-12 on
            // a 12-hour clock), not by a count: the "one" form where the words before a time
            // change for one o'clock ("hoy a la 1:05"), else the same text in every form.
            return format(trn("today at {time}", "today at {time}", hour), {time});
        case DayReference::tomorrow:
            // TRANSLATORS: the form by the hour that {time} shows, as for "today at {time}".
            return format(trn("tomorrow at {time}", "tomorrow at {time}", hour), {time});
        case DayReference::weekday:
            break;
        case DayReference::nextWeekday:
            // TRANSLATORS: the form by the hour that {time} shows, as for "today at {time}".
            return format(trn("next {day} at {time}", "next {day} at {time}", hour),
                          {{"day", pieces.day}, time});
        case DayReference::date:
            // TRANSLATORS: the form by the hour that {time} shows, as for "today at {time}".
            return format(trn("on {date} at {time}", "on {date} at {time}", hour),
                          {{"date", pieces.day}, time});
    }
    // TRANSLATORS: the form by the hour that {time} shows, as for "today at {time}".
    return format(trn("{day} at {time}", "{day} at {time}", hour), {{"day", pieces.day}, time});
}

std::string resetDayAndTime(Instant instant) {
    const auto c = conventions();
    const std::tm day = localTime(toTime(instant));
    return wordedDayAndTime({DayReference::weekday, formatted("%A", day, c->locale),
                             clockText(day, *c), clockHour(day, *c)});
}

std::string resetTime(Instant instant) {
    return time(instant);
}

DayAndTime alertResetDay(Instant date, Instant now) {
    const auto c = conventions();
    const std::tm day = localTime(toTime(date));
    const std::tm today = localTime(toTime(now));
    DayAndTime pieces{DayReference::weekday, {}, clockText(day, *c), clockHour(day, *c)};
    if (sameCalendarDay(day, today)) {
        pieces.reference = DayReference::today;
    } else if (const auto tomorrow = addingDays(today, 1);
               tomorrow && sameCalendarDay(day, localTime(*tomorrow))) {
        pieces.reference = DayReference::tomorrow;
    } else {
        pieces.day = formatted("%A", day, c->locale);
    }
    return pieces;
}

std::string alertResetDayAndTime(Instant date, Instant now) {
    return wordedDayAndTime(alertResetDay(date, now));
}

DayAndTime bankedResetExpiryDay(Instant date, Instant now) {
    const auto c = conventions();
    const std::time_t dayTime = toTime(date);
    const std::tm day = localTime(dayTime);
    const std::tm today = localTime(toTime(now));
    DayAndTime pieces{DayReference::weekday, formatted("%A", day, c->locale), clockText(day, *c),
                      clockHour(day, *c)};
    if (const auto week = addingDays(today, 7); week && dayTime <= *week) {
        return pieces;
    }
    if (const auto fortnight = addingDays(today, 14); fortnight && dayTime <= *fortnight) {
        pieces.reference = DayReference::nextWeekday;
        return pieces;
    }
    pieces.reference = DayReference::date;
    pieces.day = monthAndDayText(day, *c);
    return pieces;
}

std::string bankedResetExpiryDayAndTime(Instant date, Instant now) {
    return wordedDayAndTime(bankedResetExpiryDay(date, now));
}

std::string shortPath(std::string_view path) {
    const std::string home = conventions()->environment.homeDirectory;
    // An unknown home (or "/", which loses its only character) would prefix every path.
    if (home.empty() || !path.starts_with(home)) {
        return std::string(path);
    }
    return "~" + std::string(path.substr(home.size()));
}

std::string sourceLabel(std::string_view source) {
    if (source.starts_with("Fixture:")) {
        // TRANSLATORS: the source row when the readings come from a file given with --fixture.
        return Catalogue::tr("Fixture");
    }
    return shortPath(source);
}

std::optional<Instant> nextLocalMidnight(Instant now) {
    const std::time_t nowTime = toTime(now);
    std::tm midnight = localTime(nowTime);
    midnight.tm_hour = 0;
    midnight.tm_min = 0;
    midnight.tm_sec = 0;
    // A day that starts with a clock change keeps no midnight: the first valid time after it.
    const auto next = addingDays(midnight, 1);
    if (!next || *next <= nowTime) {
        return std::nullopt;
    }
    return instantFromSeconds(static_cast<double>(*next));
}

std::string shortWeekday(Instant instant) {
    // The locale's abbreviated name: a label on its own along the chart's axis.
    return formatted("%a", localTime(toTime(instant)), conventions()->locale);
}

}  // namespace tallyglass::DisplayFormatters

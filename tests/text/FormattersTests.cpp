/*
 * Pins down the strings that DisplayFormatters gives for percentages, times, reset days and paths,
 * along with nextLocalMidnight and the environment read from process variables. Locale, zone and
 * home directory sit in one process-wide formatting environment, so tests set it before they call
 * formatters that depend on it, and the suites that switch locale or zone put New York back.
 * Tables pair inputs with expected strings, and their instants are built from wall-clock times in
 * a named zone, not the machine's own. The closing tests format on eight threads at once and
 * compare what each thread got.
 */
#include "text/Formatters.h"

#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ui/LocalTime.h"

namespace tallyglass {
namespace {

namespace fmt = DisplayFormatters;
using testing::localInstant;

constexpr const char* kNewYork = "America/New_York";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Month comes first and the year last, defaulting to 2024. The weekday names expected below rest
// on that year, in which 15 March is a Friday and New York's clocks change on 10 March and 3
// November.
Instant ny(int month, int day, int hour, int minute, int year = 2024) {
    return localInstant(kNewYork, year, month, day, hour, minute);
}

class FormattersTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture and of the suites derived from it, because the
    // environment outlives a test and an earlier one may have left another home or zone behind.
    void SetUp() override { fmt::setFormattingEnvironment({"en_US", kNewYork, "/home/me"}); }
};

struct PercentageCase {
    double value;
    std::string expected;
};

// Sets no environment, so the expected strings have to hold under whichever locale is current.
class PercentageTest : public ::testing::TestWithParam<PercentageCase> {};

TEST_P(PercentageTest, RoundsHalfAwayFromZeroInPlainDigits) {
    EXPECT_EQ(fmt::percentage(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PercentageTest,
    ::testing::Values(PercentageCase{100, "100%"}, PercentageCase{0, "0%"},
                      PercentageCase{99.5, "100%"}, PercentageCase{12.49, "12%"},
                      PercentageCase{62.5, "63%"}, PercentageCase{0.5, "1%"},
                      PercentageCase{0.4, "0%"}, PercentageCase{0.49999999999999994, "0%"},
                      PercentageCase{-0.4, "0%"}, PercentageCase{-2.5, "-3%"},
                      PercentageCase{12345.6, "12346%"},
                      // Values no caller passes still give text, not an exponent or a crash.
                      PercentageCase{1e20, "100000000000000000000%"}, PercentageCase{kNaN, "nan%"},
                      PercentageCase{kInf, "inf%"}, PercentageCase{-kInf, "-inf%"}));

TEST_F(FormattersTest, SharedFormattersInEnglish) {
    const Instant afternoon = ny(3, 15, 15, 5);  // a Friday
    EXPECT_EQ(fmt::time(afternoon), "3:05 PM");
    EXPECT_EQ(fmt::resetDayAndTime(afternoon), "Friday at 3:05 PM");
    EXPECT_EQ(fmt::resetTime(afternoon), "3:05 PM");

    // The hour after midnight is written as 12 AM, and one minute past it the weekday has already
    // moved on from Friday to Saturday.
    const Instant pastMidnight = ny(3, 16, 0, 1);
    EXPECT_EQ(fmt::time(pastMidnight), "12:01 AM");
    EXPECT_EQ(fmt::resetDayAndTime(pastMidnight), "Saturday at 12:01 AM");
    EXPECT_EQ(fmt::resetTime(pastMidnight), "12:01 AM");
}

// Shared by the two suites that word a date relative to now. The fields hold now before date,
// while the formatters take date first, so mind the order when adding a row.
struct RelativeCase {
    const char* name;
    Instant now;
    Instant date;
    std::string expected;
};

// GoogleTest appends this to the test's name in place of an index, so a row's name may hold only
// letters, digits and underscores and must be unique within its suite.
std::string caseName(const ::testing::TestParamInfo<RelativeCase>& info) {
    return info.param.name;
}

// Takes the parameter through WithParamInterface because FormattersTest already brings in
// testing::Test; deriving from TestWithParam as well would bring it in twice.
class AlertResetDayAndTimeTest : public FormattersTest,
                                 public ::testing::WithParamInterface<RelativeCase> {};

TEST_P(AlertResetDayAndTimeTest, NamesTodayTomorrowOrTheWeekday) {
    EXPECT_EQ(fmt::alertResetDayAndTime(GetParam().date, GetParam().now), GetParam().expected);
}

// The choice goes by calendar day, not by elapsed time: 23:59 to 00:30 is 31 minutes and still
// "tomorrow", while midnight at the start of the current day is "today". Other days, past or
// future, get the bare weekday, so a date two weeks ahead reads "Friday" even though now is a
// Friday too.
INSTANTIATE_TEST_SUITE_P(
    English, AlertResetDayAndTimeTest,
    ::testing::Values(
        RelativeCase{"LaterToday", ny(3, 15, 12, 0), ny(3, 15, 21, 30), "today at 9:30 PM"},
        RelativeCase{"EarlierToday", ny(3, 15, 12, 0), ny(3, 15, 0, 0), "today at 12:00 AM"},
        RelativeCase{"Tomorrow", ny(3, 15, 12, 0), ny(3, 16, 7, 0), "tomorrow at 7:00 AM"},
        RelativeCase{"JustAfterMidnight", ny(3, 15, 12, 0), ny(3, 16, 0, 1),
                     "tomorrow at 12:01 AM"},
        RelativeCase{"LateNightToEarlyMorning", ny(3, 15, 23, 59), ny(3, 16, 0, 30),
                     "tomorrow at 12:30 AM"},
        RelativeCase{"TwoDaysAhead", ny(3, 15, 12, 0), ny(3, 17, 12, 0), "Sunday at 12:00 PM"},
        RelativeCase{"Yesterday", ny(3, 15, 12, 0), ny(3, 14, 23, 0), "Thursday at 11:00 PM"},
        RelativeCase{"TwoWeeksAhead", ny(3, 15, 12, 0), ny(3, 29, 15, 5), "Friday at 3:05 PM"},
        // 22:00 UTC and 01:00 UTC the next day: the day is the zone's, not UTC's.
        RelativeCase{"SameDayInTheZone", ny(3, 15, 18, 0), ny(3, 15, 21, 0), "today at 9:00 PM"},
        // The night before clocks go forward: 24 hours later is already Monday, the calendar
        // day after is still Sunday.
        RelativeCase{"TomorrowIsACalendarDay", ny(3, 9, 23, 30), ny(3, 10, 23, 0),
                     "tomorrow at 11:00 PM"}),
    caseName);

class BankedResetExpiryTest : public FormattersTest,
                              public ::testing::WithParamInterface<RelativeCase> {};

TEST_P(BankedResetExpiryTest, WeekdayNextWeekdayOrMonthAndDay) {
    EXPECT_EQ(fmt::bankedResetExpiryDayAndTime(GetParam().date, GetParam().now),
              GetParam().expected);
}

// Five past noon, so that the rows can sit exactly on a limit or one minute beyond it: seven days
// on is 22 March 12:05, and fourteen is 29 March 12:05.
const Instant kFridayNoon = ny(3, 15, 12, 5);

// Both limits are inclusive: up to seven days gives the weekday, up to fourteen "next" and the
// weekday, and one minute more gives the month and day. Days are counted on the calendar with the
// time of day: 30 October to 6 November at the same time is 169 hours, yet still counts as seven
// days. The current day gets its weekday name here, not "today".
INSTANTIATE_TEST_SUITE_P(
    English, BankedResetExpiryTest,
    ::testing::Values(
        RelativeCase{"LaterToday", kFridayNoon, ny(3, 15, 15, 5), "Friday at 3:05 PM"},
        RelativeCase{"InThePast", kFridayNoon, ny(3, 14, 9, 0), "Thursday at 9:00 AM"},
        RelativeCase{"ExactlySevenDays", kFridayNoon, ny(3, 22, 12, 5), "Friday at 12:05 PM"},
        RelativeCase{"JustOverSevenDays", kFridayNoon, ny(3, 22, 12, 6), "next Friday at 12:06 PM"},
        RelativeCase{"TenDays", kFridayNoon, ny(3, 25, 15, 5), "next Monday at 3:05 PM"},
        RelativeCase{"ExactlyFourteenDays", kFridayNoon, ny(3, 29, 12, 5),
                     "next Friday at 12:05 PM"},
        RelativeCase{"JustOverFourteenDays", kFridayNoon, ny(3, 29, 12, 6),
                     "on March 29 at 12:06 PM"},
        RelativeCase{"TwentyDays", kFridayNoon, ny(4, 4, 15, 5), "on April 4 at 3:05 PM"},
        // Clocks go back on 3 November: seven calendar days are 7 * 24 + 1 hours.
        RelativeCase{"SevenCalendarDaysOverTheClockChange", ny(10, 30, 15, 5), ny(11, 6, 15, 5),
                     "Wednesday at 3:05 PM"}),
    caseName);

// The locale's data flows through: weekday and month names, its 12- or 24-hour clock, the order
// of day and month. The sentences around them stay English until they are translated.
struct LocaleTexts {
    // Filled by position, and since the fields are all strings a swapped pair still compiles; keep
    // this order in step with kEnglishTexts and twentyFourHour.
    std::string time;
    std::string resetDayAndTime;
    // For 16 March 07:00 seen from 15 March, which also shows whether the locale pads the hour:
    // "7:00 AM" against "07:00".
    std::string alertTomorrow;
    std::string bankedLaterToday;
    std::string bankedTenDays;
    // For 9 April, 25 days after 15 March and so past the fourteen-day limit, where the locale's
    // order of day and month shows.
    std::string bankedTwentyFiveDays;
};

struct LocaleCase {
    const char* name;
    fmt::FormattingEnvironment environment;
    bool needsLocaleData;  // false: the English texts, whether or not the system has the locale
    LocaleTexts texts;
};

class OtherLocaleTest : public ::testing::TestWithParam<LocaleCase> {
protected:
    // Runs after a skipped or failed test too, so suites that set no environment of their own
    // don't inherit a foreign locale.
    void TearDown() override { fmt::setFormattingEnvironment({"en_US", kNewYork, "/home/me"}); }
};

TEST_P(OtherLocaleTest, LocaleDataFlowsThrough) {
    const auto& c = GetParam();
    const std::string localeName = c.environment.localeName + ".UTF-8";
    if (c.needsLocaleData) {
        // Asks the C library directly whether it has the data. Without this check a missing locale
        // would make the formatters fall back to English and look like a wrong translation instead
        // of a skipped test.
        locale_t data = newlocale(LC_TIME_MASK, localeName.c_str(), nullptr);
        if (data == nullptr) {
            GTEST_SKIP() << "The C library has no " << localeName
                         << " data: the build compiles it into the build tree's locales/ from "
                            "Debian's locales package (scripts/install-deps.sh installs it).";
        }
        // The handle served only to find out whether the locale loads; the formatters are given
        // the name, not this object.
        freelocale(data);
    }
    fmt::setFormattingEnvironment(c.environment);
    const char* zone = c.environment.timeZoneId.c_str();
    // Builds instants in the case's own zone, so 15:05 is local time in Berlin as in São Paulo and
    // the expected hours are the same for each 24-hour locale.
    auto at = [&](int month, int day, int hour, int minute) {
        return localInstant(zone, 2024, month, day, hour, minute);
    };
    const Instant now = at(3, 15, 12, 5);  // a Friday
    const LocaleTexts& expected = c.texts;
    EXPECT_EQ(fmt::time(at(3, 15, 15, 5)), expected.time);
    EXPECT_EQ(fmt::resetTime(at(3, 15, 15, 5)), expected.time);
    EXPECT_EQ(fmt::resetDayAndTime(at(3, 15, 15, 5)), expected.resetDayAndTime);
    EXPECT_EQ(fmt::alertResetDayAndTime(at(3, 16, 7, 0), now), expected.alertTomorrow);
    EXPECT_EQ(fmt::bankedResetExpiryDayAndTime(at(3, 15, 15, 5), now), expected.bankedLaterToday);
    EXPECT_EQ(fmt::bankedResetExpiryDayAndTime(at(3, 25, 15, 5), now), expected.bankedTenDays);
    EXPECT_EQ(fmt::bankedResetExpiryDayAndTime(at(4, 9, 15, 5), now),
              expected.bankedTwentyFiveDays);
}

const LocaleTexts kEnglishTexts{
    "3:05 PM",           "Friday at 3:05 PM",      "tomorrow at 7:00 AM",
    "Friday at 3:05 PM", "next Monday at 3:05 PM", "on April 9 at 3:05 PM"};

// Takes just the words that differ between the 24-hour locales: the names for Friday 15 March and
// Monday 25 March, and 9 April with its day and month in local order. For German the last two
// texts become "next Montag at 15:05" and "on 9. April at 15:05".
LocaleTexts twentyFourHour(std::string friday, std::string monday, std::string ninthOfApril) {
    return {"15:05",
            friday + " at 15:05",
            "tomorrow at 07:00",
            friday + " at 15:05",
            "next " + monday + " at 15:05",
            "on " + ninthOfApril + " at 15:05"};
}

// The day and month words must match the locale data letter for letter, hence "sexta" rather than
// "sexta-feira". The naming lambda stands in for caseName, which accepts RelativeCase only.
INSTANTIATE_TEST_SUITE_P(
    Table, OtherLocaleTest,
    ::testing::Values(
        LocaleCase{"AmericanEnglish", {"en_US", kNewYork, "/home/me"}, false, kEnglishTexts},
        // A locale the system does not have keeps the English conventions, not the C locale's
        // 24-hour clock.
        LocaleCase{"Unknown", {"xx_YY", kNewYork, "/home/me"}, false, kEnglishTexts},
        LocaleCase{"BritishEnglish",
                   {"en_GB", "Europe/London", "/home/me"},
                   true,
                   twentyFourHour("Friday", "Monday", "9 April")},
        LocaleCase{"German",
                   {"de_DE", "Europe/Berlin", "/home/me"},
                   true,
                   twentyFourHour("Freitag", "Montag", "9. April")},
        LocaleCase{"French",
                   {"fr_FR", "Europe/Paris", "/home/me"},
                   true,
                   twentyFourHour("vendredi", "lundi", "9 avril")},
        LocaleCase{"Spanish",
                   {"es_ES", "Europe/Madrid", "/home/me"},
                   true,
                   twentyFourHour("viernes", "lunes", "9 abril")},
        LocaleCase{"BrazilianPortuguese",
                   {"pt_BR", "America/Sao_Paulo", "/home/me"},
                   true,
                   twentyFourHour("sexta", "segunda", "9 abril")}),
    [](const auto& info) { return std::string(info.param.name); });

// Callers that place the day and time in their own sentences use these pieces instead of the
// finished text, so both routes have to agree.
TEST_F(FormattersTest, PiecesForTheTextsThatPlaceThem) {
    const Instant now = ny(3, 15, 12, 5);
    struct Row {
        Instant date;
        fmt::DayReference alert;
        fmt::DayReference banked;
        std::string bankedDay;
    };
    // The same date can be classed differently by the two functions. 25 March is ten days off: a
    // plain weekday for an alert, nextWeekday for a banked reset. 24 December stays a weekday for
    // the alert but becomes a date for the banked reset.
    const Row rows[] = {
        {ny(3, 15, 21, 30), fmt::DayReference::today, fmt::DayReference::weekday, "Friday"},
        {ny(3, 16, 7, 0), fmt::DayReference::tomorrow, fmt::DayReference::weekday, "Saturday"},
        {ny(3, 25, 15, 5), fmt::DayReference::weekday, fmt::DayReference::nextWeekday, "Monday"},
        {ny(3, 14, 9, 0), fmt::DayReference::weekday, fmt::DayReference::weekday, "Thursday"},
        {ny(12, 24, 9, 0), fmt::DayReference::weekday, fmt::DayReference::date, "December 24"},
    };
    for (const auto& row : rows) {
        const auto alert = fmt::alertResetDay(row.date, now);
        const auto banked = fmt::bankedResetExpiryDay(row.date, now);
        EXPECT_EQ(alert.reference, row.alert) << row.bankedDay;
        // The day is left empty exactly when the reference itself, today or tomorrow, already says
        // which day it is.
        EXPECT_EQ(alert.day.empty(), row.alert == fmt::DayReference::today ||
                                         row.alert == fmt::DayReference::tomorrow);
        EXPECT_EQ(banked.reference, row.banked) << row.bankedDay;
        EXPECT_EQ(banked.day, row.bankedDay);
        EXPECT_EQ(banked.time, fmt::time(row.date));
        // Wording the pieces must give the same string as the one-step function, so a change to
        // one route alone shows up here.
        EXPECT_EQ(fmt::wordedDayAndTime(banked), fmt::bankedResetExpiryDayAndTime(row.date, now));
    }
    EXPECT_EQ(fmt::monthAndDay(ny(12, 24, 9, 0)), "December 24");
    EXPECT_EQ(fmt::weekday(ny(12, 24, 9, 0)), "Tuesday");
}

// 1e300 and the infinities exceed a 64-bit count of seconds, and NaN compares false with
// everything. 9.2e18 still fits such a count but lies in a year too large for the int in struct
// tm, where the C library's calendar conversion fails. The formatters must return some text in
// these cases too.
TEST_F(FormattersTest, ValuesFarOutsideAnyCalendarStillGiveText) {
    const Instant now = ny(3, 15, 12, 0);
    for (double seconds : {1e300, -1e300, kNaN, kInf, -kInf, 9.2e18, -9.2e18}) {
        const Instant far = instantFromSeconds(seconds);
        SCOPED_TRACE(seconds);
        EXPECT_FALSE(fmt::time(far).empty());
        EXPECT_FALSE(fmt::resetDayAndTime(far).empty());
        EXPECT_FALSE(fmt::resetTime(far).empty());
        EXPECT_FALSE(fmt::alertResetDayAndTime(far, now).empty());
        // The far value also goes in as now, since the difference between the two instants can
        // overflow from either side.
        EXPECT_FALSE(fmt::alertResetDayAndTime(now, far).empty());
        EXPECT_FALSE(fmt::bankedResetExpiryDayAndTime(far, now).empty());
        EXPECT_FALSE(fmt::bankedResetExpiryDayAndTime(now, far).empty());
    }
    // rfind with position 0 can match only at the start, so this is a prefix test: a date far
    // ahead takes the month-and-day wording.
    EXPECT_EQ(fmt::bankedResetExpiryDayAndTime(instantFromSeconds(1e300), now).rfind("on ", 0), 0u);
}

TEST(NextLocalMidnightTest, TheStartOfTheNextLocalDayInTheZone) {
    struct Row {
        const char* zone;
        Instant now;
        Instant midnight;
    };
    // Year first here, unlike ny, which takes it last.
    const auto at = [](const char* zone, int year, int month, int day, int hour, int minute) {
        return localInstant(zone, year, month, day, hour, minute);
    };
    // Adding 24 hours or cutting off the time of day isn't enough. From 3 November 0:30 to the
    // next midnight is 24.5 hours, because that day has 25. In São Paulo the clocks jumped from
    // midnight to 1:00, so the new day starts four hours after 20:00, not five.
    const Row rows[] = {
        {kNewYork, ny(12, 25, 10, 0), ny(12, 26, 0, 0)},
        {kNewYork, ny(12, 25, 23, 59), ny(12, 26, 0, 0)},
        {kNewYork, ny(12, 26, 0, 0), ny(12, 27, 0, 0)},  // at midnight: the next one
        {kNewYork, ny(12, 31, 18, 0), ny(1, 1, 0, 0, 2025)},
        // The day the clocks go back is 25 hours long.
        {kNewYork, ny(11, 2, 12, 0), ny(11, 3, 0, 0)},
        {kNewYork, ny(11, 3, 0, 30), ny(11, 4, 0, 0)},
        {"Asia/Kolkata", at("Asia/Kolkata", 2024, 6, 1, 22, 0),
         at("Asia/Kolkata", 2024, 6, 2, 0, 0)},
        // A day that began at 1:00 AM, the clocks having skipped midnight.
        {"America/Sao_Paulo", at("America/Sao_Paulo", 2018, 11, 3, 20, 0),
         at("America/Sao_Paulo", 2018, 11, 4, 1, 0)},
        // TZ as a POSIX rule: Central European time, summer time from March's last Sunday.
        {"CET-1CEST,M3.5.0,M10.5.0/3", at("CET-1CEST,M3.5.0,M10.5.0/3", 2024, 3, 30, 23, 30),
         at("CET-1CEST,M3.5.0,M10.5.0/3", 2024, 3, 31, 0, 0)},
    };
    for (const auto& row : rows) {
        // nextLocalMidnight takes no zone argument and reads it from the environment, so this has
        // to come before the call on each row.
        fmt::setFormattingEnvironment({"en_US", row.zone, "/home/me"});
        const auto midnight = fmt::nextLocalMidnight(row.now);
        // The result is optional. ASSERT leaves the test when it is empty, before the next line
        // dereferences it.
        ASSERT_TRUE(midnight) << row.zone;
        EXPECT_EQ(secondsSinceEpoch(*midnight), secondsSinceEpoch(row.midnight))
            << row.zone << " " << secondsSinceEpoch(row.now);
    }
    // This test has no fixture, so it puts the usual zone back itself.
    fmt::setFormattingEnvironment({"en_US", kNewYork, "/home/me"});
}

struct PathCase {
    std::string home;
    std::string path;
    std::string shortPath;
    std::string sourceLabel;
};

class PathTest : public ::testing::TestWithParam<PathCase> {};

// The home directory is compared as plain text with no look at separators: taking "/home/me" off
// "/home/meg/x" leaves "g/x", hence "~g/x". It counts only at the very start, so a path after
// "Fixture: " keeps its full form.
TEST_P(PathTest, PlainTextPrefixOfTheHomeDirectory) {
    const auto& c = GetParam();
    fmt::setFormattingEnvironment({"en_US", kNewYork, c.home});
    EXPECT_EQ(fmt::shortPath(c.path), c.shortPath);
    EXPECT_EQ(fmt::sourceLabel(c.path), c.sourceLabel);
}

// The source label shrinks to "Fixture" for text that begins with that word, and the match is
// case-sensitive: "fixture: /tmp/x.json" stays whole. An empty home would be a prefix of every
// path, so without its own rule "/usr/bin/codex" would gain a "~".
INSTANTIATE_TEST_SUITE_P(
    Table, PathTest,
    ::testing::Values(PathCase{"/home/me", "/home/me/bin/codex", "~/bin/codex", "~/bin/codex"},
                      PathCase{"/home/me", "/home/me", "~", "~"},
                      PathCase{"/home/me", "/home/meg/x", "~g/x", "~g/x"},
                      PathCase{"/home/me", "/usr/local/bin/codex", "/usr/local/bin/codex",
                               "/usr/local/bin/codex"},
                      PathCase{"/home/me", "", "", ""},
                      PathCase{"/home/me", "Fixture: /home/me/limits.json",
                               "Fixture: /home/me/limits.json", "Fixture"},
                      PathCase{"/home/me", "Fixture:", "Fixture:", "Fixture"},
                      PathCase{"/home/me", "Fixture", "Fixture", "Fixture"},
                      PathCase{"/home/me", "fixture: /tmp/x.json", "fixture: /tmp/x.json",
                               "fixture: /tmp/x.json"},
                      // No known home: nothing is abbreviated rather than everything.
                      PathCase{"", "/usr/bin/codex", "/usr/bin/codex", "/usr/bin/codex"}));

// Sets or clears environment variables for one test and restores them afterwards.
class ScopedEnvironment {
public:
    // A null value clears the variable, while an empty string sets it to empty. List each name
    // once: a second entry would save what the first had just set, and the destructor, going in
    // the same order, would end on that value.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            // Copied into a string before the change, because setenv or unsetenv may invalidate
            // the pointer that getenv returned. nullopt records that the variable wasn't set,
            // which is different from being empty.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }

private:
    // Holds the name pointers, not copies, so the names must outlive the object; string literals
    // do.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct ProcessEnvironmentCase {
    const char* lcAll;
    const char* lcTime;
    const char* lang;
    const char* tz;
    std::string locale;
    std::string zone;
};

class ProcessEnvironmentTest : public ::testing::TestWithParam<ProcessEnvironmentCase> {};

// The four variables are set or cleared in each row, so the settings of the machine running the
// test can't leak in. The guard needs a name to live until the end of the test.
TEST_P(ProcessEnvironmentTest, LocaleAndZoneFromTheVariables) {
    const auto& c = GetParam();
    ScopedEnvironment scope{
        {"LC_ALL", c.lcAll}, {"LC_TIME", c.lcTime}, {"LANG", c.lang}, {"TZ", c.tz}};
    const auto environment = fmt::processFormattingEnvironment();
    EXPECT_EQ(environment.localeName, c.locale);
    EXPECT_EQ(environment.timeZoneId, c.zone);
}

// LC_ALL wins over LC_TIME, which wins over LANG, and an empty value counts as not set. The
// codeset is dropped but the modifier kept: "fr_FR.UTF-8@euro" becomes "fr_FR@euro". "C" and
// "POSIX" become en_US on the spot, without trying the next variable. A leading colon in TZ is
// removed, and an unset TZ gives an empty zone.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessEnvironmentTest,
    ::testing::Values(
        ProcessEnvironmentCase{"de_DE.UTF-8", "ja_JP", "fr_FR", "Europe/Berlin", "de_DE",
                               "Europe/Berlin"},
        ProcessEnvironmentCase{"", "ja_JP.UTF-8", "fr_FR", ":Asia/Tokyo", "ja_JP", "Asia/Tokyo"},
        ProcessEnvironmentCase{nullptr, nullptr, "fr_FR.UTF-8@euro", "UTC", "fr_FR@euro", "UTC"},
        ProcessEnvironmentCase{nullptr, nullptr, "sr_RS@latin", nullptr, "sr_RS@latin", ""},
        ProcessEnvironmentCase{"C", "de_DE", "de_DE", nullptr, "en_US", ""},
        ProcessEnvironmentCase{nullptr, "POSIX", nullptr, nullptr, "en_US", ""},
        ProcessEnvironmentCase{nullptr, nullptr, "C.UTF-8", nullptr, "en_US", ""},
        ProcessEnvironmentCase{nullptr, nullptr, nullptr, nullptr, "en_US", ""},
        // The C library reads POSIX rules as well as zone ids.
        ProcessEnvironmentCase{nullptr, nullptr, nullptr, "CET-1CEST", "en_US", "CET-1CEST"}));

TEST(ProcessEnvironmentHomeTest, HomeWithoutTrailingSeparatorElseThePasswdEntry) {
    {
        // The inner block ends this guard, restoring HOME, before the next one saves and clears
        // it.
        ScopedEnvironment scope{{"HOME", "/home/me//"}};
        EXPECT_EQ(fmt::processFormattingEnvironment().homeDirectory, "/home/me");
    }
    ScopedEnvironment scope{{"HOME", nullptr}};
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, since getpwuid returns a pointer to storage that a later call may overwrite.
    std::string expected = entry->pw_dir;
    while (!expected.empty() && expected.back() == '/') {
        expected.pop_back();
    }
    EXPECT_EQ(fmt::processFormattingEnvironment().homeDirectory, expected);
}

// The notifier's background work and the GUI format at the same time; under ThreadSanitizer
// this shows the shared formatters need no outside lock.
void formatFromManyThreads(bool environmentSetFirst) {
    if (environmentSetFirst) {
        fmt::setFormattingEnvironment({"en_US", kNewYork, "/home/me"});
    }
    const Instant now = ny(3, 15, 12, 5);
    // One date for each wording seen from 15 March: today, tomorrow, a plain weekday, the next
    // weekday after ten days and the month and day after twenty.
    const std::vector<Instant> dates{ny(3, 15, 21, 30), ny(3, 16, 7, 0), ny(3, 20, 15, 5),
                                     ny(3, 25, 15, 5), ny(4, 4, 15, 5)};
    auto formatAll = [&] {
        std::string all;
        for (const Instant date : dates) {
            all += fmt::time(date) + "|" + fmt::resetDayAndTime(date) + "|" + fmt::resetTime(date) +
                   "|" + fmt::alertResetDayAndTime(date, now) + "|" +
                   fmt::bankedResetExpiryDayAndTime(date, now) + "\n";
        }
        return all;
    };

    constexpr int kThreads = 8;
    // Sized before the threads start and not resized afterwards. Each thread writes only its own
    // element, so the vector needs no lock.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and stays alive, as the threads are joined before the function
        // returns.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                std::string text = formatAll();
                // The first round has nothing to compare with. A later mismatch stores a text that
                // can't equal the expected one, so the failure reaches the check after the joins
                // instead of being overwritten by the next round.
                if (round > 0 && text != results[i]) {
                    results[i] = "changed between rounds";
                    return;
                }
                results[i] = std::move(text);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Formatted after the joins on purpose: done earlier, this call would be the first use in
    // place of the threads' own.
    const std::string expected = formatAll();
    for (const auto& result : results) {
        EXPECT_EQ(result, expected);
    }
}

TEST(FormattersThreadsTest, FormatFromSeveralThreadsAtOnce) {
    formatFromManyThreads(true);
    // The helper only compares results with one another, so one known string confirms that they
    // were in the environment that was set.
    EXPECT_EQ(fmt::alertResetDayAndTime(ny(3, 16, 7, 0), ny(3, 15, 12, 5)), "tomorrow at 7:00 AM");
}

// No fixed text can be expected, as the environment isn't chosen here; the threads have to agree
// with each other and with a later call.
TEST(FormattersThreadsTest, FirstUseFromSeveralThreadsAtOnce) {
    formatFromManyThreads(false);
}

}  // namespace
}  // namespace tallyglass

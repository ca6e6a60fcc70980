/*
 * Checks how command-line options and environment variables become an AppConfiguration, a log
 * level and a history path, and what identity a build reports. Most tests pass an environment and
 * an argument list to AppConfiguration::live and compare the fields of the result. An option that
 * has a value decides over its variable, even when that value is invalid, and several tables set
 * both to show it. Warnings are collected in a vector that the caller hands over, and their exact
 * wording and order are part of what is tested. Nearly all inputs are given in the tests;
 * BuildIdentity::current() alone reads what was built in.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/AppConfiguration.h"
#include "config/BuildIdentity.h"

namespace tallyglass {
namespace {

// Puts a program name in front, as in a real argument list, so the tests only spell out what
// follows it.
std::vector<std::string> args(std::initializer_list<std::string> rest) {
    std::vector<std::string> all{"/usr/bin/tallyglass"};
    all.insert(all.end(), rest);
    return all;
}

TEST(AppConfigurationTest, DefaultsWithNothingGiven) {
    auto configuration = AppConfiguration::live({}, args({}));
    EXPECT_EQ(configuration.configuredCodexPath, std::nullopt);
    EXPECT_EQ(configuration.fixturePath, std::nullopt);
    EXPECT_EQ(configuration.notificationOverride, std::nullopt);
    EXPECT_EQ(configuration.pollInterval, 300);
    EXPECT_FALSE(configuration.disableCodexFallbacks);
    // Compares the whole object, so a field not listed above must also come out of live() with its
    // default.
    EXPECT_EQ(configuration, AppConfiguration{});
}

// One row of the table below: what is given, and the interval in seconds that must come out.
struct PollCase {
    std::vector<std::string> arguments;
    Environment environment;
    double expected;
};

class PollIntervalTest : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollIntervalTest, ParsesFloorsAndFallsBack) {
    const auto& c = GetParam();
    auto interval = AppConfiguration::live(c.environment, c.arguments).pollInterval;
    // Infinity is checked on its own because EXPECT_DOUBLE_EQ allows a few units of rounding, and
    // by that measure the largest finite double is next to infinity.
    if (std::isinf(c.expected)) {
        EXPECT_TRUE(std::isinf(interval));
    } else {
        EXPECT_DOUBLE_EQ(interval, c.expected);
    }
}

// A valid variable to put beside a bad option. If the result is 300 and not 60, the bad option was
// not quietly replaced by the variable.
const Environment kSixty{{"TALLYGLASS_POLL_INTERVAL", "60"}};
constexpr double kInf = std::numeric_limits<double>::infinity();

// Numbers below 5 are raised to 5, and so is nan. Text that is not wholly a number gives 300:
// spaces, a unit, a decimal comma, or a NUL byte, which the explicit length 3 keeps in the string.
// 1e400 is too large for a double and becomes infinity. The variable is used only when the option
// is absent or has nothing after it. The last row has no arguments at all, not even a program
// name.
INSTANTIATE_TEST_SUITE_P(
    Table, PollIntervalTest,
    ::testing::Values(PollCase{args({"--poll-interval", "2"}), {}, 5},
                      PollCase{args({"--poll-interval", "5"}), {}, 5},
                      PollCase{args({"--poll-interval", "7.5"}), {}, 7.5},
                      PollCase{args({"--poll-interval", "abc"}), kSixty, 300},
                      PollCase{args({"--poll-interval"}), kSixty, 60},
                      PollCase{args({}), kSixty, 60},
                      PollCase{args({"--poll-interval", "0"}), {}, 5},
                      PollCase{args({"--poll-interval", "-30"}), {}, 5},
                      PollCase{args({"--poll-interval", "nan"}), {}, 5},
                      PollCase{args({"--poll-interval", "inf"}), {}, kInf},
                      PollCase{args({"--poll-interval", "1e400"}), {}, kInf},
                      PollCase{args({"--poll-interval", " 60"}), {}, 300},
                      PollCase{args({"--poll-interval", "60 "}), {}, 300},
                      PollCase{args({"--poll-interval", "60s"}), {}, 300},
                      PollCase{args({"--poll-interval", ""}), kSixty, 300},
                      PollCase{args({"--poll-interval", "1e2"}), {}, 100},
                      PollCase{args({"--poll-interval", "+12"}), {}, 12},
                      PollCase{args({"--poll-interval", std::string("60\0", 3)}), {}, 300},
                      PollCase{{}, {{"TALLYGLASS_POLL_INTERVAL", "1,5"}}, 300}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

TEST(AppConfigurationTest, PathsTakeTheOptionOverTheVariable) {
    // Both variables are set, so a test that names an option shows which of the two sources wins.
    Environment environment{{"TALLYGLASS_FIXTURE", "/tmp/env.json"},
                            {"TALLYGLASS_CODEX_PATH", "/env/codex"}};
    EXPECT_EQ(AppConfiguration::live(environment, args({})).fixturePath, "/tmp/env.json");
    EXPECT_EQ(AppConfiguration::live(environment, args({"--fixture", ""})).fixturePath,
              std::nullopt);
    // The value is taken as it stands: the leading space is not trimmed and ~ is not expanded.
    EXPECT_EQ(AppConfiguration::live(environment, args({"--fixture", " ~/x.json"})).fixturePath,
              " ~/x.json");
    // The argument after an option is its value even when it looks like an option itself.
    EXPECT_EQ(AppConfiguration::live({}, args({"--fixture", "--poll-interval", "9"})).fixturePath,
              "--poll-interval");
    // With a repeated option the first one counts, so a later one cannot override it.
    EXPECT_EQ(
        AppConfiguration::live(environment, args({"--codex-path", "/a", "--codex-path", "/b"}))
            .configuredCodexPath,
        "/a");
    EXPECT_EQ(AppConfiguration::live({{"TALLYGLASS_CODEX_PATH", ""}}, args({})).configuredCodexPath,
              std::nullopt);
    // The joined form counts as an occurrence: the first one wins, and an empty joined value
    // still beats the variable.
    EXPECT_EQ(AppConfiguration::live({}, args({"--fixture=/x"})).fixturePath, "/x");
    // Only the first = separates name and value, so the value may contain others.
    EXPECT_EQ(AppConfiguration::live({}, args({"--fixture=a=b", "--fixture", "/y"})).fixturePath,
              "a=b");
    EXPECT_EQ(AppConfiguration::live(environment, args({"--fixture="})).fixturePath, std::nullopt);
    // The name before = must match in full; a longer name that merely starts with --fixture is a
    // different option.
    EXPECT_EQ(AppConfiguration::live({}, args({"--fixturex=/x"})).fixturePath, std::nullopt);
    EXPECT_EQ(AppConfiguration::live({}, args({"--poll-interval=7.5"})).pollInterval, 7.5);
}

TEST(AppConfigurationTest, NotificationStateNeedsAnExactRawName) {
    // Names are compared with their case, so "Denied" leaves the override unset instead of being
    // read as denied.
    EXPECT_EQ(
        AppConfiguration::live({}, args({"--notification-state", "Denied"})).notificationOverride,
        std::nullopt);
    EXPECT_EQ(
        AppConfiguration::live({}, args({"--notification-state", "denied"})).notificationOverride,
        NotificationPermissionState::denied);
    EXPECT_EQ(AppConfiguration::live({{"TALLYGLASS_NOTIFICATION_STATE", "provisional"}}, args({}))
                  .notificationOverride,
              NotificationPermissionState::provisional);
    // An invalid option value does not fall back to the variable.
    EXPECT_EQ(AppConfiguration::live({{"TALLYGLASS_NOTIFICATION_STATE", "authorized"}},
                                     args({"--notification-state", "yes"}))
                  .notificationOverride,
              std::nullopt);
}

TEST(AppConfigurationTest, FlagsSetOnlyByTheOptionOrTheirVariableBeingExactlyOne) {
    // The pointer to member lets one set of checks run on both flags. A new flag of this kind
    // needs only another entry in the list.
    struct Flag {
        std::string option;
        std::string variable;
        bool AppConfiguration::*member;
    };
    for (const auto& flag : {
             Flag{"--disable-codex-fallbacks", "TALLYGLASS_DISABLE_CODEX_FALLBACKS",
                  &AppConfiguration::disableCodexFallbacks},
             Flag{"--keep-codex-running", "TALLYGLASS_KEEP_CODEX_RUNNING",
                  &AppConfiguration::keepCodexRunning},
         }) {
        SCOPED_TRACE(flag.option);
        // Builds a new configuration on each call, so no check sees what an earlier one has set.
        auto set = [&](Environment environment, std::vector<std::string> arguments) {
            return AppConfiguration::live(environment, arguments).*flag.member;
        };
        EXPECT_FALSE(set({}, args({})));
        // Unlike many programs, a variable set to "true" does not switch the flag on; only "1"
        // does.
        EXPECT_FALSE(set({{flag.variable, "true"}}, args({})));
        EXPECT_FALSE(set({{flag.variable, "0"}}, args({})));
        EXPECT_FALSE(set({{flag.variable, ""}}, args({})));
        EXPECT_TRUE(set({{flag.variable, "1"}}, args({})));
        // The variable can switch a flag on but cannot take back the option: "0" beside the option
        // still gives true.
        EXPECT_TRUE(set({{flag.variable, "0"}}, args({flag.option})));
        // Also where it stands as another option's value.
        EXPECT_TRUE(set({}, args({"--fixture", flag.option})));
    }
}

TEST(AppConfigurationTest, ArgumentValueAndNonEmpty) {
    // argumentValue works on the bare list and needs no program name in front.
    EXPECT_EQ(AppConfiguration::argumentValue("--x", {"--x", "1", "--x", "2"}), "1");
    // An option at the end with nothing after it counts as not given. This is what lets
    // --poll-interval without a value fall back to its variable.
    EXPECT_EQ(AppConfiguration::argumentValue("--x", {"a", "--x"}), std::nullopt);
    EXPECT_EQ(AppConfiguration::argumentValue("--x", {"--X", "1"}), std::nullopt);
    // The joined form ends within its own argument, so the "1" that follows is not taken as the
    // value.
    EXPECT_EQ(AppConfiguration::argumentValue("--x", {"--x=", "1"}), "");
    EXPECT_EQ(nonEmpty(""), std::nullopt);
    // Blanks are content: nothing is trimmed before the check.
    EXPECT_EQ(nonEmpty(" "), " ");
}

// One row of the warning table; warnings lists the full texts in the order they must appear.
struct WarningCase {
    std::vector<std::string> arguments;
    Environment environment;
    std::vector<std::string> warnings;
};

class ConfigurationWarningTest : public ::testing::TestWithParam<WarningCase> {};

TEST_P(ConfigurationWarningTest, NamesTheIgnoredValueAndWhatIsUsed) {
    std::vector<std::string> warnings;
    // Only the warnings matter here, so the configuration is dropped. The last argument is
    // optional, as the calls without it above show.
    AppConfiguration::live(GetParam().environment, GetParam().arguments, &warnings);
    // Comparing whole lists also catches an extra warning, a missing one or a changed order.
    EXPECT_EQ(warnings, GetParam().warnings);
}

// Each text names the source, the rejected value and what is used instead, so it must change along
// with a default. The first row stays silent about "yes" because the option has already set the
// flag. "abc" falls back to 300 but nan to 5, and the texts say so. Control characters are
// escaped, so a newline in a value appears as \x0a and cannot break the line. In the last row the
// notification warning comes before the one for the interval, although it stems from a variable.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigurationWarningTest,
    ::testing::Values(
        WarningCase{args({"--fixture", "f.json", "--poll-interval", "60", "--notification-state",
                          "denied", "--disable-codex-fallbacks"}),
                    {{"TALLYGLASS_DISABLE_CODEX_FALLBACKS", "yes"}},
                    {}},
        WarningCase{args({"--poll-interval", "abc"}),
                    kSixty,
                    {R"(--poll-interval value "abc" is not a number of seconds; using 300)"}},
        WarningCase{args({"--poll-interval=2"}),
                    {},
                    {R"(--poll-interval value "2" is below the minimum of 5 seconds; using 5)"}},
        WarningCase{args({"--poll-interval", "nan"}),
                    {},
                    {R"(--poll-interval value "nan" is not a number of seconds; using 5)"}},
        WarningCase{
            args({}),
            {{"TALLYGLASS_POLL_INTERVAL", "1,5"}},
            {R"(TALLYGLASS_POLL_INTERVAL value "1,5" is not a number of seconds; using 300)"}},
        WarningCase{args({"--poll-interval"}),
                    kSixty,
                    {"--poll-interval has no value; using TALLYGLASS_POLL_INTERVAL"}},
        WarningCase{
            args({"--fixture"}), {}, {"--fixture has no value; using live readings from Codex"}},
        WarningCase{
            args({"--notification-state", "Denied\n"}),
            {},
            {R"(--notification-state value "Denied\x0a" is not one of notDetermined, denied, )"
             R"(authorized, provisional, unknown; using the desktop's notification permission)"}},
        WarningCase{args({}),
                    {{"TALLYGLASS_DISABLE_CODEX_FALLBACKS", "true"}},
                    {R"(TALLYGLASS_DISABLE_CODEX_FALLBACKS value "true" is not 1; using the Codex )"
                     R"(fallback locations)"}},
        WarningCase{args({}),
                    {{"TALLYGLASS_KEEP_CODEX_RUNNING", "yes"}},
                    {R"(TALLYGLASS_KEEP_CODEX_RUNNING value "yes" is not 1; using Codex stopped )"
                     R"(between readings)"}},
        WarningCase{
            args({"--codex-path", "/a", "--poll-interval", "1"}),
            {{"TALLYGLASS_NOTIFICATION_STATE", "on"}},
            {R"(TALLYGLASS_NOTIFICATION_STATE value "on" is not one of notDetermined, )"
             R"(denied, authorized, provisional, unknown; using the desktop's notification )"
             R"(permission)",
             R"(--poll-interval value "1" is below the minimum of 5 seconds; using 5)"}}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

TEST(LogLevelTest, VerboseFlagsThenTheVariableThenQuietByPlace) {
    // warnings is only a count here; the wording is checked once, after the loop.
    struct Row {
        std::vector<std::string> arguments;
        Environment environment;
        LogLevel level;
        std::size_t warnings;
    };
    // One verbose flag gives info and two give debug, whichever spelling each one has. Flags win
    // over the variable, even where it asks for less: -v with "error" is info. The variable in
    // turn wins over JOURNAL_STREAM, whose presence only lifts the default from warn to info.
    // Level names are compared with their case, so "INFO" is rejected, costs one warning and
    // leaves warn.
    const Row rows[] = {
        {args({}), {}, LogLevel::warn, 0},
        {args({}), {{"JOURNAL_STREAM", "8:123"}}, LogLevel::info, 0},
        {args({"-v"}), {}, LogLevel::info, 0},
        {args({"--verbose", "-v"}), {}, LogLevel::debug, 0},
        {args({"-v"}), {{"TALLYGLASS_LOG_LEVEL", "error"}}, LogLevel::info, 0},
        {args({}), {{"TALLYGLASS_LOG_LEVEL", "debug"}}, LogLevel::debug, 0},
        {args({}),
         {{"TALLYGLASS_LOG_LEVEL", "error"}, {"JOURNAL_STREAM", "1:2"}},
         LogLevel::error,
         0},
        {args({}), {{"TALLYGLASS_LOG_LEVEL", "INFO"}}, LogLevel::warn, 1},
    };
    for (const auto& row : rows) {
        // A new vector for each row, so the count does not include warnings from earlier rows.
        std::vector<std::string> warnings;
        EXPECT_EQ(requestedLogLevel(row.environment, row.arguments, warnings), row.level);
        EXPECT_EQ(warnings.size(), row.warnings);
    }
    std::vector<std::string> warnings;
    // The level returned is ignored, since the "INFO" row already covers the fallback; this call
    // is for the text.
    requestedLogLevel({{"TALLYGLASS_LOG_LEVEL", "loud"}}, args({}), warnings);
    EXPECT_EQ(warnings,
              std::vector<std::string>{R"(TALLYGLASS_LOG_LEVEL value "loud" is not one of )"
                                       R"(debug, info, warn, error; using warn)"});
}

TEST(AppConfigurationTest, EqualityComparesEveryField) {
    AppConfiguration a;
    AppConfiguration b;
    EXPECT_EQ(a, b);
    // The default is 300, so the two differ by a ten-millionth. Intervals are compared exactly,
    // without a tolerance.
    b.pollInterval = 300.0000001;
    EXPECT_NE(a, b);
    // Makes the two equal again, so that the next change is the only difference between them.
    b = a;
    b.disableCodexFallbacks = true;
    EXPECT_NE(a, b);
    b = a;
    // An override of unknown is still an override and differs from having none.
    b.notificationOverride = NotificationPermissionState::unknown;
    EXPECT_NE(a, b);
}

TEST(NotificationPermissionStateTest, NamesAndDelivery) {
    // raw is the name used on the command line and in the environment, display the text for
    // people; the two can differ widely, as with notDetermined and "Setting up".
    struct Row {
        NotificationPermissionState state;
        const char* raw;
        const char* display;
        bool delivers;
    };
    // Delivery is allowed for authorized and provisional only. A new state has to be added here by
    // hand, because the loop below checks just the states that are listed.
    const Row rows[] = {
        {NotificationPermissionState::notDetermined, "notDetermined", "Setting up", false},
        {NotificationPermissionState::denied, "denied", "Denied", false},
        {NotificationPermissionState::authorized, "authorized", "Allowed", true},
        {NotificationPermissionState::provisional, "provisional", "Provisional", true},
        {NotificationPermissionState::unknown, "unknown", "Unknown", false},
    };
    // The option's values are the raw names, read in the enumerators' order.
    const auto& option = *findOption("--notification-state");
    for (const auto& row : rows) {
        EXPECT_EQ(rawName(row.state), row.raw);
        EXPECT_EQ(displayName(row.state), row.display);
        EXPECT_EQ(allowsDelivery(row.state), row.delivers) << row.raw;
        // Closes the circle: the raw name of a state, read as an option value, must give that same
        // state. A name changed on one side only fails here.
        EXPECT_EQ(choiceValue<NotificationPermissionState>(option, row.raw), row.state);
    }
    // Neither case nor a trailing blank is forgiven, the same strictness that the command line
    // shows above.
    EXPECT_EQ(choiceValue<NotificationPermissionState>(option, "Authorized"), std::nullopt);
    EXPECT_EQ(choiceValue<NotificationPermissionState>(option, "authorized "), std::nullopt);
    EXPECT_EQ(choiceValue<NotificationPermissionState>(option, ""), std::nullopt);
}

TEST(BuildIdentityTest, ReadsTextValuesOnly) {
    using nlohmann::json;
    // With nothing to read, both parts take their defaults. The version is written out in these
    // checks, so raising the project's version means changing it here too.
    EXPECT_EQ(BuildIdentity::fromInformation(json::object()), (BuildIdentity{"0.1.4", "dev"}));
    // A default-constructed json is null. Null and arrays are treated like an empty object and do
    // not throw.
    EXPECT_EQ(BuildIdentity::fromInformation(json()), (BuildIdentity{"0.1.4", "dev"}));
    EXPECT_EQ(BuildIdentity::fromInformation(json::array({1, 2})), (BuildIdentity{"0.1.4", "dev"}));
    EXPECT_EQ(BuildIdentity::fromInformation({{"CFBundleShortVersionString", "2.3"}}),
              (BuildIdentity{"2.3", "dev"}));
    // A number is not converted to text: the version 2.3 is ignored and the default used, while
    // the build "41" beside it is kept. Each part falls back on its own.
    EXPECT_EQ(BuildIdentity::fromInformation(
                  {{"CFBundleShortVersionString", 2.3}, {"CFBundleVersion", "41"}}),
              (BuildIdentity{"0.1.4", "41"}));
    EXPECT_EQ(BuildIdentity::fromInformation(
                  {{"CFBundleShortVersionString", "2.3"}, {"CFBundleVersion", 41}}),
              (BuildIdentity{"2.3", "dev"}));
    // A key that is present with a null value counts as missing.
    EXPECT_EQ(BuildIdentity::fromInformation({{"CFBundleVersion", nullptr}}).build, "dev");
    EXPECT_EQ((BuildIdentity{"2.3", "41"}).displayText(), "v2.3 (41)");
}

TEST(BuildIdentityTest, CurrentCarriesTheProjectVersion) {
    auto identity = BuildIdentity::current();
    // Must equal the project's version at build time, so this line changes with every release
    // number.
    EXPECT_EQ(identity.version, "0.1.4");
    // The build can be any text as long as there is some, so its value is not pinned.
    EXPECT_FALSE(identity.build.empty());
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

TEST(AppConfigurationTest, WhereTheHistoryIsKept) {
    // A path of nullopt means that no history is kept; what is the label printed when a row fails.
    struct Case {
        const char* what;
        Environment environment;
        std::vector<std::string> arguments;
        std::optional<std::string> path;
    };
    // The default path is built from HOME, so every row needs an environment that has it or names
    // a file itself.
    const Environment home{{"HOME", "/home/me"}};
    // Without other settings the file lies under XDG_STATE_HOME, or under .local/state in HOME if
    // that is unset or relative. A trailing slash is not doubled: "/var/me/" gives
    // "/var/me/tallyglass/history.sqlite3". A fixture turns the history off, unless a file is
    // named explicitly. --no-history is stronger and wins even over --history. TALLYGLASS_HISTORY
    // accepts 0 for off and 1 for on.
    const std::vector<Case> cases = {
        {"the default", home, {}, "/home/me/.local/state/tallyglass/history.sqlite3"},
        {"XDG_STATE_HOME",
         {{"HOME", "/home/me"}, {"XDG_STATE_HOME", "/var/me/"}},
         {},
         "/var/me/tallyglass/history.sqlite3"},
        {"a relative XDG_STATE_HOME is ignored",
         {{"HOME", "/home/me"}, {"XDG_STATE_HOME", "state"}},
         {},
         "/home/me/.local/state/tallyglass/history.sqlite3"},
        {"the option", home, {"--history", "/tmp/h.sqlite3"}, "/tmp/h.sqlite3"},
        {"the variable",
         {{"HOME", "/home/me"}, {"TALLYGLASS_HISTORY_PATH", "/tmp/v.sqlite3"}},
         {},
         "/tmp/v.sqlite3"},
        {"a fixture keeps none", home, {"--fixture", "/tmp/f.json"}, std::nullopt},
        {"a fixture with a file named",
         home,
         {"--fixture", "/tmp/f.json", "--history=/tmp/h.sqlite3"},
         "/tmp/h.sqlite3"},
        {"--no-history", home, {"--no-history", "--history", "/tmp/h"}, std::nullopt},
        {"TALLYGLASS_HISTORY=0",
         {{"HOME", "/home/me"}, {"TALLYGLASS_HISTORY", "0"}},
         {},
         std::nullopt},
        {"TALLYGLASS_HISTORY=1",
         {{"HOME", "/home/me"}, {"TALLYGLASS_HISTORY", "1"}},
         {},
         "/home/me/.local/state/tallyglass/history.sqlite3"},
    };
    for (const auto& c : cases) {
        // The program name comes first here as well; the rows list only what follows it.
        std::vector<std::string> arguments = {"tallyglass"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::vector<std::string> warnings;
        const auto configuration = AppConfiguration::live(c.environment, arguments, &warnings);
        // The environment is passed again because historyPath works the path out when it is
        // called. It should be the same one that live() was given.
        EXPECT_EQ(configuration.historyPath(c.environment), c.path) << c.what;
        // Settings that are overruled or ignored here cause no warning, not even the relative
        // XDG_STATE_HOME.
        EXPECT_TRUE(warnings.empty()) << c.what;
    }
    std::vector<std::string> warnings;
    const Environment odd{{"HOME", "/home/me"}, {"TALLYGLASS_HISTORY", "off"}};
    // "off" is not one of the accepted values, so the history stays on and a warning says so. Only
    // the presence of a path is checked here, as the table above covers its value.
    EXPECT_TRUE(AppConfiguration::live(odd, {"tallyglass"}, &warnings).historyPath(odd));
    EXPECT_EQ(warnings,
              std::vector<std::string>{"TALLYGLASS_HISTORY value \"off\" is not 0 or 1; using 1"});
}

}  // namespace
}  // namespace tallyglass

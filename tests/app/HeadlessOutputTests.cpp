/*
 * Checks the command line and the printed output of the headless mode with exact expected strings.
 * Arguments go through parseHeadlessCommand, which yields a mode, a format and history filters or
 * throws a UsageError. A MonitorView, filled in by a fixture, goes through renderStatus as json,
 * text and Waybar output at a chosen "now". Stored readings go through the csv, json and text
 * history writers, first from vectors and finally row by row from an SQLite store. The expected
 * texts depend on process-wide settings, so the fixture sets the formatting environment and the
 * history text tests set TZ before they render.
 */
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "app/HeadlessOutput.h"
#include "app/HistoryOutput.h"
#include "app/SchemaValidation.h"
#include "limits/LimitBlock.h"
#include "text/Formatters.h"

namespace tallyglass {
namespace {

using Mode = HeadlessCommand::Mode;
using ::testing::HasSubstr;
using ::testing::Not;

// Puts a program name in front, because parseHeadlessCommand receives the arguments the way main
// does, with the program first. Taking the vector by value lets callers pass a braced list and
// leaves their own vector unchanged. A UsageError passes straight through, which the error table
// further down relies on.
HeadlessCommand parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tallyglass");
    return parseHeadlessCommand(arguments);
}

// Comparing a whole HeadlessCommand also checks that fields left out of the expected value keep
// their defaults; reading .mode or .format alone checks just that one field. With no arguments the
// mode is none and the format is text.
TEST(HeadlessCommandTest, ModesAndFormats) {
    EXPECT_EQ(parse({}), (HeadlessCommand{Mode::none, HeadlessFormat::text}));
    EXPECT_EQ(parse({"--once"}), (HeadlessCommand{Mode::once, HeadlessFormat::text}));
    // The order of options does not matter: here the mode precedes the format, and two lines down
    // the format precedes the mode.
    EXPECT_EQ(parse({"--watch", "--format", "waybar"}),
              (HeadlessCommand{Mode::watch, HeadlessFormat::waybar}));
    EXPECT_EQ(parse({"--format", "json", "--once"}).format, HeadlessFormat::json);
    // Help wins over a mode given beside it, whereas two modes such as --once and --watch are
    // refused as a usage error.
    EXPECT_EQ(parse({"--once", "--help"}).mode, Mode::help);
    EXPECT_EQ(parse({"--version"}).mode, Mode::version);
    EXPECT_EQ(parse({"--refresh"}).mode, Mode::refresh);
    // The logging flag --verbose is accepted beside a mode and leaves that mode as it is. In the
    // next case --watch is the value of --fixture; were it read as an option, it would clash with
    // --once and throw instead of giving Mode::once.
    EXPECT_EQ(parse({"--refresh", "--verbose"}).mode, Mode::refresh);
    // The configuration's options and their values pass, whatever the values look like.
    EXPECT_EQ(
        parse({"--fixture", "--watch", "--once", "--poll-interval", "5",
               "--disable-codex-fallbacks", "--notification-state", "denied", "--codex-path", ""})
            .mode,
        Mode::once);
    // Joined values, and the logging flags.
    EXPECT_EQ(parse({"--format=waybar", "--watch", "--fixture=--once", "-v", "--verbose"}),
              (HeadlessCommand{Mode::watch, HeadlessFormat::waybar}));
    // The short form must give the same mode as --help.
    EXPECT_EQ(parse({"-h"}).mode, Mode::help);
    // A valued setting at the end has no value; the configuration warns about it.
    EXPECT_EQ(parse({"--once", "--poll-interval"}).mode, Mode::once);
}

// History is chosen by a bare word instead of an option, so the parser has to tell that word from
// the value of the setting before it.
TEST(HeadlessCommandTest, HistoryTakesItsFiltersAndFormats) {
    // Mixes a separate value (--since 90m) with a joined one (--limit-id=codex), so both spellings
    // are covered for the filters.
    auto command = parse({"history", "--since", "90m", "--limit-id=codex", "--format", "csv"});
    EXPECT_EQ(command.mode, Mode::history);
    EXPECT_EQ(command.format, HeadlessFormat::csv);
    // The duration is held in seconds: 90m is 90 * 60 = 5400.
    EXPECT_EQ(command.since, 5400);
    EXPECT_EQ(command.limitId, "codex");
    // The word may follow the settings, and a setting's value is never the word.
    EXPECT_EQ(parse({"--history", "/tmp/h.sqlite3", "history"}).mode, Mode::history);
    // Here "history" belongs to --fixture, so --once stays the sole mode and no clash is reported.
    EXPECT_EQ(parse({"--fixture", "history", "--once"}).mode, Mode::once);
    EXPECT_EQ(parse({"history", "--format", "json"}).format, HeadlessFormat::json);
}

// A number without a unit counts as seconds, and fractions are allowed: 1.5h is 1.5 * 3600 = 5400,
// and 2w is 14 * 86400 = 1209600. An empty text, a unit without a number, an unknown unit, a
// negative number, "inf" and a leading space give nullopt, not zero, so a caller can tell bad
// input from a duration of zero.
TEST(HeadlessCommandTest, DurationsTakeAUnitOrSeconds) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"45s", 45},           {"90m", 5400},        {"12h", 43200},        {"7d", 604800},
        {"2w", 1209600},       {"30", 30},           {"1.5h", 5400},        {"", std::nullopt},
        {"h", std::nullopt},   {"3y", std::nullopt}, {"-1d", std::nullopt}, {"inf", std::nullopt},
        {" 3h", std::nullopt},
    };
    // The optional is compared whole, so nullopt and a number can never match; the text is printed
    // on failure to tell which row broke.
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(parseDuration(text), seconds) << text;
    }
}

// The messages are compared in full, since they are what the user sees. Their wording does not
// follow the order of the arguments: "--refresh --once" is still reported as "--once and
// --refresh".
TEST(HeadlessCommandTest, UsageErrorsNameTheProblem) {
    // Options that fit history alone are refused with other modes and also with no mode, as the
    // lone --limit-id row shows. A second "history" counts as an unknown argument, and a flag
    // joined to a value, such as --once=1, is told apart from an unknown one.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--once", "--format", "yaml"},
         "unknown --format value \"yaml\"; accepted values: text, json, waybar, csv"},
        {{"--once", "--format"}, "--format needs a value: text, json, waybar or csv"},
        {{"--once", "--watch"}, "--once and --watch cannot be combined"},
        {{"--refresh", "--once"}, "--once and --refresh cannot be combined"},
        {{"--watch", "--refresh"}, "--watch and --refresh cannot be combined"},
        {{"--refresh=1"}, "--refresh takes no value"},
        {{"--once", "--loud"}, "unknown argument \"--loud\""},
        {{"--once", "--format=yaml"},
         "unknown --format value \"yaml\"; accepted values: text, json, waybar, csv"},
        {{"--once=1"}, "--once takes no value"},
        {{"--once", "--disable-codex-fallbacks=1"}, "--disable-codex-fallbacks takes no value"},
        {{"--once", "-vv"}, "unknown argument \"-vv\""},
        {{"history", "--once"}, "--once and history cannot be combined"},
        {{"--watch", "history"}, "--watch and history cannot be combined"},
        {{"history", "--format", "waybar"}, "history prints text, json or csv"},
        {{"--once", "--format", "csv"}, "--format csv is for history only"},
        {{"--once", "--since", "1d"}, "--since is for history only"},
        {{"--limit-id", "codex"}, "--limit-id is for history only"},
        {{"history", "--since", "soon"}, "--since needs a duration such as 90m, 12h, 7d or 2w"},
        {{"history", "--since", "-2h"}, "--since needs a duration such as 90m, 12h, 7d or 2w"},
        {{"history", "--limit-id="}, "--limit-id needs a limit's id"},
        {{"history", "history"}, "unknown argument \"history\""},
    };
    for (const auto& [arguments, message] : cases) {
        try {
            // The result is dropped on purpose: returning at all is the failure, so ADD_FAILURE
            // comes right after. An exception of another type is not caught here, and GoogleTest
            // reports it as a failed test.
            parse(arguments);
            ADD_FAILURE() << message;
        } catch (const UsageError& error) {
            EXPECT_EQ(error.description(), message);
        }
    }
}

// Runs the same inputs through two functions with different duties. singleLineText turns runs of
// white space and control characters into one space and trims the ends before it cuts;
// truncatedText cuts but leaves line breaks and control characters in place.
TEST(HeadlessOutputTest, OutsideTextsBecomeSafeLines) {
    const std::string ellipsis = "\u2026";
    struct Row {
        std::string text;
        // Counts characters and includes the ellipsis: with a limit of 4, "abcdef" becomes three
        // letters plus the ellipsis, while "abcd" fits and stays whole.
        std::size_t limit;
        std::string line;       // singleLineText
        std::string truncated;  // truncatedText
    };
    // In the escape sequence row just the ESC byte becomes a space; the printable "[31m" after it
    // stays. The narrow no-break space U+202F is kept by both functions, so a time like 10:00 AM
    // keeps its spacing.
    const Row rows[] = {
        {"plain text", 300, "plain text", "plain text"},
        {"  a\r\n\n\tb  c \n", 300, "a b c", "  a\r\n\n\tb  c \n"},
        {"esc\x1b[31mred\x7f!", 300, "esc [31mred !", "esc\x1b[31mred\x7f!"},
        {"10:00\u202FAM", 300, "10:00\u202FAM", "10:00\u202FAM"},
        {"abcdef", 4, "abc" + ellipsis, "abc" + ellipsis},
        {"abcd", 4, "abcd", "abcd"},
        // Characters, not bytes: a cut never splits one.
        {"\u00e4\u00f6\u00fc\u00df\u00e9", 4, "\u00e4\u00f6\u00fc" + ellipsis,
         "\u00e4\u00f6\u00fc" + ellipsis},
        {"\u00e4\u00f6\u00fc\u00df", 4, "\u00e4\u00f6\u00fc\u00df", "\u00e4\u00f6\u00fc\u00df"},
        {"", 300, "", ""},
        {" \n ", 300, "", " \n "},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(singleLineText(row.text, row.limit), row.line) << row.text;
        EXPECT_EQ(truncatedText(row.text, row.limit), row.truncated) << row.text;
    }
    // Without a limit argument singleLineText uses 300. A text of 301 characters is cut to 299
    // plus the ellipsis, and one of exactly 300 is left alone, which fixes the boundary on both
    // sides.
    EXPECT_EQ(singleLineText(std::string(301, 'x')), std::string(299, 'x') + ellipsis);
    EXPECT_EQ(singleLineText(std::string(300, 'x')), std::string(300, 'x'));
    // Ampersands and angle brackets are escaped, quotes are not. Later tests count on this when
    // they look for plain lines with apostrophes in a tooltip.
    EXPECT_EQ(pangoEscaped("<html>AT&T & \"q\" 'a'</html>"),
              "&lt;html&gt;AT&amp;T &amp; \"q\" 'a'&lt;/html&gt;");
}

// Checks the Unix epoch as well as a later date, so that zero is formatted here like any other
// instant.
TEST(HeadlessOutputTest, Rfc3339IsWholeSecondsInUtc) {
    EXPECT_EQ(rfc3339(instantFromSeconds(1798192800)), "2026-12-25T10:00:00Z");
    // The fraction is dropped, not rounded: 0.9 seconds past 10:00:00 must still print 10:00:00.
    EXPECT_EQ(rfc3339(instantFromSeconds(1798192800.9)), "2026-12-25T10:00:00Z");
    EXPECT_EQ(rfc3339(instantFromSeconds(0)), "1970-01-01T00:00:00Z");
}

// Gives each test a complete ready view. GoogleTest builds a new fixture object for every test, so
// tests may change ready freely without affecting one another.
class HeadlessRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Language, time zone and home folder are fixed, or the expected texts would vary by
        // machine. The home path is what turns /home/me/.local/bin/codex into ~/.local/bin/codex
        // in the source line.
        DisplayFormatters::setFormattingEnvironment({"en_US", "UTC", "/home/me"});
        RateLimitSnapshot snapshot;
        snapshot.limitId = "codex";
        snapshot.limitName = "Codex";
        // The halves make rounding visible: json keeps 62.5 and a fraction of 0.625, while the
        // texts and the Waybar percentage show 63.
        snapshot.usedPercent = 37.5;
        snapshot.remainingPercent = 62.5;
        // A week in minutes: 7 * 24 * 60 = 10080.
        snapshot.windowDurationMins = 10080;
        snapshot.resetsAt = instantFromSeconds(1798556700);   // Tuesday 2026-12-29 15:05 UTC
        snapshot.checkedAt = instantFromSeconds(1798192800);  // Friday 2026-12-25 10:00 UTC
        snapshot.sourcePath = "/home/me/.local/bin/codex";
        RateLimitResetCredit credit;
        credit.status = "available";
        // Half an hour after the reading, so the expiry reads "today at 10:30 AM" and json marks
        // the alert as critical.
        credit.expiresAt = 1798192800 + 1800;
        // The count and the list are separate: two resets are available but just one is described.
        // The count text must say 2, while the expiry comes from the listed credit.
        snapshot.resetCredits = RateLimitResetCredits{2, std::vector{credit}};
        ready.state = MonitorState::ready(snapshot);
        ready.sourcePath = "/home/me/.local/bin/codex";
        ready.notificationState = NotificationPermissionState::authorized;
        ready.buildIdentity = {"0.1.4", "dev"};
        // Tests pass this as "now", alone or with an offset, so no expected text depends on the
        // real clock.
        checkedAt = snapshot.checkedAt;
    }

    MonitorView ready;
    // The time of the reading, 10:00 UTC on Friday 2026-12-25; must stay equal to the snapshot's
    // checkedAt for offsets such as 600 seconds to mean the age of the reading.
    Instant checkedAt;
};

// Compares the raw string, not parsed json, because parsing would hide a changed key order or a
// missing final newline. Absent data appears as a null key instead of being left out.
TEST_F(HeadlessRenderTest, JsonHasEveryKeyInItsOrderWithDataApartFromTexts) {
    // The raw strings need the delimiter j: the build text contains a closing parenthesis followed
    // by a quote, which would end a plain raw string early. A reading 60 seconds old is not
    // overdue yet, so lastCheckText is null.
    EXPECT_EQ(renderStatus(HeadlessFormat::json, ready, {}, checkedAt + Seconds(60)),
              R"j({"schemaVersion":1,"state":"ready","refreshing":false,"remainingPercent":62.5,)j"
              R"j("usedPercent":37.5,"windowMinutes":10080,"weekly":true,)j"
              R"j("resetsAt":"2026-12-29T15:05:00Z","checkedAt":"2026-12-25T10:00:00Z",)j"
              R"j("remainingText":"63%","resetText":"Resets Tuesday at 3:05 PM",)j"
              R"j("limitId":"codex","limitName":"Codex","planType":null,"planText":null,)j"
              R"j("limited":false,"blocked":null,"leadText":null,)j"
              R"j("limits":[{"limitId":"codex","limitName":"Codex",)j"
              R"j("weekly":{"remainingPercent":62.5,"usedPercent":37.5,"windowMinutes":10080,)j"
              R"j("resetsAt":"2026-12-29T15:05:00Z"},"shortWindow":null,"limitReached":false,)j"
              R"j("limitReachedType":null,"text":null}],"shortWindow":null,"credits":null,)j"
              R"j("resetCredits":{"availableCount":2,"expiresAt":"2026-12-25T10:30:00Z",)j"
              R"j("alert":"critical","countText":"2 banked resets available",)j"
              R"j("expiryText":"Next reset expires today at 10:30 AM"},"pace":null,"stale":false,)j"
              R"j("staleSince":null,"lastSuccessfulCheckText":null,"lastCheckText":null,)j"
              R"j("sourcePath":"/home/me/.local/bin/codex","sourceText":"~/.local/bin/codex",)j"
              R"j("notificationState":"authorized","notificationsText":"Notifications Allowed",)j"
              R"j("version":"0.1.4","buildNumber":"dev","buildText":"v0.1.4 (dev)",)j"
              R"j("lastError":null,"menuBar":{"filledCells":6,"band":"healthy","fraction":0.625,)j"
              R"j("accessibilityText":"63% weekly remaining"}})j"
              "\n");
}

// Checks the pace row's place between the short window and the banked resets, and its json object,
// for each kind of estimate in the table.
TEST_F(HeadlessRenderTest, PaceInEveryFormatAfterTheShortWindow) {
    // Read at 10:00 on Friday with 62.5 % left; the week resets on Tuesday at 3:05 PM.
    auto snapshot = *ready.state.snapshot();
    // 19440 seconds are 5 hours 24 minutes, so this window resets at 15:24, shown as 3:24 PM.
    snapshot.shortWindow =
        RateLimitShortWindow{58, 42, 300, instantFromSeconds(1798192800 + 19440)};
    ready.state = MonitorState::ready(snapshot);
    // Builds an estimate the way the table needs it. It reads the reset time from ready, so
    // ready.state has to be in place before the table is built.
    const auto pace = [&](PaceEstimate::Kind kind, std::optional<double> rate,
                          std::optional<double> hoursToExhaustion) {
        PaceEstimate estimate;
        estimate.kind = kind;
        estimate.ratePercentPerHour = rate;
        // Without hours no exhaustion time is set, and beforeReset must then print as false.
        if (hoursToExhaustion) {
            // The rows use hours that match the quota: 62.5 % at 12.5 an hour lasts 5 hours, until
            // 15:00 the same day. At 0.5 an hour it lasts 125 hours, until 15:00 on Wednesday,
            // past the Tuesday 15:05 reset, so beforeReset becomes false.
            estimate.projectedExhaustion = checkedAt + Seconds(*hoursToExhaustion * 3600);
            estimate.beforeReset = *estimate.projectedExhaustion < ready.state.snapshot()->resetsAt;
        }
        estimate.resetsAt = ready.state.snapshot()->resetsAt;
        estimate.at = checkedAt;
        return estimate;
    };
    using Kind = PaceEstimate::Kind;
    const struct {
        PaceEstimate pace;
        std::string json;
    } cases[] = {
        {pace(Kind::notEnoughReadings, std::nullopt, std::nullopt),
         R"({"ratePercentPerHour":null,"projectedExhaustion":null,"beforeReset":false,)"
         R"("text":"Pace: not enough readings yet"})"},
        {pace(Kind::idle, 0.0, std::nullopt),
         R"({"ratePercentPerHour":0.0,"projectedExhaustion":null,"beforeReset":false,)"
         R"("text":"Pace: idle"})"},
        {pace(Kind::projected, 0.5, 125),
         R"({"ratePercentPerHour":0.5,"projectedExhaustion":"2026-12-30T15:00:00Z",)"
         R"("beforeReset":false,"text":"At this pace the quota lasts until the reset"})"},
        {pace(Kind::projected, 12.5, 5),
         R"({"ratePercentPerHour":12.5,"projectedExhaustion":"2026-12-25T15:00:00Z",)"
         R"("beforeReset":true,"text":"At this pace it runs out today at 3:00 PM"})"},
    };
    for (const auto& c : cases) {
        // The pace lives in the view beside the state, so it can change per row without rebuilding
        // the snapshot.
        ready.pace = c.pace;
        // ordered_json keeps the keys as they were printed. Plain nlohmann::json sorts them, and
        // the dump below would then no longer match the expected string.
        const auto json =
            nlohmann::ordered_json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
        EXPECT_EQ(json["pace"].dump(), c.json);

        // The sentence is taken from the json, so the rows below also prove that the text and the
        // tooltip use the same wording.
        const std::string line = json["pace"]["text"];
        // One joined string checks the three rows and their order together; a row slipping in
        // between would break the match. It holds nothing that Pango escaping changes, so it
        // serves for the tooltip too.
        const std::string rows = "5-hour limit: 42% left, resets today at 3:24 PM\n" + line +
                                 "\n2 banked resets available\n";
        EXPECT_THAT(renderStatus(HeadlessFormat::text, ready, {}, checkedAt),
                    ::testing::HasSubstr(rows));
        const auto waybar = nlohmann::json::parse(
            renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt))["tooltip"];
        EXPECT_THAT(waybar.get<std::string>(), ::testing::HasSubstr(rows));
    }
}

// A view that has never had a reading must still print a complete object, so that callers can look
// up a key without testing whether it exists.
TEST_F(HeadlessRenderTest, JsonWithoutASnapshotUsesNulls) {
    MonitorView failed;
    failed.state = MonitorState::failed("No such file or directory");
    failed.lastError = "No such file or directory";
    // "Fixture" is a marker and not a path: it shows up in sourceText, while sourcePath stays
    // null.
    failed.sourcePath = "Fixture";
    failed.buildIdentity = {"0.1.4", "dev"};
    // Refreshing is independent of the state, so a failed view can report both at once.
    failed.isRefreshing = true;
    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, failed, {}, checkedAt));
    EXPECT_EQ(json["state"], "failed");
    EXPECT_EQ(json["refreshing"], true);
    // The json value is const, and operator[] on a const object requires the key to be present. A
    // key dropped from the output is therefore a broken precondition here and not a null.
    for (const char* key : {"remainingPercent", "usedPercent", "windowMinutes", "weekly",
                            "resetsAt", "checkedAt", "remainingText", "resetText", "limitId",
                            "limitName", "planType", "planText", "shortWindow", "credits",
                            "resetCredits", "pace", "staleSince", "lastCheckText", "sourcePath"}) {
        EXPECT_TRUE(json[key].is_null()) << key;
    }
    // No limits means an empty array, not null, so a caller can loop over it without a check.
    EXPECT_EQ(json["limits"], nlohmann::json::array());
    EXPECT_EQ(json["stale"], false);
    EXPECT_EQ(json["sourceText"], "Fixture");
    // The notification state was left at its default, which has a text of its own.
    EXPECT_EQ(json["notificationsText"], "Notifications Setting up");
    EXPECT_EQ(json["lastError"],
              nlohmann::json::parse(R"({"text":"No such file or directory","detail":null})"));
    EXPECT_EQ(json["menuBar"]["band"], "failed");
    EXPECT_EQ(json["menuBar"]["accessibilityText"], "Unavailable");
}

// An error is present but failingSince is not set, so the reading is not stale. The closing line
// is therefore "Last checked" and not "Last successful check".
TEST_F(HeadlessRenderTest, OverdueCheckAndTextFormat) {
    ready.lastError = "Codex app-server did not return live limits: stopped";
    // Ten minutes is old enough for the last-check line; the 60 seconds used in the full json test
    // were not.
    const auto later = checkedAt + Seconds(600);
    const auto json = nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, later));
    EXPECT_EQ(json["lastCheckText"], "Last checked 10:00 AM");
    // The failure first; a text that rewords nothing keeps the prefix that says what failed.
    EXPECT_EQ(renderStatus(HeadlessFormat::text, ready, {}, later),
              "Codex app-server did not return live limits: stopped\n"
              "63%\nweekly remaining\nResets Tuesday at 3:05 PM\n2 banked resets available\n"
              "Next reset expires today at 10:30 AM\n~/.local/bin/codex\n"
              "Notifications Allowed\nv0.1.4 (dev)\nLast checked 10:00 AM\n");
}

// Waybar reads one json object, so the whole text view moves into its tooltip. The tooltip has the
// same lines as the text format but no newline at the end.
TEST_F(HeadlessRenderTest, WaybarObject) {
    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    EXPECT_EQ(json["text"], "63%");
    EXPECT_EQ(json["alt"], "healthy");
    EXPECT_EQ(json["class"], nlohmann::json::array({"healthy"}));
    // A whole number, rounded like the text: 62.5 becomes 63.
    EXPECT_EQ(json["percentage"], 63);
    EXPECT_EQ(json["tooltip"],
              "63%\nweekly remaining\nResets Tuesday at 3:05 PM\n2 banked resets available\n"
              "Next reset expires today at 10:30 AM\n~/.local/bin/codex\n"
              "Notifications Allowed\nv0.1.4 (dev)");

    // A default view stands for the time before the first check. Its percentage is 0, as it would
    // be for an empty quota, so the class "unknown" and the text "--" are what tell the two apart.
    MonitorView idle;
    const auto waiting =
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, idle, {}, checkedAt));
    EXPECT_EQ(waiting["text"], "--");
    EXPECT_EQ(waiting["class"], nlohmann::json::array({"unknown"}));
    EXPECT_EQ(waiting["percentage"], 0);
}

// Follows one short window through three stages: quota left, used up, and absent while the peer
// reports a reached limit.
TEST_F(HeadlessRenderTest, TheShortWindowInEveryFormat) {
    // A copy: later changes to it show up in the output after ready.state is built again from it,
    // which is why that assignment is repeated below.
    auto snapshot = *ready.state.snapshot();
    snapshot.shortWindow =
        RateLimitShortWindow{58, 42, 300, instantFromSeconds(1798192800 + 19440)};
    ready.state = MonitorState::ready(snapshot);
    const std::string row = "5-hour limit: 42% left, resets today at 3:24 PM";

    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    // Both sides are parsed, so spacing and key order do not count here. The top-level object
    // carries a text.
    EXPECT_EQ(json["shortWindow"], nlohmann::json::parse(R"({"remainingPercent":42.0,
        "usedPercent":58.0,"windowMinutes":300,"resetsAt":"2026-12-25T15:24:00Z",
        "text":"5-hour limit: 42% left, resets today at 3:24 PM"})"));
    // Inside limits[] the same window has the figures without a text, so the two objects cannot
    // share one expected value.
    EXPECT_EQ(json["limits"][0]["shortWindow"], nlohmann::json::parse(R"({"remainingPercent":42.0,
        "usedPercent":58.0,"windowMinutes":300,"resetsAt":"2026-12-25T15:24:00Z"})"));
    EXPECT_EQ(json["limited"], false);
    // Searching for the neighbours together with the row pins its place: after the weekly reset
    // and before the banked resets.
    EXPECT_NE(renderStatus(HeadlessFormat::text, ready, {}, checkedAt)
                  .find("Resets Tuesday at 3:05 PM\n" + row + "\n2 banked"),
              std::string::npos);
    auto bar = nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    EXPECT_NE(bar["tooltip"].get<std::string>().find(row), std::string::npos);
    EXPECT_EQ(bar["class"], nlohmann::json::array({"healthy"}));

    // Used up: still "healthy" by the weekly figure, but blocked, and the bar says so.
    snapshot.shortWindow->remainingPercent = 0;
    // Just remainingPercent went to 0 while usedPercent still says 58, so the block seen below
    // follows the remaining figure.
    ready.state = MonitorState::ready(snapshot);
    bar = nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    EXPECT_EQ(bar["class"], nlohmann::json::array({"healthy", "blocked", "limited"}));
    EXPECT_EQ(bar["text"], "\u2298 63%");

    // With the short window gone and 62.5 % of the week left, the reported type is the sole reason
    // to block.
    snapshot.shortWindow.reset();
    snapshot.rateLimitReachedType = "primary_window";
    ready.state = MonitorState::ready(snapshot);
    bar = nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    EXPECT_EQ(bar["class"], nlohmann::json::array({"healthy", "blocked", "limited"}));
    const auto reached =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    EXPECT_EQ(reached["limited"], true);
    EXPECT_EQ(reached["limits"][0]["limitReached"], true);
    // The reported type reaches json unchanged, even though it is not a sentence for people.
    EXPECT_EQ(reached["limits"][0]["limitReachedType"], "primary_window");
}

// Contrasts the readable rows, which are sorted and cut short, with json, which lists every limit
// in the order given.
TEST_F(HeadlessRenderTest, EveryLimitCreditsAndPlanInEveryFormat) {
    auto snapshot = *ready.state.snapshot();
    snapshot.planType = "pro";
    snapshot.credits = RateLimitCredits{true, false, "12.50"};
    // Without banked resets no row comes between the limits, the credits and the plan, so one
    // substring can cover the whole block.
    snapshot.resetCredits.reset();
    const RateLimitShortWindow week{95, 5, 10080, instantFromSeconds(1798556700)};
    const RateLimitShortWindow fiveHours{40, 60, 300, instantFromSeconds(1798192800 + 3600)};
    // The rows cover the odd shapes: an empty name falls back to the id, a missing name does too
    // in the data, and a limit may have one window, both or none. Of the six, c leads because it
    // is reached, then the three with 5 % left follow in their given order. That leaves b with 60
    // % and d with no window for "+2 more limits".
    snapshot.extraLimits = {
        {"codex_bengalfox", "GPT-5.3-Codex-Spark", week, fiveHours, std::nullopt},
        {"b", std::nullopt, std::nullopt, fiveHours, std::nullopt},
        {"c", "", RateLimitShortWindow{100, 0, 10080, instantFromSeconds(1798556700 + 86400)},
         std::nullopt, "secondary"},
        {"d", "D", std::nullopt, std::nullopt, std::nullopt},
        {"e", "E", week, std::nullopt, std::nullopt},
        {"f", "F", week, std::nullopt, std::nullopt},
    };
    ready.state = MonitorState::ready(snapshot);

    // The reached limit first, then the least left; the rest behind the count.
    const std::string rows =
        "Resets Tuesday at 3:05 PM\n"
        "c: Codex reports a reached limit (secondary)\n"
        "GPT-5.3-Codex-Spark: 5% left \u00B7 5-hour 60%\n"
        "E: 5% left\n"
        "F: 5% left\n"
        "+2 more limits\n"
        "Credits: 12.50\n"
        "Plan: Pro\n";
    // This rows string has no characters that Pango escapes, so the tooltip check below can reuse
    // it unchanged.
    EXPECT_THAT(renderStatus(HeadlessFormat::text, ready, {}, checkedAt), HasSubstr(rows));
    const auto bar =
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    EXPECT_THAT(bar["tooltip"].get<std::string>(), HasSubstr(rows));
    // The glyph's band and the classes stay on the main limit.
    EXPECT_EQ(bar["class"], nlohmann::json::array({"healthy"}));

    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    // ASSERT instead of EXPECT, since the lines below index up to 6 and must not run on a shorter
    // array. Seven is the main limit plus six extra ones.
    ASSERT_EQ(json["limits"].size(), 7u);
    EXPECT_EQ(json["limits"][0]["limitId"], "codex");
    EXPECT_EQ(json["limits"][1], nlohmann::json::parse(R"({"limitId":"codex_bengalfox",
        "limitName":"GPT-5.3-Codex-Spark","weekly":{"remainingPercent":5.0,"usedPercent":95.0,
        "windowMinutes":10080,"resetsAt":"2026-12-29T15:05:00Z"},"shortWindow":{
        "remainingPercent":60.0,"usedPercent":40.0,"windowMinutes":300,
        "resetsAt":"2026-12-25T11:00:00Z"},"limitReached":false,"limitReachedType":null,
        "text":"GPT-5.3-Codex-Spark: 5% left · 5-hour 60%"})"));
    // Index 3 is c, the third extra limit: json keeps the given order although the readable rows
    // put c first.
    EXPECT_EQ(json["limits"][3]["limitReached"], true);
    EXPECT_EQ(json["limits"][6]["limitId"], "f");  // beyond the rows, still in the data
    // The balance stays a string with its digits as received, and balanceValue adds the number
    // 12.5 for callers that calculate.
    EXPECT_EQ(json["credits"], nlohmann::json::parse(R"({"hasCredits":true,"unlimited":false,
        "balance":"12.50","balanceValue":12.5,"text":"Credits: 12.50"})"));
    EXPECT_EQ(json["planType"], "pro");
    EXPECT_EQ(json["planText"], "Pro");

    // Unlimited credits; a balance that is not a number stays text only.
    snapshot.credits = RateLimitCredits{true, true, "n/a"};
    // Unlimited wins over the balance in the text, and "n/a" yields a null balanceValue instead of
    // an error or zero.
    ready.state = MonitorState::ready(snapshot);
    const auto unlimited =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    EXPECT_EQ(unlimited["credits"]["text"], "Unlimited credits");
    EXPECT_EQ(unlimited["credits"]["balanceValue"], nullptr);
    // No credits: the data is there, the row is not.
    snapshot.credits = RateLimitCredits{false, false, std::nullopt};
    ready.state = MonitorState::ready(snapshot);
    // Looks for the bare word, so that a credits row in any wording would be caught.
    EXPECT_THAT(renderStatus(HeadlessFormat::text, ready, {}, checkedAt),
                Not(HasSubstr("Credits")));
}

// Some accounts have no weekly window. The main figures then describe the 5-hour window, and every
// label must follow isWeekly instead of assuming a week.
TEST_F(HeadlessRenderTest, AShortWindowAloneIsTheReading) {
    auto snapshot = *ready.state.snapshot();
    snapshot.isWeekly = false;
    snapshot.windowDurationMins = 300;
    // One hour after the reading, hence "today at 11:00 AM".
    snapshot.resetsAt = instantFromSeconds(1798192800 + 3600);
    ready.state = MonitorState::ready(snapshot);
    EXPECT_THAT(renderStatus(HeadlessFormat::text, ready, {}, checkedAt),
                ::testing::StartsWith("63%\n5-hour remaining\nResets today at 11:00 AM\n"));
    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    EXPECT_EQ(json["weekly"], false);
    EXPECT_EQ(json["windowMinutes"], 300);
    // In limits[] the main figures move to the shortWindow key and weekly is null, so a caller
    // never takes a 5-hour figure for a weekly one.
    EXPECT_EQ(json["limits"][0]["weekly"], nullptr);
    EXPECT_EQ(json["limits"][0]["shortWindow"]["windowMinutes"], 300);
    EXPECT_EQ(json["menuBar"]["accessibilityText"], "63% 5-hour remaining");
}

// A reading is stale when refreshing has failed since it was taken. The old figures stay visible,
// but each format must say how old they are.
TEST_F(HeadlessRenderTest, AFailedRefreshAfterAReadingMarksItStaleInEveryFormat) {
    ready.lastError =
        "Codex app-server did not return live limits: Codex is not signed in. Run codex login "
        "in a terminal, then Refresh.";
    ready.lastErrorDetail = "codex account authentication required to read rate limits";
    // Five minutes after the reading, which is what staleSince reports as 10:05. "Now" is later
    // still, at 10:15, old enough for the overdue line if staleness did not replace it.
    ready.failingSince = checkedAt + Seconds(300);
    const auto later = checkedAt + Seconds(900);

    const auto json = nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, later));
    EXPECT_EQ(json["stale"], true);
    EXPECT_EQ(json["staleSince"], "2026-12-25T10:05:00Z");
    EXPECT_EQ(json["lastSuccessfulCheckText"], "Last successful check today at 10:00 AM");
    // It stands in for the overdue last-check line.
    EXPECT_EQ(json["lastCheckText"], nullptr);
    // The detail keeps the raw message from the peer, apart from the sentence written for the
    // user.
    EXPECT_EQ(json["lastError"]["detail"],
              "codex account authentication required to read rate limits");

    // The sentence to act on comes first, without the prefix json keeps for callers.
    const std::string failure =
        "Codex is not signed in. Run codex login in a terminal, then Refresh.";
    // leadText is the shortened sentence, while lastError.text is where json keeps the prefix, so
    // the two may differ.
    EXPECT_EQ(json["leadText"], failure);
    EXPECT_EQ(renderStatus(HeadlessFormat::text, ready, {}, later),
              failure +
                  "\n63%\nweekly remaining\nResets Tuesday at 3:05 PM\n2 banked resets "
                  "available\nNext reset expires today at 10:30 AM\n~/.local/bin/codex\n"
                  "Notifications Allowed\nv0.1.4 (dev)\nLast successful check today at 10:00 "
                  "AM\n");
    const auto bar = nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, later));
    // Signed out, the glyph's band is failed: the old figure says nothing until the user signs in.
    EXPECT_EQ(bar["class"], nlohmann::json::array({"failed", "stale"}));
    EXPECT_THAT(bar["tooltip"].get<std::string>(), ::testing::StartsWith(failure + "\n"));
    EXPECT_THAT(bar["tooltip"].get<std::string>(),
                ::testing::EndsWith("\nLast successful check today at 10:00 AM"));

    // An error without a failure since the reading (a push came after it) is not stale.
    ready.failingSince = checkedAt - Seconds(1);
    // The failure now lies one second before the reading, so the reading is newer and counts as
    // good. The signed-out text is still in lastError, yet below the band returns to healthy: the
    // error text alone does not turn it to failed.
    EXPECT_EQ(nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, later))["stale"],
              false);
    EXPECT_EQ(
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, later))["class"],
        nlohmann::json::array({"healthy"}));
}

// Collects views that reach different branches of the output, prints each as json and Waybar, and
// has the lines checked against the schema in one run. A new state or key should get a view here,
// or the schema check will not see it.
TEST_F(HeadlessRenderTest, EveryStatesOutputMatchesThePublishedSchema) {
    // The name travels with each line into the file, so that a line can be traced back to its
    // view.
    std::vector<std::pair<std::string, MonitorView>> views;
    views.emplace_back("idle", MonitorView{});
    MonitorView loading;
    loading.state = MonitorState::loading();
    loading.isRefreshing = true;
    views.emplace_back("loading", loading);
    MonitorView failed;
    failed.state = MonitorState::failed("Codex is not signed in.");
    failed.lastError = "Codex is not signed in.";
    failed.lastErrorDetail = "codex account authentication required to read rate limits";
    failed.sourcePath = "Not found";
    views.emplace_back("failed", failed);
    views.emplace_back("ready", ready);

    auto full = *ready.state.snapshot();
    full.planType = "plus";
    full.credits = RateLimitCredits{true, false, "12.50"};
    // Used up, and reused for some of the extra limits below, so blocked objects are part of the
    // check.
    full.shortWindow = RateLimitShortWindow{100, 0, 300, checkedAt + Seconds(3600)};
    full.rateLimitReachedType = "primary";
    const RateLimitShortWindow week{95, 5, 10080, checkedAt + Seconds(86400)};
    // The two remainders give all four shapes: 0 has no window, 1 and 5 have both, 2 and 4 have
    // the short one, and 3 has the week alone.
    for (int i = 0; i < 6; ++i) {
        full.extraLimits.push_back({"limit" + std::to_string(i), std::nullopt,
                                    i % 2 ? std::optional(week) : std::nullopt,
                                    i % 3 ? full.shortWindow : std::nullopt, std::nullopt});
    }
    MonitorView everything = ready;
    everything.state = MonitorState::ready(full);
    PaceEstimate pace;
    pace.kind = PaceEstimate::Kind::projected;
    pace.ratePercentPerHour = 2.5;
    pace.projectedExhaustion = checkedAt + Seconds(7200);
    pace.beforeReset = true;
    everything.pace = pace;
    views.emplace_back("everything", everything);

    auto shortOnly = *ready.state.snapshot();
    shortOnly.isWeekly = false;
    shortOnly.windowDurationMins = 300;
    shortOnly.credits = RateLimitCredits{std::nullopt, true, "n/a"};
    shortOnly.remainingPercent = 0;
    // Above 100 on purpose, with 0 remaining: the schema has to accept a peer that reports more
    // than the full quota as used.
    shortOnly.usedPercent = 104;
    MonitorView shortView = ready;
    shortView.state = MonitorState::ready(shortOnly);
    views.emplace_back("short window alone, used up", shortView);

    MonitorView stale = ready;
    stale.lastError = "Codex app-server did not return live limits: stopped";
    stale.failingSince = checkedAt + Seconds(300);
    views.emplace_back("stale", stale);
    // Markers take the place of a path and make sourcePath null in json, at least for "Fixture",
    // so they need views of their own.
    for (const char* marker : {"Resolving", "Fixture"}) {
        MonitorView source = ready;
        source.sourcePath = marker;
        views.emplace_back(marker, source);
    }

    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto directory = std::filesystem::temp_directory_path() /
                           ("tallyglass-schema-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto lines = directory / "lines.tsv";
    {
        // The inner block closes the stream, which flushes it. Without that, the validator could
        // read a file whose last lines are still in the buffer.
        std::ofstream out(lines);
        for (const auto& [name, view] : views) {
            // Two times per view: at the reading itself, and 15 minutes later, when lines about
            // the age of the reading can appear.
            for (const auto& now : {checkedAt, checkedAt + Seconds(900)}) {
                // Three columns separated by tabs: kind, view name and output. No newline is
                // added, because renderStatus ends the json line itself.
                out << "status\t" << name << "\t"
                    << renderStatus(HeadlessFormat::json, view, {}, now);
                out << "waybar\t" << name << "\t"
                    << renderStatus(HeadlessFormat::waybar, view, {}, now);
            }
        }
    }
    const auto report = testing::validateAgainstSchema(lines);
    // Must come before the skip below, since GTEST_SKIP returns from the test and would leave the
    // folder behind. The report already holds its text by then.
    std::filesystem::remove_all(directory);
    if (report.validatorMissing) {
        // A machine without the validator skips the test instead of failing it, and the report
        // says why.
        GTEST_SKIP() << report.text;
    }
    EXPECT_TRUE(report.valid) << report.text;
}

// A blocking limit is the first thing to read, so its row moves from its usual place to the top
// and must not appear there again.
TEST_F(HeadlessRenderTest, AUsedUpShortWindowLeadsTheTextAndTheWaybarTooltip) {
    auto snapshot = *ready.state.snapshot();
    snapshot.shortWindow =
        RateLimitShortWindow{100, 0, 300, instantFromSeconds(1798192800 + 19440)};
    ready.state = MonitorState::ready(snapshot);
    const std::string lead = "5-hour limit reached, resets today at 3:24 PM";

    const auto text = renderStatus(HeadlessFormat::text, ready, {}, checkedAt);
    EXPECT_EQ(text.substr(0, text.find('\n')), lead);
    // The search starts at 1 to step over the first line, so any hit would be a second copy.
    EXPECT_EQ(text.find(lead, 1), std::string::npos) << "once only";
    EXPECT_NE(text.find("\n63%\nweekly remaining\nResets Tuesday at 3:05 PM\n"), std::string::npos);
    const auto bar =
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    const auto tooltip = bar["tooltip"].get<std::string>();
    EXPECT_EQ(tooltip.substr(0, tooltip.find('\n')), lead);
    EXPECT_EQ(bar["class"], nlohmann::json::array({"healthy", "blocked", "limited"}));
    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    // Leading with the short window leaves the weekly line alone; the short window's own text is
    // the sentence that leads.
    EXPECT_EQ(json["resetText"], "Resets Tuesday at 3:05 PM");
    EXPECT_EQ(json["shortWindow"]["text"], lead);
}

// Runs one table of snapshots through json, Waybar and text, so that the formats cannot disagree
// about whether the quota is blocked, by what and until when.
TEST_F(HeadlessRenderTest, EveryOutputReadsTheBlockingRule) {
    const auto weeklyReset = instantFromSeconds(1798556700);  // Tuesday 3:05 PM
    const auto shortReset = checkedAt + Seconds(19440);       // today 3:24 PM
    const RateLimitShortWindow fiveHours{58, 42, 300, shortReset};
    const RateLimitShortWindow fiveHoursUsedUp{100, 0, 300, shortReset};
    const RateLimitShortWindow otherWeekUsedUp{100, 0, 10080, weeklyReset};
    const std::string weeklyLine = "Blocked by the weekly limit until Tuesday at 3:05 PM";
    const std::string shortLine = "5-hour limit reached, resets today at 3:24 PM";

    struct Row {
        std::string name;
        // Edits a fresh copy of the fixture's snapshot, so a row states just what differs from
        // 62.5 % of the week left.
        std::function<void(RateLimitSnapshot&)> change;
        // The expected blocked object; null while Codex can be used.
        nlohmann::json blocked;
        std::vector<bool> limitReached;  // limits[], main first
        // A blocked bar text starts with the sign U+2298 before the rounded percentage.
        std::string barText;
    };
    // Passing nullptr gives a json null, used where no window or reset time applies. The limit id
    // is fixed, because only the main limit can block in this table.
    const auto blocked = [](const char* what, nlohmann::json window, nlohmann::json until,
                            nlohmann::json reachedType, const std::string& text) {
        return nlohmann::json{{"what", what},   {"limitId", "codex"},         {"window", window},
                              {"until", until}, {"reachedType", reachedType}, {"text", text}};
    };
    std::vector<Row> rows = {
        {"nothing used up", [&](auto& s) { s.shortWindow = fiveHours; }, nullptr, {false}, "63%"},
        {"weekly 0 % with the 5-hour window left",
         [&](auto& s) {
             s.usedPercent = 100;
             s.remainingPercent = 0;
             s.shortWindow = fiveHours;
         },
         blocked("weeklyWindow", 10080, "2026-12-29T15:05:00Z", nullptr, weeklyLine),
         {true},
         "\u2298 0%"},
        {"5-hour 0 % with weekly left",
         [&](auto& s) { s.shortWindow = fiveHoursUsedUp; },
         blocked("shortWindow", 300, "2026-12-25T15:24:00Z", nullptr, shortLine),
         {true},
         "\u2298 63%"},
        {"both used up: until the weekly reset, though the 5-hour one comes sooner",
         [&](auto& s) {
             // With both windows at 0 the weekly reset is the one that counts: the 5-hour window
             // returns at 3:24 PM today, but nothing can be used until Tuesday.
             s.usedPercent = 100;
             s.remainingPercent = 0;
             s.shortWindow = fiveHoursUsedUp;
         },
         blocked("weeklyWindow", 10080, "2026-12-29T15:05:00Z", nullptr, weeklyLine),
         {true},
         "\u2298 0%"},
        {"a 5-hour-only account used up",
         [&](auto& s) {
             // The used-up main figures are a 5-hour window here, so the block must be named
             // shortWindow although snapshot.shortWindow itself is empty.
             s.isWeekly = false;
             s.windowDurationMins = 300;
             s.usedPercent = 100;
             s.remainingPercent = 0;
             s.resetsAt = shortReset;
         },
         blocked("shortWindow", 300, "2026-12-25T15:24:00Z", nullptr, shortLine),
         {true},
         "\u2298 0%"},
        {"a 5-hour-only account with quota left",
         [&](auto& s) {
             s.isWeekly = false;
             s.windowDurationMins = 300;
             s.resetsAt = shortReset;
         },
         nullptr,
         {false},
         "63%"},
        {"another limit used up blocks its model only",
         [&](auto& s) {
             // Two extra limits, one used up. limits[] must mark that one alone, and the main
             // limit must stay open with no sign in the bar.
             s.extraLimits.push_back(
                 {"spark", "Spark", otherWeekUsedUp, std::nullopt, std::nullopt});
             s.extraLimits.push_back({"mini", "Mini", std::nullopt, fiveHours, std::nullopt});
         },
         nullptr,
         {false, true, false},
         "63%"},
        {"the peer says the limit is hit while every window has quota",
         [&](auto& s) {
             s.shortWindow = fiveHours;
             // The weekly window has 62.5 % left and the 5-hour one 42 %. The report from the peer
             // still blocks, and the expected output names the 5-hour window.
             s.rateLimitReachedType = "rate_limit_reached";
         },
         blocked("shortWindow", 300, "2026-12-25T15:24:00Z", "rate_limit_reached", shortLine),
         {true},
         "\u2298 63%"},
        {"weekly 0 % without a reset time",
         [&](auto& s) {
             s.usedPercent = 100;
             s.remainingPercent = 0;
             // Instant zero stands for an unknown reset. It must become null and a sentence
             // without a time, not a date in 1970.
             s.resetsAt = instantFromSeconds(0);
         },
         blocked("weeklyWindow", 10080, nullptr, nullptr, "Blocked by the weekly limit"),
         {true},
         "\u2298 0%"},
        {"5-hour 0 % without a reset time",
         [&](auto& s) {
             s.shortWindow = RateLimitShortWindow{100, 0, 300, instantFromSeconds(0)};
         },
         blocked("shortWindow", 300, nullptr, nullptr, "5-hour limit reached"),
         {true},
         "\u2298 63%"},
        {"a used-up window whose reset has passed no longer blocks",
         [&](auto& s) {
             // The reset was a minute ago, so the 0 % is out of date and must not block, even
             // before a new reading arrives.
             s.shortWindow = RateLimitShortWindow{100, 0, 300, checkedAt - Seconds(60)};
         },
         nullptr,
         {false},
         "63%"},
    };
    // These types concern the workspace and not a window, so their sentences say who can act, and
    // the expected window and until are null.
    const std::vector<std::pair<std::string_view, std::string>> reachedTypes = {
        {ReachedTypes::ownerCreditsDepleted,
         "Blocked: your workspace's credits are used up; add credits to go on"},
        {ReachedTypes::memberCreditsDepleted,
         "Blocked: the workspace's credits are used up; its owner can add credits"},
        {ReachedTypes::ownerUsageLimitReached,
         "Blocked: your workspace's usage limit is reached; you can raise it in the workspace's "
         "settings"},
        {ReachedTypes::memberUsageLimitReached,
         "Blocked: your usage limit in the workspace is reached; its owner can raise it"},
    };
    for (const auto& [type, line] : reachedTypes) {
        // The lambda runs in the loop further down, after this iteration's type is gone, so it
        // owns a copy as a string. Capturing the rest by reference works because fiveHours lives
        // until the test ends.
        rows.push_back({"reached type " + std::string(type) + " with windows left",
                        [&, type = std::string(type)](auto& s) {
                            s.shortWindow = fiveHours;
                            s.rateLimitReachedType = type;
                        },
                        blocked("reachedType", nullptr, nullptr, std::string(type), line),
                        {true},
                        "\u2298 63%"});
    }

    for (const auto& row : rows) {
        auto snapshot = *ready.state.snapshot();
        // Changes the local copy, then a new view is made from it, so rows do not affect one
        // another.
        row.change(snapshot);
        MonitorView view = ready;
        view.state = MonitorState::ready(snapshot);
        const auto json =
            nlohmann::json::parse(renderStatus(HeadlessFormat::json, view, {}, checkedAt));
        EXPECT_EQ(json["blocked"], row.blocked) << row.name;
        EXPECT_EQ(json["limited"], !row.blocked.is_null()) << row.name;
        // Collecting the flags into a vector checks the number of limits as well as their order
        // and values.
        std::vector<bool> reached;
        for (const auto& limit : json["limits"]) {
            reached.push_back(limit["limitReached"]);
        }
        EXPECT_EQ(reached, row.limitReached) << row.name;

        const auto bar =
            nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, view, {}, checkedAt));
        EXPECT_EQ(bar["text"], row.barText) << row.name;
        const auto classes = bar["class"].get<std::vector<std::string>>();
        // Membership is tested instead of the whole list, because the band class in front may
        // differ between rows.
        const bool blockedClass =
            std::find(classes.begin(), classes.end(), "blocked") != classes.end();
        const bool limitedClass =
            std::find(classes.begin(), classes.end(), "limited") != classes.end();
        EXPECT_EQ(blockedClass, !row.blocked.is_null()) << row.name;
        EXPECT_EQ(limitedClass, !row.blocked.is_null()) << row.name;

        const auto text = renderStatus(HeadlessFormat::text, view, {}, checkedAt);
        const auto tooltip = bar["tooltip"].get<std::string>();
        // The open rows in the table leave the percentage at 62.5, so the text can be expected to
        // start with "63%" for all of them.
        if (row.blocked.is_null()) {
            EXPECT_EQ(json["leadText"], nullptr) << row.name;
            EXPECT_THAT(text, ::testing::StartsWith("63%\n")) << row.name;
        } else {
            const std::string line = row.blocked["text"];
            EXPECT_EQ(json["leadText"], line) << row.name;
            EXPECT_THAT(text, ::testing::StartsWith(line + "\n")) << row.name;
            // The first line has no newline before it, so this pattern can match nothing but a
            // repeat further down.
            EXPECT_EQ(text.find("\n" + line + "\n"), std::string::npos)
                << row.name << ": once only";
            EXPECT_THAT(tooltip, ::testing::StartsWith(line + "\n")) << row.name;
        }
    }
}

// An error from outside can be long and contain markup or line breaks. The line-based formats must
// show it as one short line, while json may keep its breaks and much more of it.
TEST_F(HeadlessRenderTest, ErrorTextsAreOneLineInTextAndWaybarAndWholeInJson) {
    // 43 characters followed by 5000 more, enough to pass both the limit of the line and the
    // larger one of json.
    ready.lastError = "HTTP 502: <html>\n<b>Bad</b> & worse\n</html>" + std::string(5000, 'y');
    const auto text = renderStatus(HeadlessFormat::text, ready, {}, checkedAt);
    // Includes the newline itself, which the size check below counts.
    const auto first = text.substr(0, text.find('\n') + 1);
    EXPECT_EQ(first.substr(0, 40), "HTTP 502: <html> <b>Bad</b> & worse </ht");
    // The limit of 300 characters gives 299 plus the ellipsis. The error is plain ASCII, so that
    // is 299 bytes plus 3 for the ellipsis and 1 for the newline, 303 in all.
    EXPECT_EQ(first.size(), 299 + std::string("\u2026\n").size());
    EXPECT_EQ(text.find("HTTP 502", 1), std::string::npos) << "once only";

    const auto bar =
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    const std::string tooltip = bar["tooltip"];
    // rfind with position 0 can match at the very start alone, so a result of 0 means the tooltip
    // begins with this text. Line breaks have become spaces and the markup is escaped, as Pango
    // would otherwise read the tags.
    EXPECT_EQ(tooltip.rfind(
                  "HTTP 502: &lt;html&gt; &lt;b&gt;Bad&lt;/b&gt; &amp; worse &lt;/html&gt;yyy", 0),
              0u);

    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    const std::string whole = json["lastError"]["text"];
    EXPECT_EQ(whole.rfind("HTTP 502: <html>\n<b>Bad</b> & worse\n</html>yyy", 0), 0u);
    // json cuts at 4096 characters: 4095 kept plus the ellipsis, out of 5043.
    EXPECT_EQ(whole.size(), 4095 + std::string("\u2026").size());
}

// Paths are bytes and need not be UTF-8, but json must be. nlohmann's dump throws on invalid bytes
// by default, so one odd path could otherwise cost the whole output.
TEST_F(HeadlessRenderTest, TextThatIsNotUtf8DoesNotStopTheJsonOutput) {
    // The literal is split because a hex escape takes as many hex digits as follow: "\xffcodex"
    // would read the c as part of the number.
    ready.sourcePath =
        "/home/me/bin/\xff"
        "codex";
    const auto line = renderStatus(HeadlessFormat::json, ready, {}, checkedAt);
    // The bad byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD; the rest of the path stays
    // readable.
    EXPECT_NE(line.find("\"sourcePath\":\"/home/me/bin/\xEF\xBF\xBD"
                        "codex\""),
              std::string::npos);
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

// Monday 2027-01-04 00:00 UTC and hours after it.
Instant day(double hours) {
    // Fractions give minutes: day(31.25) is Tuesday at 07:15.
    return instantFromSeconds(1'799'020'800 + hours * 3600);
}

// Makes one reading from hours since that Monday. The default reset at hour 200 is 8 days and 8
// hours later, 2027-01-12 08:00. A different resetsAtHours is how a test says that a new window
// has begun.
HistoryReading stored(double hours, double used, double resetsAtHours = 200,
                      HistoryWindow window = HistoryWindow::weekly, std::string limitId = "codex",
                      std::string source = "/usr/bin/codex") {
    // The length is 10080 minutes whatever the window, so a test that needs a true 5-hour row has
    // to set windowMinutes afterwards.
    return {day(hours), std::move(limitId), window,           used,
            10080,      day(resetsAtHours), std::move(source)};
}

// A field with a comma or a quote is wrapped in quotes and its inner quotes are doubled; plain
// fields stay bare. Numbers drop needless decimals, so 40 is printed as 40 and not 40.0.
TEST(HistoryOutputTest, CsvQuotesWhatMustBeQuoted) {
    const std::vector<HistoryReading> rows = {
        stored(1, 12.5),
        stored(2, 40, 3, HistoryWindow::shortWindow, "codex", "Fixture: /tmp/a,\"b\".json"),
    };
    EXPECT_EQ(historyCsv(rows),
              "at,limitId,window,usedPercent,windowMinutes,resetsAt,source\n"
              "2027-01-04T01:00:00Z,codex,weekly,12.5,10080,2027-01-12T08:00:00Z,/usr/bin/codex\n"
              "2027-01-04T02:00:00Z,codex,short,40,10080,2027-01-04T03:00:00Z,"
              "\"Fixture: /tmp/a,\"\"b\"\".json\"\n");
    // Without rows the header still appears, so a program reading the csv finds its columns.
    EXPECT_EQ(historyCsv({}), "at,limitId,window,usedPercent,windowMinutes,resetsAt,source\n");
}

// Each reading carries its own schemaVersion, because the outer value is an array and has no place
// for one.
TEST(HistoryOutputTest, JsonIsAnArrayOfReadings) {
    EXPECT_EQ(historyJson({stored(1, 12.5)}),
              "[{\"schemaVersion\":1,\"at\":\"2027-01-04T01:00:00Z\",\"limitId\":\"codex\","
              "\"window\":\"weekly\",\"usedPercent\":12.5,\"windowMinutes\":10080,"
              "\"resetsAt\":\"2027-01-12T08:00:00Z\",\"source\":\"/usr/bin/codex\"}]\n");
    // An empty history is still valid json.
    EXPECT_EQ(historyJson({}), "[]\n");
}

// Days are cut at local midnight, so TZ is fixed first, and tzset makes the C library take it up.
// Both stay in force for the rest of the process.
TEST(HistoryOutputTest, TextHasOneLinePerDayWithItsChange) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Monday ends at 12 after starting at 5, so +7. Tuesday compares with Monday's last reading:
    // 30 - 12 = 18. Thursday has a new reset time, so its change counts from zero and shows +6
    // with "reset"; the 31 read before it is not shown. Wednesday has no reading and gets no line.
    const std::vector<HistoryReading> rows = {
        stored(9, 5),
        stored(17, 12),
        stored(33, 30),
        stored(40, 20, 200, HistoryWindow::shortWindow),  // the 5-hour window: not in the table
        stored(80, 31),
        stored(81, 2, 400),
        stored(90, 6, 400),
        stored(10, 50, 200, HistoryWindow::weekly, "other"),
    };
    // Two limits are present, so each table has its id as a heading. The limit "other" has a
    // single reading and nothing to compare with, hence +0%.
    EXPECT_EQ(historyText(rows),
              "codex\n"
              "Day             Used  Change\n"
              "2027-01-04 Mon   12%     +7%\n"
              "2027-01-05 Tue   30%    +18%\n"
              "2027-01-07 Thu    6%     +6%  reset\n"
              "\n"
              "other\n"
              "Day             Used  Change\n"
              "2027-01-04 Mon   50%     +0%\n");
    EXPECT_EQ(historyText({}), "No weekly readings stored\n");
}

// A reading at 100 % marks a block. Several in a row give a span from the first to the last, and a
// lone one gives just a time, since its length is not known.
TEST(HistoryOutputTest, TextSaysWhenReadingsWereBlockedAndByWhichWindow) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto fiveHours = [](double hours, double used) {
        // The reset follows two hours after the reading and the length becomes 300 minutes,
        // replacing the weekly length that stored fills in.
        auto row = stored(hours, used, hours + 2, HistoryWindow::shortWindow);
        row.windowMinutes = 300;
        return row;
    };
    const std::vector<HistoryReading> rows = {
        // Monday: the 5-hour window used up from 14:00 to 16:30, after the last weekly reading.
        stored(9, 40),
        fiveHours(9, 50),
        fiveHours(14, 100),
        fiveHours(16.5, 100),
        fiveHours(18, 10),
        // Tuesday: one used-up 5-hour reading, then the week used up for the rest of the day.
        stored(30, 80),
        fiveHours(31.25, 100),
        stored(40, 100),
        stored(47, 100),
        // Wednesday: used up until the week reset.
        stored(56, 100, 60),
        stored(62, 3, 400),
    };
    // Tuesday names the weekly block first although the 5-hour one came earlier in the day. With
    // one limit there is no heading above the table. Hour 16.5 prints as 16:30, and hours 40 and
    // 47 as Tuesday 16:00 and 23:00.
    EXPECT_EQ(historyText(rows),
              "Day             Used  Change\n"
              "2027-01-04 Mon   40%     +0%  blocked 14:00-16:30 by the 5-hour limit\n"
              "2027-01-05 Tue  100%    +60%  blocked 16:00-23:00 by the weekly limit  blocked at "
              "07:15 by the 5-hour limit\n"
              "2027-01-06 Wed    3%     +3%  reset  blocked at 08:00 by the weekly limit\n");
}

}  // namespace
}  // namespace tallyglass

#include "history/SqliteHistoryStore.h"

namespace tallyglass {
namespace {

// A few readings of every kind the formats treat apart: two limits, a reset, days, the short
// window, text that must be quoted or is not UTF-8.
void fillSmallStore(SqliteHistoryStore& store) {
    // The rows are not in time order: hours 10, 34 and 35 come after hour 90. The printed order
    // therefore has to come from the store and not from the order of recording.
    const std::vector<HistoryReading> rows = {
        stored(9, 5),
        stored(17, 12.25),
        stored(20, 12.5, 200, HistoryWindow::shortWindow),
        stored(33, 30),
        stored(40, 20, 200, HistoryWindow::shortWindow, "codex", "Fixture: /tmp/a,\"b\".json"),
        stored(80, 31),
        stored(81, 2, 400),
        stored(90, 6, 400),
        stored(10, 50, 200, HistoryWindow::weekly, "other \"x\"\xff"),
        stored(34, 51, 200, HistoryWindow::weekly, "other \"x\"\xff"),
        stored(35, 1, 200, HistoryWindow::shortWindow, "mini"),
    };
    for (const auto& row : rows) {
        store.record(row);
    }
}

// What `history` prints for a small store, each format as it was when the whole output was
// built in memory; the store is read a row at a time now, in pieces that cut through rows.
TEST(HistoryOutputTest, StreamedOutputIsUnchangedForASmallStore) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // mkdtemp writes the final name over the X characters, so it needs a string it can change, and
    // it creates a folder of its own for this run.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tallyglass-out-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    {
        // The store lives inside the inner block, so it is destroyed before the folder with its
        // file is removed at the end.
        auto store = SqliteHistoryStore::open((folder / "h.sqlite3").string(), {});
        fillSmallStore(*store);
        const auto fixtures = std::filesystem::path(TALLYGLASS_TEST_DATA_DIR) / "app" / "fixtures";
        // Waybar shares the expected file of the text format: history has no Waybar form, and the
        // writer falls back to text for it.
        for (const auto& [format, name] : {std::pair{HeadlessFormat::csv, "history-small.csv"},
                                           {HeadlessFormat::json, "history-small.json"},
                                           {HeadlessFormat::text, "history-small.txt"},
                                           {HeadlessFormat::waybar, "history-small.txt"}}) {
            // Binary mode keeps line ends as stored, as the comparison is byte for byte.
            std::ifstream file(fixtures / name, std::ios::binary);
            const std::string expected{std::istreambuf_iterator<char>(file), {}};
            std::string printed;
            std::size_t pieces = 0;
            // The writer hands over pieces of output; returning true asks for more, and the count
            // shows how the output was divided.
            HistoryWriter writer(format, [&](std::string_view piece) {
                printed += piece;
                ++pieces;
                return true;
            });
            HistoryQuery query;
            // The format decides which window is read, so the store leaves out rows that the
            // format would not show.
            query.window = HistoryWriter::shownWindow(format);
            // The result of add is passed back to the store, so a refused write can also end the
            // reading.
            store->forEachReading(query,
                                  [&](const HistoryReading& row) { return writer.add(row); });
            // Has to come before the comparison: a small output is still held in the writer until
            // finish sends it.
            EXPECT_TRUE(writer.finish());
            EXPECT_EQ(printed, expected) << name;
            // The whole output arrives at once, so rows are gathered and not sent one at a time.
            EXPECT_EQ(pieces, 1u) << name;
        }
        // A reader that goes away stops the writing at the piece it refused.
        std::size_t offered = 0;
        HistoryWriter refused(HeadlessFormat::csv, [&](std::string_view) {
            ++offered;
            return false;
        });
        HistoryReading row = stored(1, 1);
        // 70 * 1024 = 71680 bytes make this single row large enough to be offered during add,
        // without waiting for finish.
        row.source.assign(70 * 1024, 'x');
        EXPECT_FALSE(refused.add(row));
        // After the refusal the writer keeps reporting false and does not call the sink again, so
        // the count stays at 1 through the second add and finish.
        EXPECT_FALSE(refused.add(row));
        EXPECT_FALSE(refused.finish());
        EXPECT_EQ(offered, 1u);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tallyglass

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/HeadlessOutput.h"
#include "app/HistoryOutput.h"
#include "text/Formatters.h"

namespace tallyglass {
namespace {

using Mode = HeadlessCommand::Mode;

HeadlessCommand parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tallyglass");
    return parseHeadlessCommand(arguments);
}

TEST(HeadlessCommandTest, ModesAndFormats) {
    EXPECT_EQ(parse({}), (HeadlessCommand{Mode::none, HeadlessFormat::text}));
    EXPECT_EQ(parse({"--once"}), (HeadlessCommand{Mode::once, HeadlessFormat::text}));
    EXPECT_EQ(parse({"--watch", "--format", "waybar"}),
              (HeadlessCommand{Mode::watch, HeadlessFormat::waybar}));
    EXPECT_EQ(parse({"--format", "json", "--once"}).format, HeadlessFormat::json);
    EXPECT_EQ(parse({"--once", "--help"}).mode, Mode::help);
    EXPECT_EQ(parse({"--version"}).mode, Mode::version);
    // The configuration's options and their values pass, whatever the values look like.
    EXPECT_EQ(
        parse({"--fixture", "--watch", "--once", "--poll-interval", "5",
               "--disable-codex-fallbacks", "--notification-state", "denied", "--codex-path", ""})
            .mode,
        Mode::once);
    // Joined values, and the logging flags.
    EXPECT_EQ(parse({"--format=waybar", "--watch", "--fixture=--once", "-v", "--verbose"}),
              (HeadlessCommand{Mode::watch, HeadlessFormat::waybar}));
    EXPECT_EQ(parse({"-h"}).mode, Mode::help);
    // A valued setting at the end has no value; the configuration warns about it.
    EXPECT_EQ(parse({"--once", "--poll-interval"}).mode, Mode::once);
}

TEST(HeadlessCommandTest, HistoryTakesItsFiltersAndFormats) {
    auto command = parse({"history", "--since", "90m", "--limit-id=codex", "--format", "csv"});
    EXPECT_EQ(command.mode, Mode::history);
    EXPECT_EQ(command.format, HeadlessFormat::csv);
    EXPECT_EQ(command.since, 5400);
    EXPECT_EQ(command.limitId, "codex");
    // The word may follow the settings, and a setting's value is never the word.
    EXPECT_EQ(parse({"--history", "/tmp/h.sqlite3", "history"}).mode, Mode::history);
    EXPECT_EQ(parse({"--fixture", "history", "--once"}).mode, Mode::once);
    EXPECT_EQ(parse({"history", "--format", "json"}).format, HeadlessFormat::json);
}

TEST(HeadlessCommandTest, DurationsTakeAUnitOrSeconds) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"45s", 45},           {"90m", 5400},        {"12h", 43200},        {"7d", 604800},
        {"2w", 1209600},       {"30", 30},           {"1.5h", 5400},        {"", std::nullopt},
        {"h", std::nullopt},   {"3y", std::nullopt}, {"-1d", std::nullopt}, {"inf", std::nullopt},
        {" 3h", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(parseDuration(text), seconds) << text;
    }
}

TEST(HeadlessCommandTest, UsageErrorsNameTheProblem) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--once", "--format", "yaml"},
         "unknown --format value \"yaml\"; accepted values: text, json, waybar, csv"},
        {{"--once", "--format"}, "--format needs a value: text, json, waybar or csv"},
        {{"--once", "--watch"}, "--once and --watch cannot be combined"},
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
            parse(arguments);
            ADD_FAILURE() << message;
        } catch (const UsageError& error) {
            EXPECT_EQ(error.description(), message);
        }
    }
}

TEST(HeadlessOutputTest, OutsideTextsBecomeSafeLines) {
    const std::string ellipsis = "\u2026";
    struct Row {
        std::string text;
        std::size_t limit;
        std::string line;       // singleLineText
        std::string truncated;  // truncatedText
    };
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
    EXPECT_EQ(singleLineText(std::string(301, 'x')), std::string(299, 'x') + ellipsis);
    EXPECT_EQ(singleLineText(std::string(300, 'x')), std::string(300, 'x'));
    EXPECT_EQ(pangoEscaped("<html>AT&T & \"q\" 'a'</html>"),
              "&lt;html&gt;AT&amp;T &amp; \"q\" 'a'&lt;/html&gt;");
}

TEST(HeadlessOutputTest, Rfc3339IsWholeSecondsInUtc) {
    EXPECT_EQ(rfc3339(instantFromSeconds(1798192800)), "2026-12-25T10:00:00Z");
    EXPECT_EQ(rfc3339(instantFromSeconds(1798192800.9)), "2026-12-25T10:00:00Z");
    EXPECT_EQ(rfc3339(instantFromSeconds(0)), "1970-01-01T00:00:00Z");
}

class HeadlessRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        DisplayFormatters::setFormattingEnvironment({"en_US", "UTC", "/home/me"});
        RateLimitSnapshot snapshot;
        snapshot.limitId = "codex";
        snapshot.limitName = "Codex";
        snapshot.usedPercent = 37.5;
        snapshot.remainingPercent = 62.5;
        snapshot.windowDurationMins = 10080;
        snapshot.resetsAt = instantFromSeconds(1798556700);   // Tuesday 2026-12-29 15:05 UTC
        snapshot.checkedAt = instantFromSeconds(1798192800);  // Friday 2026-12-25 10:00 UTC
        snapshot.sourcePath = "/home/me/.local/bin/codex";
        RateLimitResetCredit credit;
        credit.status = "available";
        credit.expiresAt = 1798192800 + 1800;
        snapshot.resetCredits = RateLimitResetCredits{2, std::vector{credit}};
        ready.state = MonitorState::ready(snapshot);
        ready.sourcePath = "/home/me/.local/bin/codex";
        ready.notificationState = NotificationPermissionState::authorized;
        ready.buildIdentity = {"0.1.4", "dev"};
        checkedAt = snapshot.checkedAt;
    }

    MonitorView ready;
    Instant checkedAt;
};

TEST_F(HeadlessRenderTest, JsonHasEveryKeyInItsOrderWithThePopoversTexts) {
    EXPECT_EQ(
        renderStatus(HeadlessFormat::json, ready, {}, checkedAt + Seconds(60)),
        R"j({"state":"ready","refreshing":false,"weeklyRemaining":"63%","remainingPercent":62.5,)j"
        R"j("usedPercent":37.5,"resetsAt":"2026-12-29T15:05:00Z","checkedAt":"2026-12-25T10:00:00Z",)j"
        R"j("limitId":"codex","limitName":"Codex","planType":null,)j"
        R"j("resetText":"Resets Tuesday at 3:05 PM","resetCredits":{"availableCount":2,)j"
        R"j("countText":"2 banked resets available","expiryText":"Next reset expires today at )j"
        R"j(10:30 AM","alert":"critical"},"shortWindow":null,"pace":null,"limitReached":null,)j"
        R"j("source":"~/.local/bin/codex",)j"
        R"j("sourcePath":"/home/me/.local/bin/codex","notifications":"Notifications Allowed",)j"
        R"j("notificationState":"authorized","build":"v0.1.4 (dev)","lastCheck":null,)j"
        R"j("lastError":null,"menuBar":{"filledCells":6,"band":"healthy",)j"
        R"j("accessibilityValue":"63% weekly remaining","fraction":0.625}})j"
        "\n");
}

TEST_F(HeadlessRenderTest, PaceInEveryFormatAfterTheShortWindow) {
    // Read at 10:00 on Friday with 62.5 % left; the week resets on Tuesday at 3:05 PM.
    auto snapshot = *ready.state.snapshot();
    snapshot.shortWindow =
        RateLimitShortWindow{58, 42, 300, instantFromSeconds(1798192800 + 19440)};
    ready.state = MonitorState::ready(snapshot);
    const auto pace = [&](PaceEstimate::Kind kind, std::optional<double> rate,
                          std::optional<double> hoursToExhaustion) {
        PaceEstimate estimate;
        estimate.kind = kind;
        estimate.ratePercentPerHour = rate;
        if (hoursToExhaustion) {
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
        ready.pace = c.pace;
        const auto json =
            nlohmann::ordered_json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
        EXPECT_EQ(json["pace"].dump(), c.json);

        const std::string line = json["pace"]["text"];
        const std::string rows = "5-hour limit: 42% left, resets today at 3:24 PM\n" + line +
                                 "\n2 banked resets available\n";
        EXPECT_THAT(renderStatus(HeadlessFormat::text, ready, {}, checkedAt),
                    ::testing::HasSubstr(rows));
        const auto waybar = nlohmann::json::parse(
            renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt))["tooltip"];
        EXPECT_THAT(waybar.get<std::string>(), ::testing::HasSubstr(rows));
    }
}

TEST_F(HeadlessRenderTest, JsonWithoutASnapshotUsesNulls) {
    MonitorView failed;
    failed.state = MonitorState::failed("No such file or directory");
    failed.lastError = "No such file or directory";
    failed.sourcePath = "Fixture";
    failed.buildIdentity = {"0.1.4", "dev"};
    failed.isRefreshing = true;
    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, failed, {}, checkedAt));
    EXPECT_EQ(json["state"], "failed");
    EXPECT_EQ(json["refreshing"], true);
    for (const char* key :
         {"weeklyRemaining", "remainingPercent", "usedPercent", "resetsAt", "checkedAt", "limitId",
          "limitName", "planType", "resetCredits", "shortWindow", "limitReached", "lastCheck"}) {
        EXPECT_TRUE(json[key].is_null()) << key;
    }
    EXPECT_EQ(json["resetText"], "--");
    EXPECT_EQ(json["source"], "Fixture");
    EXPECT_EQ(json["notifications"], "Notifications Setting up");
    EXPECT_EQ(json["lastError"], "No such file or directory");
    EXPECT_EQ(json["menuBar"]["band"], "failed");
    EXPECT_EQ(json["menuBar"]["accessibilityValue"], "Unavailable");
}

TEST_F(HeadlessRenderTest, OverdueCheckAndTextFormat) {
    ready.lastError = "Codex app-server did not return live limits: stopped";
    const auto later = checkedAt + Seconds(600);
    const auto json = nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, later));
    EXPECT_EQ(json["lastCheck"],
              "Last checked 10:00\u202F"
              "AM");
    EXPECT_EQ(renderStatus(HeadlessFormat::text, ready, {}, later),
              "63%\nweekly remaining\nResets Tuesday at 3:05 PM\n2 banked resets available\n"
              "Next reset expires today at 10:30 AM\n~/.local/bin/codex\n"
              "Notifications Allowed\nv0.1.4 (dev)\nLast checked 10:00\u202F"
              "AM\n"
              "Codex app-server did not return live limits: stopped\n");
}

TEST_F(HeadlessRenderTest, WaybarObject) {
    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    EXPECT_EQ(json["text"], "63%");
    EXPECT_EQ(json["alt"], "healthy");
    EXPECT_EQ(json["class"], nlohmann::json::array({"healthy"}));
    EXPECT_EQ(json["percentage"], 63);
    EXPECT_EQ(json["tooltip"],
              "63%\nweekly remaining\nResets Tuesday at 3:05 PM\n2 banked resets available\n"
              "Next reset expires today at 10:30 AM\n~/.local/bin/codex\n"
              "Notifications Allowed\nv0.1.4 (dev)");

    MonitorView idle;
    const auto waiting =
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, idle, {}, checkedAt));
    EXPECT_EQ(waiting["text"], "--");
    EXPECT_EQ(waiting["class"], nlohmann::json::array({"unknown"}));
    EXPECT_EQ(waiting["percentage"], 0);
}

TEST_F(HeadlessRenderTest, TheShortWindowInEveryFormat) {
    auto snapshot = *ready.state.snapshot();
    snapshot.shortWindow =
        RateLimitShortWindow{58, 42, 300, instantFromSeconds(1798192800 + 19440)};
    ready.state = MonitorState::ready(snapshot);
    const std::string row = "5-hour limit: 42% left, resets today at 3:24 PM";

    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    EXPECT_EQ(json["shortWindow"], nlohmann::json::parse(R"({"remainingPercent":42.0,
        "usedPercent":58.0,"windowMinutes":300,"resetsAt":"2026-12-25T15:24:00Z",
        "text":"5-hour limit: 42% left, resets today at 3:24 PM"})"));
    EXPECT_EQ(json["limitReached"], nullptr);
    EXPECT_NE(renderStatus(HeadlessFormat::text, ready, {}, checkedAt)
                  .find("Resets Tuesday at 3:05 PM\n" + row + "\n2 banked"),
              std::string::npos);
    auto bar = nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    EXPECT_NE(bar["tooltip"].get<std::string>().find(row), std::string::npos);
    EXPECT_EQ(bar["class"], nlohmann::json::array({"healthy"}));

    // Used up: still "healthy" by the weekly figure, but limited.
    snapshot.shortWindow->remainingPercent = 0;
    ready.state = MonitorState::ready(snapshot);
    bar = nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    EXPECT_EQ(bar["class"], nlohmann::json::array({"healthy", "limited"}));
    EXPECT_EQ(bar["text"], "63%");

    snapshot.shortWindow.reset();
    snapshot.rateLimitReachedType = "primary_window";
    ready.state = MonitorState::ready(snapshot);
    bar = nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    EXPECT_EQ(bar["class"], nlohmann::json::array({"healthy", "limited"}));
    EXPECT_EQ(nlohmann::json::parse(
                  renderStatus(HeadlessFormat::json, ready, {}, checkedAt))["limitReached"],
              "primary_window");
}

TEST_F(HeadlessRenderTest, AUsedUpShortWindowLeadsTheTextAndTheWaybarTooltip) {
    auto snapshot = *ready.state.snapshot();
    snapshot.shortWindow =
        RateLimitShortWindow{100, 0, 300, instantFromSeconds(1798192800 + 19440)};
    ready.state = MonitorState::ready(snapshot);
    const std::string lead = "5-hour limit reached, resets today at 3:24 PM";

    const auto text = renderStatus(HeadlessFormat::text, ready, {}, checkedAt);
    EXPECT_EQ(text.substr(0, text.find('\n')), lead);
    EXPECT_EQ(text.find(lead, 1), std::string::npos) << "once only";
    EXPECT_NE(text.find("\n63%\nweekly remaining\nResets Tuesday at 3:05 PM\n"), std::string::npos);
    const auto bar =
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    const auto tooltip = bar["tooltip"].get<std::string>();
    EXPECT_EQ(tooltip.substr(0, tooltip.find('\n')), lead);
    EXPECT_EQ(bar["class"], nlohmann::json::array({"healthy", "limited"}));
    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    EXPECT_EQ(json["resetText"], "Resets Tuesday at 3:05 PM");
    EXPECT_EQ(json["shortWindow"]["text"], lead);
}

TEST_F(HeadlessRenderTest, ErrorTextsAreOneLineInTextAndWaybarAndWholeInJson) {
    ready.lastError = "HTTP 502: <html>\n<b>Bad</b> & worse\n</html>" + std::string(5000, 'y');
    const auto text = renderStatus(HeadlessFormat::text, ready, {}, checkedAt);
    const auto last = text.substr(text.rfind("HTTP 502"));
    EXPECT_EQ(last.substr(0, 40), "HTTP 502: <html> <b>Bad</b> & worse </ht");
    EXPECT_EQ(last.size(), 299 + std::string("\u2026\n").size());

    const auto bar =
        nlohmann::json::parse(renderStatus(HeadlessFormat::waybar, ready, {}, checkedAt));
    const std::string tooltip = bar["tooltip"];
    EXPECT_NE(tooltip.find(
                  "\nHTTP 502: &lt;html&gt; &lt;b&gt;Bad&lt;/b&gt; &amp; worse &lt;/html&gt;yyy"),
              std::string::npos);

    const auto json =
        nlohmann::json::parse(renderStatus(HeadlessFormat::json, ready, {}, checkedAt));
    const std::string whole = json["lastError"];
    EXPECT_EQ(whole.rfind("HTTP 502: <html>\n<b>Bad</b> & worse\n</html>yyy", 0), 0u);
    EXPECT_EQ(whole.size(), 4095 + std::string("\u2026").size());
}

TEST_F(HeadlessRenderTest, TextThatIsNotUtf8DoesNotStopTheJsonOutput) {
    ready.sourcePath =
        "/home/me/bin/\xff"
        "codex";
    const auto line = renderStatus(HeadlessFormat::json, ready, {}, checkedAt);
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
    return instantFromSeconds(1'799'020'800 + hours * 3600);
}

HistoryReading stored(double hours, double used, double resetsAtHours = 200,
                      HistoryWindow window = HistoryWindow::weekly, std::string limitId = "codex",
                      std::string source = "/usr/bin/codex") {
    return {day(hours), std::move(limitId), window,           used,
            10080,      day(resetsAtHours), std::move(source)};
}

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
    EXPECT_EQ(historyCsv({}), "at,limitId,window,usedPercent,windowMinutes,resetsAt,source\n");
}

TEST(HistoryOutputTest, JsonIsAnArrayOfReadings) {
    const auto json = historyJson({stored(1, 12.5)});
    EXPECT_EQ(json.dump(),
              "[{\"at\":\"2027-01-04T01:00:00Z\",\"limitId\":\"codex\","
              "\"window\":\"weekly\",\"usedPercent\":12.5,\"windowMinutes\":10080,"
              "\"resetsAt\":\"2027-01-12T08:00:00Z\",\"source\":\"/usr/bin/codex\"}]");
    EXPECT_EQ(historyJson({}).dump(), "[]");
}

TEST(HistoryOutputTest, TextHasOneLinePerDayWithItsChange) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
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

}  // namespace
}  // namespace tallyglass

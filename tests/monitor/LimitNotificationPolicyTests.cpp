/*
 * Checks how quota readings turn into notices: which changes between two readings raise an event,
 * when a pace estimate becomes an alert, when a block is told or lifted, and what titles, bodies
 * and identifiers result. Small builders make readings, estimates and alerts, and tables of cases
 * feed them to LimitNotificationPolicy or to the notice functions, comparing whole values. The
 * block builders rest on the plain reading builder, so a change to its defaults reaches nearly
 * every table. Tests that compare clock times first set the shared formatting environment, because
 * the expected wording depends on locale and time zone.
 */
#include "monitor/LimitNotificationPolicy.h"

#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "text/Formatters.h"
#include "ui/LocalTime.h"

namespace tallyglass {
namespace {

using Event = LimitNotificationEvent;

// Builds a reading from the remaining percentage alone. It leaves isWeekly at its default, and the
// texts expected below depend on that default meaning a weekly window. By default the check and
// the reset fall on the same instant, so tests that care about the reset must pass their own.
RateLimitSnapshot snapshot(double remaining, double checkedAt = 1'718'000'000,
                           double resetsAt = 1'718'000'000) {
    RateLimitSnapshot s;
    s.limitId = "codex";
    // Used and remaining are stored separately, so they are set together to add up to 100.
    s.usedPercent = 100 - remaining;
    s.remainingPercent = remaining;
    s.windowDurationMins = 10080;
    s.checkedAt = instantFromSeconds(checkedAt);
    s.resetsAt = instantFromSeconds(resetsAt);
    s.sourcePath = "/usr/bin/codex";
    return s;
}

// An empty previous stands for the first reading of a run, and an empty expected means that no
// event may be raised.
struct EventCase {
    std::optional<double> previous;
    double current;
    std::optional<Event> expected;
};

class LimitNotificationEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(LimitNotificationEventTest, OnlyCrossingsNotify) {
    const auto& c = GetParam();
    std::optional<RateLimitSnapshot> previous;
    // An empty previous has to reach the policy as an empty optional, not as a reading of 0,
    // because 0 to 0.1 counts as a rise.
    if (c.previous) {
        previous = snapshot(*c.previous);
    }
    EXPECT_EQ(LimitNotificationPolicy::event(previous, snapshot(c.current)), c.expected);
}

// Each pair is previous, then current. Thresholds are compared with the raw percentage, not a
// rounded one: 9.9 would round to 10 but is already red, while 12 to 10 stays quiet because red
// needs less than 10. Rises use coarser steps, so 30 to 33 stays within one slot and 33 to 34
// enters the next, yet leaving zero counts even at 0.1.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitNotificationEventTest,
    ::testing::Values(
        // Low: at or below 20, from above 20.
        EventCase{25, 20, Event::lowQuota}, EventCase{20, 15, std::nullopt},
        EventCase{21, 20.5, std::nullopt}, EventCase{20.5, 20, Event::lowQuota},
        // Red: strictly below 10, from 10 or more.
        EventCase{10, 9.9, Event::redQuota}, EventCase{12, 10, std::nullopt},
        EventCase{9.9, 5, std::nullopt},
        // Used up is the block's to tell, however it is reached.
        EventCase{0.5, 0, std::nullopt}, EventCase{0, 0, std::nullopt},
        EventCase{50, 0, std::nullopt}, EventCase{15, 0, std::nullopt},
        // One drop across several thresholds reports the most severe.
        EventCase{50, 5, Event::redQuota}, EventCase{50, 15, Event::lowQuota},
        // Rises are judged by gauge slots.
        EventCase{5, 100, Event::quotaIncreased}, EventCase{30, 33, std::nullopt},
        EventCase{33, 34, Event::quotaIncreased}, EventCase{0, 0.1, Event::quotaIncreased},
        EventCase{50, 50, std::nullopt}, EventCase{60, 55, std::nullopt},
        // The first snapshot of a run never notifies.
        EventCase{std::nullopt, 0, std::nullopt}, EventCase{std::nullopt, 100, std::nullopt}));

// Raw values must survive the trip to text and back, and parsing is exact: a different case, a
// trailing space, an unknown word and empty text each give no event instead of a near match.
TEST(LimitNotificationEventTest, RawValuesRoundTripExactly) {
    for (Event event : {Event::lowQuota, Event::redQuota, Event::quotaIncreased}) {
        EXPECT_EQ(limitNotificationEventFromRawValue(rawValue(event)), event);
    }
    EXPECT_EQ(rawValue(Event::quotaIncreased), "quotaIncreased");
    EXPECT_EQ(limitNotificationEventFromRawValue("quotaExhausted"), std::nullopt);
    EXPECT_EQ(limitNotificationEventFromRawValue("LowQuota"), std::nullopt);
    EXPECT_EQ(limitNotificationEventFromRawValue("lowQuota "), std::nullopt);
    EXPECT_EQ(limitNotificationEventFromRawValue(""), std::nullopt);
    // Three insertions with one duplicate leave two entries, which shows that events hash and
    // compare by value.
    std::unordered_set<Event> events{Event::lowQuota, Event::lowQuota, Event::redQuota};
    EXPECT_EQ(events.size(), 2u);
}

struct TextCase {
    Event event;
    RateLimitSnapshot current;
    std::string title;
    std::string body;
};

class LimitNotificationTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(LimitNotificationTextTest, TitleAndBody) {
    const auto& c = GetParam();
    EXPECT_EQ(title(c.event, c.current), c.title);
    EXPECT_EQ(body(c.event, c.current), c.body);
}

// The main reading of an account whose limit has the five-hour window alone.
RateLimitSnapshot fiveHourOnly(double remaining) {
    auto s = snapshot(remaining);
    // The flag and the duration change together, so that the reading describes one consistent
    // window: 300 minutes, which the titles spell as 5-hour.
    s.isWeekly = false;
    s.windowDurationMins = 300;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LimitNotificationTextTest,
    ::testing::Values(TextCase{Event::lowQuota, snapshot(18), "Codex weekly quota is low",
                               "Less than 20% remaining."},
                      TextCase{Event::redQuota, snapshot(9), "Codex weekly quota is low",
                               "Less than 10% remaining."},
                      TextCase{Event::quotaIncreased, snapshot(45), "Codex weekly quota increased",
                               "Weekly remaining is now 45%."},
                      TextCase{Event::quotaIncreased, snapshot(44.5),
                               "Codex weekly quota increased", "Weekly remaining is now 45%."},
                      TextCase{Event::lowQuota, fiveHourOnly(18), "Codex 5-hour quota is low",
                               "Less than 20% remaining."},
                      TextCase{Event::quotaIncreased, fiveHourOnly(100),
                               "Codex 5-hour quota increased", "5-hour remaining is now 100%."}));

// The identifier ends in the check time in whole seconds, cut towards zero: -1.5 becomes -1, where
// rounding down would give -2, and -0.5 becomes a plain 0 without a sign. The value 1e20 is beyond
// a 64-bit integer and must still be written out digit by digit, without an exponent.
TEST(QuotaNoticeTest, NamesItsEventAndCheckSecondsCutTowardsZero) {
    EXPECT_EQ(quotaNotice(Event::redQuota, snapshot(5, 1'718'000'000.9)),
              (Notice{"tallyglass-redQuota-1718000000", "Codex weekly quota is low",
                      "Less than 10% remaining.", Notice::Urgency::normal, true}));
    const std::pair<double, const char*> cases[] = {
        {1'718'000'000.0, "tallyglass-lowQuota-1718000000"},
        {0.5, "tallyglass-lowQuota-0"},
        {-0.5, "tallyglass-lowQuota-0"},
        {-1.5, "tallyglass-lowQuota--1"},
        {1e20, "tallyglass-lowQuota-100000000000000000000"},
    };
    for (const auto& [checkedAt, identifier] : cases) {
        EXPECT_EQ(quotaNotice(Event::lowQuota, snapshot(15, checkedAt)).identifier, identifier)
            << checkedAt;
    }
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

constexpr double kRunStart = 1'718'000'000;
constexpr double kWindowReset = kRunStart + 3 * 86400;

// Builds an estimate taken atMinutes after the run started. The caller passes beforeReset itself,
// as nothing here derives it from the exhaustion time, so the two arguments must agree.
PaceEstimate pace(PaceEstimate::Kind kind, double atMinutes, std::optional<double> exhaustion,
                  bool beforeReset) {
    PaceEstimate estimate;
    estimate.kind = kind;
    // Without enough readings there is no rate to give, so the field keeps its default instead of
    // a 0 that would look like idle use.
    if (kind != PaceEstimate::Kind::notEnoughReadings) {
        estimate.ratePercentPerHour = kind == PaceEstimate::Kind::idle ? 0 : 5;
    }
    if (exhaustion) {
        estimate.projectedExhaustion = instantFromSeconds(*exhaustion);
    }
    estimate.beforeReset = beforeReset;
    estimate.resetsAt = instantFromSeconds(kWindowReset);
    estimate.at = instantFromSeconds(kRunStart + atMinutes * 60);
    return estimate;
}

// The hour is measured from the run start given as the second argument and includes its boundary:
// 59 minutes is too early, 60 is enough. In the last row the estimate is made at 120 minutes, or
// 7200 seconds, which is also the projected exhaustion, so nothing lies ahead to warn about.
TEST(PaceAlertPolicyTest, OnlyAProjectionBeforeTheResetAfterTheFirstHourAlerts) {
    using Kind = PaceEstimate::Kind;
    // Two days into the run is one day ahead of the window's reset, so this projection is a real
    // early end.
    const double early = kRunStart + 2 * 86400;
    const PaceAlert expected{instantFromSeconds(early), instantFromSeconds(kWindowReset)};
    const struct {
        const char* name;
        std::optional<PaceEstimate> pace;
        std::optional<PaceAlert> expected;
    } cases[] = {
        {"no reading yet", std::nullopt, std::nullopt},
        {"not enough readings", pace(Kind::notEnoughReadings, 120, std::nullopt, false),
         std::nullopt},
        {"idle", pace(Kind::idle, 120, std::nullopt, false), std::nullopt},
        {"lasts until the reset", pace(Kind::projected, 120, kWindowReset + 60, false),
         std::nullopt},
        {"runs out, 59 minutes into the run", pace(Kind::projected, 59, early, true), std::nullopt},
        {"runs out, an hour into the run", pace(Kind::projected, 60, early, true), expected},
        {"runs out, a day into the run", pace(Kind::projected, 1440, early, true), expected},
        {"already run out", pace(Kind::projected, 120, kRunStart + 7200, true), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LimitNotificationPolicy::paceAlert(c.pace, instantFromSeconds(kRunStart)),
                  c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

using Kind = BlockAlert::Kind;
using Cause = LimitBlock::Cause;

constexpr double kReadAt = 1'718'000'000;
// The short window resets well before the weekly one, so the cases can tell "the soonest reset"
// apart from "the reset that frees the account".
constexpr double kShortReset = kReadAt + 3600;
constexpr double kWeeklyReset = kReadAt + 3 * 86400;

// A reading at checkedAt with the weekly and the five-hour window's remaining percentages.
RateLimitSnapshot withShortWindow(double weekly, double shortRemaining, double checkedAt = kReadAt,
                                  double shortReset = kShortReset) {
    // The main fields carry the weekly window, and the five-hour window sits beside it in
    // shortWindow.
    auto s = snapshot(weekly, checkedAt, kWeeklyReset);
    s.shortWindow = RateLimitShortWindow{100 - shortRemaining, shortRemaining, 300,
                                         instantFromSeconds(shortReset)};
    return s;
}

// Works on its own copy of the reading, so a table row can wrap a reading without changing it for
// others. The type is copied into a string, since a string_view doesn't own its text.
RateLimitSnapshot reached(RateLimitSnapshot s, std::string_view type) {
    s.rateLimitReachedType = std::string(type);
    return s;
}

// Here until is the reset that a notice can announce and may be absent, while window is always
// given and supplies the seconds in the identifier. A credits block shows the difference: it has
// no until but still carries a window instant.
BlockAlert alert(Kind kind, Cause cause, std::int64_t minutes, std::optional<double> until,
                 double window, std::optional<std::string> type = std::nullopt) {
    LimitBlock block{cause, "codex", std::nullopt, minutes, std::nullopt, std::move(type)};
    if (until) {
        block.until = instantFromSeconds(*until);
    }
    return {kind, block, instantFromSeconds(window)};
}

// One reset serves as both the announced time and the window's identity, so passing a later reset
// describes a different block.
BlockAlert shortBlock(Kind kind = Kind::blocked, double reset = kShortReset) {
    return alert(kind, Cause::shortWindow, 300, reset, reset);
}

BlockAlert weeklyBlock(Kind kind = Kind::blocked) {
    return alert(kind, Cause::weeklyWindow, 10080, kWeeklyReset, kWeeklyReset);
}

// An empty decision means there is nothing new to tell. Otherwise the first value is the alert to
// tell, and the second is true in the rows where a block already told has given way, false where
// none was standing.
TEST(BlockPolicyTest, TellsEachBlockingWindowOnceAndUsableOnlyWhenTheRuleSaysSo) {
    const std::string credits(ReachedTypes::memberCreditsDepleted);
    const auto byCredits =
        alert(Kind::blocked, Cause::reachedType, 0, std::nullopt, kWeeklyReset, credits);
    // For an account with only the five-hour window, that window moves into the main fields and
    // shortWindow is empty. The expected alert is still the ordinary short block, so the cause
    // follows the kind of window, not the field it was read from.
    const auto fiveHourOnlyUsedUp = [] {
        auto s = withShortWindow(0, 0);
        s.shortWindow.reset();
        s.isWeekly = false;
        s.windowDurationMins = 300;
        s.resetsAt = instantFromSeconds(kShortReset);
        return s;
    }();
    // A standing block is matched by its window: a reset five hours later makes a new block, while
    // a reached type that turns up after the telling does not. In the last row a short reset of 0
    // counts as no reset time, so until stays empty and the alert takes the weekly reset as its
    // window.
    const struct {
        const char* name;
        RateLimitSnapshot current;
        std::optional<BlockAlert> standing;
        BlockDecision expected;
    } cases[] = {
        {"quota left, nothing told", withShortWindow(60, 30), std::nullopt, {}},
        {"weekly used up", withShortWindow(0, 30), std::nullopt, {weeklyBlock(), false}},
        {"5-hour used up, weekly left",
         withShortWindow(60, 0),
         std::nullopt,
         {shortBlock(), false}},
        // One notice, naming the weekly reset: the 5-hour one comes sooner but frees nothing.
        {"both used up", withShortWindow(0, 0), std::nullopt, {weeklyBlock(), false}},
        {"5-hour-only account used up", fiveHourOnlyUsedUp, std::nullopt, {shortBlock(), false}},
        {"5-hour-only account with quota left",
         [&] {
             auto s = fiveHourOnlyUsedUp;
             // Both percentages are changed, since lowering one alone would leave a reading that
             // contradicts itself.
             s.remainingPercent = 40;
             s.usedPercent = 60;
             return s;
         }(),
         std::nullopt,
         {}},
        {"used up, told", withShortWindow(60, 0), shortBlock(), {}},
        {"both used up, told", withShortWindow(0, 0), weeklyBlock(), {}},
        // The app-server's word counts where the rounded percentage still shows a little left.
        {"the bucket says its limit is reached",
         reached(withShortWindow(60, 1), rateLimitReachedValue),
         std::nullopt,
         {[] {
              // With 1% still showing, the block comes from the reached type alone, and the alert
              // must carry that type along.
              auto said = shortBlock();
              said.block.reachedType = std::string(rateLimitReachedValue);
              return said;
          }(),
          false}},
        {"the same window, told before the bucket said so",
         reached(withShortWindow(60, 0), rateLimitReachedValue),
         shortBlock(),
         {}},
        {"a reached type with windows left",
         reached(withShortWindow(60, 50), credits),
         std::nullopt,
         {byCredits, false}},
        {"a reached type, told", reached(withShortWindow(60, 50), credits), byCredits, {}},
        {"the reached type gone",
         withShortWindow(60, 50),
         byCredits,
         {[&] {
              // Only the kind changes. The cause and reached type stay, so the usable alert still
              // names the block it ends.
              auto usable = byCredits;
              usable.kind = Kind::usable;
              return usable;
          }(),
          true}},
        {"refilled after it was told",
         withShortWindow(60, 100),
         shortBlock(),
         {shortBlock(Kind::usable), true}},
        // "Codex can be used again" would be wrong while the weekly quota is used up.
        {"5-hour refilled, weekly used up",
         withShortWindow(0, 100),
         shortBlock(),
         {weeklyBlock(), true}},
        {"5-hour refilled, weekly still told", withShortWindow(0, 100), weeklyBlock(), {}},
        {"a later window used up, the told one gone unseen",
         withShortWindow(60, 0, kShortReset + 60, kShortReset + 5 * 3600),
         shortBlock(),
         {shortBlock(Kind::blocked, kShortReset + 5 * 3600), true}},
        // Read after the told reset with the old figures: the window counts as reset.
        {"the told reset has passed",
         withShortWindow(60, 0, kShortReset + 1),
         shortBlock(),
         {shortBlock(Kind::usable), true}},
        {"no short window any more", snapshot(60), shortBlock(), {shortBlock(Kind::usable), true}},
        {"windows without a reset time",
         withShortWindow(60, 0, kReadAt, 0),
         std::nullopt,
         {alert(Kind::blocked, Cause::shortWindow, 300, std::nullopt, kWeeklyReset), false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LimitNotificationPolicy::blockDecision(c.current, c.standing), c.expected)
            << c.name;
    }
}

// The boundaries mirror the ones that raise the events. At 10 the reading is no longer red, but at
// 20 it is still low, so only the red notice goes; well above 20 both go. A drop withdraws
// nothing. Vectors compare in order, so red has to come before low.
TEST(BlockPolicyTest, ARiseWithdrawsTheLevelNoticesItMakesStale) {
    using Events = std::vector<Event>;
    const struct {
        Event event;
        double current;
        Events stale;
    } cases[] = {
        {Event::quotaIncreased, 5, {}},
        {Event::quotaIncreased, 10, {Event::redQuota}},
        {Event::quotaIncreased, 20, {Event::redQuota}},
        {Event::quotaIncreased, 100, {Event::redQuota, Event::lowQuota}},
        {Event::lowQuota, 20, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LimitNotificationPolicy::staleEvents(c.event, snapshot(c.current)), c.stale)
            << rawValue(c.event) << " at " << c.current;
    }
    // The prefix stops just before the check time, so it matches the notices of one event whatever
    // second they were made in.
    EXPECT_EQ(notificationIdentifierPrefix(Event::lowQuota), "tallyglass-lowQuota-");
}

TEST(BlockPolicyTest, NoticesIdentifiersAndMarks) {
    // The formatters share this environment, so it has to be set before a notice is made. The
    // 12-hour times and the local day names below depend on it.
    DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    // Noon on a Monday decides the wording: 15:24 the same day is "today", while 9:00 on the next
    // Monday, under seven full days ahead, is given by its weekday name.
    const Instant noon = testing::localInstant("America/New_York", 2024, 6, 10, 12, 0);
    const Instant reset = testing::localInstant("America/New_York", 2024, 6, 10, 15, 24);
    const Instant monday = testing::localInstant("America/New_York", 2024, 6, 17, 9, 0);
    // Expected identifiers are built from the same instants as the alerts, which keeps raw epoch
    // numbers out of the table. These instants are whole seconds, so cutting plays no part here.
    const auto seconds = [](Instant at) {
        return DisplayFormatters::plainDecimal(secondsSinceEpoch(at));
    };
    using Urgency = Notice::Urgency;
    const auto shortAlert = alert(Kind::blocked, Cause::shortWindow, 300, secondsSinceEpoch(reset),
                                  secondsSinceEpoch(reset));
    const auto weeklyAlert = alert(Kind::blocked, Cause::weeklyWindow, 10080,
                                   secondsSinceEpoch(monday), secondsSinceEpoch(monday));
    const auto owner =
        alert(Kind::blocked, Cause::reachedType, 0, std::nullopt, secondsSinceEpoch(monday),
              std::string(ReachedTypes::ownerCreditsDepleted));
    // Takes the alert by value, so the blocked original stays usable in the rows before.
    auto usable = [](BlockAlert a) {
        a.kind = Kind::usable;
        return a;
    };
    // An identifier includes the window's seconds and so differs from one reset to the next, while
    // a mark leaves them out and stays the same for that kind and cause. For a reached type the
    // mark adds the type itself. Blocked notices are critical; usable ones keep the default
    // urgency.
    const struct {
        BlockAlert alert;
        Notice expected;
        std::string mark;
    } cases[] = {
        {shortAlert,
         {"tallyglass-limitBlocked-shortWindow-" + seconds(reset), "Codex is blocked",
          "5-hour limit reached, resets today at 3:24 PM.", Urgency::critical},
         "limitBlocked-shortWindow"},
        {weeklyAlert,
         {"tallyglass-limitBlocked-weeklyWindow-" + seconds(monday), "Codex is blocked",
          "Blocked by the weekly limit until Monday at 9:00 AM.", Urgency::critical},
         "limitBlocked-weeklyWindow"},
        {owner,
         {"tallyglass-limitBlocked-reachedType-" + seconds(monday), "Codex is blocked",
          "Your workspace's credits are used up; add credits to go on.", Urgency::critical},
         "limitBlocked-reachedType-workspace_owner_credits_depleted"},
        {usable(shortAlert),
         {"tallyglass-limitUsable-shortWindow-" + seconds(reset), "Codex can be used again",
          "The 5-hour limit has reset."},
         "limitUsable-shortWindow"},
        {usable(weeklyAlert),
         {"tallyglass-limitUsable-weeklyWindow-" + seconds(monday), "Codex can be used again",
          "The weekly limit has reset."},
         "limitUsable-weeklyWindow"},
        {usable(owner),
         {"tallyglass-limitUsable-reachedType-" + seconds(monday), "Codex can be used again",
          "It is no longer blocked."},
         "limitUsable-reachedType-workspace_owner_credits_depleted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blockNotice(c.alert, noon), c.expected) << c.mark;
        // The alert and its notice must give the same identifier, so that a notice can later be
        // found from the alert alone.
        EXPECT_EQ(c.alert.notificationIdentifier(), c.expected.identifier);
        EXPECT_EQ(c.alert.markName(), c.mark);
    }
    // The window's seconds are cut, not rounded: 7.9 gives 7.
    EXPECT_EQ(alert(Kind::blocked, Cause::shortWindow, 90, 7.9, 7.9).notificationIdentifier(),
              "tallyglass-limitBlocked-shortWindow-7");
    // Ninety minutes is not a whole number of hours, so it is named in minutes, unlike 300, which
    // reads as 5-hour. Without an until the body ends after the limit and makes no mention of a
    // reset.
    EXPECT_EQ(
        blockNotice(alert(Kind::blocked, Cause::shortWindow, 90, std::nullopt, 7.9), noon).body,
        "90-minute limit reached.");
}

// The identifier comes from the window's reset, not from the projected end, so estimates that
// shift within one window keep the same identifier. The reset's extra half second is cut, giving
// 1718400000.
TEST(PaceNoticeTest, NamesItsWindowAndTellsWhenItRunsOut) {
    DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    // The evening hour tests that days are counted by the calendar: 9:30 the next morning is only
    // 13.5 hours away and still reads "tomorrow", while three days on reads as a weekday.
    const auto monday = testing::localInstant("America/New_York", 2024, 6, 10, 20, 0);
    const auto reset = instantFromSeconds(1'718'400'000.5);
    const PaceAlert thursday{testing::localInstant("America/New_York", 2024, 6, 13, 15, 5), reset};
    const PaceAlert tomorrow{testing::localInstant("America/New_York", 2024, 6, 11, 9, 30), reset};
    EXPECT_EQ(
        paceNotice(thursday, monday),
        (Notice{"tallyglass-quotaRunningFast-1718400000", "Codex weekly quota is running fast",
                "At this pace it runs out Thursday at 3:05 PM."}));
    EXPECT_EQ(paceNotice(tomorrow, monday).body, "At this pace it runs out tomorrow at 9:30 AM.");
}

}  // namespace
}  // namespace tallyglass

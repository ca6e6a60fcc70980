/*
 * Checks the rules that turn quota snapshots into user notices, almost entirely through tables of
 * inputs and expected results. One group compares a previous and a current weekly reading and
 * covers the notice wording. The next decides whether a pace projection deserves an alert, and the
 * last follows a short window from used up to refilled, including which earlier notices a rise
 * makes stale. Small builders supply the snapshots, estimates and alerts, so a table row holds
 * little more than the numbers that matter to it. Times are counted from fixed instants, never
 * from the real clock.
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

// Used and remaining are derived from one argument so that they add up to 100. The check and reset
// instants default to the same moment, which suits cases where time plays no part; a case about
// the reset has to pass its own.
RateLimitSnapshot snapshot(double remaining, double checkedAt = 1'718'000'000,
                           double resetsAt = 1'718'000'000) {
    RateLimitSnapshot s;
    s.limitId = "codex";
    // Remaining 18 gives used 82.
    s.usedPercent = 100 - remaining;
    s.remainingPercent = remaining;
    // A week in minutes: 7 * 24 * 60.
    s.windowDurationMins = 10080;
    s.checkedAt = instantFromSeconds(checkedAt);
    s.resetsAt = instantFromSeconds(resetsAt);
    s.sourcePath = "/usr/bin/codex";
    return s;
}

struct EventCase {
    // Empty stands for the first reading of a run, when there is nothing to compare with.
    std::optional<double> previous;
    double current;
    std::optional<Event> expected;
};

class LimitNotificationEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(LimitNotificationEventTest, OnlyCrossingsNotify) {
    const auto& c = GetParam();
    std::optional<RateLimitSnapshot> previous;
    // An absent previous value must reach the policy as an absent snapshot. A snapshot with 0
    // remaining would be a real reading, and a current value of 100 would then count as a rise.
    if (c.previous) {
        previous = snapshot(*c.previous);
    }
    EXPECT_EQ(LimitNotificationPolicy::event(previous, snapshot(c.current)), c.expected);
}

// The pairs sit on both sides of each boundary. A drop from 20.5 to 20 notifies because 20 itself
// is low, while 20 to 15 starts low and stays silent. A drop from 12 to 10 is silent because it
// began under the low mark and 10 is not yet red. For rises, 33 to 34 enters a new gauge slot and
// 30 to 33 does not; leaving 0 counts even at 0.1.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitNotificationEventTest,
    ::testing::Values(
        // Low: at or below 20, from above 20.
        EventCase{25, 20, Event::lowQuota}, EventCase{20, 15, std::nullopt},
        EventCase{21, 20.5, std::nullopt}, EventCase{20.5, 20, Event::lowQuota},
        // Red: strictly below 10, from 10 or more.
        EventCase{10, 9.9, Event::redQuota}, EventCase{12, 10, std::nullopt},
        EventCase{9.9, 5, std::nullopt},
        // Exhausted: at or below 0, from above 0.
        EventCase{0.5, 0, Event::quotaExhausted}, EventCase{0, 0, std::nullopt},
        // One drop across several thresholds reports the most severe.
        EventCase{50, 5, Event::redQuota}, EventCase{50, 0, Event::quotaExhausted},
        EventCase{50, 15, Event::lowQuota},
        // Rises are judged by gauge slots.
        EventCase{5, 100, Event::quotaIncreased}, EventCase{30, 33, std::nullopt},
        EventCase{33, 34, Event::quotaIncreased}, EventCase{0, 0.1, Event::quotaIncreased},
        EventCase{50, 50, std::nullopt}, EventCase{60, 55, std::nullopt},
        // The first snapshot of a run never notifies.
        EventCase{std::nullopt, 0, std::nullopt}, EventCase{std::nullopt, 100, std::nullopt}));

// The raw value must convert back to the same event, and parsing is exact: a different case, a
// trailing space or an empty string gives no event instead of a near match.
TEST(LimitNotificationEventTest, RawValuesRoundTripExactly) {
    for (Event event :
         {Event::lowQuota, Event::redQuota, Event::quotaExhausted, Event::quotaIncreased}) {
        EXPECT_EQ(limitNotificationEventFromRawValue(rawValue(event)), event);
    }
    // A round trip alone would still pass if a spelling changed in both directions, so one is
    // pinned literally.
    EXPECT_EQ(rawValue(Event::quotaExhausted), "quotaExhausted");
    EXPECT_EQ(limitNotificationEventFromRawValue("LowQuota"), std::nullopt);
    EXPECT_EQ(limitNotificationEventFromRawValue("lowQuota "), std::nullopt);
    EXPECT_EQ(limitNotificationEventFromRawValue(""), std::nullopt);
    // Inserting the same event twice leaves one entry, which needs hash and equality to agree.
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
    EXPECT_EQ(title(c.event), c.title);
    // Only current is read.
    EXPECT_EQ(body(c.event, snapshot(99, 0, 0), c.current), c.body);
}

// Equals the default check time of snapshot(), so reset offsets in the text cases can be written
// relative to it.
constexpr double kChecked = 1'718'000'000;

// Low and red share a title and differ in the body. A reset 49 hours ahead reads as 2 days 1 hour,
// and one 600 seconds in the past falls back to the shortest wording instead of a negative time.
// The 44.5 case fixes the rounding of halves: it must show 45, where rounding to even would give
// 44.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitNotificationTextTest,
    ::testing::Values(TextCase{Event::lowQuota, snapshot(18), "Codex weekly quota is low",
                               "Less than 20% remaining."},
                      TextCase{Event::redQuota, snapshot(9), "Codex weekly quota is low",
                               "Less than 10% remaining."},
                      TextCase{Event::quotaExhausted, snapshot(0, kChecked, kChecked + 49 * 3600),
                               "Codex weekly limit exhausted", "Reset is in 2 days 1 hour."},
                      TextCase{Event::quotaExhausted, snapshot(0, kChecked, kChecked - 600),
                               "Codex weekly limit exhausted", "Reset is in less than 1 hour."},
                      TextCase{Event::quotaIncreased, snapshot(45), "Codex weekly quota increased",
                               "Weekly remaining is now 45%."},
                      TextCase{Event::quotaIncreased, snapshot(44.5),
                               "Codex weekly quota increased", "Weekly remaining is now 45%."}));

struct DurationCase {
    double seconds;
    std::string expected;
};

class ResetDurationTest : public ::testing::TestWithParam<DurationCase> {};

// The table holds offsets from the check time, so a negative number means a reset that has already
// passed.
TEST_P(ResetDurationTest, WholeDaysAndHours) {
    const Instant checkedAt = instantFromSeconds(kChecked);
    const Instant resetsAt = instantFromSeconds(kChecked + GetParam().seconds);
    EXPECT_EQ(LimitNotificationPolicy::resetDuration(checkedAt, resetsAt), GetParam().expected);
}

constexpr double kHour = 3600;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Partial hours are dropped, not rounded: one second short of seven days is 167 whole hours, or 6
// days 23 hours. Parts that are zero are left out, so 48 hours is just 2 days. The huge count is
// 2^63 - 1 hours split by 24, which leaves 7. NaN has to land on the shortest wording, as past
// resets do.
INSTANTIATE_TEST_SUITE_P(
    Table, ResetDurationTest,
    ::testing::Values(DurationCase{59 * 60, "less than 1 hour"},
                      DurationCase{0, "less than 1 hour"},
                      DurationCase{-3 * kHour, "less than 1 hour"}, DurationCase{kHour, "1 hour"},
                      DurationCase{5 * kHour + 40 * 60, "5 hours"},
                      DurationCase{24 * kHour, "1 day"}, DurationCase{25 * kHour, "1 day 1 hour"},
                      DurationCase{48 * kHour, "2 days"}, DurationCase{49 * kHour, "2 days 1 hour"},
                      DurationCase{73 * kHour, "3 days 1 hour"},
                      DurationCase{7 * 24 * kHour - 1, "6 days 23 hours"},
                      // A corrupt reset instant beyond 2^63 hours: the largest count there is.
                      DurationCase{1e300, "384307168202282325 days 7 hours"},
                      DurationCase{kInf, "384307168202282325 days 7 hours"},
                      DurationCase{-kInf, "less than 1 hour"},
                      DurationCase{std::numeric_limits<double>::quiet_NaN(), "less than 1 hour"}));

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

constexpr double kRunStart = 1'718'000'000;
// Three days after the run starts, which leaves room for projections on either side of the reset.
constexpr double kWindowReset = kRunStart + 3 * 86400;

// The time of the estimate is given in minutes since the run start, but the exhaustion is in
// absolute seconds. Whether it falls before the reset is passed in and not computed, so each case
// must keep that flag consistent with its two instants.
PaceEstimate pace(PaceEstimate::Kind kind, double atMinutes, std::optional<double> exhaustion,
                  bool beforeReset) {
    PaceEstimate estimate;
    estimate.kind = kind;
    // Without enough readings the rate keeps its default; an idle estimate has a rate of exactly
    // 0.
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

// An alert needs a projection before the reset, at least 60 minutes of run behind it, and an
// exhaustion still ahead. The hour is inclusive: 59 minutes is silent and 60 alerts. In the last
// case the estimate is made at 120 minutes, which is 7200 seconds and the very instant of
// exhaustion, so equality already counts as run out.
TEST(PaceAlertPolicyTest, OnlyAProjectionBeforeTheResetAfterTheFirstHourAlerts) {
    using Kind = PaceEstimate::Kind;
    // One day before the window reset, and still in the future for the estimate made 1440 minutes
    // into the run.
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

using Kind = ShortLimitAlert::Kind;

constexpr double kReadAt = 1'718'000'000;
constexpr double kShortReset = kReadAt + 3600;

// A reading at checkedAt with the weekly and the five-hour window's remaining percentages.
RateLimitSnapshot withShortWindow(double weekly, double shortRemaining, double checkedAt = kReadAt,
                                  double shortReset = kShortReset) {
    // The weekly reset is counted from kReadAt, not from checkedAt, so moving the check time
    // leaves the weekly window where it was.
    auto s = snapshot(weekly, checkedAt, kReadAt + 3 * 86400);
    s.shortWindow = RateLimitShortWindow{100 - shortRemaining, shortRemaining, 300,
                                         instantFromSeconds(shortReset)};
    return s;
}

// The reset instant tells one short window from the next; a different value makes this an alert
// about another window.
ShortLimitAlert alert(Kind kind, double resetsAt = kShortReset) {
    return {kind, 300, instantFromSeconds(resetsAt)};
}

// The standing alert is the one already told. The flag in the expected decision is true wherever
// that alert no longer holds, even if no new text goes out. When a later window is used up, a
// single decision replaces the old alert and announces the new one, with no refill notice in
// between. With no short window in the snapshot, the reset time of the refill alert can come only
// from the standing one.
TEST(ShortLimitPolicyTest, TellsAUsedUpWindowOnceAndItsRefillAfterThat) {
    const auto told = alert(Kind::reached);
    const struct {
        const char* name;
        RateLimitSnapshot current;
        std::optional<ShortLimitAlert> standing;
        ShortLimitDecision expected;
    } cases[] = {
        {"quota left, nothing told", withShortWindow(60, 30), std::nullopt, {}},
        {"used up, not told yet", withShortWindow(60, 0), std::nullopt, {told, false}},
        {"used up, told", withShortWindow(60, 0), told, {}},
        // The app-server's word counts where the rounded percentage still shows a little left.
        {"the bucket says reached",
         [] {
             auto s = withShortWindow(60, 1);
             s.rateLimitReachedType = "rate_limit_reached";
             return s;
         }(),
         std::nullopt,
         {told, false}},
        {"refilled after it was told", withShortWindow(60, 100), told, {alert(Kind::reset), true}},
        // "Codex can be used again" would be wrong while the weekly quota is used up.
        {"refilled, weekly used up", withShortWindow(0, 100), told, {std::nullopt, true}},
        {"a later window used up, the told one gone unseen",
         withShortWindow(60, 0, kShortReset + 60, kShortReset + 5 * 3600),
         told,
         {alert(Kind::reached, kShortReset + 5 * 3600), true}},
        {"no short window any more", snapshot(60), told, {alert(Kind::reset), true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LimitNotificationPolicy::shortLimitDecision(c.current, c.standing), c.expected)
            << c.name;
    }
}

// A notice becomes stale once the new reading is outside its range. At 10 the red notice goes,
// since red means strictly below 10, but at 20 the low notice stays because 20 is still low. Lists
// are compared in order, most severe first. Events other than a rise withdraw nothing.
TEST(ShortLimitPolicyTest, ARiseWithdrawsTheWeeklyNoticesItMakesStale) {
    using Events = std::vector<Event>;
    const struct {
        Event event;
        double current;
        Events stale;
    } cases[] = {
        {Event::quotaIncreased, 5, {Event::quotaExhausted}},
        {Event::quotaIncreased, 10, {Event::quotaExhausted, Event::redQuota}},
        {Event::quotaIncreased, 20, {Event::quotaExhausted, Event::redQuota}},
        {Event::quotaIncreased, 100, {Event::quotaExhausted, Event::redQuota, Event::lowQuota}},
        {Event::lowQuota, 20, {}},
        {Event::quotaExhausted, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LimitNotificationPolicy::staleEvents(c.event, snapshot(c.current)), c.stale)
            << rawValue(c.event) << " at " << c.current;
    }
    EXPECT_EQ(notificationIdentifierPrefix(Event::lowQuota), "tallyglass-lowQuota-");
}

TEST(ShortLimitPolicyTest, TextsAndIdentifiers) {
    // Locale and time zone are fixed first, since the wording of the reset time depends on both.
    DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    const Instant noon = testing::localInstant("America/New_York", 2024, 6, 10, 12, 0);
    const Instant reset = testing::localInstant("America/New_York", 2024, 6, 10, 15, 24);
    const ShortLimitAlert reached{Kind::reached, 300, reset};
    EXPECT_EQ(reached.title(), "Codex 5-hour limit reached");
    EXPECT_EQ(reached.body(noon), "Resets today at 3:24 PM.");
    EXPECT_EQ(reached.notificationIdentifier(),
              "tallyglass-shortLimitReached-" +
                  DisplayFormatters::plainDecimal(secondsSinceEpoch(reset)));
    const ShortLimitAlert refilled{Kind::reset, 300, reset};
    EXPECT_EQ(refilled.title(), "Codex 5-hour limit has reset");
    EXPECT_EQ(refilled.body(noon), "Codex can be used again.");
    // The instant is cut to whole seconds, 7.9 becoming 7.
    EXPECT_EQ(ShortLimitAlert(Kind::reached, 90, instantFromSeconds(7.9)).notificationIdentifier(),
              "tallyglass-shortLimitReached-7");
    // 300 minutes is a whole number of hours and is named as 5-hour; 90 is not, so it stays in
    // minutes.
    EXPECT_EQ(ShortLimitAlert(Kind::reached, 90, reset).title(), "Codex 90-minute limit reached");
}

}  // namespace
}  // namespace tallyglass

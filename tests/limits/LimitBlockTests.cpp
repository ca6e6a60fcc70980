/*
 * Pins down when codexBlock and limitBlock report a limit as blocking, what they name as the cause
 * and until when. Windows gives the readings as remaining percentages, snapshotOf lays them out as
 * a RateLimitSnapshot, and the table test compares each resulting block field by field. Limits
 * beside the main one are handed to limitBlock directly. Reset times are measured against one
 * fixed instant that is passed in, so no result depends on the clock.
 */
#include "limits/LimitBlock.h"

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

// Whole seconds of this size are exact in a double, so a sum such as kNow + 2 * kHour =
// 1'800'007'200 can be compared for equality.
constexpr double kNow = 1'800'000'000;
const Instant kNowInstant = instantFromSeconds(kNow);
constexpr double kHour = 3600;
// By default the week ends 48 hours after the short window, which is why a row with both used up
// expects the weekly cause unless it sets its own resets.
constexpr double kWeeklyReset = kNow + 50 * kHour;
constexpr double kShortReset = kNow + 2 * kHour;

// Takes what is left and derives what is used, so the two always add up to 100: -4 left gives 104
// used. A resetsAt of 0 stands for an unknown reset time.
RateLimitShortWindow window(double remaining, std::int64_t minutes, double resetsAt) {
    return {100 - remaining, remaining, minutes, instantFromSeconds(resetsAt)};
}

// The rows fill this by position, so the order of the members matters. A row that changes only
// shortReset still has to spell out reachedType and weeklyReset before it.
struct Windows {
    std::optional<double> weekly;  // remaining; absent: the account has the short window alone
    std::optional<double> shortWindow;
    std::optional<std::string> reachedType = std::nullopt;
    double weeklyReset = kWeeklyReset;
    double shortReset = kShortReset;
};

// Mirrors the two shapes of a reading: weekly figures in the main fields with the short window
// beside them, or the short window alone in the main fields.
RateLimitSnapshot snapshotOf(const Windows& w) {
    RateLimitSnapshot snapshot;
    snapshot.limitId = "codex";
    snapshot.rateLimitReachedType = w.reachedType;
    // With neither window given, the main fields hold a 300-minute window with 50 left, which
    // blocks nothing.
    const auto main = w.weekly ? window(*w.weekly, 10080, w.weeklyReset)
                               : window(w.shortWindow.value_or(50), 300, w.shortReset);
    snapshot.usedPercent = main.usedPercent;
    snapshot.remainingPercent = main.remainingPercent;
    snapshot.windowDurationMins = main.windowDurationMins;
    snapshot.resetsAt = main.resetsAt;
    snapshot.isWeekly = w.weekly.has_value();
    // Without a weekly window the short one already fills the main fields, so it must not be
    // entered a second time here.
    if (w.weekly && w.shortWindow) {
        snapshot.shortWindow = window(*w.shortWindow, 300, w.shortReset);
    }
    return snapshot;
}

// A block whose cause is the reached type has no window behind it, so its minutes are 0 and until
// is absent. An absent until on a window cause means the end is unknown.
struct Expected {
    LimitBlock::Cause cause;
    std::int64_t minutes;
    std::optional<double> until;
};

TEST(LimitBlockTest, WhatBlocksCodexAndUntilWhen) {
    using Cause = LimitBlock::Cause;
    struct Row {
        const char* name;
        Windows windows;
        std::optional<Expected> expected;  // absent: Codex can be used
    };
    // Of several used-up windows the one that ends last is named. With resets at kNow + 1 h for
    // the week and kNow + 3 h for the short window, the short one is the cause; a window without a
    // reset time outranks one that has it.
    const Row rows[] = {
        {"quota left in both", {40, 12}, std::nullopt},
        {"weekly used up", {0, 12}, Expected{Cause::weeklyWindow, 10080, kWeeklyReset}},
        {"weekly used up, no short window",
         {0, {}},
         Expected{Cause::weeklyWindow, 10080, kWeeklyReset}},
        {"5-hour used up, weekly left", {40, 0}, Expected{Cause::shortWindow, 300, kShortReset}},
        // The 5-hour window resets sooner, but the week still blocks until its own reset.
        {"both used up", {0, 0}, Expected{Cause::weeklyWindow, 10080, kWeeklyReset}},
        {"both used up, the 5-hour one ends later",
         {0, 0, {}, kNow + kHour, kNow + 3 * kHour},
         Expected{Cause::shortWindow, 300, kNow + 3 * kHour}},
        {"5-hour-only account used up", {{}, 0}, Expected{Cause::shortWindow, 300, kShortReset}},
        {"5-hour-only account with quota", {{}, 30}, std::nullopt},
        {"above 100 % used reads as used up",
         {-4, 12},
         Expected{Cause::weeklyWindow, 10080, kWeeklyReset}},
        // The peer's own word that the bucket's limit is hit names the window that is left.
        {"rate_limit_reached, weekly left",
         {40, 3, "rate_limit_reached"},
         Expected{Cause::shortWindow, 300, kShortReset}},
        {"rate_limit_reached, no short window",
         {40, {}, "rate_limit_reached"},
         Expected{Cause::weeklyWindow, 10080, kWeeklyReset}},
        {"rate_limit_reached, weekly used up",
         {0, 3, "rate_limit_reached"},
         Expected{Cause::weeklyWindow, 10080, kWeeklyReset}},
        {"owner credits depleted",
         {40, 12, "workspace_owner_credits_depleted"},
         Expected{Cause::reachedType, 0, std::nullopt}},
        {"member credits depleted",
         {40, 12, "workspace_member_credits_depleted"},
         Expected{Cause::reachedType, 0, std::nullopt}},
        {"owner usage limit",
         {40, 12, "workspace_owner_usage_limit_reached"},
         Expected{Cause::reachedType, 0, std::nullopt}},
        {"member usage limit",
         {40, 12, "workspace_member_usage_limit_reached"},
         Expected{Cause::reachedType, 0, std::nullopt}},
        {"an unknown reached type blocks too",
         {40, 12, "something_new"},
         Expected{Cause::reachedType, 0, std::nullopt}},
        {"credits depleted beside a used-up week",
         {0, 12, "workspace_member_credits_depleted"},
         Expected{Cause::reachedType, 0, std::nullopt}},
        {"an empty reached type says nothing", {40, 12, ""}, std::nullopt},
        // Resets that have come: the window counts as reset until the next reading.
        {"weekly reset has passed", {0, 12, {}, kNow}, std::nullopt},
        {"5-hour reset has passed", {40, 0, {}, kWeeklyReset, kNow - 60}, std::nullopt},
        {"both used up, the 5-hour reset passed",
         {0, 0, {}, kWeeklyReset, kNow - 60},
         Expected{Cause::weeklyWindow, 10080, kWeeklyReset}},
        {"rate_limit_reached after its window reset",
         {40, 3, "rate_limit_reached", kWeeklyReset, kNow - 1},
         std::nullopt},
        // No reset time: blocked for as long as the readings say so, until unknown.
        {"weekly used up without a reset time",
         {0, 12, {}, 0},
         Expected{Cause::weeklyWindow, 10080, std::nullopt}},
        {"both used up, one without a reset time",
         {0, 0, {}, kWeeklyReset, 0},
         Expected{Cause::shortWindow, 300, std::nullopt}},
    };
    for (const auto& row : rows) {
        const auto block = codexBlock(snapshotOf(row.windows), kNowInstant);
        // This has to be an ASSERT, since row.expected is dereferenced below; a mismatch ends the
        // test and leaves the later rows unchecked.
        ASSERT_EQ(block.has_value(), row.expected.has_value()) << row.name;
        if (!block) {
            continue;
        }
        EXPECT_EQ(block->cause, row.expected->cause) << row.name;
        EXPECT_EQ(block->limitId, "codex") << row.name;
        EXPECT_EQ(block->windowDurationMins, row.expected->minutes) << row.name;
        ASSERT_EQ(block->until.has_value(), row.expected->until.has_value()) << row.name;
        if (block->until) {
            EXPECT_EQ(secondsSinceEpoch(*block->until), *row.expected->until) << row.name;
        }
        // The text sent is kept in the block even when a window is the cause, as in the row where
        // rate_limit_reached yields shortWindow.
        const auto& sent = row.windows.reachedType;
        EXPECT_EQ(block->reachedType, sent && !sent->empty() ? sent : std::nullopt) << row.name;
    }
}

TEST(LimitBlockTest, ALimitBesideTheMainOneBlocksOnlyItself) {
    // The members go in by position: id, name, weekly window, short window, reached type.
    RateLimitExtraLimit spark{"spark", "GPT-Spark", window(0, 10080, kWeeklyReset),
                              window(60, 300, kShortReset), std::nullopt};
    auto snapshot = snapshotOf({40, 12});
    snapshot.extraLimits.push_back(spark);
    EXPECT_FALSE(codexBlock(snapshot, kNowInstant));

    const auto block = limitBlock(spark, kNowInstant);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->cause, LimitBlock::Cause::weeklyWindow);
    EXPECT_EQ(block->limitId, "spark");
    EXPECT_EQ(block->limitName, "GPT-Spark");
    EXPECT_EQ(block->until, instantFromSeconds(kWeeklyReset));

    const RateLimitExtraLimit shortOnly{"s", std::nullopt, std::nullopt,
                                        window(0, 300, kShortReset), std::nullopt};
    EXPECT_EQ(limitBlock(shortOnly, kNowInstant)->cause, LimitBlock::Cause::shortWindow);
    // With no window to pin it on, rate_limit_reached itself becomes the cause, whereas the table
    // above expects a window when there is one.
    const RateLimitExtraLimit noFigures{"n", std::nullopt, std::nullopt, std::nullopt,
                                        "rate_limit_reached"};
    EXPECT_EQ(limitBlock(noFigures, kNowInstant)->cause, LimitBlock::Cause::reachedType);
    // 3 left is not used up, however little it is.
    const RateLimitExtraLimit fine{"f", std::nullopt, window(3, 10080, kWeeklyReset), std::nullopt,
                                   std::nullopt};
    EXPECT_FALSE(limitBlock(fine, kNowInstant));
}

TEST(LimitBlockTest, TheNextResetIsTheEarliestKnownOneAheadOfAnyLimit) {
    // The short window's reset lies 10 seconds back, so only the weekly one is still ahead.
    auto snapshot = snapshotOf({40, 12, {}, kWeeklyReset, kNow - 10});
    EXPECT_EQ(nextResetAfter(snapshot, kNowInstant), instantFromSeconds(kWeeklyReset));
    // The weekly reset of 0 is unknown and must not win as the smallest number; the short
    // window's, 30 seconds ahead, does.
    snapshot.extraLimits.push_back(
        {"x", std::nullopt, window(5, 10080, 0), window(5, 300, kNow + 30), std::nullopt});
    EXPECT_EQ(nextResetAfter(snapshot, kNowInstant), instantFromSeconds(kNow + 30));
    EXPECT_FALSE(nextResetAfter(snapshotOf({40, 12, {}, 0, 0}), kNowInstant));

    // Zero is earlier than now, yet it means no known time and so never counts as passed. The
    // exact moment of the reset does count.
    EXPECT_FALSE(hasResetPassed(instantFromSeconds(0), kNowInstant));
    EXPECT_TRUE(hasResetPassed(kNowInstant, kNowInstant));
    EXPECT_FALSE(hasResetPassed(instantFromSeconds(kNow + 1), kNowInstant));
    EXPECT_EQ(rawName(LimitBlock::Cause::shortWindow), "shortWindow");
}

}  // namespace
}  // namespace tallyglass

/*
 * Checks the sentences that LimitTexts builds from a LimitBlock: blockedText for a limit that
 * stops Codex as a whole, limitReachedText for one that belongs to a single named model. The
 * block's cause picks the wording, and the reset time, if there is one, is worded relative to a
 * fixed now. Those times follow the process-wide formatting environment, so both tests set it
 * first.
 */
#include "text/LimitTexts.h"

#include <gtest/gtest.h>

#include "text/Formatters.h"
#include "ui/LocalTime.h"

namespace tallyglass {
namespace {

using testing::localInstant;

constexpr const char* kNewYork = "America/New_York";

// Month and year are fixed at December 2026, so the first argument is the day.
Instant ny(int day, int hour, int minute) {
    return localInstant(kNewYork, 2026, 12, day, hour, minute);
}

TEST(LimitTextsTest, TheBlockedLineSaysWhatBlocksAndUntilWhen) {
    DisplayFormatters::setFormattingEnvironment({"en_US", kNewYork, "/home/me"});
    const auto now = ny(3, 9, 30);  // a Thursday
    using Cause = LimitBlock::Cause;
    struct Row {
        LimitBlock block;
        const char* text;
    };
    // Window lengths are in minutes: 10080 is 7 * 24 * 60, the weekly window. Without a reset time
    // the sentence ends before "until" or "resets". For a window cause the last string has no
    // effect, as the 90-minute row shows; for reachedType it selects the sentence, and an unknown
    // value such as "brand_new" is quoted as it came.
    const Row rows[] = {
        {{Cause::weeklyWindow, "codex", {}, 10080, ny(7, 9, 0), {}},
         "Blocked by the weekly limit until Monday at 9:00 AM"},
        {{Cause::weeklyWindow, "codex", {}, 10080, std::nullopt, {}},
         "Blocked by the weekly limit"},
        {{Cause::shortWindow, "codex", {}, 300, ny(3, 15, 24), {}},
         "5-hour limit reached, resets today at 3:24 PM"},
        {{Cause::shortWindow, "codex", {}, 90, ny(4, 0, 10), "rate_limit_reached"},
         "90-minute limit reached, resets tomorrow at 12:10 AM"},
        {{Cause::shortWindow, "codex", {}, 300, std::nullopt, {}}, "5-hour limit reached"},
        {{Cause::reachedType, "codex", {}, 0, {}, "workspace_member_credits_depleted"},
         "Blocked: the workspace's credits are used up; its owner can add credits"},
        {{Cause::reachedType, "codex", {}, 0, {}, "workspace_owner_credits_depleted"},
         "Blocked: your workspace's credits are used up; add credits to go on"},
        {{Cause::reachedType, "codex", {}, 0, {}, "workspace_owner_usage_limit_reached"},
         "Blocked: your workspace's usage limit is reached; you can raise it in the workspace's "
         "settings"},
        {{Cause::reachedType, "codex", {}, 0, {}, "workspace_member_usage_limit_reached"},
         "Blocked: your usage limit in the workspace is reached; its owner can raise it"},
        {{Cause::reachedType, "codex", {}, 0, {}, "rate_limit_reached"},
         "Blocked: the usage limit is reached"},
        {{Cause::reachedType, "codex", {}, 0, {}, "brand_new"},
         "Blocked: Codex reports a reached limit (brand_new)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LimitTexts::blockedText(row.block, now), row.text);
    }
    // 300 minutes divide evenly into hours and give "5-hour"; 90 don't, so they stay in minutes
    // rather than being rounded.
    EXPECT_EQ(LimitTexts::windowLengthText(300), "5-hour");
    EXPECT_EQ(LimitTexts::windowLengthText(90), "90-minute");
}

TEST(LimitTextsTest, AReachedLimitBesideTheMainOneSaysItsOwnNameAndUntilWhen) {
    DisplayFormatters::setFormattingEnvironment({"en_US", kNewYork, "/home/me"});
    const auto now = ny(3, 9, 30);
    using Cause = LimitBlock::Cause;
    struct Row {
        LimitBlock block;
        const char* text;
    };
    // The weekly limit is worded like the short one here, with "resets", where blockedText says
    // "until". The reachedType sentences are the same as there, with the name in place of
    // "Blocked".
    const Row rows[] = {
        {{Cause::weeklyWindow, "spark", {}, 10080, ny(4, 15, 5), {}},
         "Spark: weekly limit reached, resets tomorrow at 3:05 PM"},
        {{Cause::shortWindow, "spark", {}, 300, ny(3, 15, 24), {}},
         "Spark: 5-hour limit reached, resets today at 3:24 PM"},
        {{Cause::weeklyWindow, "spark", {}, 10080, std::nullopt, {}},
         "Spark: weekly limit reached"},
        {{Cause::reachedType, "spark", {}, 0, {}, "workspace_member_credits_depleted"},
         "Spark: the workspace's credits are used up; its owner can add credits"},
        {{Cause::reachedType, "spark", {}, 0, {}, "rate_limit_reached"},
         "Spark: the usage limit is reached"},
    };
    for (const auto& row : rows) {
        // The name shown comes from the first argument, "Spark", and not from the block's
        // lower-case "spark".
        const auto text = LimitTexts::limitReachedText("Spark", row.block, now);
        EXPECT_EQ(text, row.text);
        // It blocks that model only: nothing in it says Codex is blocked.
        EXPECT_EQ(text.find("Blocked"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tallyglass

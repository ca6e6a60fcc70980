/*
 * Exercises how one reading of the rate limits is picked out of a decoded envelope. JSON text goes
 * through envelope() into RateLimitSnapshot::mainCodexWeekly, and each test compares the resulting
 * snapshot, or the Case of the error thrown, with what the rules call for. Two tests take their
 * input from fixture files on disk through FixtureRateLimitSource instead. The tests share nothing
 * but the constant check time and the small helpers, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appserver/FixtureRateLimitSource.h"
#include "limits/RateLimitSnapshot.h"

namespace tallyglass {
namespace {

// The fraction .75 has an exact binary form, so comparing checkedAt for equality does not hinge on
// decimal rounding of this literal.
const Instant kChecked = instantFromSeconds(1766570000.75);

std::string fixture(const std::string& name) {
    return std::string(TALLYGLASS_TEST_DATA_DIR) + "/limits/fixtures/" + name;
}

RateLimitsEnvelope envelope(const char* text) {
    return RateLimitsEnvelope::decodeText(text);
}

// Turns the expected exception into a value that can be compared. Another exception type is not
// caught here and fails the test by itself. When nothing is thrown, ADD_FAILURE has already marked
// the test as failed, so the value-initialized Case returned afterwards does not matter, even if
// it happens to equal the expected one.
RateLimitSelectionError::Case selectionFailure(const RateLimitsEnvelope& e) {
    try {
        RateLimitSnapshot::mainCodexWeekly(e, kChecked, "src");
    } catch (const RateLimitSelectionError& error) {
        return error.which();
    }
    ADD_FAILURE() << "selection succeeded";
    return {};
}

TEST(RateLimitSnapshotTest, BuildsFromTheWeeklyWindowOfTheCodexBucket) {
    auto snapshot = RateLimitSnapshot::mainCodexWeekly(
        envelope(R"({"rateLimitsByLimitId":{"codex":{"limitId":"codex","limitName":"Codex",
            "planType":"plus",
            "primary":{"usedPercent":10,"windowDurationMins":300,"resetsAt":5},
            "secondary":{"usedPercent":104,"windowDurationMins":10080,"resetsAt":1766959200.5}}},
            "rateLimitResetCredits":{"availableCount":1}})"),
        kChecked, "/usr/bin/codex");
    // The fields are given by position, so their order in the struct matters here. The used figure
    // stays at the 104 that was sent while the remaining one stops at 0 instead of going to -4;
    // the 5-hour window with 10 used has 90 left.
    RateLimitSnapshot expected{"codex",
                               "Codex",
                               104,
                               0,
                               10080,
                               instantFromSeconds(1766959200.5),
                               kChecked,
                               "plus",
                               "/usr/bin/codex",
                               RateLimitResetCredits{1, std::nullopt},
                               RateLimitShortWindow{10, 90, 300, instantFromSeconds(5)},
                               std::nullopt,
                               true,
                               {},
                               std::nullopt};
    EXPECT_EQ(snapshot, expected);
}

// Each row holds only the window members of a bucket. When shortMinutes is empty, shortRemaining
// is a filler that is not compared. Remaining is 100 minus used with a floor of 0: 58 used leaves
// 42, and 120 used leaves 0.
TEST(RateLimitSnapshotTest, TheShortWindowIsTheOtherWindowWhenItIsNotAWeek) {
    struct Row {
        const char* windows;
        std::int64_t weeklyMinutes;
        std::optional<std::int64_t> shortMinutes;
        double shortRemaining;
    };
    const Row rows[] = {
        // The app-server's own shapes: both windows, primary null, only a weekly primary.
        {R"("primary":{"usedPercent":58,"windowDurationMins":300,"resetsAt":7},
            "secondary":{"usedPercent":30,"windowDurationMins":10080,"resetsAt":9})",
         10080, 300, 42},
        {R"("primary":null,"secondary":{"usedPercent":30,"windowDurationMins":10080,"resetsAt":9})",
         10080, std::nullopt, 0},
        {R"("primary":{"usedPercent":30,"windowDurationMins":10080,"resetsAt":9},"secondary":null)",
         10080, std::nullopt, 0},
        {R"("primary":{"usedPercent":30,"windowDurationMins":10080,"resetsAt":9},
            "secondary":{"usedPercent":100,"windowDurationMins":300,"resetsAt":7})",
         10080, 300, 0},
        {R"("primary":{"usedPercent":1,"windowDurationMins":10080,"resetsAt":9},
            "secondary":{"usedPercent":2,"windowDurationMins":10080,"resetsAt":9})",
         10080, std::nullopt, 0},
        // No week at all: the secondary stands in for it and the primary is the short one.
        {R"("primary":{"usedPercent":120,"windowDurationMins":300,"resetsAt":7},
            "secondary":{"usedPercent":2,"windowDurationMins":1440,"resetsAt":9})",
         1440, 300, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.windows);
        // The joined string is a temporary that lives until the end of this full expression, so
        // the pointer from c_str() is still valid while envelope() decodes it.
        const auto snapshot = RateLimitSnapshot::mainCodexWeekly(
            envelope(
                (std::string(R"({"rateLimits":{"limitId":"codex",)") + row.windows + "}}").c_str()),
            kChecked, "src");
        EXPECT_EQ(snapshot.windowDurationMins, row.weeklyMinutes);
        // This has to be an ASSERT: the block below dereferences shortWindow, which must not
        // happen if it is empty.
        ASSERT_EQ(snapshot.shortWindow.has_value(), row.shortMinutes.has_value());
        if (row.shortMinutes) {
            EXPECT_EQ(snapshot.shortWindow->windowDurationMins, *row.shortMinutes);
            EXPECT_DOUBLE_EQ(snapshot.shortWindow->remainingPercent, row.shortRemaining);
            // In the rows with a short window, that window resets at 7 and the chosen one at 9, so
            // a mix-up of the two would show here.
            EXPECT_EQ(snapshot.shortWindow->resetsAt, instantFromSeconds(7));
        }
        EXPECT_EQ(snapshot.rateLimitReachedType, std::nullopt);
    }
    const auto reached = RateLimitSnapshot::mainCodexWeekly(
        envelope(R"({"rateLimits":{"limitId":"codex","rateLimitReachedType":"primary_window",
            "secondary":{"usedPercent":30,"windowDurationMins":10080,"resetsAt":9}}})"),
        kChecked, "src");
    EXPECT_EQ(reached.rateLimitReachedType, "primary_window");
}

TEST(RateLimitSnapshotTest, BucketSelectionRules) {
    // Only other keys in the map: the "codex" rateLimits bucket is used.
    auto fromSingle = RateLimitSnapshot::mainCodexWeekly(
        envelope(R"({"rateLimitsByLimitId":{"other":{"limitId":"other","secondary":
              {"usedPercent":90,"windowDurationMins":10080,"resetsAt":1}}},
              "rateLimits":{"limitId":"codex","secondary":
              {"usedPercent":20,"windowDurationMins":10080,"resetsAt":1}}})"),
        kChecked, "src");
    // The "other" bucket has 90 used and the "codex" one 20, so the figure tells which bucket was
    // read.
    EXPECT_EQ(fromSingle.usedPercent, 20);

    // The map entry's own limitId is what the snapshot carries.
    auto renamed = RateLimitSnapshot::mainCodexWeekly(
        envelope(R"({"rateLimitsByLimitId":{"codex":{"limitId":"codex-main","primary":
              {"usedPercent":20,"windowDurationMins":10080,"resetsAt":1},"secondary":
              {"usedPercent":5,"windowDurationMins":300,"resetsAt":1}}}})"),
        kChecked, "src");
    EXPECT_EQ(renamed.limitId, "codex-main");
    // The week sits in "primary" here and the 5-hour window in "secondary": the choice goes by
    // duration, not by slot.
    EXPECT_EQ(renamed.windowDurationMins, 10080);
    EXPECT_EQ(renamed.usedPercent, 20);

    using Case = RateLimitSelectionError::Case;
    EXPECT_EQ(selectionFailure(envelope("{}")), Case::missingMainCodexBucket);
    // The limitId is compared with regard to case: "Codex" is not "codex", although the bucket has
    // a valid weekly window.
    EXPECT_EQ(selectionFailure(envelope(R"({"rateLimits":{"limitId":"Codex","secondary":
              {"usedPercent":20,"windowDurationMins":10080,"resetsAt":1}}})")),
              Case::missingMainCodexBucket);
    // The map entry wins even without a weekly window; no second attempt with rateLimits.
    EXPECT_EQ(selectionFailure(envelope(R"({"rateLimitsByLimitId":{"codex":{"limitId":"codex"}},
              "rateLimits":{"limitId":"codex","secondary":
              {"usedPercent":20,"windowDurationMins":10080,"resetsAt":1}}})")),
              Case::missingWeeklyWindow);
}

TEST(RateLimitSnapshotTest, OtherBucketsCreditsAndAShortWindowAlone) {
    // The peer's shape for an account with a model-specific second limit: credits ride on the
    // rateLimits copy of the main bucket only.
    auto snapshot = RateLimitSnapshot::mainCodexWeekly(
        envelope(R"({"rateLimits":{"limitId":"codex","credits":{"hasCredits":true,
              "unlimited":false,"balance":"12.50"},"planType":"pro"},
              "rateLimitsByLimitId":{
              "codex":{"limitId":"codex","primary":{"usedPercent":12,"windowDurationMins":300,
                "resetsAt":100},"secondary":{"usedPercent":37.5,"windowDurationMins":10080,
                "resetsAt":200},"credits":null,"planType":"pro"},
              "codex_bengalfox":{"limitId":"codex_bengalfox","limitName":"GPT-5.3-Codex-Spark",
                "primary":{"usedPercent":40,"windowDurationMins":300,"resetsAt":300},
                "secondary":{"usedPercent":95,"windowDurationMins":10080,"resetsAt":400},
                "rateLimitReachedType":null},
              "a_short_only":{"limitId":"a_short_only","primary":{"usedPercent":100,
                "windowDurationMins":300,"resetsAt":500},"rateLimitReachedType":"primary"},
              "z_no_windows":{"limitId":"z_no_windows","primary":{"usedPercent":0,
                "windowDurationMins":null,"resetsAt":0}}}})"),
        kChecked, "src");
    EXPECT_TRUE(snapshot.isWeekly);
    EXPECT_EQ(snapshot.usedPercent, 37.5);
    // The map entry has credits null, so the balance can only have come from the rateLimits copy
    // of the same bucket, while the window figures come from the map entry.
    ASSERT_TRUE(snapshot.credits);
    EXPECT_EQ(snapshot.credits->balance, "12.50");
    EXPECT_EQ(snapshot.credits->hasCredits, true);

    using Reading = RateLimitShortWindow;
    // The extra limits are expected in the order of their keys, not in the order of the JSON, and
    // without the main bucket. In each entry the weekly reading comes before the short one. A
    // window whose duration is null gives no reading at all, which is why z_no_windows is listed
    // with both of them empty.
    const std::vector<RateLimitExtraLimit> expected = {
        {"a_short_only", std::nullopt, std::nullopt, Reading{100, 0, 300, instantFromSeconds(500)},
         "primary"},
        {"codex_bengalfox", "GPT-5.3-Codex-Spark", Reading{95, 5, 10080, instantFromSeconds(400)},
         Reading{40, 60, 300, instantFromSeconds(300)}, std::nullopt},
        {"z_no_windows", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(snapshot.extraLimits, expected);

    // Only a short window: it is the reading (not a failure), with no separate short window.
    auto shortOnly = FixtureRateLimitSource::snapshot(fixture("no-weekly-window.json"), kChecked);
    EXPECT_FALSE(shortOnly.isWeekly);
    EXPECT_EQ(shortOnly.windowDurationMins, 300);
    EXPECT_EQ(shortOnly.usedPercent, 10);
    EXPECT_EQ(shortOnly.remainingPercent, 90);
    EXPECT_EQ(shortOnly.resetsAt, instantFromSeconds(1766570400));
    EXPECT_EQ(shortOnly.shortWindow, std::nullopt);
    EXPECT_TRUE(shortOnly.extraLimits.empty());
    // Neither copy of the bucket carries credits.
    EXPECT_EQ(shortOnly.credits, std::nullopt);
}

TEST(RateLimitSnapshotTest, SelectionErrorTexts) {
    // These texts are shown to the user: the monitor tests expect the same sentences in lastError,
    // so a change of wording has to be made in both places.
    EXPECT_EQ(RateLimitSelectionError(RateLimitSelectionError::Case::missingMainCodexBucket)
                  .description(),
              "The main Codex limit bucket was not returned.");
    EXPECT_EQ(
        RateLimitSelectionError(RateLimitSelectionError::Case::missingWeeklyWindow).description(),
        "The main Codex bucket did not include a weekly window.");
}

TEST(RateLimitSnapshotTest, WithResetCreditsReplacesOnlyTheCredits) {
    auto snapshot = FixtureRateLimitSource::snapshot(fixture("live-signed-in.json"), kChecked);
    ASSERT_TRUE(snapshot.resetCredits);
    auto cleared = snapshot.withResetCredits(std::nullopt);
    EXPECT_EQ(cleared.resetCredits, std::nullopt);
    // Putting the original credits back must give an equal snapshot, which covers the other
    // compared fields at once without naming them.
    EXPECT_EQ(cleared.withResetCredits(snapshot.resetCredits), snapshot);
    auto replaced = snapshot.withResetCredits(RateLimitResetCredits{9, std::nullopt});
    EXPECT_EQ(replaced.resetCredits->availableCount, 9);
    EXPECT_EQ(replaced.checkedAt, kChecked);
}

}  // namespace
}  // namespace tallyglass

#include "monitor/PaceEstimator.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "WeeklySnapshot.h"

namespace tallyglass {
namespace {

using Kind = PaceEstimate::Kind;

constexpr double kStart = 1'800'000'000;
constexpr double kMinute = 60;
constexpr double kHour = 3600;
constexpr double kReset = kStart + 3 * 24 * kHour;  // the week ends three days after the start
constexpr double kNextReset = kReset + 7 * 24 * kHour;

struct Reading {
    double minutes;  // after kStart
    double usedPercent;
    double resetsAt = kReset;
};

struct PaceCase {
    const char* name;
    std::vector<Reading> readings;
    Kind kind;
    std::optional<double> rate = std::nullopt;  // percent per hour
    double rateTolerance = 1e-9;
    std::optional<double> exhaustionHours = std::nullopt;  // after kStart
    bool beforeReset = false;
    double exhaustionToleranceHours = 1e-6;

    // Named, not dumped as bytes: the dump holds pointers, so the test names changed every build.
    friend void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }
};

PaceEstimator fed(const std::vector<Reading>& readings) {
    PaceEstimator estimator;
    for (const auto& r : readings) {
        auto snapshot =
            testing::weeklySnapshot(100 - r.usedPercent, kStart + r.minutes * kMinute, r.resetsAt);
        estimator.add(snapshot);
    }
    return estimator;
}

// Every five minutes over three hours, 2 % an hour with a ±0.6 zig-zag and a 1.5 outlier.
std::vector<Reading> noisySeries() {
    std::vector<Reading> readings;
    for (int i = 0; i <= 36; ++i) {
        const double minutes = i * 5.0;
        const double noise = (i % 2 == 0 ? 0.6 : -0.6) + (i == 17 ? 1.5 : 0);
        readings.push_back({minutes, 20 + 2 * minutes / 60 + noise});
    }
    return readings;
}

class PaceEstimatorTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(PaceEstimatorTest, LeastSquaresOverTheCurrentWindow) {
    const auto& c = GetParam();
    const auto estimate = fed(c.readings).estimate();
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->kind, c.kind);
    EXPECT_EQ(estimate->ratePercentPerHour.has_value(), c.rate.has_value());
    if (c.rate && estimate->ratePercentPerHour) {
        EXPECT_NEAR(*estimate->ratePercentPerHour, *c.rate, c.rateTolerance);
    }
    ASSERT_EQ(estimate->projectedExhaustion.has_value(), c.exhaustionHours.has_value());
    if (c.exhaustionHours) {
        EXPECT_NEAR((secondsSinceEpoch(*estimate->projectedExhaustion) - kStart) / kHour,
                    *c.exhaustionHours, c.exhaustionToleranceHours);
    }
    EXPECT_EQ(estimate->beforeReset, c.beforeReset);
    EXPECT_EQ(estimate->at, instantFromSeconds(kStart + c.readings.back().minutes * kMinute));
    EXPECT_EQ(estimate->resetsAt, instantFromSeconds(c.readings.back().resetsAt));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PaceEstimatorTest,
    ::testing::Values(
        PaceCase{"OneReading", {{0, 10}}, Kind::notEnoughReadings},
        PaceCase{"TwoReadingsAnHourApart", {{0, 10}, {60, 20}}, Kind::notEnoughReadings},
        PaceCase{"FiveReadingsOver29Minutes",
                 {{0, 10}, {7, 11}, {15, 12}, {22, 13}, {29, 14}},
                 Kind::notEnoughReadings},
        PaceCase{"ThreeReadingsOverExactly30Minutes",
                 {{0, 10}, {15, 11}, {30, 12}},
                 Kind::projected,
                 4,
                 1e-9,
                 0.5 + 88.0 / 4,
                 true},
        PaceCase{"IdleFlat", {{0, 40}, {30, 40}, {60, 40}}, Kind::idle, 0},
        PaceCase{"IdleUsageFalls", {{0, 40}, {30, 39}, {60, 38}}, Kind::idle, -2},
        // 4 %/h with 84 % left at 1.5 h: 21 more hours, well before the reset at 72 h.
        PaceCase{"SteadyRunsOutBeforeTheReset",
                 {{0, 10}, {30, 12}, {60, 14}, {90, 16}},
                 Kind::projected,
                 4,
                 1e-9,
                 1.5 + 21,
                 true},
        // 1 %/h with 78 % left at 2 h: 80 h, after the reset at 72 h.
        PaceCase{"SteadyLastsUntilTheReset",
                 {{0, 20}, {60, 21}, {120, 22}},
                 Kind::projected,
                 1,
                 1e-9,
                 2 + 78,
                 false},
        // The old window ran fast; the new one has two readings of its own: afresh.
        PaceCase{"WindowResetInTheMiddleStartsAfresh",
                 {{0, 60}, {30, 70}, {60, 80}, {90, 0, kNextReset}, {120, 1, kNextReset}},
                 Kind::notEnoughReadings},
        // Three readings of the new window only: 2 %/h, 98 % left at 150 min.
        PaceCase{"WindowResetInTheMiddleThenThreeReadings",
                 {{0, 60},
                  {30, 70},
                  {60, 80},
                  {90, 0, kNextReset},
                  {120, 1, kNextReset},
                  {150, 2, kNextReset}},
                 Kind::projected,
                 2,
                 1e-9,
                 2.5 + 49,
                 true},
        // Polls every 30 minutes and a push at 45: unevenly spaced points on one line.
        PaceCase{"PushBetweenPolls",
                 {{0, 10}, {30, 12}, {45, 13}, {60, 14}},
                 Kind::projected,
                 4,
                 1e-9,
                 1 + 86.0 / 4,
                 true},
        // A push a minute after the poll that opened the series still leaves too short a span.
        PaceCase{
            "PushDoesNotStretchTheSpan", {{0, 10}, {1, 10.1}, {20, 11}}, Kind::notEnoughReadings},
        // About 2 %/h with 73.4 % left at 3 h: some 37 hours more.
        PaceCase{"NoisySeries", noisySeries(), Kind::projected, 2, 0.01, 3 + 73.4 / 2, true, 0.2},
        // Fast use seven hours ago has left the six-hour window; what is left is flat.
        PaceCase{"OnlyTheLastSixHoursCount",
                 {{0, 10}, {30, 30}, {60, 50}, {480, 50}, {540, 50}, {600, 50}},
                 Kind::idle,
                 0},
        // The clock was set back an hour: the readings "after" the new one are dropped.
        PaceCase{"ClockSetBack",
                 {{0, 10}, {30, 12}, {120, 30}, {60, 14}},
                 Kind::projected,
                 4,
                 1e-9,
                 1 + 86.0 / 4,
                 true},
        // A vanishing rate: a projection past year 9999 is not written, and it is after the reset.
        PaceCase{"VanishingRate",
                 {{0, 10}, {30, 10}, {60, 10 + 1e-12}},
                 Kind::projected,
                 1e-12,
                 1e-13,
                 std::nullopt,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PaceEstimatorLimitsTest, NothingBeforeTheFirstReading) {
    EXPECT_FALSE(PaceEstimator().estimate());
}

TEST(PaceEstimatorLimitsTest, KeepsAtMostCapacityReadings) {
    // Readings a second apart (pushes on top of the fastest polls): the oldest go first.
    PaceEstimator estimator;
    for (int i = 0; i < 5000; ++i) {
        estimator.add(testing::weeklySnapshot(90 - i * 1e-4, kStart + i, kReset));
    }
    ASSERT_EQ(estimator.readings().size(), PaceEstimator::capacity);
    EXPECT_EQ(estimator.readings().front().checkedAt, instantFromSeconds(kStart + 5000 - 4320));
    const auto estimate = estimator.estimate();
    ASSERT_TRUE(estimate && estimate->ratePercentPerHour);
    EXPECT_NEAR(*estimate->ratePercentPerHour, 0.36, 1e-9);
}

}  // namespace
}  // namespace tallyglass

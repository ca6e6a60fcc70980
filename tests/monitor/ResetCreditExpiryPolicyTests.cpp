#include "monitor/ResetCreditExpiryPolicy.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "text/Formatters.h"
#include "ui/LocalTime.h"

namespace tallyglass {
namespace {

using Level = ResetCreditExpiryAlert::Level;

constexpr double kNow = 1'718'000'000;

RateLimitResetCredit credit(std::optional<std::string> status, std::optional<double> expiresAt) {
    RateLimitResetCredit c;
    c.status = std::move(status);
    c.expiresAt = expiresAt;
    return c;
}

// The count is independent of the list length: the policy cases vary the list and leave the count
// at 1, even for an empty list.
RateLimitResetCredits credits(std::vector<RateLimitResetCredit> list, std::int64_t count = 1) {
    return RateLimitResetCredits{count, std::move(list)};
}

// An expected nullopt means that no alert is due.
struct AlertCase {
    const char* name;
    std::optional<RateLimitResetCredits> credits;
    std::optional<ResetCreditExpiryAlert> expected;
};

class ResetCreditExpiryAlertTest : public ::testing::TestWithParam<AlertCase> {};

TEST_P(ResetCreditExpiryAlertTest, EarliestAvailableExpiryDecides) {
    const auto& c = GetParam();
    EXPECT_EQ(ResetCreditExpiryPolicy::alert(c.credits, instantFromSeconds(kNow)), c.expected);
}

ResetCreditExpiryAlert alertAt(Level level, double secondsFromNow) {
    return {level, instantFromSeconds(kNow + secondsFromNow)};
}

std::optional<RateLimitResetCredits> available(double secondsFromNow) {
    return credits({credit("available", kNow + secondsFromNow)});
}

// The time left picks the level: above 0 and up to 3600 s is critical, beyond that and up to 86400
// s is a warning, and outside this range there is no alert. So 3600.5 s is already a warning and
// 25 hours gives nothing. A credit takes part only with the exact status "available" and an
// expiry; the three in NoneAvailable have 600 s left and would otherwise be critical.
INSTANTIATE_TEST_SUITE_P(
    Table, ResetCreditExpiryAlertTest,
    ::testing::Values(
        AlertCase{"Absent", std::nullopt, std::nullopt},
        AlertCase{"NoList", RateLimitResetCredits{2, std::nullopt}, std::nullopt},
        AlertCase{"EmptyList", credits({}), std::nullopt},
        AlertCase{"NoneAvailable",
                  credits({credit("used", kNow + 600), credit(std::nullopt, kNow + 600),
                           credit("Available", kNow + 600)}),
                  std::nullopt},
        AlertCase{"AvailableWithoutExpiry", credits({credit("available", std::nullopt)}),
                  std::nullopt},
        AlertCase{"ThirtyMinutes", available(1800), alertAt(Level::critical, 1800)},
        AlertCase{"ExactlyOneHour", available(3600), alertAt(Level::critical, 3600)},
        AlertCase{"JustOverOneHour", available(3600.5), alertAt(Level::warning, 3600.5)},
        AlertCase{"ThreeHours", available(3 * 3600), alertAt(Level::warning, 3 * 3600)},
        AlertCase{"ExactlyOneDay", available(86400), alertAt(Level::warning, 86400)},
        AlertCase{"TwentyFiveHours", available(25 * 3600), std::nullopt},
        AlertCase{"ExpiresNow", available(0), std::nullopt},
        AlertCase{"OneSecondAgo", available(-1), std::nullopt},
        // The earliest available expiry is the expired one, so the later one waits its turn.
        AlertCase{"ExpiredBeforeSoon",
                  credits({credit("available", kNow + 1800), credit("available", kNow - 600)}),
                  std::nullopt},
        AlertCase{"EarliestOfSeveral",
                  credits({credit("available", kNow + 7200), credit("used", kNow + 60),
                           credit("available", kNow + 1200), credit("available", std::nullopt)}),
                  alertAt(Level::critical, 1200)}),
    [](const auto& info) { return std::string(info.param.name); });

// An alert's identity is its level and expiry, not the moment it was computed. With an expiry at
// kNow + 10800, checks at kNow and kNow + 600 leave 10800 s and 10200 s, both warnings and
// therefore equal. At kNow + 9000 only 1800 s are left, so the level turns critical and the alert
// differs.
TEST(ResetCreditExpiryAlertTest, EqualityAndHashingOverLevelAndExpiry) {
    const auto threeHours = available(3 * 3600);
    const auto first = ResetCreditExpiryPolicy::alert(threeHours, instantFromSeconds(kNow));
    const auto again = ResetCreditExpiryPolicy::alert(threeHours, instantFromSeconds(kNow + 600));
    const auto critical =
        ResetCreditExpiryPolicy::alert(threeHours, instantFromSeconds(kNow + 2.5 * 3600));
    ASSERT_TRUE(first && again && critical);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(critical->level, Level::critical);
    EXPECT_NE(*first, *critical);

    // A set like this can remember what was delivered: the repeated warning is refused, while a
    // new level or an expiry one second later counts as a new alert. Four inserts leave three
    // entries.
    std::unordered_set<ResetCreditExpiryAlert, ResetCreditExpiryAlertHash> delivered;
    EXPECT_TRUE(delivered.insert(*first).second);
    EXPECT_FALSE(delivered.insert(*again).second);
    EXPECT_TRUE(delivered.insert(*critical).second);
    EXPECT_TRUE(delivered.insert(alertAt(Level::warning, 3 * 3600 + 1)).second);
    EXPECT_EQ(delivered.size(), 3u);
}

TEST(ResetCreditExpiryAlertTest, LevelRawValues) {
    EXPECT_EQ(rawValue(Level::warning), "warning");
    EXPECT_EQ(rawValue(Level::critical), "critical");
    // Parsing must undo rawValue exactly; it is case-sensitive, and text that matches no level
    // gives nullopt instead of a default.
    EXPECT_EQ(resetCreditExpiryLevelFromRawValue("warning"), Level::warning);
    EXPECT_EQ(resetCreditExpiryLevelFromRawValue("critical"), Level::critical);
    EXPECT_EQ(resetCreditExpiryLevelFromRawValue("Critical"), std::nullopt);
    EXPECT_EQ(resetCreditExpiryLevelFromRawValue(""), std::nullopt);
}

struct IdentifierCase {
    Level level;
    double expiry;
    std::string expected;
};

class NotificationIdentifierTest : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(NotificationIdentifierTest, WholeSecondsTruncatedTowardZero) {
    const auto& c = GetParam();
    EXPECT_EQ(
        (ResetCreditExpiryAlert{c.level, instantFromSeconds(c.expiry)}.notificationIdentifier()),
        c.expected);
}

// Fractions are cut towards zero, so 0.9 and -0.5 both give 0, the latter without a minus sign.
// For -1.5 the separator is followed by the sign of -1, hence the double hyphen. The last two
// values lie outside the range of a signed 64-bit integer, so the seconds cannot be formatted by
// way of one.
INSTANTIATE_TEST_SUITE_P(
    Table, NotificationIdentifierTest,
    ::testing::Values(
        IdentifierCase{Level::warning, 1718000000.75, "tallyglass-reset-expiry-warning-1718000000"},
        IdentifierCase{Level::critical, 1718003600, "tallyglass-reset-expiry-critical-1718003600"},
        IdentifierCase{Level::warning, 0.9, "tallyglass-reset-expiry-warning-0"},
        IdentifierCase{Level::warning, -0.5, "tallyglass-reset-expiry-warning-0"},
        IdentifierCase{Level::critical, -1.5, "tallyglass-reset-expiry-critical--1"},
        IdentifierCase{Level::warning, 1e20,
                       "tallyglass-reset-expiry-warning-100000000000000000000"},
        IdentifierCase{Level::warning, -9.3e18,
                       "tallyglass-reset-expiry-warning--9300000000000000000"}));

// Day words and clock times depend on the locale and zone set here; ny() builds its instants in
// the same zone, so 21:30 is expected back as 9:30 PM.
class ResetCreditExpiryBodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    }
    static Instant ny(int month, int day, int hour, int minute) {
        return testing::localInstant("America/New_York", 2024, month, day, hour, minute);
    }
};

TEST_F(ResetCreditExpiryBodyTest, BodiesNameTheDayAndCount) {
    const Instant evening = ny(6, 10, 18, 0);
    const ResetCreditExpiryAlert critical{Level::critical, ny(6, 10, 21, 30)};
    EXPECT_EQ(critical.body(2, evening),
              "Use the reset before today at 9:30 PM to avoid losing it.");

    const ResetCreditExpiryAlert warning{Level::warning, ny(6, 11, 7, 0)};
    EXPECT_EQ(warning.body(2, evening), "One of your 2 banked resets expires tomorrow at 7:00 AM.");
    // The singular is used for exactly 1; zero and negative counts are printed as they are, with
    // the plural.
    EXPECT_EQ(warning.body(1, evening), "One of your 1 banked reset expires tomorrow at 7:00 AM.");
    EXPECT_EQ(warning.body(0, evening), "One of your 0 banked resets expires tomorrow at 7:00 AM.");
    EXPECT_EQ(warning.body(-1, evening),
              "One of your -1 banked resets expires tomorrow at 7:00 AM.");
    // From the day after, the expiry is named by its weekday.
    EXPECT_EQ(warning.body(3, ny(6, 12, 9, 0)),
              "One of your 3 banked resets expires Tuesday at 7:00 AM.");
}

TEST(ResetExpiryNoticeTest, HasNoTitleAndCarriesTheLaunch) {
    DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    const auto evening = testing::localInstant("America/New_York", 2024, 6, 10, 20, 0);
    const ResetCreditExpiryAlert critical{
        Level::critical, testing::localInstant("America/New_York", 2024, 6, 10, 20, 45)};
    const ResetCreditExpiryAlert warning{
        Level::warning, testing::localInstant("America/New_York", 2024, 6, 11, 7, 0)};
    const std::string launch = "4b0c1c2e-3f5a-4d6b-8c7d-9e0f1a2b3c4d";

    EXPECT_EQ(resetExpiryNotice(critical, 2, launch, evening),
              (Notice{"tallyglass-reset-expiry-critical-1718066700-launch-" + launch, "",
                      "Use the reset before today at 8:45 PM to avoid losing it.",
                      Notice::Urgency::critical}));
    EXPECT_EQ(resetExpiryNotice(warning, 1, launch, evening),
              (Notice{"tallyglass-reset-expiry-warning-1718103600-launch-" + launch, "",
                      "One of your 1 banked reset expires tomorrow at 7:00 AM."}));
    EXPECT_EQ(
        resetExpiryRequestIdentifier({Level::warning, instantFromSeconds(1'718'000'000.75)}, "L"),
        "tallyglass-reset-expiry-warning-1718000000-launch-L");
}

}  // namespace
}  // namespace tallyglass

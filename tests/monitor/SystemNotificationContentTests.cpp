/*
 * Checks the desktop notifications built for quota events, reset-expiry alerts and pace alerts:
 * identifier, summary, body and urgency. The builders are called directly with snapshots, alerts
 * and a given current time, so nothing is posted. Identifiers get the closest look, since they
 * combine a kind with whole seconds and, for expiry alerts, with the launch identifier of the
 * service. The last test covers how a service comes by that launch identifier.
 */
#include "monitor/SystemNotificationService.h"

#include <ostream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "monitor/WeeklySnapshot.h"
#include "text/Formatters.h"
#include "ui/LocalTime.h"

namespace tallyglass {

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of
// DesktopNotification; inside the unnamed namespace below it would not be found. The cast prints
// the urgency as a number.
void PrintTo(const DesktopNotification& n, std::ostream* out) {
    *out << "{" << n.identifier << " | " << n.summary << " | " << n.body << " | urgency "
         << int(n.urgency) << "}";
}

namespace {

using Level = ResetCreditExpiryAlert::Level;
using testing::localInstant;
using testing::weeklySnapshot;

class NotificationContentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    }
};

struct QuotaCase {
    LimitNotificationEvent event;
    double remaining;
    DesktopNotification expected;
};

TEST_F(NotificationContentTest, QuotaEventsCarryTitleBodyIdentifierAndUrgency) {
    // The .9 shows that the identifier is cut and not rounded: 1718000000.9 must end in
    // 1718000000. The reset lies 49 hours after the check, which is 2 days and 1 hour in the
    // exhausted text.
    constexpr double checkedAt = 1'718'000'000.9;
    constexpr double resetsAt = checkedAt + 49 * 3600;
    const QuotaCase cases[] = {
        {LimitNotificationEvent::lowQuota,
         15,
         {"tallyglass-lowQuota-1718000000", "Codex weekly quota is low", "Less than 20% remaining.",
          1}},
        {LimitNotificationEvent::redQuota,
         5,
         {"tallyglass-redQuota-1718000000", "Codex weekly quota is low", "Less than 10% remaining.",
          1}},
        {LimitNotificationEvent::quotaExhausted,
         0,
         {"tallyglass-quotaExhausted-1718000000", "Codex weekly limit exhausted",
          "Reset is in 2 days 1 hour.", 2}},
        {LimitNotificationEvent::quotaIncreased,
         45,
         {"tallyglass-quotaIncreased-1718000000", "Codex weekly quota increased",
          "Weekly remaining is now 45%.", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.event)));
        EXPECT_EQ(quotaNotification(c.event, weeklySnapshot(50, checkedAt - 300),
                                    weeklySnapshot(c.remaining, checkedAt, resetsAt)),
                  c.expected);
    }
}

TEST_F(NotificationContentTest, CheckSecondsAreCutTowardsZero) {
    const std::pair<double, const char*> cases[] = {
        {1'718'000'000.9, "tallyglass-lowQuota-1718000000"},
        {1'718'000'000.0, "tallyglass-lowQuota-1718000000"},
        {0.5, "tallyglass-lowQuota-0"},
        {-0.5, "tallyglass-lowQuota-0"},
        {-1.5, "tallyglass-lowQuota--1"},
        {1e20, "tallyglass-lowQuota-100000000000000000000"},
    };
    for (const auto& [checkedAt, identifier] : cases) {
        EXPECT_EQ(quotaNotification(LimitNotificationEvent::lowQuota, weeklySnapshot(25, 0),
                                    weeklySnapshot(15, checkedAt))
                      .identifier,
                  identifier)
            << checkedAt;
    }
}

// The body takes its day word from the time passed in, whereas the identifier holds the expiry in
// epoch seconds: 20:45 in New York on 10 June 2024 is 00:45 UTC on the 11th, or 1718066700. The
// summary stays empty, and critical maps to urgency 2, warning to 1.
TEST_F(NotificationContentTest, ExpiryAlertsHaveNoSummaryAndCarryTheLaunch) {
    const auto evening = localInstant("America/New_York", 2024, 6, 10, 20, 0);
    const ResetCreditExpiryAlert critical{Level::critical,
                                          localInstant("America/New_York", 2024, 6, 10, 20, 45)};
    const ResetCreditExpiryAlert warning{Level::warning,
                                         localInstant("America/New_York", 2024, 6, 11, 7, 0)};
    const std::string launch = "4b0c1c2e-3f5a-4d6b-8c7d-9e0f1a2b3c4d";

    EXPECT_EQ(
        resetExpiryNotification(critical, 2, launch, evening),
        (DesktopNotification{"tallyglass-reset-expiry-critical-1718066700-launch-" + launch, "",
                             "Use the reset before today at 8:45 PM to avoid losing it.", 2}));
    EXPECT_EQ(
        resetExpiryNotification(warning, 1, launch, evening),
        (DesktopNotification{"tallyglass-reset-expiry-warning-1718103600-launch-" + launch, "",
                             "One of your 1 banked reset expires tomorrow at 7:00 AM.", 1}));
}

TEST_F(NotificationContentTest, ExpiryRequestIdentifierAppendsTheLaunchIdentifier) {
    const ResetCreditExpiryAlert alert{Level::warning, instantFromSeconds(1'718'000'000.75)};
    EXPECT_EQ(resetExpiryRequestIdentifier(alert, "L"),
              "tallyglass-reset-expiry-warning-1718000000-launch-L");
}

// The identifier is made from the reset of the window, 1718400000.5 cut to 1718400000, and not
// from the projected exhaustion, so a shifted projection within one window keeps the same
// identifier. Seen from Monday, the 11th is "tomorrow" and the 13th is named by its weekday.
TEST_F(NotificationContentTest, PaceAlertNamesItsWindowAndTellsWhenItRunsOut) {
    const auto monday = localInstant("America/New_York", 2024, 6, 10, 20, 0);
    const auto reset = instantFromSeconds(1'718'400'000.5);
    const PaceAlert thursday{localInstant("America/New_York", 2024, 6, 13, 15, 5), reset};
    const PaceAlert tomorrow{localInstant("America/New_York", 2024, 6, 11, 9, 30), reset};
    EXPECT_EQ(paceNotification(thursday, monday),
              (DesktopNotification{"tallyglass-quotaRunningFast-1718400000",
                                   "Codex weekly quota is running fast",
                                   "At this pace it runs out Thursday at 3:05 PM.", 1}));
    EXPECT_EQ(paceNotification(tomorrow, monday).body,
              "At this pace it runs out tomorrow at 9:30 AM.");
}

// The pattern fixes the version digit to 4 and the variant digit to 8, 9, a or b. Two services
// must differ, while an identifier passed to the constructor is used unchanged.
TEST(LaunchIdentifierTest, IsARandomVersion4UuidMadeOncePerService) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    SystemNotificationService first;
    SystemNotificationService second;
    EXPECT_TRUE(std::regex_match(first.launchIdentifier(), uuid)) << first.launchIdentifier();
    EXPECT_TRUE(std::regex_match(second.launchIdentifier(), uuid)) << second.launchIdentifier();
    EXPECT_NE(first.launchIdentifier(), second.launchIdentifier());
    EXPECT_EQ(SystemNotificationService("given").launchIdentifier(), "given");
}

}  // namespace
}  // namespace tallyglass

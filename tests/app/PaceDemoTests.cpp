// The demo fixture rewritten between polls, read by the monitor in virtual time: the pace row
// as the popover, the text, json and waybar outputs show it, and the alert once an hour has
// passed. Thirty minutes of readings are more than a wall-clock test can wait for.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/HeadlessOutput.h"
#include "monitor/MonitorTestSupport.h"
#include "text/Formatters.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Wednesday 2026-12-30 09:00 UTC; the demo's week resets 77 hours after its first reading.
constexpr double kStart = 1'798'621'200;
constexpr double kPollInterval = 900;

class PaceDemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        DisplayFormatters::setFormattingEnvironment({"en_US", "UTC", "/home/me"});
        std::ifstream(fs::path(TALLYGLASS_SOURCE_DIR) / "demo" / "rate-limits.json") >> demo_;
        fixture_ = fs::temp_directory_path() /
                   ("tallyglass-pace-demo-" + std::to_string(::getpid()) + ".json");

        AppConfiguration configuration;
        configuration.fixturePath = fixture_.string();
        configuration.pollInterval = kPollInterval;
        LimitMonitor::Dependencies dependencies;
        dependencies.notifier = notifier_;
        dependencies.application = std::make_shared<testing::FakeApplication>();
        dependencies.clock = clock_;
        monitor_ = LimitMonitor::create(io_.get_executor(), configuration, std::move(dependencies),
                                        BuildIdentity{"0.1.4", "dev"});
    }
    void TearDown() override {
        monitor_.reset();
        fs::remove(fixture_);
    }

    // The demo as saved, with the weekly window's use changed.
    void writeDemo(double usedPercent) {
        auto payload = demo_;
        payload["rateLimits"]["secondary"]["usedPercent"] = usedPercent;
        payload["rateLimitsByLimitId"]["codex"]["secondary"]["usedPercent"] = usedPercent;
        std::ofstream(fixture_) << payload.dump();
    }

    std::string paceRow() const {
        const StatusPopoverModel model(monitor_->view(), {}, clock_->now());
        const auto* row = model.row("paceValue");
        return row ? row->title : "(none)";
    }
    std::string render(HeadlessFormat format) const {
        return renderStatus(format, monitor_->view(), {}, clock_->now());
    }

    boost::asio::io_context io_;
    std::shared_ptr<testing::VirtualClock> clock_ =
        std::make_shared<testing::VirtualClock>(io_, instantFromSeconds(kStart));
    std::shared_ptr<testing::FakeNotifier> notifier_ = std::make_shared<testing::FakeNotifier>();
    std::shared_ptr<LimitMonitor> monitor_;
    nlohmann::json demo_;
    fs::path fixture_;
};

TEST_F(PaceDemoTest, ThePaceRowFillsInAtTheThirdReadingAndTheAlertFollowsAfterAnHour) {
    EXPECT_EQ(paceRow(), "(none)");
    EXPECT_EQ(nlohmann::json::parse(render(HeadlessFormat::json))["pace"], nullptr);

    // 2.5 % more every quarter of an hour: 10 % an hour.
    writeDemo(37.5);
    monitor_->start();
    clock_->advance(Seconds(0));
    EXPECT_EQ(paceRow(), "Pace: not enough readings yet");
    writeDemo(40);
    clock_->advance(Seconds(kPollInterval));
    EXPECT_EQ(paceRow(), "Pace: not enough readings yet");

    writeDemo(42.5);
    clock_->advance(Seconds(kPollInterval));
    // 57.5 % left at 9:30 goes in five and three quarter hours.
    const std::string expected = "At this pace it runs out today at 3:15 PM";
    EXPECT_EQ(paceRow(), expected);
    const StatusPopoverModel model(monitor_->view(), {}, clock_->now());
    EXPECT_EQ(model.row("paceValue")->tint, PopoverColor::orange);
    EXPECT_EQ(model.row("paceValue")->symbol, "speedometer");

    const auto json = nlohmann::json::parse(render(HeadlessFormat::json));
    EXPECT_EQ(json["pace"], nlohmann::json::parse(R"({"ratePercentPerHour": 10.0,
        "projectedExhaustion": "2026-12-30T15:15:00Z", "beforeReset": true,
        "text": "At this pace it runs out today at 3:15 PM"})"));
    EXPECT_THAT(render(HeadlessFormat::text), HasSubstr("\n" + expected + "\n"));
    EXPECT_THAT(nlohmann::json::parse(render(HeadlessFormat::waybar))["tooltip"].get<std::string>(),
                HasSubstr("\n" + expected + "\n"));
    const std::string pace = "tallyglass-quotaRunningFast-";
    EXPECT_TRUE(notifier_->posted(pace).empty());  // half an hour into the run

    writeDemo(45);
    clock_->advance(Seconds(kPollInterval));
    EXPECT_TRUE(notifier_->posted(pace).empty());
    writeDemo(47.5);
    clock_->advance(Seconds(kPollInterval));  // an hour into the run
    ASSERT_EQ(notifier_->posted(pace).size(), 1u);
    EXPECT_EQ(notifier_->posted(pace)[0], (Notice{"tallyglass-quotaRunningFast-" +
                                                      std::to_string(std::int64_t(kStart) + 277200),
                                                  "Codex weekly quota is running fast",
                                                  "At this pace it runs out today at 3:15 PM."}));

    writeDemo(50);
    clock_->advance(Seconds(kPollInterval));
    EXPECT_EQ(notifier_->posted(pace).size(), 1u);
}

}  // namespace
}  // namespace tallyglass

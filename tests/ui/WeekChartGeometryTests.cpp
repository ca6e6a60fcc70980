#include <functional>

#include <gtest/gtest.h>

#include "LocalTime.h"
#include "text/Formatters.h"
#include "ui/WeekChartGeometry.h"

namespace tallyglass {
namespace {

using Point = WeekChartGeometry::Point;

// A week from Monday 2024-12-23 9:00 AM in New York, drawn 168 px wide (an hour a pixel) and
// 100 px high (a percent a pixel).
Instant at(double hours) {
    return testing::localInstant("America/New_York", 2024, 12, 23, 9, 0) + Seconds(hours * 3600);
}

constexpr double kWidth = 168;
constexpr double kHeight = 100;

MonitorView viewAt(double hours, double used) {
    RateLimitSnapshot snapshot;
    snapshot.limitId = "codex";
    snapshot.usedPercent = used;
    snapshot.remainingPercent = 100 - used;
    snapshot.windowDurationMins = 10080;
    snapshot.resetsAt = at(168);
    snapshot.checkedAt = at(hours);
    MonitorView view;
    view.state = MonitorState::ready(snapshot);
    return view;
}

void withHistory(MonitorView& view, std::vector<std::pair<double, double>> weekly,
                 std::vector<std::pair<double, double>> shortWindow = {},
                 Instant resetsAt = at(168)) {
    auto week = std::make_shared<WeekHistory>();
    week->limitId = "codex";
    week->resetsAt = resetsAt;
    week->windowMinutes = 10080;
    for (auto [hours, used] : weekly) {
        week->weekly.push_back({at(hours), used});
    }
    for (auto [hours, used] : shortWindow) {
        week->shortWindow.push_back({at(hours), used});
    }
    view.weekHistory = week;
}

PaceEstimate pace(double rate, double lastHours, std::optional<double> exhaustionHours) {
    PaceEstimate estimate;
    estimate.kind = rate > 0 ? PaceEstimate::Kind::projected : PaceEstimate::Kind::idle;
    estimate.ratePercentPerHour = rate;
    if (exhaustionHours) {
        estimate.projectedExhaustion = at(*exhaustionHours);
        estimate.beforeReset = *exhaustionHours < 168;
    }
    estimate.resetsAt = at(168);
    estimate.at = at(lastHours);
    return estimate;
}

class WeekChartGeometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    }
};

struct ChartCase {
    const char* name;
    std::function<MonitorView()> view;
    double nowHours;
    std::vector<Point> usedLine;
    std::optional<Point> paceTo;
    bool paceRunsOut = false;
    std::vector<WeekChartGeometry::Span> spans = {};
};

TEST_F(WeekChartGeometryTest, Table) {
    const std::vector<ChartCase> cases = {
        {"empty history: the reading on display alone",
         [] { return viewAt(48, 20); },
         48,
         {{48, 80}},
         std::nullopt},
        {"one stored reading, the one on display",
         [] {
             auto view = viewAt(48, 20);
             withHistory(view, {{48, 20}});
             return view;
         },
         48,
         {{48, 80}},
         std::nullopt},
        {"a reset in the window: last week's readings and another window's history go",
         [] {
             auto view = viewAt(10, 5);
             withHistory(view, {{-20, 90}, {-1, 95}, {2, 1}, {10, 5}});
             return view;
         },
         10,
         {{2, 99}, {10, 95}},
         std::nullopt},
        {"a history of the previous window is not drawn",
         [] {
             auto view = viewAt(10, 5);
             withHistory(view, {{-20, 90}}, {}, at(0));
             return view;
         },
         10,
         {{10, 95}},
         std::nullopt},
        {"readings out of order are drawn in time order",
         [] {
             auto view = viewAt(30, 30);
             withHistory(view, {{20, 20}, {10, 10}, {30, 30}, {0, 0}});
             return view;
         },
         30,
         {{0, 100}, {10, 90}, {20, 80}, {30, 70}},
         std::nullopt},
        {"a clock set back: readings after now belong to another timeline",
         [] {
             auto view = viewAt(12, 15);
             withHistory(view, {{0, 0}, {20, 25}, {40, 30}, {12, 15}});
             return view;
         },
         12,
         {{0, 100}, {12, 85}},
         std::nullopt},
        {"exhaustion before the reset: the pace runs to the top",
         [] {
             auto view = viewAt(48, 40);
             withHistory(view, {{0, 0}, {48, 40}});
             view.pace = pace(1.25, 48, 96);
             return view;
         },
         48,
         {{0, 100}, {48, 60}},
         Point{96, 0},
         true},
        {"exhaustion after the reset: the pace runs to the reset",
         [] {
             auto view = viewAt(48, 40);
             view.pace = pace(0.25, 48, 48 + 240);
             return view;
         },
         48,
         {{48, 60}},
         Point{168, 30}},
        {"an idle pace stays level to the reset",
         [] {
             auto view = viewAt(48, 40);
             view.pace = pace(0, 48, std::nullopt);
             return view;
         },
         48,
         {{48, 60}},
         Point{168, 60}},
        {"the short window's used-up stretches, the last one still running",
         [] {
             auto view = viewAt(50, 40);
             withHistory(view, {{50, 40}}, {{10, 50}, {11, 100}, {12, 100}, {14, 20}, {49, 100}});
             return view;
         },
         50,
         {{50, 60}},
         std::nullopt,
         false,
         {{11, 14}, {49, 50}}},
    };
    for (const auto& c : cases) {
        const WeekChartGeometry chart(c.view(), at(c.nowHours), kWidth, kHeight);
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(chart.isEmpty);
        ASSERT_EQ(chart.usedLine.size(), c.usedLine.size());
        for (std::size_t i = 0; i < c.usedLine.size(); ++i) {
            EXPECT_NEAR(chart.usedLine[i].x, c.usedLine[i].x, 1e-6) << i;
            EXPECT_NEAR(chart.usedLine[i].y, c.usedLine[i].y, 1e-6) << i;
        }
        ASSERT_EQ(chart.paceTo.has_value(), c.paceTo.has_value());
        if (c.paceTo) {
            EXPECT_EQ(chart.paceFrom, chart.usedLine.back());
            EXPECT_NEAR(chart.paceTo->x, c.paceTo->x, 1e-6);
            EXPECT_NEAR(chart.paceTo->y, c.paceTo->y, 1e-6);
        }
        EXPECT_EQ(chart.paceRunsOut, c.paceRunsOut);
        ASSERT_EQ(chart.shortWindowSpans.size(), c.spans.size());
        for (std::size_t i = 0; i < c.spans.size(); ++i) {
            EXPECT_NEAR(chart.shortWindowSpans[i].left, c.spans[i].left, 1e-6);
            EXPECT_NEAR(chart.shortWindowSpans[i].right, c.spans[i].right, 1e-6);
        }
        ASSERT_TRUE(chart.nowX);
        EXPECT_NEAR(*chart.nowX, c.nowHours, 1e-6);
    }
}

// A week read every 5 s that changed at every reading: 100,000 points for 168 columns. The line
// keeps, per column, where it enters and leaves and its highest and lowest point, so the picture
// is the same and the painter strokes a bounded number of points.
TEST_F(WeekChartGeometryTest, AWeekOfReadingsEverySecondsIsAtMostFourPointsAColumn) {
    std::vector<std::pair<double, double>> readings;
    for (int i = 0; i < 100000; ++i) {
        readings.push_back({i * 0.00166, 20 + (i * 37) % 41});
    }
    const double lastHours = readings.back().first;
    auto view = viewAt(lastHours, readings.back().second);
    withHistory(view, readings);
    const WeekChartGeometry chart(view, at(lastHours), kWidth, kHeight);
    ASSERT_FALSE(chart.usedLine.empty());
    EXPECT_LE(chart.usedLine.size(), 4 * 167U);
    EXPECT_EQ(chart.usedLine.front(), (Point{0, 80}));
    EXPECT_NEAR(chart.usedLine.back().x, lastHours, 1e-9);
    EXPECT_EQ(chart.usedLine.back().y, 100 - readings.back().second);
    double lowest = 0;
    double highest = kHeight;
    for (std::size_t i = 0; i < chart.usedLine.size(); ++i) {
        lowest = std::max(lowest, chart.usedLine[i].y);
        highest = std::min(highest, chart.usedLine[i].y);
        if (i > 0) {
            EXPECT_LE(chart.usedLine[i - 1].x, chart.usedLine[i].x);
        }
    }
    EXPECT_EQ(lowest, 80);   // 20 % used
    EXPECT_EQ(highest, 40);  // 60 % used

    // Readings a column or more apart are all kept; five in one column keep four.
    auto sparse = viewAt(5, 30);
    withHistory(sparse, {{0.5, 10}, {1.5, 12}, {2.5, 11}, {3.5, 15}, {5, 30}});
    EXPECT_EQ(WeekChartGeometry(sparse, at(5), kWidth, kHeight).usedLine.size(), 5U);
    auto dense = viewAt(2, 30);
    withHistory(dense, {{0.1, 10}, {0.3, 15}, {0.5, 5}, {0.7, 12}, {0.9, 11}, {2, 30}});
    const auto thinned = WeekChartGeometry(dense, at(2), kWidth, kHeight).usedLine;
    ASSERT_EQ(thinned.size(), 5U);
    EXPECT_EQ(thinned[1].y, 85);  // the highest
    EXPECT_EQ(thinned[2].y, 95);  // the lowest, later
    EXPECT_EQ(thinned[3].y, 89);  // where it leaves the column
}

TEST_F(WeekChartGeometryTest, BandsNowAndNothingToDraw) {
    EXPECT_TRUE(WeekChartGeometry(MonitorView{}, at(0), kWidth, kHeight).isEmpty);
    EXPECT_TRUE(WeekChartGeometry(viewAt(1, 1), at(1), 0, kHeight).isEmpty);

    const WeekChartGeometry chart(viewAt(100, 85), at(200), kWidth, kHeight);
    EXPECT_EQ(chart.lineBand, QuotaIndicatorBand::caution);  // 15 % left: two cells
    ASSERT_EQ(chart.bands.size(), 3u);
    EXPECT_EQ(chart.bands[0].band, QuotaIndicatorBand::healthy);
    EXPECT_NEAR(chart.bands[0].bottom, 100, 1e-9);
    EXPECT_NEAR(chart.bands[0].top, 200.0 / 9, 1e-9);
    EXPECT_NEAR(chart.bands[2].top, 0, 1e-9);
    EXPECT_NEAR(chart.bands[2].bottom, 100.0 / 9, 1e-9);
    EXPECT_FALSE(chart.nowX);  // past the reset: the window on display is over
}

TEST_F(WeekChartGeometryTest, DescribesTheWeekInWords) {
    auto view = viewAt(24, 37);  // Tuesday 9:00 AM
    EXPECT_EQ(WeekChartGeometry(view, at(24), kWidth, kHeight).accessibleDescription,
              "Used 37 % since Monday");
    view.pace = pace(1, 24, 24 + 55);  // Thursday 4:00 PM
    EXPECT_EQ(WeekChartGeometry(view, at(24), kWidth, kHeight).accessibleDescription,
              "Used 37 % since Monday; at this pace it runs out Thursday at 4:00 PM");
    view.pace = pace(0.1, 24, 24 + 630);
    EXPECT_EQ(WeekChartGeometry(view, at(24), kWidth, kHeight).accessibleDescription,
              "Used 37 % since Monday; at this pace the quota lasts until the reset");
}

}  // namespace
}  // namespace tallyglass

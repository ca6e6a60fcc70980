/*
 * Checks the geometry of a chart that draws what is left of a usage limit over the days or hours
 * of its window, and the sentences and mark texts that go with it. The helpers build a MonitorView
 * from hours into the week and percents used. A test then makes a WeekChartGeometry from that
 * view, a present moment and a size, and compares it with positions worked out by hand. The locale
 * and time zone are state shared through DisplayFormatters, so they have to be set before a chart
 * is built.
 */
#include <functional>

#include <gtest/gtest.h>

#include "LocalTime.h"
#include "text/Formatters.h"
#include "ui/WeekChartGeometry.h"
#include "ui/WeekChartTexts.h"

namespace tallyglass {
namespace {

using Point = WeekChartGeometry::Point;

// A week from Monday 2024-12-23 9:00 AM in New York.
Instant at(double hours) {
    // Adds elapsed time, not calendar days, and takes fractions and negative hours: at(14.5) is
    // Monday 11:30 PM and at(-1) lies before the window. No clock change falls in this week, so
    // at(24) is also 9:00 AM and at(168) is Monday the 30th at 9:00 AM.
    return testing::localInstant("America/New_York", 2024, 12, 23, 9, 0) + Seconds(hours * 3600);
}

// With the estimated metrics (6.5 px a character, 13 px a line) the gutter takes "100%" and a
// gap, 32 px, and each strip 16 px: this area gives a plot of an hour a pixel from x = 32 and a
// percent a pixel from y = 16 (100 % left) to y = 116 (none).
constexpr double kGutter = 32;
// A 13 px line of text and a 3 px gap. The top strip holds the texts of the marks, the bottom one
// the day or hour names.
constexpr double kStrip = 16;
constexpr double kWidth = kGutter + 168;
constexpr double kHeight = 2 * kStrip + 100;

// Holds just for a chart of kWidth, where an hour is a pixel. Tests with another width scale the
// hours themselves. Negative hours give a place left of the plot.
double px(double hours) {
    return kGutter + hours;
}
// Takes the percent left, not the percent used, and y grows downwards: 80 left is y = 36, none
// left is y = 116.
double py(double remaining) {
    return kStrip + 100 - remaining;
}

// A weekly reading taken `hours` into the window, with no history and no pace. Values beyond the
// scale pass through unchecked, so 104 used becomes -4 left and the chart has to deal with it.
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

// Replaces the view's history. Pairs are hours and percent used, kept in the order given so that a
// case can hand over unsorted readings. The default reset equals the one viewAt sets; another
// value makes it the history of a different window.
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

// The rate and the hour of exhaustion are independent here, and nothing checks that they agree. A
// rate of zero makes the pace idle. An exhaustion at exactly 168 does not count as before the
// reset. The reset is the weekly one, so a pace for another window needs it changed afterwards.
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

std::vector<std::string> texts(const std::vector<WeekChartGeometry::Label>& labels) {
    std::vector<std::string> result;
    for (const auto& label : labels) {
        result.push_back(label.text);
    }
    return result;
}

double centre(const WeekChartGeometry::Label& label) {
    return (label.box.left + label.box.right) / 2;
}

class WeekChartGeometryTest : public ::testing::Test {
protected:
    // Runs before each test, so a locale that one test sets, such as de_DE for the day names, does
    // not reach the next.
    void SetUp() override {
        DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    }
};

// Lines as (hours into the week, percent left).
struct ChartCase {
    const char* name;
    // Called in the loop, so each case builds its own view, and the formatting environment is
    // already set by then.
    std::function<MonitorView()> view;
    double nowHours;
    std::vector<Point> line;
    // Where the pace line ends, in hours and percent left like the line, not in pixels. Absent
    // when no pace is drawn.
    std::optional<Point> paceTo;
    bool paceRunsOut = false;
    // Left and right are hours into the week here. The loop turns them into pixels before it
    // compares.
    std::vector<WeekChartGeometry::Span> spans = {};
};

TEST_F(WeekChartGeometryTest, TheLineIsWhatIsLeftFromTheTopDown) {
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
             // The window starts at hour 0, so the readings at -20 and -1 drop out and 99 left at
             // hour 2 begins the line. Without that cut the line would start low and jump up at
             // the reset.
             withHistory(view, {{-20, 90}, {-1, 95}, {2, 1}, {10, 5}});
             return view;
         },
         10,
         {{2, 99}, {10, 95}},
         std::nullopt},
        {"a history of the previous window is not drawn",
         [] {
             auto view = viewAt(10, 5);
             // This history resets at hour 0 while the reading on display resets at hour 168. The
             // mismatch alone discards it, and the line falls back to the single reading.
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
             // Now is hour 12, so the readings at 20 and 40 are left out although they were stored
             // before the last one. Kept, they would draw a line into the future.
             withHistory(view, {{0, 0}, {20, 25}, {40, 30}, {12, 15}});
             return view;
         },
         12,
         {{0, 100}, {12, 85}},
         std::nullopt},
        {"used beyond the scale stays on it",
         [] {
             auto view = viewAt(12, 104);
             // Both ends are held to the scale: -3 used would be 103 left and is drawn at 100, and
             // 104 used would be -4 left and is drawn at 0.
             withHistory(view, {{0, -3}, {12, 104}});
             return view;
         },
         12,
         {{0, 100}, {12, 0}},
         std::nullopt},
        {"exhaustion before the reset: the pace runs down to none left",
         [] {
             auto view = viewAt(48, 40);
             withHistory(view, {{0, 0}, {48, 40}});
             // 60 left at 1.25 an hour lasts 48 hours, so the pace reaches zero at hour 96, well
             // before hour 168.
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
             // 60 left at 0.25 an hour lasts 240 hours, past the reset. The pace line is cut at
             // the reset, where 60 - 120 * 0.25 = 30 is left.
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
             // A stretch starts at the first reading of 100 and ends at the next reading below it:
             // 11 and 12 are full and 14 is not, which gives 11 to 14. The one that starts at 49
             // has no later reading, so it runs to now, hour 50.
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
        EXPECT_EQ(chart.plot, (WeekChartGeometry::Rect{px(0), py(100), px(168), py(0)}));
        // An ASSERT leaves the whole test, so the cases after it do not run. It is used where the
        // next lines index or dereference what it checks; the other checks are EXPECTs and go on.
        ASSERT_EQ(chart.line.size(), c.line.size());
        for (std::size_t i = 0; i < c.line.size(); ++i) {
            EXPECT_NEAR(chart.line[i].point.x, px(c.line[i].x), 1e-6) << i;
            EXPECT_NEAR(chart.line[i].point.y, py(c.line[i].y), 1e-6) << i;
            EXPECT_NEAR(chart.line[i].remainingPercent, c.line[i].y, 1e-6) << i;
        }
        ASSERT_EQ(chart.paceTo.has_value(), c.paceTo.has_value());
        if (c.paceTo) {
            // Compared exactly, not within a tolerance: the pace has to start at the very point
            // where the line ends, or a gap would show.
            EXPECT_EQ(chart.paceFrom, chart.line.back().point);
            EXPECT_NEAR(chart.paceTo->x, px(c.paceTo->x), 1e-6);
            EXPECT_NEAR(chart.paceTo->y, py(c.paceTo->y), 1e-6);
        }
        EXPECT_EQ(chart.paceRunsOut, c.paceRunsOut);
        EXPECT_EQ(chart.runOutMark.has_value(), c.paceRunsOut);
        ASSERT_EQ(chart.shortWindowSpans.size(), c.spans.size());
        for (std::size_t i = 0; i < c.spans.size(); ++i) {
            EXPECT_NEAR(chart.shortWindowSpans[i].left, px(c.spans[i].left), 1e-6);
            EXPECT_NEAR(chart.shortWindowSpans[i].right, px(c.spans[i].right), 1e-6);
        }
        ASSERT_TRUE(chart.nowX);
        EXPECT_NEAR(*chart.nowX, px(c.nowHours), 1e-6);
        EXPECT_NEAR(chart.resetMark.x, px(168), 1e-6);
    }
}

// A week read every 5 s that changed at every reading: 100,000 points for 168 columns. The line
// keeps, per column, where it enters and leaves and its highest and lowest point, so the picture
// is the same and the painter strokes a bounded number of points.
TEST_F(WeekChartGeometryTest, AWeekOfReadingsEverySecondsIsAtMostFourPointsAColumn) {
    std::vector<std::pair<double, double>> readings;
    for (int i = 0; i < 100000; ++i) {
        // 37 and 41 share no factor, so each run of 41 readings takes every value from 20 to 60
        // used once. A column holds about 600 readings, so both extremes occur in every full
        // column.
        readings.push_back({i * 0.00166, 20 + (i * 37) % 41});
    }
    const double lastHours = readings.back().first;
    auto view = viewAt(lastHours, readings.back().second);
    withHistory(view, readings);
    const WeekChartGeometry chart(view, at(lastHours), kWidth, kHeight);
    ASSERT_FALSE(chart.line.empty());
    // The last reading is at hour 165.998, so the line covers about 166 pixels. 4 * 167 = 668
    // leaves room for the columns at either end.
    EXPECT_LE(chart.line.size(), 4 * 167U);
    EXPECT_EQ(chart.line.front().point, (Point{px(0), py(80)}));
    EXPECT_NEAR(chart.line.back().point.x, px(lastHours), 1e-9);
    EXPECT_EQ(chart.line.back().point.y, py(100 - readings.back().second));
    // y grows downwards, so the lowest point has the largest y. Each search starts from the
    // opposite end of the scale, so that any drawn point can replace the start value.
    double lowest = py(100);
    double highest = py(0);
    for (std::size_t i = 0; i < chart.line.size(); ++i) {
        lowest = std::max(lowest, chart.line[i].point.y);
        highest = std::min(highest, chart.line[i].point.y);
        if (i > 0) {
            // Equal x is allowed, since points of one column may share it. A step back would mean
            // that the kept points of a column lost their time order.
            EXPECT_LE(chart.line[i - 1].point.x, chart.line[i].point.x);
        }
    }
    EXPECT_EQ(lowest, py(40));   // 60 % used
    EXPECT_EQ(highest, py(80));  // 20 % used

    // Readings a column or more apart are all kept; five in one column keep four.
    auto sparse = viewAt(5, 30);
    withHistory(sparse, {{0.5, 10}, {1.5, 12}, {2.5, 11}, {3.5, 15}, {5, 30}});
    EXPECT_EQ(WeekChartGeometry(sparse, at(5), kWidth, kHeight).line.size(), 5U);
    auto dense = viewAt(2, 30);
    // The first five readings share a column: 90 left enters, 85 is the lowest, 95 the highest and
    // 89 leaves. Only 88, at hour 0.7, is none of these and goes. With the reading at hour 2 that
    // makes five points.
    withHistory(dense, {{0.1, 10}, {0.3, 15}, {0.5, 5}, {0.7, 12}, {0.9, 11}, {2, 30}});
    const auto thinned = WeekChartGeometry(dense, at(2), kWidth, kHeight).line;
    ASSERT_EQ(thinned.size(), 5U);
    EXPECT_EQ(thinned[1].remainingPercent, 85);  // the lowest
    EXPECT_EQ(thinned[2].remainingPercent, 95);  // the highest, later
    EXPECT_EQ(thinned[3].remainingPercent, 89);  // where it leaves the column
}

TEST_F(WeekChartGeometryTest, BandsScaleNowAndNothingToDraw) {
    // A view without a reading, and below a plot without width, give an empty chart instead of a
    // failure. The description is then absent, not an empty text.
    EXPECT_TRUE(WeekChartGeometry(MonitorView{}, at(0), kWidth, kHeight).isEmpty);
    EXPECT_FALSE(WeekChartGeometry::description(MonitorView{}, at(0)));
    EXPECT_TRUE(WeekChartGeometry(viewAt(1, 1), at(1), 0, kHeight).isEmpty);

    const WeekChartGeometry chart(viewAt(100, 85), at(200), kWidth, kHeight);
    // The scale is split in ninths: the bands meet at 200 / 9 = 22.2 and 100 / 9 = 11.1 percent
    // left, and 15 lies between them.
    EXPECT_EQ(chart.lineBand, QuotaIndicatorBand::caution);  // 15 % left: two cells
    ASSERT_EQ(chart.bands.size(), 3u);
    EXPECT_EQ(chart.bands[0].band, QuotaIndicatorBand::healthy);
    EXPECT_NEAR(chart.bands[0].top, py(100), 1e-9);
    EXPECT_NEAR(chart.bands[0].bottom, py(200.0 / 9), 1e-9);
    EXPECT_EQ(chart.bands[2].band, QuotaIndicatorBand::alarm);
    EXPECT_NEAR(chart.bands[2].top, py(100.0 / 9), 1e-9);
    EXPECT_NEAR(chart.bands[2].bottom, py(0), 1e-9);
    EXPECT_FALSE(chart.nowX);  // past the reset: the window on display is over

    // The scale's labels end before the plot, each centred on its line.
    EXPECT_EQ(texts(chart.scaleLabels), (std::vector<std::string>{"100%", "50%", "0%"}));
    EXPECT_EQ(chart.scaleLines, (std::vector<double>{py(100), py(50), py(0)}));
    for (std::size_t i = 0; i < chart.scaleLabels.size(); ++i) {
        EXPECT_LE(chart.scaleLabels[i].box.right, chart.plot.left);
        EXPECT_GE(chart.scaleLabels[i].box.left, 0);
        EXPECT_NEAR((chart.scaleLabels[i].box.top + chart.scaleLabels[i].box.bottom) / 2,
                    chart.scaleLines[i], 1e-9);
    }
}

// The short day names centred in the days they have room in, the local midnights as lines.
TEST_F(WeekChartGeometryTest, TheDaysAlongTheBottomInTheLocalesNames) {
    // plotWidth leaves out the gutter. "Mon" takes 3 * 6.5 = 19.5 px. At 336 px an hour is 2 px,
    // so the first Monday has 30 px and the last only 18; at 504 px the last has 27. The German
    // names need 13 px, and at 60 px a whole day has less than 9.
    const struct {
        const char* name;
        const char* locale;
        double plotWidth;
        std::vector<std::string> days;
    } cases[] = {
        // Monday's 15 hours and the last Monday's 9 are too narrow for "Mon" at an hour a pixel.
        {"an hour a pixel", "en_US", 168, {"Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}},
        {"twice as wide: the first Monday too",
         "en_US",
         336,
         {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}},
        {"three times: both Mondays",
         "en_US",
         504,
         {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Mon"}},
        // Two letters fit Monday's 15 hours.
        {"German", "de_DE", 168, {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"}},
        {"too narrow for any", "en_US", 60, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the chart is built, because the day names are taken from the
        // environment in force at that moment.
        DisplayFormatters::setFormattingEnvironment({c.locale, "America/New_York", "/home/me"});
        const WeekChartGeometry chart(viewAt(48, 20), at(48), kGutter + c.plotWidth, kHeight);
        const double hour = c.plotWidth / 168;
        ASSERT_EQ(chart.timeLines.size(), 7u);
        for (std::size_t i = 0; i < chart.timeLines.size(); ++i) {
            // The window opens at 9:00 AM, so the first midnight is 15 hours in and the others
            // follow every 24, the seventh at hour 159.
            EXPECT_NEAR(chart.timeLines[i], kGutter + (15 + 24.0 * static_cast<double>(i)) * hour,
                        1e-6);
        }
        EXPECT_EQ(texts(chart.timeLabels), c.days);
        for (const auto& label : chart.timeLabels) {
            EXPECT_GE(label.box.left, chart.plot.left);
            EXPECT_LE(label.box.right, chart.plot.right);
            EXPECT_EQ(label.box.top, chart.plot.bottom + 3);
        }
        if (c.days.size() == 6) {
            EXPECT_NEAR(centre(chart.timeLabels[0]), kGutter + 27 * hour, 1e-6);  // Tuesday's noon
        }
    }

    // Across the end of daylight time (Sunday 2024-11-03) the days follow the local clock.
    DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    auto view = viewAt(0, 0);
    // A copy, so changing it leaves the view as it was until the new state is set from it below.
    RateLimitSnapshot snapshot = *view.state.snapshot();
    snapshot.resetsAt = testing::localInstant("America/New_York", 2024, 11, 8, 9, 0);
    snapshot.checkedAt = snapshot.resetsAt - Seconds(86400);
    view.state = MonitorState::ready(snapshot);
    // The window's 168 hours start at 10:00 AM on Friday; Sunday has 25.
    const WeekChartGeometry autumn(view, snapshot.checkedAt, kWidth, kHeight);
    ASSERT_EQ(autumn.timeLines.size(), 7u);
    EXPECT_NEAR(autumn.timeLines[0], kGutter + 14, 1e-6);  // Saturday
    // From Sunday's midnight to Monday's. Stepping by a fixed 24 hours would put Monday's line,
    // and those after it, an hour early.
    EXPECT_NEAR(autumn.timeLines[2] - autumn.timeLines[1], 25, 1e-6);
    EXPECT_NEAR(autumn.timeLines[3] - autumn.timeLines[2], 24, 1e-6);
}

// A window shorter than two days reads by its hours, as many as have room.
TEST_F(WeekChartGeometryTest, AFiveHourWindowReadsByTheHour) {
    // A reset at 24 minutes past keeps the full hours off the window's edges: the window opens at
    // 10:24 AM, and 11:00 AM is 0.6 hours in.
    const Instant resets = testing::localInstant("America/New_York", 2024, 12, 25, 15, 24);
    RateLimitSnapshot snapshot;
    snapshot.limitId = "codex";
    snapshot.usedPercent = 30;
    snapshot.remainingPercent = 70;
    snapshot.windowDurationMins = 300;
    snapshot.isWeekly = false;
    snapshot.resetsAt = resets;
    snapshot.checkedAt = resets - Seconds(3 * 3600);
    MonitorView view;
    view.state = MonitorState::ready(snapshot);
    // At 300 px the outer labels just fit: "3:00 PM" is centred at 276 px and ends at 298.75. At
    // 60 px an hour is 12 px, so noon lies 19.2 px in, less than the 26 px that half its label
    // needs.
    const struct {
        double plotWidth;
        std::vector<std::string> hours;
    } cases[] = {
        // "11:00 AM" is 52 px wide: 60 px an hour leaves the gap, 30 px every other hour.
        {300, {"11:00 AM", "12:00 PM", "1:00 PM", "2:00 PM", "3:00 PM"}},
        {150, {"12:00 PM", "2:00 PM"}},
        // Every six hours: noon alone, too near the edge for its time.
        {60, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plotWidth);
        const WeekChartGeometry chart(view, snapshot.checkedAt, kGutter + c.plotWidth, kHeight);
        EXPECT_EQ(texts(chart.timeLabels), c.hours);
        const double hour = c.plotWidth / 5;
        for (const auto& label : chart.timeLabels) {
            const double offset = (centre(label) - kGutter) / hour;  // hours from 10:24
            // A label centred on a full hour lies 0.6 past a whole number of hours from the start,
            // whichever hours were chosen.
            EXPECT_NEAR(offset - std::floor(offset), 0.6, 1e-6) << label.text;
        }
        ASSERT_EQ(chart.resetMark.label.has_value(), c.plotWidth > 60);
        if (chart.resetMark.label) {
            EXPECT_EQ(chart.resetMark.label->text, "Resets 3:24 PM");
        }
    }
}

TEST_F(WeekChartGeometryTest, TheResetAndTheRunOutAreMarkedWithTheirTimes) {
    // A run-out label is 130 px wide and centred, so it starts 65 px left of its mark. At hour 160
    // it would cover the reset's label, so it ends 6 px before that one. On the 168 px plot the
    // same shift would start it at 200 - 117 - 6 - 130 = -53, outside the chart, so the reset's
    // label gives way.
    const struct {
        const char* name;
        double plotWidth;
        double runOutHours;
        std::optional<double> runOutLeft;  // absent: no run-out mark
        bool resetLabelled;
    } cases[] = {
        // "Runs out Thu 4:00 PM" is 130 px, "Resets Mon 9:00 AM" 117 px.
        {"room for both: each over its mark", 500, 79, kGutter + 79 * 500 / 168.0 - 65, true},
        {"close to the reset: moved left of its label", 500, 160, kGutter + 500 - 117 - 6 - 130,
         true},
        {"no room for both: the run-out wins", 168, 79, kGutter + 79 - 65, false},
        {"lasts until the reset: only the reset", 168, 300, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = viewAt(24, 37);
        // At 1 an hour the 63 left would last until hour 87, yet the mark is expected at
        // runOutHours: it follows the projected exhaustion, not the rate. At 300 the exhaustion
        // lies after the reset and gets no mark.
        view.pace = pace(1, 24, c.runOutHours);
        const double width = kGutter + c.plotWidth;
        const WeekChartGeometry chart(view, at(24), width, kHeight);
        // The reset's line stays at the right edge even where its label is dropped.
        EXPECT_EQ(chart.resetMark.x, width);
        ASSERT_EQ(chart.resetMark.label.has_value(), c.resetLabelled);
        if (c.resetLabelled) {
            EXPECT_EQ(chart.resetMark.label->text, "Resets Mon 9:00 AM");
            EXPECT_EQ(chart.resetMark.label->box,
                      (WeekChartGeometry::Rect{width - 117, 0, width, 13}));
        }
        ASSERT_EQ(chart.runOutMark.has_value(), c.runOutLeft.has_value());
        if (c.runOutLeft) {
            EXPECT_NEAR(chart.runOutMark->x, kGutter + c.runOutHours * c.plotWidth / 168, 1e-6);
            ASSERT_TRUE(chart.runOutMark->label);
            EXPECT_EQ(chart.runOutMark->label->text,
                      c.runOutHours == 79 ? "Runs out Thu 4:00 PM" : "Runs out Mon 1:00 AM");
            EXPECT_NEAR(chart.runOutMark->label->box.left, *c.runOutLeft, 1e-6);
            if (chart.resetMark.label) {
                EXPECT_LE(chart.runOutMark->label->box.right, chart.resetMark.label->box.left);
            }
        }
    }
}

TEST_F(WeekChartGeometryTest, TheReadingUnderThePointer) {
    auto view = viewAt(48, 40);  // Wednesday 9:00 AM
    withHistory(view, {{0, 0}, {20, 10}, {30, 25}, {48, 40}});
    view.pace = pace(1.25, 48, 96);
    const WeekChartGeometry chart(view, at(48), kWidth, kHeight);
    // The nearest reading answers: hour 24 is 4 from 20 and 6 from 30, hour 26 the other way
    // round. Past the last reading the pace answers with a computed value, 60 - 24 * 1.25 = 30 at
    // hour 72. A pointer 5 px before the first reading still finds it, one 20 px before it does
    // not.
    const struct {
        double hours;  // where the pointer is
        std::optional<double> at;
        double remaining = 0;
        bool projected = false;
        std::string text = {};
    } cases[] = {
        {-20, std::nullopt},
        {-5, 0, 100, false, "100% left, Monday at 9:00 AM"},
        {24, 20, 90, false, "90% left, Tuesday at 5:00 AM"},
        {26, 30, 75, false, "75% left, Tuesday at 3:00 PM"},
        {48, 48, 60, false, "60% left, today at 9:00 AM"},
        {72, 72, 30, true, "At this pace 30% left, tomorrow at 9:00 AM"},
        {96, 96, 0, true, "At this pace 0% left, Friday at 9:00 AM"},
        {120, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hours);
        const auto probe = chart.probe(px(c.hours));
        ASSERT_EQ(probe.has_value(), c.at.has_value());
        if (!probe) {
            continue;
        }
        EXPECT_NEAR((probe->at - at(*c.at)).count(), 0, 1e-3);
        EXPECT_NEAR(probe->remainingPercent, c.remaining, 1e-6);
        EXPECT_EQ(probe->projected, c.projected);
        EXPECT_EQ(probe->text, c.text);
        EXPECT_NEAR(probe->point.y, py(c.remaining), 1e-6);
    }
    // Without a pace nothing lies beyond the last reading but its reach.
    view.pace.reset();
    const WeekChartGeometry unpaced(view, at(48), kWidth, kHeight);
    // 7 px past the last reading still finds it, 24 px does not. With the pace, hour 72 had an
    // answer.
    EXPECT_TRUE(unpaced.probe(px(55)));
    EXPECT_FALSE(unpaced.probe(px(72)));
    EXPECT_FALSE(WeekChartGeometry(MonitorView{}, at(0), kWidth, kHeight).probe(px(1)));
}

TEST_F(WeekChartGeometryTest, DescribesWhatItShowsInWords) {
    // Read on Thursday at 9:00 AM; the days before it end at 7 PM, 5 AM and 1 AM.
    const auto week = [] {
        auto view = viewAt(72, 40);
        withHistory(view, {{0, 0}, {10, 10}, {20, 20}, {40, 30}, {72, 40}});
        return view;
    };
    // Each earlier day gives its last reading, and today appears only as what is left now. The
    // cases below add their pace to this same text.
    const std::string days =
        "Weekly remaining this week: 60% left now, 90% on Monday, 80% on Tuesday, 70% on "
        "Wednesday, resets Monday at 9:00 AM";
    const struct {
        const char* name;
        std::function<MonitorView()> view;
        double nowHours;
        std::string text;
    } cases[] = {
        {"the reading alone", [] { return viewAt(24, 37); }, 24,
         "Weekly remaining this week: 63% left now, resets Monday at 9:00 AM"},
        {"the end of each earlier day", week, 72, days},
        {"runs out at this pace",
         [&] {
             auto view = week();
             // The text names the projected exhaustion, hour 126, which is Saturday at 3:00 PM. At
             // 0.5 an hour the 60 left would last beyond the reset, so a text worked out from the
             // rate would say that it lasts.
             view.pace = pace(0.5, 72, 126);
             return view;
         },
         72, days + ", at this pace runs out Saturday at 3:00 PM"},
        {"lasts at this pace",
         [&] {
             auto view = week();
             view.pace = pace(0.1, 72, 672);
             return view;
         },
         72, days + ", at this pace lasts until the reset"},
        {"an idle pace says nothing",
         [&] {
             auto view = week();
             view.pace = pace(0, 72, std::nullopt);
             return view;
         },
         72, days},
        {"the pace of another window says nothing",
         [&] {
             auto view = week();
             view.pace = pace(0.5, 72, 126);
             // The reading resets at hour 168, so this pace belongs to another window and is
             // passed over, although its exhaustion would fit.
             view.pace->resetsAt = at(0);
             return view;
         },
         72, days},
        {"used up by now at this pace",
         [&] {
             auto view = week();
             // Now is hour 110, Friday at 11:00 PM, after the exhaustion at 100. Thursday has
             // become an earlier day and is listed, while the 60 left now is still the last
             // reading, taken on Thursday.
             view.pace = pace(2, 72, 100);
             return view;
         },
         110,
         "Weekly remaining this week: 60% left now, 90% on Monday, 80% on Tuesday, 70% on "
         "Wednesday, 60% on Thursday, resets Monday at 9:00 AM, at this pace used up by now"},
        {"the reset has passed: when it was read", [] { return viewAt(160, 100); }, 170,
         "Weekly remaining this week: 0% left when read today at 1:00 AM, reset today at "
         "9:00 AM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = c.view();
        EXPECT_EQ(WeekChartGeometry::description(view, at(c.nowHours)), c.text);
        // The chart carries the same sentence that the static call gives, so a screen reader and
        // other users of the text cannot differ.
        EXPECT_EQ(WeekChartGeometry(view, at(c.nowHours), kWidth, kHeight).accessibleDescription,
                  c.text);
    }

    // A 5-hour window alone is the reading: no days, its reset relative to now.
    RateLimitSnapshot hours = *viewAt(0, 30).state.snapshot();
    hours.isWeekly = false;
    hours.windowDurationMins = 300;
    hours.resetsAt = at(6);
    hours.checkedAt = at(3);
    MonitorView fiveHours;
    fiveHours.state = MonitorState::ready(hours);
    // The helper knows only the weekly reset, so the reset, the exhaustion and beforeReset are set
    // by hand. The reset has to equal the reading's, or the pace would be ignored as another
    // window's.
    PaceEstimate fast = pace(30, 3, std::nullopt);
    fast.resetsAt = at(6);
    fast.projectedExhaustion = at(5);
    fast.beforeReset = true;
    fiveHours.pace = fast;
    EXPECT_EQ(WeekChartGeometry::description(fiveHours, at(3)),
              "5-hour remaining: 70% left now, resets today at 3:00 PM, at this pace runs out "
              "today at 2:00 PM");
}

TEST_F(WeekChartGeometryTest, MarkTimesAreShortAndTheDayOnlyWhenNotToday) {
    // The local calendar day decides, not the distance: hour 16 is only 1.5 hours after 14.5 but
    // past midnight, so it names Tuesday. A reset in the past reads "Reset", while the run-out
    // text keeps its wording.
    const struct {
        double hours;
        double nowHours;
        std::string reset;
        std::string runOut;
    } cases[] = {
        {168, 24, "Resets Mon 9:00 AM", "Runs out Mon 9:00 AM"},
        {30, 24, "Resets 3:00 PM", "Runs out 3:00 PM"},
        {20, 24, "Reset 5:00 AM", "Runs out 5:00 AM"},
        {16, 14.5, "Resets Tue 1:00 AM", "Runs out Tue 1:00 AM"},  // after midnight
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hours);
        EXPECT_EQ(WeekChartTexts::resetMark(at(c.hours), at(c.nowHours)), c.reset);
        EXPECT_EQ(WeekChartTexts::runOutMark(at(c.hours), at(c.nowHours)), c.runOut);
    }
}

}  // namespace
}  // namespace tallyglass

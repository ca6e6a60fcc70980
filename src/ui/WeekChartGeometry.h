#pragma once

#include <optional>
#include <string>
#include <vector>

#include "limits/QuotaIndicatorSlots.h"
#include "monitor/MonitorView.h"
#include "support/Instant.h"

namespace tallyglass {

// The chart of the weekly window on display, in the logical pixels of a width x height area:
// time from the window's start (x = 0) to its reset (x = width), used percent from 0 (bottom)
// to 100 (top). Everything the painter draws and the description it carries; it decides nothing.
struct WeekChartGeometry {
    static constexpr double defaultHeight = 72;

    struct Point {
        double x = 0;
        double y = 0;

        friend bool operator==(const Point&, const Point&) = default;
    };
    // A horizontal stretch of the used scale in one band's colour.
    struct BandArea {
        QuotaIndicatorBand band = QuotaIndicatorBand::healthy;
        double top = 0;
        double bottom = 0;

        friend bool operator==(const BandArea&, const BandArea&) = default;
    };
    // A stretch of time in which the short window was used up.
    struct Span {
        double left = 0;
        double right = 0;

        friend bool operator==(const Span&, const Span&) = default;
    };

    double width = 0;
    double height = 0;
    // Nothing to draw: no reading on display, or a window without a length.
    bool isEmpty = true;
    // The readings of this window up to now, in time order; at most four a pixel column (where
    // the line enters and leaves it, and its highest and lowest point there).
    std::vector<Point> usedLine;
    // From the last reading at the pace: to 100 % where it runs out before the reset, else to
    // the reset. Absent without a pace.
    std::optional<Point> paceFrom;
    std::optional<Point> paceTo;
    bool paceRunsOut = false;
    // Now, while inside the window.
    std::optional<double> nowX;
    // Bottom to top: healthy, caution, alarm, as the glyph's bands split the remaining quota.
    std::vector<BandArea> bands;
    std::vector<Span> shortWindowSpans;
    // The band of the reading on display: the line's colour.
    QuotaIndicatorBand lineBand = QuotaIndicatorBand::unknown;
    // "Used 37 % since Monday; at this pace it runs out Thursday at 4:00 PM".
    std::string accessibleDescription;

    WeekChartGeometry(const MonitorView& monitor, Instant now, double width,
                      double height = defaultHeight);

    friend bool operator==(const WeekChartGeometry&, const WeekChartGeometry&) = default;
};

}  // namespace tallyglass

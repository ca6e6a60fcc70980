#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "limits/QuotaIndicatorSlots.h"
#include "monitor/MonitorView.h"
#include "support/Instant.h"

namespace tallyglass {

// The chart of the window on display (the week, or the short window when that is the reading),
// in the logical pixels of a width x height area. Marks with their times in a strip on top, the
// plot under them with its scale in a gutter on the left: time from the window's start (plot's
// left) to its reset (plot's right), what is left from 100 % (top) down to 0 (bottom), as the
// header says it; the day names (or hours) along the bottom. Everything the painter draws, where,
// and the texts it shows; it decides nothing.
struct WeekChartGeometry {
    static constexpr double defaultHeight = 100;

    // How wide a label's text is and how tall a line; the painter passes its font's.
    struct TextMetrics {
        std::function<double(const std::string&)> width;
        double height = 13;

        // 6.5 px a character, 13 px a line: a stand-in for an 11 px font.
        static TextMetrics estimated();
    };

    struct Point {
        double x = 0;
        double y = 0;

        friend bool operator==(const Point&, const Point&) = default;
    };
    struct Rect {
        double left = 0;
        double top = 0;
        double right = 0;
        double bottom = 0;

        friend bool operator==(const Rect&, const Rect&) = default;
    };
    // A text in its box, which is as wide and as tall as the text.
    struct Label {
        std::string text;
        Rect box;

        friend bool operator==(const Label&, const Label&) = default;
    };
    // A reading where the line passes through it.
    struct Sample {
        Point point;
        Instant at;
        double remainingPercent = 0;

        friend bool operator==(const Sample&, const Sample&) = default;
    };
    // A horizontal stretch of the scale in one band's colour.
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
    // A moment marked across the plot, its label in the top strip (none where there is no room).
    struct Mark {
        double x = 0;
        std::optional<Label> label;

        friend bool operator==(const Mark&, const Mark&) = default;
    };
    // What the pointer is over: a reading, or the pace's projection beyond the last one.
    struct Probe {
        Point point;
        Instant at;
        double remainingPercent = 0;
        bool projected = false;
        std::string text;  // the tooltip

        friend bool operator==(const Probe&, const Probe&) = default;
    };

    double width = 0;
    double height = 0;
    // Nothing to draw: no reading on display, or a window without a length.
    bool isEmpty = true;
    Instant startsAt;
    Instant resetsAt;
    Instant now;
    Rect plot;
    // The readings of this window up to now, in time order; at most four a pixel column (where
    // the line enters and leaves it, and its highest and lowest point there).
    std::vector<Sample> line;
    // From the last reading at the pace: down to 0 % where it runs out before the reset, else to
    // the reset. Absent without a pace.
    std::optional<Point> paceFrom;
    std::optional<Point> paceTo;
    bool paceRunsOut = false;
    // Now, while inside the window.
    std::optional<double> nowX;
    // Top to bottom: healthy, caution, alarm, as the glyph's bands split the remaining quota.
    std::vector<BandArea> bands;
    std::vector<Span> shortWindowSpans;
    // The scale's lines at 100, 50 and 0 % and their labels in the gutter.
    std::vector<double> scaleLines;
    std::vector<Label> scaleLabels;
    // Local midnights inside a week (hours inside a shorter window) as faint lines, and the short
    // day names centred in the days they have room in (the times under their lines).
    std::vector<double> timeLines;
    std::vector<Label> timeLabels;
    // The reset at the plot's right edge and the pace's run-out before it.
    Mark resetMark;
    std::optional<Mark> runOutMark;
    // The band of the reading on display: the line's colour.
    QuotaIndicatorBand lineBand = QuotaIndicatorBand::unknown;
    std::string accessibleDescription;

    WeekChartGeometry(const MonitorView& monitor, Instant now, double width,
                      double height = defaultHeight,
                      const TextMetrics& metrics = TextMetrics::estimated());

    // The nearest reading to a pointer at x, or the projection there beyond the last reading;
    // nothing where the chart shows neither.
    std::optional<Probe> probe(double x) const;

    // The accessible description, the same at every size; nothing when there is no chart.
    static std::optional<std::string> description(const MonitorView& monitor, Instant now);

    friend bool operator==(const WeekChartGeometry&, const WeekChartGeometry&) = default;

private:
    // Where the drawn pace ends, in time and what is left then.
    std::optional<Instant> paceEndsAt_;
    double paceEndRemaining_ = 0;
};

}  // namespace tallyglass

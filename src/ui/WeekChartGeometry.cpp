#include "ui/WeekChartGeometry.h"

#include <algorithm>
#include <cmath>

#include "text/Formatters.h"
#include "ui/WeekChartTexts.h"

namespace tallyglass {
namespace {

constexpr double kSecondsPerHour = 3600;
// A window at least this long is read by its days, a shorter one by its hours.
constexpr double kDaysFrom = 2 * 24 * kSecondsPerHour;
// Between two labels in a row, and between a strip and the plot.
constexpr double kLabelGap = 6;
constexpr double kStripGap = 3;
// A pointer this far beside the line's ends still reads its end.
constexpr double kProbeReach = 12;

bool earlier(const WeekHistory::Point& a, const WeekHistory::Point& b) {
    return a.at < b.at;
}

double remainingOf(double usedPercent) {
    return 100 - std::clamp(usedPercent, 0.0, 100.0);
}

// The readings of the window on display, none from after now (a clock set back leaves some
// "ahead"), in time order; the reading on display is always among them.
struct WindowReadings {
    const RateLimitSnapshot* snapshot = nullptr;
    Instant startsAt;
    Instant resetsAt;
    std::vector<WeekHistory::Point> weekly;
    std::vector<WeekHistory::Point> shortWindow;
    std::optional<PaceEstimate> pace;  // of this window
};

std::optional<WindowReadings> windowReadings(const MonitorView& monitor, Instant now) {
    const auto& snapshot = monitor.state.snapshot();
    if (!snapshot || snapshot->windowDurationMins <= 0) {
        return std::nullopt;
    }
    WindowReadings window;
    window.snapshot = &*snapshot;
    window.resetsAt = snapshot->resetsAt;
    window.startsAt = window.resetsAt - Seconds(snapshot->windowDurationMins * 60.0);
    const Instant latest = std::max(now, snapshot->checkedAt);
    auto inWindow = [&](const WeekHistory::Point& point) {
        return point.at >= window.startsAt && point.at <= window.resetsAt && point.at <= latest;
    };
    if (const auto& history = monitor.weekHistory;
        history && history->resetsAt == window.resetsAt && history->limitId == snapshot->limitId) {
        std::copy_if(history->weekly.begin(), history->weekly.end(),
                     std::back_inserter(window.weekly), inWindow);
        std::copy_if(history->shortWindow.begin(), history->shortWindow.end(),
                     std::back_inserter(window.shortWindow), inWindow);
    }
    const WeekHistory::Point current{snapshot->checkedAt, snapshot->usedPercent};
    if (std::find(window.weekly.begin(), window.weekly.end(), current) == window.weekly.end() &&
        inWindow(current)) {
        window.weekly.push_back(current);
    }
    std::stable_sort(window.weekly.begin(), window.weekly.end(), earlier);
    std::stable_sort(window.shortWindow.begin(), window.shortWindow.end(), earlier);
    if (monitor.pace && monitor.pace->resetsAt == window.resetsAt) {
        window.pace = monitor.pace;
    }
    return window;
}

bool readsByDays(const WindowReadings& window) {
    return (window.resetsAt - window.startsAt).count() >= kDaysFrom;
}

// The local midnights strictly inside the window, in order.
std::vector<Instant> localMidnights(Instant startsAt, Instant resetsAt) {
    std::vector<Instant> midnights;
    auto next = DisplayFormatters::nextLocalMidnight(startsAt);
    // Bounded whatever the calendar answers: a window of the program's spans a few weeks at most.
    while (next && *next < resetsAt && midnights.size() < 400) {
        midnights.push_back(*next);
        next = DisplayFormatters::nextLocalMidnight(*next);
    }
    return midnights;
}

// A week read every second holds hundreds of thousands of points, and stroking them all costs
// the painter buffers that grow with the count and are kept. Within one pixel column the line
// only needs where it enters and leaves the column and its highest and lowest point there, in
// time order: the same picture from at most four points a column.
std::vector<WeekChartGeometry::Sample> thinnedToColumns(
    const std::vector<WeekChartGeometry::Sample>& line) {
    std::vector<WeekChartGeometry::Sample> kept;
    for (std::size_t begin = 0; begin < line.size();) {
        const double column = std::floor(line[begin].point.x);
        std::size_t end = begin;
        std::size_t lowest = begin;
        std::size_t highest = begin;
        while (end < line.size() && std::floor(line[end].point.x) == column) {
            lowest = line[end].point.y > line[lowest].point.y ? end : lowest;
            highest = line[end].point.y < line[highest].point.y ? end : highest;
            ++end;
        }
        std::size_t picks[] = {begin, std::min(lowest, highest), std::max(lowest, highest),
                               end - 1};
        for (std::size_t i = 0; i < 4; ++i) {
            if (i == 0 || picks[i] != picks[i - 1]) {
                kept.push_back(line[picks[i]]);
            }
        }
        begin = end;
    }
    return kept;
}

WeekChartGeometry::Label labelAt(std::string text, double left, double top,
                                 const WeekChartGeometry::TextMetrics& metrics) {
    const double width = metrics.width(text);
    return {std::move(text), {left, top, left + width, top + metrics.height}};
}

}  // namespace

WeekChartGeometry::TextMetrics WeekChartGeometry::TextMetrics::estimated() {
    return {[](const std::string& text) {
                // UTF-8 lead bytes: one a character.
                const auto characters = std::count_if(text.begin(), text.end(), [](char c) {
                    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                });
                return 6.5 * static_cast<double>(characters);
            },
            13};
}

WeekChartGeometry::WeekChartGeometry(const MonitorView& monitor, Instant now, double width,
                                     double height, const TextMetrics& metrics)
    : width(width), height(height), now(now) {
    const auto readings = windowReadings(monitor, now);
    if (!readings || !(width > 0) || !(height > 0)) {
        return;
    }
    isEmpty = false;
    const RateLimitSnapshot& snapshot = *readings->snapshot;
    startsAt = readings->startsAt;
    resetsAt = readings->resetsAt;
    accessibleDescription = description(monitor, now).value_or("");

    // The scale's widest label sets the gutter; the strips take a line each.
    const double percentStep = 50;
    double gutter = 0;
    for (double percent = 100; percent >= 0; percent -= percentStep) {
        gutter = std::max(gutter, metrics.width(DisplayFormatters::percentage(percent)));
    }
    plot.left = std::min(width, gutter + kLabelGap);
    plot.right = width;
    plot.top = std::min(height, metrics.height + kStripGap);
    plot.bottom = std::max(plot.top, height - metrics.height - kStripGap);

    const double span = (resetsAt - startsAt).count();
    auto x = [&](Instant at) {
        return plot.left +
               std::clamp((at - startsAt).count() / span, 0.0, 1.0) * (plot.right - plot.left);
    };
    auto y = [&](double remaining) {
        return plot.bottom - std::clamp(remaining, 0.0, 100.0) / 100 * (plot.bottom - plot.top);
    };

    for (double percent = 100; percent >= 0; percent -= percentStep) {
        scaleLines.push_back(y(percent));
        auto label = labelAt(DisplayFormatters::percentage(percent), 0, 0, metrics);
        const double labelWidth = label.box.right;
        label.box = {plot.left - kLabelGap - labelWidth, y(percent) - metrics.height / 2,
                     plot.left - kLabelGap, y(percent) + metrics.height / 2};
        scaleLabels.push_back(std::move(label));
    }

    for (const auto& point : readings->weekly) {
        const double remaining = remainingOf(point.usedPercent);
        line.push_back({{x(point.at), y(remaining)}, point.at, remaining});
    }
    line = thinnedToColumns(line);

    if (const auto& pace = readings->pace; pace && pace->ratePercentPerHour && !line.empty()) {
        const Sample& last = line.back();
        paceFrom = last.point;
        if (pace->beforeReset && pace->projectedExhaustion) {
            paceTo = Point{x(*pace->projectedExhaustion), y(0)};
            paceEndsAt_ = std::clamp(*pace->projectedExhaustion, last.at, resetsAt);
            paceRunsOut = true;
        } else {
            const double rate = std::max(0.0, *pace->ratePercentPerHour);
            const double hours = std::max(0.0, (resetsAt - last.at).count() / kSecondsPerHour);
            paceEndRemaining_ = std::max(0.0, last.remainingPercent - rate * hours);
            paceTo = Point{plot.right, y(paceEndRemaining_)};
            paceEndsAt_ = resetsAt;
        }
    }

    if (now >= startsAt && now <= resetsAt) {
        nowX = x(now);
    }

    // The glyph's bands: one cell or less left is the alarm, two the caution.
    const double cell = 100.0 / static_cast<double>(QuotaIndicatorSlots::totalSlots);
    bands = {{QuotaIndicatorBand::healthy, y(100), y(2 * cell)},
             {QuotaIndicatorBand::caution, y(2 * cell), y(cell)},
             {QuotaIndicatorBand::alarm, y(cell), y(0)}};
    lineBand = QuotaIndicatorSlots::band(snapshot.remainingPercent);

    // Used up from a reading at 100 % until the next reading below it, or until now.
    std::optional<Instant> usedUpSince;
    for (const auto& point : readings->shortWindow) {
        if (point.usedPercent >= 100) {
            usedUpSince = usedUpSince.value_or(point.at);
        } else if (usedUpSince) {
            shortWindowSpans.push_back({x(*usedUpSince), x(point.at)});
            usedUpSince.reset();
        }
    }
    if (usedUpSince) {
        const Instant latest = std::max(now, snapshot.checkedAt);
        shortWindowSpans.push_back({x(*usedUpSince), x(std::min(latest, resetsAt))});
    }

    // Along the bottom: each day's short name centred in what the window holds of it, where it
    // fits; a shorter window by the hour, each time under its line, as many as have room.
    const double axisTop = plot.bottom + kStripGap;
    if (readsByDays(*readings)) {
        const auto midnights = localMidnights(startsAt, resetsAt);
        Instant dayStart = startsAt;
        for (std::size_t i = 0; i <= midnights.size(); ++i) {
            const Instant dayEnd = i < midnights.size() ? midnights[i] : resetsAt;
            if (i < midnights.size()) {
                timeLines.push_back(x(dayEnd));
            }
            auto label = labelAt(DisplayFormatters::shortWeekday(dayStart), 0, axisTop, metrics);
            const double labelWidth = label.box.right;
            if (labelWidth + 2 <= x(dayEnd) - x(dayStart)) {
                const double centre = (x(dayStart) + x(dayEnd)) / 2;
                label.box.left = centre - labelWidth / 2;
                label.box.right = centre + labelWidth / 2;
                timeLabels.push_back(std::move(label));
            }
            dayStart = dayEnd;
        }
    } else {
        // Whole local hours: a local midnight well before the window, on by the step, which
        // divides a day.
        const auto anchor = DisplayFormatters::nextLocalMidnight(startsAt - Seconds(2 * 86400));
        const double hourWidth = (plot.right - plot.left) * kSecondsPerHour / span;
        const double widest = metrics.width(DisplayFormatters::resetTime(startsAt));
        double step = 12;
        for (double hours : {1.0, 2.0, 3.0, 4.0, 6.0}) {
            if (hours * hourWidth >= widest + kLabelGap) {
                step = hours;
                break;
            }
        }
        if (anchor) {
            const double stepSeconds = step * kSecondsPerHour;
            const double first = std::floor((startsAt - *anchor).count() / stepSeconds) + 1;
            for (Instant tick = *anchor + Seconds(first * stepSeconds); tick < resetsAt;
                 tick += Seconds(stepSeconds)) {
                timeLines.push_back(x(tick));
                auto label = labelAt(DisplayFormatters::resetTime(tick), 0, axisTop, metrics);
                const double labelWidth = label.box.right;
                label.box.left = x(tick) - labelWidth / 2;
                label.box.right = x(tick) + labelWidth / 2;
                if (label.box.left >= plot.left && label.box.right <= width) {
                    timeLabels.push_back(std::move(label));
                }
            }
        }
    }

    // On top: the reset's label against the right edge; the run-out's centred over its mark,
    // moved left of the reset's where they would meet. Where both cannot fit, the run-out wins:
    // the reset is also the plot's end and has its own row.
    resetMark.x = plot.right;
    resetMark.label = labelAt(WeekChartTexts::resetMark(resetsAt, now), 0, 0, metrics);
    const double resetWidth = resetMark.label->box.right;
    resetMark.label->box.left = width - resetWidth;
    resetMark.label->box.right = width;
    if (resetMark.label->box.left < plot.left) {
        resetMark.label.reset();
    }
    if (paceRunsOut && readings->pace->projectedExhaustion) {
        Mark mark{paceTo->x,
                  labelAt(WeekChartTexts::runOutMark(*readings->pace->projectedExhaustion, now), 0,
                          0, metrics)};
        const double labelWidth = mark.label->box.right;
        auto place = [&](double left) {
            mark.label->box.left = left;
            mark.label->box.right = left + labelWidth;
        };
        place(std::clamp(mark.x - labelWidth / 2, plot.left,
                         std::max(plot.left, width - labelWidth)));
        if (resetMark.label && mark.label->box.right + kLabelGap > resetMark.label->box.left) {
            const double left = resetMark.label->box.left - kLabelGap - labelWidth;
            if (left >= plot.left) {
                place(left);
            } else {
                resetMark.label.reset();
            }
        }
        if (mark.label->box.right > width) {
            mark.label.reset();
        }
        runOutMark = std::move(mark);
    }
}

std::optional<WeekChartGeometry::Probe> WeekChartGeometry::probe(double pointerX) const {
    if (isEmpty || line.empty() || !(plot.right > plot.left)) {
        return std::nullopt;
    }
    const Sample& last = line.back();
    // Beyond the last reading the pace goes on, as far as it is drawn, and reads as drawn.
    if (pointerX > last.point.x && paceFrom && paceTo && paceEndsAt_ && pointerX <= paceTo->x) {
        const double fraction =
            paceTo->x > paceFrom->x ? (pointerX - paceFrom->x) / (paceTo->x - paceFrom->x) : 1;
        const Instant at = last.at + (*paceEndsAt_ - last.at) * fraction;
        const double remaining =
            last.remainingPercent + (paceEndRemaining_ - last.remainingPercent) * fraction;
        return Probe{{pointerX, paceFrom->y + (paceTo->y - paceFrom->y) * fraction},
                     at,
                     remaining,
                     true,
                     WeekChartTexts::projectionTip(remaining, at, now)};
    }
    if (pointerX < line.front().point.x - kProbeReach || pointerX > last.point.x + kProbeReach) {
        return std::nullopt;
    }
    auto after =
        std::lower_bound(line.begin(), line.end(), pointerX,
                         [](const Sample& sample, double x) { return sample.point.x < x; });
    auto nearest = after == line.end() ? std::prev(after) : after;
    if (after != line.begin() &&
        (after == line.end() || pointerX - std::prev(after)->point.x < after->point.x - pointerX)) {
        nearest = std::prev(after);
    }
    return Probe{nearest->point, nearest->at, nearest->remainingPercent, false,
                 WeekChartTexts::readingTip(nearest->remainingPercent, nearest->at, now)};
}

std::optional<std::string> WeekChartGeometry::description(const MonitorView& monitor, Instant now) {
    const auto readings = windowReadings(monitor, now);
    if (!readings) {
        return std::nullopt;
    }
    const RateLimitSnapshot& snapshot = *readings->snapshot;
    WeekChartTexts::Summary summary;
    summary.weekly = snapshot.isWeekly;
    summary.windowMinutes = snapshot.windowDurationMins;
    summary.remainingPercent = snapshot.remainingPercent;
    summary.checkedAt = snapshot.checkedAt;
    summary.resetsAt = readings->resetsAt;
    if (readsByDays(*readings)) {
        // The last reading of each day that ended by now.
        auto reading = readings->weekly.begin();
        for (const Instant midnight : localMidnights(readings->startsAt, readings->resetsAt)) {
            if (midnight > now) {
                break;
            }
            std::optional<WeekHistory::Point> lastOfDay;
            for (; reading != readings->weekly.end() && reading->at < midnight; ++reading) {
                lastOfDay = *reading;
            }
            if (lastOfDay) {
                summary.earlierDays.push_back({lastOfDay->at, remainingOf(lastOfDay->usedPercent)});
            }
        }
    }
    if (const auto& pace = readings->pace; pace && pace->kind == PaceEstimate::Kind::projected) {
        if (pace->beforeReset && pace->projectedExhaustion) {
            summary.runsOutAt = pace->projectedExhaustion;
        } else {
            summary.lastsUntilReset = true;
        }
    }
    return WeekChartTexts::description(summary, now);
}

}  // namespace tallyglass

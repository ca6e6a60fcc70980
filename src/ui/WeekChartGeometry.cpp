#include "ui/WeekChartGeometry.h"

#include <algorithm>
#include <cmath>

#include "text/Formatters.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {
namespace {

constexpr double kSecondsPerHour = 3600;

bool earlier(const WeekHistory::Point& a, const WeekHistory::Point& b) {
    return a.at < b.at;
}

// A week read every second holds hundreds of thousands of points, and stroking them all costs
// the painter buffers that grow with the count and are kept. Within one pixel column the line
// only needs where it enters and leaves the column and its highest and lowest point there, in
// time order: the same picture from at most four points a column.
std::vector<WeekChartGeometry::Point> thinnedToColumns(
    const std::vector<WeekChartGeometry::Point>& line) {
    std::vector<WeekChartGeometry::Point> kept;
    for (std::size_t begin = 0; begin < line.size();) {
        const double column = std::floor(line[begin].x);
        std::size_t end = begin;
        std::size_t lowest = begin;
        std::size_t highest = begin;
        while (end < line.size() && std::floor(line[end].x) == column) {
            lowest = line[end].y > line[lowest].y ? end : lowest;
            highest = line[end].y < line[highest].y ? end : highest;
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

}  // namespace

WeekChartGeometry::WeekChartGeometry(const MonitorView& monitor, Instant now, double width,
                                     double height)
    : width(width), height(height) {
    const auto& snapshot = monitor.state.snapshot();
    if (!snapshot || snapshot->windowDurationMins <= 0 || !(width > 0) || !(height > 0)) {
        return;
    }
    isEmpty = false;
    const Instant resetsAt = snapshot->resetsAt;
    const Instant startsAt = resetsAt - Seconds(snapshot->windowDurationMins * 60.0);
    const double span = (resetsAt - startsAt).count();
    auto x = [&](Instant at) {
        return std::clamp((at - startsAt).count() / span, 0.0, 1.0) * width;
    };
    auto y = [&](double used) { return height - std::clamp(used, 0.0, 100.0) / 100 * height; };

    // Only this window's readings, none from after now (a clock set back leaves some "ahead"),
    // in time order; the reading on display is always among them.
    std::vector<WeekHistory::Point> weekly;
    std::vector<WeekHistory::Point> shortWindow;
    const Instant latest = std::max(now, snapshot->checkedAt);
    auto inWindow = [&](const WeekHistory::Point& point) {
        return point.at >= startsAt && point.at <= resetsAt && point.at <= latest;
    };
    if (const auto& history = monitor.weekHistory;
        history && history->resetsAt == resetsAt && history->limitId == snapshot->limitId) {
        std::copy_if(history->weekly.begin(), history->weekly.end(), std::back_inserter(weekly),
                     inWindow);
        std::copy_if(history->shortWindow.begin(), history->shortWindow.end(),
                     std::back_inserter(shortWindow), inWindow);
    }
    const WeekHistory::Point current{snapshot->checkedAt, snapshot->usedPercent};
    if (std::find(weekly.begin(), weekly.end(), current) == weekly.end() && inWindow(current)) {
        weekly.push_back(current);
    }
    std::stable_sort(weekly.begin(), weekly.end(), earlier);
    std::stable_sort(shortWindow.begin(), shortWindow.end(), earlier);
    for (const auto& point : weekly) {
        usedLine.push_back({x(point.at), y(point.usedPercent)});
    }
    usedLine = thinnedToColumns(usedLine);

    if (const auto& pace = monitor.pace;
        pace && pace->resetsAt == resetsAt && pace->ratePercentPerHour && !usedLine.empty()) {
        const auto& last = weekly.back();
        paceFrom = usedLine.back();
        const double rate = std::max(0.0, *pace->ratePercentPerHour);
        if (pace->beforeReset && pace->projectedExhaustion) {
            paceTo = Point{x(*pace->projectedExhaustion), y(100)};
            paceRunsOut = true;
        } else {
            const double hours = std::max(0.0, (resetsAt - last.at).count() / kSecondsPerHour);
            paceTo = Point{width, y(last.usedPercent + rate * hours)};
        }
    }

    if (now >= startsAt && now <= resetsAt) {
        nowX = x(now);
    }

    // The glyph's bands: one cell or less left is the alarm, two the caution.
    const double cell = 100.0 / static_cast<double>(QuotaIndicatorSlots::totalSlots);
    bands = {{QuotaIndicatorBand::healthy, y(100 - 2 * cell), y(0)},
             {QuotaIndicatorBand::caution, y(100 - cell), y(100 - 2 * cell)},
             {QuotaIndicatorBand::alarm, y(100), y(100 - cell)}};
    lineBand = QuotaIndicatorSlots::band(snapshot->remainingPercent);

    // Used up from a reading at 100 % until the next reading below it, or until now.
    std::optional<Instant> usedUpSince;
    for (const auto& point : shortWindow) {
        if (point.usedPercent >= 100) {
            usedUpSince = usedUpSince.value_or(point.at);
        } else if (usedUpSince) {
            shortWindowSpans.push_back({x(*usedUpSince), x(point.at)});
            usedUpSince.reset();
        }
    }
    if (usedUpSince) {
        shortWindowSpans.push_back({x(*usedUpSince), x(std::min(latest, resetsAt))});
    }

    accessibleDescription =
        "Used " +
        DisplayFormatters::plainDecimal(std::round(std::clamp(snapshot->usedPercent, 0.0, 100.0))) +
        " % since " + DisplayFormatters::weekday(startsAt);
    if (const auto& pace = monitor.pace;
        pace && pace->resetsAt == resetsAt && pace->kind == PaceEstimate::Kind::projected) {
        // The pace row's own words, lower-cased to follow the semicolon.
        std::string text = StatusPopoverTexts::paceText(*pace, now);
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        accessibleDescription += "; " + text;
    }
}

}  // namespace tallyglass

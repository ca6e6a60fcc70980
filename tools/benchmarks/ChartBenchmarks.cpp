// The week chart's geometry, made on each view, size or font change of the popover: a week as the
// store keeps it (a change every few minutes) and the worst case, a change at every 5-second poll.
//
//   tallyglass_chart_benchmarks [benchmark flags]

#include <memory>

#include <benchmark/benchmark.h>

#include "text/Formatters.h"
#include "ui/WeekChartGeometry.h"

namespace {

using namespace tallyglass;

constexpr double kWeek = 7 * 86400;

// Four days into a week, read every `step` seconds, each reading up a little.
MonitorView weekReadEvery(double step) {
    const Instant resetsAt = instantFromSeconds(1735000000);
    const Instant checkedAt = resetsAt - Seconds(3 * 86400);
    auto week = std::make_shared<WeekHistory>();
    week->limitId = "codex";
    week->resetsAt = resetsAt;
    week->windowMinutes = 10080;
    const Instant start = resetsAt - Seconds(kWeek);
    const double count = (checkedAt - start).count() / step;
    for (double i = 0; i < count; ++i) {
        week->weekly.push_back({start + Seconds(i * step), 60 * i / count});
    }
    RateLimitSnapshot snapshot;
    snapshot.limitId = "codex";
    snapshot.usedPercent = 60;
    snapshot.remainingPercent = 40;
    snapshot.windowDurationMins = 10080;
    snapshot.resetsAt = resetsAt;
    snapshot.checkedAt = checkedAt;
    MonitorView view;
    view.state = MonitorState::ready(snapshot);
    view.weekHistory = week;
    PaceEstimate pace;
    pace.kind = PaceEstimate::Kind::projected;
    pace.ratePercentPerHour = 0.8;
    pace.projectedExhaustion = checkedAt + Seconds(50 * 3600);
    pace.beforeReset = true;
    pace.resetsAt = resetsAt;
    pace.at = checkedAt;
    view.pace = pace;
    return view;
}

void chartGeometry(benchmark::State& state) {
    DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    const auto view = weekReadEvery(static_cast<double>(state.range(0)));
    const Instant now = view.state.snapshot()->checkedAt;
    for (auto _ : state) {
        WeekChartGeometry chart(view, now, 350, WeekChartGeometry::defaultHeight);
        benchmark::DoNotOptimize(chart.line.data());
    }
    state.counters["readings"] = static_cast<double>(view.weekHistory->weekly.size());
}
BENCHMARK(chartGeometry)->Arg(240)->Arg(5)->Unit(benchmark::kMillisecond);

void chartDescription(benchmark::State& state) {
    DisplayFormatters::setFormattingEnvironment({"en_US", "America/New_York", "/home/me"});
    const auto view = weekReadEvery(static_cast<double>(state.range(0)));
    const Instant now = view.state.snapshot()->checkedAt;
    for (auto _ : state) {
        benchmark::DoNotOptimize(WeekChartGeometry::description(view, now));
    }
}
BENCHMARK(chartDescription)->Arg(240)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

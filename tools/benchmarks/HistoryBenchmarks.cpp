// The readings store's figures: one insert on the monitor's thread, loading the chart's window
// from eight weeks of 5-second polls, and the file those eight weeks make.
//
//   tallyglass_history_benchmarks [benchmark flags]
//   tallyglass_history_benchmarks --make-store PATH   (writes the eight weeks and exits; the
//                                                      --once start-up comparison reads it)

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "history/SqliteHistoryStore.h"
#include "support/Logging.h"

namespace {

namespace fs = std::filesystem;
using namespace tallyglass;

constexpr double kWeek = 7 * 86400;
constexpr double kPoll = 5;
constexpr double kWeeks = 8;

struct Filled {
    double endsAt = 0;  // the last poll's instant
    double resetsAt = 0;
    std::size_t rows = 0;
};

// Eight weeks of polls every 5 seconds ending now: the weekly window goes up by 0.1 % every few
// minutes during the day, the 5-hour window with it; HistoryRules thin the plateaus as the
// monitor's store does. Only what the rule stores is written through record().
Filled fill(ReadingHistory& store, double now) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> minutes(2, 6);
    const double start = now - kWeeks * kWeek;
    // The window on display at the end is five days old, as on a Friday.
    double resetsAt = start + 2 * 86400;
    double used = 0;
    double shortUsed = 0;
    double shortResetsAt = start + 5 * 3600;
    double nextChange = start + 60 * minutes(random);
    std::optional<HistoryReading> lastWeekly;
    std::optional<HistoryReading> lastShort;
    Filled filled;
    for (double at = start; at <= now; at += kPoll) {
        if (at >= resetsAt) {
            resetsAt += kWeek;
            used = 0;
        }
        if (at >= shortResetsAt) {
            shortResetsAt += 5 * 3600;
            shortUsed = 0;
        }
        const double hour = std::fmod(at / 3600, 24);
        if (at >= nextChange) {
            nextChange = at + 60 * minutes(random);
            if (hour >= 8 && hour < 19) {
                used = std::min(100.0, used + 0.1);
                shortUsed = std::min(100.0, shortUsed + 2);
            }
        }
        const HistoryReading weekly{instantFromSeconds(at),
                                    "codex",
                                    HistoryWindow::weekly,
                                    used,
                                    10080,
                                    instantFromSeconds(resetsAt),
                                    "/usr/local/bin/codex"};
        const HistoryReading shortWindow{instantFromSeconds(at),
                                         "codex",
                                         HistoryWindow::shortWindow,
                                         shortUsed,
                                         300,
                                         instantFromSeconds(shortResetsAt),
                                         "/usr/local/bin/codex"};
        for (auto [row, last] : {std::pair{&weekly, &lastWeekly}, {&shortWindow, &lastShort}}) {
            if (HistoryRules::shouldStore(*last, *row)) {
                store.record(*row);
                *last = *row;
                ++filled.rows;
            }
        }
    }
    filled.endsAt = now;
    filled.resetsAt = resetsAt;
    return filled;
}

std::uintmax_t storeBytes(const fs::path& file,
                          std::initializer_list<const char*> suffixes = {"", "-wal"}) {
    std::uintmax_t total = 0;
    for (const char* suffix : suffixes) {
        std::error_code error;
        const auto size = fs::file_size(file.string() + suffix, error);
        total += error ? 0 : size;
    }
    return total;
}

struct FullStore {
    fs::path folder;
    fs::path file;
    std::unique_ptr<SqliteHistoryStore> store;
    Filled filled;

    FullStore() {
        std::string pattern = (fs::temp_directory_path() / "tallyglass-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        file = folder / "history.sqlite3";
        store = SqliteHistoryStore::open(file.string(), {});
        filled = fill(*store, 1'800'000'000);
    }
    ~FullStore() {
        store.reset();
        fs::remove_all(folder);
    }
};

FullStore& fullStore() {
    static FullStore* const instance = new FullStore;
    return *instance;
}

void setPercentiles(benchmark::State& state, std::vector<double>& microseconds) {
    if (microseconds.empty()) {
        return;
    }
    std::sort(microseconds.begin(), microseconds.end());
    auto at = [&](double q) {
        return microseconds[std::min(microseconds.size() - 1,
                                     static_cast<std::size_t>(q * microseconds.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = microseconds.back();
}

// One applied reading as the monitor writes it: the weekly row and the short one, each a changed
// value (a plateau skips the insert and costs only the read of the last row).
void BM_RecordReading(benchmark::State& state) {
    auto& full = fullStore();
    double at = full.filled.endsAt;
    double used = 50;
    std::vector<double> samples;
    for (auto _ : state) {
        at += kPoll;
        used = used >= 99 ? 1 : used + 0.1;
        const auto begin = std::chrono::steady_clock::now();
        const HistoryReading rows[] = {
            {instantFromSeconds(at), "codex", HistoryWindow::weekly, used, 10080,
             instantFromSeconds(full.filled.resetsAt), "/usr/local/bin/codex"},
            {instantFromSeconds(at), "codex", HistoryWindow::shortWindow, used, 300,
             instantFromSeconds(at + 3600), "/usr/local/bin/codex"}};
        full.store->record(rows);
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                .count());
    }
    setPercentiles(state, samples);
}
BENCHMARK(BM_RecordReading)->Unit(benchmark::kMicrosecond)->Iterations(5000);

// What the monitor reads when a window comes on display: its weekly and short readings.
void BM_LoadChartWindow(benchmark::State& state) {
    auto& full = fullStore();
    HistoryQuery query;
    query.limitId = "codex";
    query.since = instantFromSeconds(full.filled.resetsAt - kWeek);
    query.until = instantFromSeconds(full.filled.endsAt + 1);
    std::size_t rows = 0;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        query.window = HistoryWindow::weekly;
        rows = full.store->readings(query).size();
        query.window = HistoryWindow::shortWindow;
        rows += full.store->readings(query).size();
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                .count());
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
    setPercentiles(state, samples);
}
BENCHMARK(BM_LoadChartWindow)->Unit(benchmark::kMillisecond);

// Start-up's clean-up over the full store: nothing is old enough, so this is the scan alone.
void BM_RemoveExpiredReadings(benchmark::State& state) {
    auto& full = fullStore();
    for (auto _ : state) {
        full.store->removeReadingsBefore(
            instantFromSeconds(full.filled.endsAt - HistoryRules::retention));
    }
}
BENCHMARK(BM_RemoveExpiredReadings)->Unit(benchmark::kMillisecond);

void BM_FileSize(benchmark::State& state) {
    auto& full = fullStore();
    for (auto _ : state) {
        benchmark::DoNotOptimize(storeBytes(full.file));
    }
    state.counters["stored_rows"] = static_cast<double>(full.filled.rows);
    state.counters["file_MB"] = static_cast<double>(storeBytes(full.file, {""})) / 1e6;
    state.counters["wal_MB"] = static_cast<double>(storeBytes(full.file, {"-wal"})) / 1e6;
}
BENCHMARK(BM_FileSize)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    tallyglass::setLogSinks({});
    if (argc == 3 && std::string(argv[1]) == "--make-store") {
        auto store = SqliteHistoryStore::open(argv[2], {});
        // Ending now, so the program's start-up finds the current window in it.
        const auto filled = fill(*store, secondsSinceEpoch(currentInstant()));
        std::printf("%zu rows, %.2f MB\n", filled.rows,
                    static_cast<double>(storeBytes(argv[2])) / 1e6);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

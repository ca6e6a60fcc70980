/*
 * Checks that WeekRecord keeps notice marks and weekly readings, for its own lifetime without a
 * store and beyond it with one. The fixture gives each test its own folder, and each openStore
 * call opens the same SQLite file there, so two WeekRecord objects stand in for two runs that
 * share only that file. Readings are built at minute offsets from one fixed start, which makes
 * windows and rates exact.
 */
#include "monitor/WeekRecord.h"

#include <unistd.h>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "history/SqliteHistoryStore.h"

namespace tallyglass {
namespace {

constexpr double kStart = 1'800'000'000;
constexpr double kReset = kStart + 3 * 86400;

RateLimitSnapshot reading(double minutes, double used, double resetsAt = kReset) {
    RateLimitSnapshot s;
    s.limitId = "codex";
    s.usedPercent = used;
    s.remainingPercent = 100 - used;
    s.windowDurationMins = 10080;
    s.resetsAt = instantFromSeconds(resetsAt);
    s.checkedAt = instantFromSeconds(kStart + minutes * 60);
    s.sourcePath = "/usr/bin/codex";
    return s;
}

class WeekRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running in parallel from sharing a database
        // file.
        folder_ = std::filesystem::temp_directory_path() /
                  ("tallyglass-week-record-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::shared_ptr<ReadingHistory> openStore() const {
        return SqliteHistoryStore::open((folder_ / "history.sqlite3").string(), {});
    }

    // Each reading kept as of its own check time.
    static void keepAll(WeekRecord& record, std::initializer_list<RateLimitSnapshot> readings) {
        for (const auto& r : readings) {
            record.keep(r, r.checkedAt);
        }
    }

private:
    std::filesystem::path folder_;
};

TEST_F(WeekRecordTest, MarksAreThisRunsWithoutAStoreAndEveryRunsWithOne) {
    const auto window = instantFromSeconds(kReset);
    WeekRecord alone(nullptr);
    EXPECT_FALSE(alone.isMarked("paceAlert", "codex", window));
    alone.setMark("paceAlert", "codex", window, true);
    EXPECT_TRUE(alone.isMarked("paceAlert", "codex", window));
    EXPECT_FALSE(alone.isMarked("paceAlert", "spark", window));
    EXPECT_FALSE(alone.isMarked("limitBlocked-weeklyWindow", "codex", window));
    // A new record without a store sees nothing of the mark just set, so marks are held per
    // object, not in a static.
    EXPECT_FALSE(WeekRecord(nullptr).isMarked("paceAlert", "codex", window));

    WeekRecord first(openStore());
    first.setMark("limitBlocked-shortWindow", "codex", window, true);
    WeekRecord second(openStore());  // the other process, or the next run
    EXPECT_TRUE(second.isMarked("limitBlocked-shortWindow", "codex", window));
    // The reset time is part of the key: one second later counts as another window.
    EXPECT_FALSE(second.isMarked("limitBlocked-shortWindow", "codex", window + Seconds(1)));
    // Taken back (a notice that was not shown): no run counts it told.
    first.setMark("limitBlocked-shortWindow", "codex", window, false);
    EXPECT_FALSE(first.isMarked("limitBlocked-shortWindow", "codex", window));
    // This same object answered true above, so it must notice a removal made through another
    // record after its own first lookup.
    EXPECT_FALSE(second.isMarked("limitBlocked-shortWindow", "codex", window));
}

TEST_F(WeekRecordTest, AWindowGoesOnFromTheStoredReadingsAndANewWindowStartsAfresh) {
    {
        WeekRecord earlier(openStore());
        keepAll(earlier, {reading(0, 10), reading(10, 11)});
    }
    WeekRecord record(openStore());
    // Opening the store loads nothing visible: without a kept reading, there is no week or pace
    // yet.
    EXPECT_EQ(record.week(), nullptr);
    EXPECT_EQ(record.pace(), std::nullopt);
    keepAll(record, {reading(30, 13), reading(31, 13)});
    ASSERT_TRUE(record.week());
    // The stored two, then this run's: the unchanged reading a minute on waits for the plateau.
    ASSERT_EQ(record.week()->weekly.size(), 3u);
    EXPECT_EQ(record.week()->weekly.front().at, instantFromSeconds(kStart));
    ASSERT_EQ(record.pace()->kind, PaceEstimate::Kind::projected);
    // From 10% at minute 0 to 13% at minute 30 is 3 points in half an hour, so 6 an hour; counting
    // to minute 31 gives about 5.8, still within the tolerance.
    EXPECT_NEAR(*record.pace()->ratePercentPerHour, 6, 0.5);

    const auto shown = record.week();
    // A reset seven days later begins the next window, whose single reading is too little for a
    // pace.
    keepAll(record, {reading(40, 1, kReset + 7 * 86400)});
    EXPECT_EQ(shown->weekly.size(), 3u);  // what was handed out stays as it was
    EXPECT_EQ(record.week()->weekly.size(), 1u);
    EXPECT_EQ(record.pace()->kind, PaceEstimate::Kind::notEnoughReadings);
}

}  // namespace
}  // namespace tallyglass

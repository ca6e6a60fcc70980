// The tray program's process-wide services: one monitor, whoever asks first.

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppServices.h"

namespace tallyglass {
namespace {

TEST(AppServicesTest, RacingFirstUsesGetOneMonitorThatStopsCleanly) {
    // Read once, at the first use: a fixture and a fixed permission, so nothing is run or asked.
    ::setenv("TALLYGLASS_FIXTURE", TALLYGLASS_TEST_DATA_DIR "/../demo/rate-limits.json", 1);
    ::setenv("TALLYGLASS_NOTIFICATION_STATE", "authorized", 1);

    std::vector<LimitMonitor*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &AppServices::monitor(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::set<LimitMonitor*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen.front()->view().state, MonitorState::idle());  // created, nothing started
    EXPECT_EQ(seen.front()->view().sourcePath, "Resolving");
    EXPECT_EQ(seen.front()->configuration().fixturePath.has_value(), true);

    // Without a Qt loop the quit job still runs to its end (terminate), and the thread ends.
    EXPECT_TRUE(AppServices::shutDown());
    EXPECT_TRUE(AppServices::application().hasTerminated());
}

}  // namespace
}  // namespace tallyglass

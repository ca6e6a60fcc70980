/*
 * Drives LimitMonitor through whole runs in virtual time, with fakes for the notifier, the
 * application and the Codex client, and checks the views it publishes, the notices it posts and
 * the clients it starts and stops. A test prepares input as a fixture file or as scripted client
 * outcomes, makes the monitor, starts it and then moves the clock; posted work runs only while the
 * clock is advanced. Later fixtures build on MonitorTest for pace alerts, history shared between
 * runs, block notices and reads at resets. The last two tests leave virtual time and use real
 * timers or a second thread.
 */
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "MonitorTestSupport.h"
#include "history/SqliteHistoryStore.h"
#include "limits/LimitBlock.h"
#include "monitor/LimitMonitor.h"
#include "support/LogCapture.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using testing::FakeApplication;
using testing::FakeClient;
using testing::FakeNotifier;
using testing::VirtualClock;
using Kind = MonitorState::Kind;

constexpr double kStart = 1'800'000'000;  // the virtual clock's start, seconds since 1970
const std::string kCodexPath = "/opt/codex/bin/codex";
const std::string kLaunch = "4b0c1c2e-3f5a-4d6b-8c7d-9e0f1a2b3c4d";

// This is kStart plus 300,000 seconds, a little under three and a half days, and the same moment
// that envelopeOutcome uses. Fixture tests and client tests therefore see the same weekly reset.
constexpr double kFixtureResetsAt = 1'800'300'000;

// Without creditExpiresAt the credits member is left out altogether instead of being sent empty.
// The three braces close the window, the bucket and the map, so the credits land beside the map at
// the top level. The count is fixed at 2, which the expiry notice test relies on.
std::string fixtureJson(double usedPercent, std::optional<double> creditExpiresAt = std::nullopt,
                        double resetsAt = kFixtureResetsAt) {
    std::string credits;
    if (creditExpiresAt) {
        credits = R"(, "rateLimitResetCredits": {"availableCount": 2, "credits": [)"
                  R"({"id": "c1", "status": "available", "expiresAt": )" +
                  std::to_string(*creditExpiresAt) + "}]}";
    }
    return R"({"rateLimitsByLimitId": {"codex": {"limitId": "codex", "secondary": )"
           R"({"usedPercent": )" +
           std::to_string(usedPercent) + R"(, "windowDurationMins": 10080, "resetsAt": )" +
           std::to_string(resetsAt) + "}}}" + credits + "}";
}

// Shared ground for the monitor tests: a directory of its own, fakes that the test can inspect,
// and a log of the published views. Set resolvedPath, nextClientOutcomes or the notifier's status
// before the step that should see them, since the fakes look at them when they are called.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name go into the path so that tests running in parallel
        // processes do not overwrite each other's fixture.
        directory_ = std::filesystem::temp_directory_path() /
                     ("tallyglass-monitor-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory_);
        fixturePath = (directory_ / "limits.json").string();
    }
    void TearDown() override {
        // The monitor goes first, so that it is not left reading a fixture or holding a history
        // store in a directory that is being deleted.
        monitor.reset();
        std::filesystem::remove_all(directory_);
    }

    // The temporary stream is closed at the end of the statement, so the text is complete on disk
    // before the clock moves on to the next read. An existing file is replaced, not appended to.
    void writeFixture(const std::string& text) { std::ofstream(fixturePath) << text; }

    AppConfiguration fixtureConfiguration(double pollInterval = 300) {
        AppConfiguration configuration;
        configuration.fixturePath = fixturePath;
        configuration.pollInterval = pollInterval;
        return configuration;
    }
    // Most tests follow one kept client across reads and pushes.
    AppConfiguration liveConfiguration(double pollInterval = 300) {
        AppConfiguration configuration;
        configuration.pollInterval = pollInterval;
        configuration.keepCodexRunning = true;
        return configuration;
    }
    AppConfiguration liveConfigurationPolling(double pollInterval, bool keep = false) {
        AppConfiguration configuration;
        configuration.pollInterval = pollInterval;
        configuration.keepCodexRunning = keep;
        return configuration;
    }

    // Wires the fakes into a monitor and begins recording its views, but does not start it. The
    // callbacks capture the fixture object, so they see later changes to resolvedPath and
    // nextClientOutcomes. Some tests call this again after resetting the monitor; published and
    // the clock then simply carry on.
    void makeMonitor(AppConfiguration configuration) {
        LimitMonitor::Dependencies dependencies;
        dependencies.notifier = notifier;
        dependencies.application = application;
        dependencies.clock = clock;
        dependencies.launchIdentifier = kLaunch;
        dependencies.resolver = [this] { return resolve(); };
        dependencies.clientFactory = [this](const std::string& path, double timeout) {
            // The entry is written before the new client exists. Its count therefore tells whether
            // the old child was already stopped when the next one was made, which is an order that
            // could not be seen afterwards. The timeout is cut to whole seconds.
            factoryLog.push_back(path + " " + std::to_string(static_cast<int>(timeout)) +
                                 " (earlier clients stopped: " + std::to_string(stoppedClients()) +
                                 ")");
            auto client = std::make_shared<FakeClient>(io, path);
            // The outcomes are copied, not used up: a second client starts again at the first
            // entry of the list. A client with fewer outcomes than reads leaves the extra read
            // waiting until script() supplies an answer, and several tests use that to hold a
            // refresh open.
            for (auto& outcome : nextClientOutcomes) {
                client->outcomes.push_back(outcome);
            }
            clients.push_back(client);
            return client;
        };
        monitor = LimitMonitor::create(io.get_executor(), std::move(configuration),
                                       std::move(dependencies), BuildIdentity{"1.2", "34"});
        monitor->addObserver([this](const MonitorView& view) { published.push_back(view); });
    }

    // Answers with whatever resolvedPath holds at the time of the call, so a test can move or
    // remove Codex between two refreshes.
    asio::awaitable<std::optional<std::string>> resolve() {
        ++resolveCalls;
        co_return resolvedPath;
    }

    int stoppedClients() const {
        int count = 0;
        for (const auto& client : clients) {
            // A client counts once however often it was stopped.
            count += client->stops > 0 ? 1 : 0;
        }
        return count;
    }

    // Runs everything that is ready now, without moving virtual time.
    void settle() { clock->advance(Seconds(0)); }

    // An observer throws once, at the first view that throwsAt picks: the refresh still ends with
    // isRefreshing false, published, and neither a manual refresh nor the poll loop is shut out.
    void expectRefreshingEndsAfterAThrow(const std::function<bool(const MonitorView&)>& throwsAt);

    const MonitorView& view() const { return monitor->view(); }

    // Runs of equal kinds are folded into one, so views that differ only in other fields do not
    // matter: idle, loading, loading, ready gives idle, loading, ready.
    std::vector<Kind> publishedKinds() const {
        std::vector<Kind> kinds;
        for (const auto& view : published) {
            if (kinds.empty() || kinds.back() != view.state.kind()) {
                kinds.push_back(view.state.kind());
            }
        }
        return kinds;
    }

    // Counts the changes of isRefreshing from false to true, not the views that have it set.
    // Several views published during one refresh still count as one start.
    int refreshesStarted() const {
        int count = 0;
        bool previous = false;
        for (const auto& view : published) {
            count += (view.isRefreshing && !previous) ? 1 : 0;
            previous = view.isRefreshing;
        }
        return count;
    }

    // Must stay declared before the clock, whose default initializer below uses it. Members are
    // destroyed in reverse order, so it also outlives the clock, the clients and the monitor.
    asio::io_context io;
    std::shared_ptr<VirtualClock> clock =
        std::make_shared<VirtualClock>(io, instantFromSeconds(kStart));
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeApplication> application = std::make_shared<FakeApplication>();
    std::optional<std::string> resolvedPath = kCodexPath;
    int resolveCalls = 0;
    std::vector<FakeClient::Outcome> nextClientOutcomes;
    std::vector<std::shared_ptr<FakeClient>> clients;
    std::vector<std::string> factoryLog;
    std::vector<MonitorView> published;
    std::shared_ptr<LimitMonitor> monitor;
    std::string fixturePath;

private:
    std::filesystem::path directory_;
};

// The kind of each posted notice as its identifier names it: "lowQuota", "limitBlocked",
// "reset-expiry", ...
std::vector<std::string> postedKinds(const FakeNotifier& notifier) {
    std::vector<std::string> kinds;
    for (const auto& identifier : notifier.identifiers()) {
        // Every identifier is expected to begin with this prefix. What follows is cut at the next
        // hyphen, so "tallyglass-lowQuota-..." gives "lowQuota". The expiry kind contains a hyphen
        // itself and would come out as "reset", hence its own case.
        const auto rest = identifier.substr(std::string("tallyglass-").size());
        kinds.push_back(rest.starts_with("reset-expiry") ? "reset-expiry"
                                                         : rest.substr(0, rest.find('-')));
    }
    return kinds;
}

FakeClient::Outcome envelopeOutcome(double usedPercent,
                                    std::optional<RateLimitResetCredits> credits = std::nullopt) {
    return {testing::envelopeWithUsed(usedPercent, kStart + 300'000, std::move(credits)), {}};
}

// Leaves the outcome's third field at its default. Tests where the error is the peer's own answer
// build the outcome by hand and set that field to true.
FakeClient::Outcome errorOutcome(std::string text) {
    return {std::nullopt, std::move(text)};
}

TEST_F(MonitorTest, StartsIdleAndResolvingAndReadsNothingBeforeStart) {
    writeFixture(fixtureJson(40));
    makeMonitor(fixtureConfiguration());
    settle();
    EXPECT_EQ(view().state, MonitorState::idle());
    EXPECT_EQ(view().sourcePath, "Resolving");
    EXPECT_EQ(view().notificationState, NotificationPermissionState::notDetermined);
    EXPECT_EQ(view().buildIdentity.displayText(), "v1.2 (34)");
    // Not even the permission is read before start().
    EXPECT_EQ(notifier->statusCalls, 0);
}

// The second start() comes before any work has run and the third after the first refresh, so both
// the pending and the running case are covered. One sleeper means one poll loop.
TEST_F(MonitorTest, StartTwiceRunsPermissionRefreshAndPollLoopOnce) {
    writeFixture(fixtureJson(40));
    makeMonitor(fixtureConfiguration());
    monitor->start();
    monitor->start();
    settle();
    monitor->start();
    settle();
    EXPECT_EQ(notifier->statusCalls, 1);
    EXPECT_EQ(refreshesStarted(), 1);
    EXPECT_EQ(clock->sleeperCount(), 1u);
}

TEST_F(MonitorTest, FixtureRefreshGoesFromIdleThroughLoadingToReady) {
    writeFixture(fixtureJson(37.5));
    makeMonitor(fixtureConfiguration());
    monitor->start();
    settle();
    EXPECT_THAT(publishedKinds(), ElementsAre(Kind::idle, Kind::loading, Kind::ready));
    ASSERT_TRUE(view().state.snapshot());
    // 37.5 used leaves 62.5. The snapshot names the whole fixture path while the view's own
    // sourcePath is the short word "Fixture".
    EXPECT_DOUBLE_EQ(view().state.snapshot()->remainingPercent, 62.5);
    EXPECT_EQ(view().state.snapshot()->checkedAt, instantFromSeconds(kStart));
    EXPECT_EQ(view().state.snapshot()->sourcePath, "Fixture: " + fixturePath);
    EXPECT_EQ(view().sourcePath, "Fixture");
    EXPECT_EQ(view().lastError, std::nullopt);
    EXPECT_FALSE(view().isRefreshing);
}

// No fixture has been written yet, so the first read fails. With no earlier snapshot to fall back
// on, the state itself becomes failed; compare the test below where a reading is already on
// display.
TEST_F(MonitorTest, FailedFirstRefreshRecoversAtTheNextPoll) {
    makeMonitor(fixtureConfiguration(60));
    testing::LogCapture logs;
    monitor->start();
    settle();
    const auto missing =
        "Could not read the fixture file \"" + fixturePath + "\": No such file or directory";
    EXPECT_EQ(view().state, MonitorState::failed(missing));
    EXPECT_EQ(view().lastError, missing);
    EXPECT_TRUE(logs.contains("LimitMonitor error: Refresh failed: " + missing));

    writeFixture(fixtureJson(10));
    // Exactly one poll interval after the failure: a failed refresh must not end the poll loop,
    // and the next success clears the error.
    clock->advance(Seconds(60));
    EXPECT_EQ(view().state.kind(), Kind::ready);
    EXPECT_EQ(view().lastError, std::nullopt);
    EXPECT_TRUE(logs.contains("LimitMonitor info: Updated weekly remaining 90.000000"));
}

TEST_F(MonitorTest, SettledViewsAreTheFirstRefreshsStartAndEachOutcome) {
    makeMonitor(fixtureConfiguration(60));
    std::vector<MonitorView> settled;
    monitor->addSettledObserver([&](const MonitorView& view) { settled.push_back(view); });
    monitor->start();
    settle();
    writeFixture(fixtureJson(10));
    clock->advance(Seconds(60));
    // One for the loading view, one for the failure and one for the reading. The start of the
    // second refresh is not a settled view, although ordinary observers do see it.
    ASSERT_EQ(settled.size(), 3u);
    EXPECT_EQ(settled[0].state.kind(), Kind::loading);
    EXPECT_TRUE(settled[0].isRefreshing);
    EXPECT_EQ(settled[1].state,
              MonitorState::failed("Could not read the fixture file \"" + fixturePath +
                                   "\": No such file or directory"));
    EXPECT_FALSE(settled[1].isRefreshing);
    // The new figure arrives together with the cleared error, never beside it.
    EXPECT_EQ(settled[2].state.kind(), Kind::ready);
    EXPECT_EQ(settled[2].lastError, std::nullopt);
    EXPECT_FALSE(settled[2].isRefreshing);
    EXPECT_GT(published.size(), settled.size());
}

TEST_F(MonitorTest, EachAppliedOrRejectedPushSettles) {
    nextClientOutcomes = {envelopeOutcome(40)};
    makeMonitor(liveConfiguration());
    std::vector<MonitorView> settled;
    monitor->addSettledObserver([&](const MonitorView& view) { settled.push_back(view); });
    monitor->start();
    settle();
    // Loading and the first reading. Each push below adds exactly one more.
    ASSERT_EQ(settled.size(), 2u);
    clients[0]->push(testing::envelopeWithUsed(70));
    settle();
    RateLimitsEnvelope withoutWeek = testing::envelopeWithUsed(40);
    // Both windows have to go. With only one of them left, the bucket could still give a reading,
    // as a 5-hour window alone is accepted.
    withoutWeek.rateLimitsByLimitId->at("codex").secondary.reset();
    withoutWeek.rateLimitsByLimitId->at("codex").primary.reset();
    clients[0]->push(withoutWeek);
    settle();
    ASSERT_EQ(settled.size(), 4u);
    EXPECT_DOUBLE_EQ(settled[2].state.snapshot()->remainingPercent, 30);
    EXPECT_EQ(settled[3].lastError, "The main Codex bucket did not include a weekly window.");
}

TEST_F(MonitorTest, FailingRefreshWhileReadyKeepsTheSnapshotAndSetsLastError) {
    writeFixture(fixtureJson(40));
    makeMonitor(fixtureConfiguration(60));
    monitor->start();
    settle();
    const auto shown = view().state;
    ASSERT_EQ(shown.kind(), Kind::ready);

    // An empty map and no rateLimits member: the file can be read, but it holds no main bucket.
    writeFixture(R"({"rateLimitsByLimitId": {}})");
    clock->advance(Seconds(60));
    EXPECT_EQ(view().state, shown);
    EXPECT_EQ(view().lastError, "The main Codex limit bucket was not returned.");
    // The kinds end at ready: the second refresh went back neither to loading nor to failed, so
    // the figure on display did not flicker.
    EXPECT_EQ(publishedKinds(), (std::vector{Kind::idle, Kind::loading, Kind::ready}));
}

// Only the first read has an outcome, so the second one hangs until the script below. It starts at
// 60 s and is answered at 560 s, which puts the third read at 620 s. An interval counted from the
// start of a refresh would have been over long before.
TEST_F(MonitorTest, PollIntervalCountsFromTheEndOfOneRefreshToTheStartOfTheNext) {
    nextClientOutcomes = {envelopeOutcome(40)};
    makeMonitor(liveConfigurationPolling(60, true));
    monitor->start();
    settle();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->reads, 1);

    clock->advance(Seconds(59));
    EXPECT_EQ(clients[0]->reads, 1);
    clock->advance(Seconds(1));
    EXPECT_EQ(clients[0]->reads, 2);  // this read waits for its answer

    clock->advance(Seconds(500));
    EXPECT_EQ(clients[0]->reads, 2);
    EXPECT_EQ(clock->sleeperCount(), 0u);  // no sleep while the refresh runs

    clients[0]->script(envelopeOutcome(41));
    clock->advance(Seconds(59));
    EXPECT_EQ(clients[0]->reads, 2);
    clock->advance(Seconds(1));
    EXPECT_EQ(clients[0]->reads, 3);
    // No sleep was shortened to make up for the slow refresh.
    EXPECT_THAT(clock->requestedSleeps(), ::testing::Each(Seconds(60)));
}

// The client has no outcomes, so the first refresh stays open for as long as the test needs. The
// two requests made meanwhile are dropped, not queued: once the answer is in, the count of reads
// is still 1. Only a request made after the end starts a second read.
TEST_F(MonitorTest, RefreshRequestedWhileOneRunsIsDropped) {
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_TRUE(view().isRefreshing);
    monitor->refreshNow();
    monitor->refreshNow();
    settle();
    EXPECT_EQ(clients[0]->reads, 1);

    clients[0]->script(envelopeOutcome(50));
    settle();
    EXPECT_FALSE(view().isRefreshing);
    EXPECT_EQ(clients[0]->reads, 1);
    monitor->refreshNow();
    clients[0]->script(envelopeOutcome(50));
    settle();
    EXPECT_EQ(clients[0]->reads, 2);
}

void MonitorTest::expectRefreshingEndsAfterAThrow(
    const std::function<bool(const MonitorView&)>& throwsAt) {
    writeFixture(fixtureJson(40));
    makeMonitor(fixtureConfiguration(60));
    bool thrown = false;
    monitor->addObserver([&](const MonitorView& v) {
        // The flag is set before the throw, so the observer fails only once and the later
        // refreshes run undisturbed.
        if (!thrown && throwsAt(v)) {
            thrown = true;
            throw std::runtime_error("observer failed");
        }
    });
    testing::LogCapture logs;
    monitor->start();
    settle();
    ASSERT_TRUE(thrown);
    EXPECT_FALSE(view().isRefreshing);
    EXPECT_FALSE(published.back().isRefreshing);
    EXPECT_TRUE(logs.contains(
        "LimitMonitor error: Refresh ended with an unexpected failure: observer failed"));

    // Two more reads show that both ways in are still open. The manual one brings 50 left, and the
    // poll 60 s later brings 30 left from 70 used. A flag stuck at true would have dropped both.
    writeFixture(fixtureJson(50));
    monitor->refreshNow();
    settle();
    EXPECT_DOUBLE_EQ(view().state.snapshot()->remainingPercent, 50);
    writeFixture(fixtureJson(70));
    clock->advance(Seconds(60));
    EXPECT_DOUBLE_EQ(view().state.snapshot()->remainingPercent, 30);
    EXPECT_FALSE(view().isRefreshing);
}

// Picks the first view that shows the reading, whatever its isRefreshing says, so the failure
// comes while the new snapshot is being applied.
TEST_F(MonitorTest, IsRefreshingReturnsToFalseWhenApplyThrows) {
    expectRefreshingEndsAfterAThrow(
        [](const MonitorView& v) { return v.state.kind() == Kind::ready; });
}

// Waits for the view that announces the end of the refresh. The failure then strikes during the
// very step that reports isRefreshing as false.
TEST_F(MonitorTest, IsRefreshingReturnsToFalseWhenTheObserverOfItsEndThrows) {
    expectRefreshingEndsAfterAThrow(
        [](const MonitorView& v) { return v.state.kind() == Kind::ready && !v.isRefreshing; });
}

// The first reading has only 20 % left and still raises nothing, because there is no earlier
// reading to compare it with. The second has 5 % left and gives the red notice alone, without a
// low one beside it.
TEST_F(MonitorTest, FirstSnapshotRaisesNoQuotaAlertAndTheSecondIsComparedWithIt) {
    writeFixture(fixtureJson(80));
    makeMonitor(fixtureConfiguration(60));
    monitor->start();
    settle();
    EXPECT_TRUE(notifier->notices.empty());

    // Each notification is posted only after observers saw the state it is about.
    std::optional<MonitorView> seenAtNotify;
    // Copies the newest published view at the moment of posting. If the notice came before the
    // view, this copy would still show 20 % left.
    notifier->onNotify = [&] { seenAtNotify = published.back(); };
    writeFixture(fixtureJson(95));
    clock->advance(Seconds(60));
    EXPECT_THAT(postedKinds(*notifier), ElementsAre("redQuota"));
    ASSERT_TRUE(seenAtNotify && seenAtNotify->state.snapshot());
    EXPECT_DOUBLE_EQ(seenAtNotify->state.snapshot()->remainingPercent, 5);

    writeFixture(fixtureJson(95));
    clock->advance(Seconds(60));
    EXPECT_EQ(notifier->notices.size(), 1u);  // staying low raises nothing
}

TEST_F(MonitorTest, FailedQuotaNotificationIsIgnoredAndThePermissionReadAgain) {
    writeFixture(fixtureJson(50));
    makeMonitor(fixtureConfiguration(60));
    monitor->start();
    settle();
    // The fake lists failed posts as well, so postedKinds shows attempts and not deliveries. Minus
    // one keeps this kind failing for the second attempt below too, while the 1 used in other
    // tests fails a single post.
    notifier->failingPosts["tallyglass-lowQuota-"] = -1;
    // Changed only after the start, so the view can show denied only if the permission was read
    // again after the failed post.
    notifier->status = NotificationPermissionState::denied;
    testing::LogCapture logs;
    writeFixture(fixtureJson(85));
    clock->advance(Seconds(60));
    EXPECT_THAT(postedKinds(*notifier), ElementsAre("lowQuota"));
    EXPECT_EQ(view().notificationState, NotificationPermissionState::denied);
    EXPECT_EQ(view().state.kind(), Kind::ready);
    const std::string dropped =
        "LimitMonitor warning: Quota alert lowQuota was not shown: notice failed";
    EXPECT_TRUE(logs.contains(dropped));

    // The same kind dropped again is not said again.
    for (const double used : {50, 85}) {
        writeFixture(fixtureJson(used));
        clock->advance(Seconds(60));
    }
    EXPECT_THAT(postedKinds(*notifier), ElementsAre("lowQuota", "quotaIncreased", "lowQuota"));
    const auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), dropped), 1);
}

TEST_F(MonitorTest, ExpiryAlertIsSubmittedOnceAndRetriedAfterAFailedDelivery) {
    // Expiring 30 minutes after the first check: critical at every check below.
    const double expiry = kStart + 1800;
    writeFixture(fixtureJson(40, expiry));
    notifier->failingPosts["tallyglass-reset-expiry-"] = 1;
    makeMonitor(fixtureConfiguration(60));
    monitor->start();
    settle();
    ASSERT_EQ(notifier->notices.size(), 1u);  // failed
    // The whole notice is compared. The 2 is the available count that fixtureJson writes, and the
    // last argument is the time of the check.
    EXPECT_EQ(notifier->notices[0], resetExpiryNotice({ResetCreditExpiryAlert::Level::critical,
                                                       instantFromSeconds(expiry)},
                                                      2, kLaunch, instantFromSeconds(kStart)));

    // Capturing starts after the failed attempt, so the line found below belongs to the retry.
    testing::LogCapture logs;
    clock->advance(Seconds(60));
    EXPECT_EQ(notifier->notices.size(), 2u);  // retried, delivered
    EXPECT_TRUE(
        logs.contains("LimitMonitor info: Submitted reset-expiry alert critical for this launch"));
    clock->advance(Seconds(60));
    clock->advance(Seconds(60));
    EXPECT_EQ(notifier->notices.size(), 2u);  // the same alert is not submitted again

    // A different expiry is a different alert.
    writeFixture(fixtureJson(40, expiry + 60));
    clock->advance(Seconds(60));
    EXPECT_EQ(notifier->notices.size(), 3u);
}

TEST_F(MonitorTest, ExpiryIsJudgedAtTheSnapshotsCheckTime) {
    nextClientOutcomes = {envelopeOutcome(40)};
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    // A push checked now whose credit expires in two days: no alert.
    clients[0]->push(testing::envelopeWithUsed(40, kStart + 300'000,
                                               testing::creditsExpiringAt(kStart + 2 * 86400)));
    settle();
    EXPECT_TRUE(notifier->notices.empty());
    // 86,460 s later the credit has 86,340 s left, just under a day, which is a warning. The poll
    // that falls due meanwhile has no outcome and stays waiting, so the pushes are the only new
    // readings.
    clock->advance(Seconds(86400 + 60));
    clients[0]->push(testing::envelopeWithUsed(40, kStart + 300'000,
                                               testing::creditsExpiringAt(kStart + 2 * 86400)));
    settle();
    ASSERT_EQ(notifier->notices.size(), 1u);
    EXPECT_TRUE(notifier->notices[0].identifier.starts_with("tallyglass-reset-expiry-warning-"));
    EXPECT_TRUE(notifier->notices[0].identifier.ends_with("-launch-" + kLaunch));
}

TEST(MonitorViewTest, LastCheckShowsFromTwoPollIntervalsAfterTheCheckAndOnlyWithASnapshot) {
    RateLimitSnapshot snapshot;
    snapshot.checkedAt = instantFromSeconds(kStart);
    MonitorView ready;
    ready.state = MonitorState::ready(snapshot);
    // A view with the default interval is used here. The step from 599 to 600 s is twice 300 s and
    // includes the limit itself.
    EXPECT_FALSE(ready.shouldShowLastCheck(instantFromSeconds(kStart + 599)));
    EXPECT_TRUE(ready.shouldShowLastCheck(instantFromSeconds(kStart + 600)));

    for (const auto& state : {MonitorState::idle(), MonitorState::loading(),
                              MonitorState::failed("No such file or directory")}) {
        MonitorView view;
        view.state = state;
        EXPECT_FALSE(view.shouldShowLastCheck(instantFromSeconds(kStart + 1e6)));
    }

    // Twice infinity is still infinity, so no age reaches it: a monitor that does not poll has no
    // late check to point out.
    ready.pollInterval = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(ready.shouldShowLastCheck(instantFromSeconds(kStart + 1e12)));
}

TEST_F(MonitorTest, UndecidedPermissionIsRequestedOnceAsARegularApplicationBeforeTheFirstRefresh) {
    writeFixture(fixtureJson(40));
    notifier->status = NotificationPermissionState::notDetermined;
    notifier->afterRequest = NotificationPermissionState::authorized;
    std::optional<Application::ActivationPolicy> policyDuringRequest;
    std::optional<Kind> stateDuringRequest;
    // Looks at the world from inside the request. The policy must already be regular at that
    // point, and the idle state shows that the first refresh has not begun.
    notifier->onRequest = [&] {
        policyDuringRequest = application->policy;
        stateDuringRequest = monitor->view().state.kind();
    };
    testing::LogCapture logs;
    makeMonitor(fixtureConfiguration());
    monitor->start();
    monitor->start();
    settle();
    EXPECT_EQ(notifier->requestCalls, 1);
    EXPECT_EQ(policyDuringRequest, Application::ActivationPolicy::regular);
    EXPECT_EQ(stateDuringRequest, Kind::idle);
    // The order matters: the application becomes regular and active before the prompt, and goes
    // back to accessory only once the prompt has been answered.
    EXPECT_THAT(application->calls, ElementsAre("policy regular", "activate", "policy accessory"));
    EXPECT_EQ(view().notificationState, NotificationPermissionState::authorized);
    EXPECT_EQ(view().state.kind(), Kind::ready);
    EXPECT_TRUE(
        logs.contains("LimitMonitor info: Notification authorization status notDetermined"));
    EXPECT_TRUE(logs.contains(
        "LimitMonitor info: Notification authorization request completed with authorized"));
}

// Denied counts as decided. The prompt belongs to notDetermined alone, and with no prompt there is
// no reason to change the activation policy.
TEST_F(MonitorTest, DecidedPermissionIsNeverRequestedAndThePolicyNeverTouched) {
    writeFixture(fixtureJson(40));
    notifier->status = NotificationPermissionState::denied;
    makeMonitor(fixtureConfiguration());
    monitor->start();
    settle();
    EXPECT_EQ(notifier->requestCalls, 0);
    EXPECT_TRUE(application->calls.empty());
    EXPECT_EQ(view().notificationState, NotificationPermissionState::denied);
}

// The policy from before the prompt is what is put back. An application that was regular already
// therefore has no final "policy accessory" call.
TEST_F(MonitorTest, ARegularApplicationStaysRegularAfterThePrompt) {
    writeFixture(fixtureJson(40));
    notifier->status = NotificationPermissionState::notDetermined;
    application->policy = Application::ActivationPolicy::regular;
    makeMonitor(fixtureConfiguration());
    monitor->start();
    settle();
    EXPECT_THAT(application->calls, ElementsAre("policy regular", "activate"));
}

// The resolver has no path to give. The refresh ends as a failure before the client factory is
// called, and sourcePath says so.
TEST_F(MonitorTest, CodexNotFoundFailsWithoutMakingAClient) {
    resolvedPath.reset();
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    EXPECT_EQ(view().sourcePath, "Not found");
    EXPECT_EQ(
        view().state,
        MonitorState::failed("Codex was not found. Install the Codex CLI or add codex to PATH."));
    EXPECT_TRUE(clients.empty());
}

// One client serves both reads, and its two outcomes are used in order, so the final figure is 58
// left from 42 used. The path is nevertheless resolved at each refresh, which is how a moved Codex
// is noticed. The push handler has to be in place before the first read, or a push that arrives
// during that read would be lost.
TEST_F(MonitorTest, OneClientPerPathReusedAcrossRefreshesWithTheHandlerRegisteredFirst) {
    nextClientOutcomes = {envelopeOutcome(40), envelopeOutcome(42)};
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    monitor->refreshNow();
    settle();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_THAT(factoryLog, ElementsAre(kCodexPath + " 8 (earlier clients stopped: 0)"));
    EXPECT_EQ(clients[0]->reads, 2);
    EXPECT_EQ(clients[0]->stops, 0);
    EXPECT_TRUE(clients[0]->handlerSetBeforeFirstRead);
    EXPECT_EQ(resolveCalls, 2);
    EXPECT_EQ(view().sourcePath, kCodexPath);
    EXPECT_EQ(view().state.snapshot()->sourcePath, kCodexPath);
    EXPECT_DOUBLE_EQ(view().state.snapshot()->remainingPercent, 58);
}

// The second factory entry counts one stopped client, so two children never run at once.
TEST_F(MonitorTest, APathChangeStopsTheOldClientBeforeMakingTheNewOne) {
    nextClientOutcomes = {envelopeOutcome(40)};
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    resolvedPath = "/home/me/.local/bin/codex";
    monitor->refreshNow();
    settle();
    EXPECT_THAT(factoryLog,
                ElementsAre(kCodexPath + " 8 (earlier clients stopped: 0)",
                            "/home/me/.local/bin/codex 8 (earlier clients stopped: 1)"));
    EXPECT_EQ(clients[0]->stops, 1);
    EXPECT_EQ(clients[1]->reads, 1);
    EXPECT_EQ(view().sourcePath, "/home/me/.local/bin/codex");

    // Codex gone: the client stays as it was.
    resolvedPath.reset();
    monitor->refreshNow();
    settle();
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[1]->stops, 0);
    EXPECT_EQ(view().sourcePath, "Not found");
    EXPECT_EQ(view().lastError, "Codex was not found. Install the Codex CLI or add codex to PATH.");
    EXPECT_EQ(view().state.kind(), Kind::ready);
}

// The client is stopped as soon as its read fails, because a child that timed out or broke is not
// asked again. The error text gets a fixed prefix in the view, while the log keeps the plain text.
TEST_F(MonitorTest, FailedReadDropsTheClientAndTheNextRefreshMakesAFreshOne) {
    nextClientOutcomes = {errorOutcome("Codex app-server request timed out.")};
    testing::LogCapture logs;
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    const std::string text =
        "Codex app-server did not return live limits: Codex app-server request timed out.";
    EXPECT_EQ(view().state, MonitorState::failed(text));
    EXPECT_EQ(view().lastError, text);
    EXPECT_EQ(clients[0]->stops, 1);
    EXPECT_TRUE(logs.contains(
        "LimitMonitor error: Codex app-server read failed: Codex app-server request timed out."));

    nextClientOutcomes = {envelopeOutcome(40)};
    monitor->refreshNow();
    settle();
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_EQ(view().state.kind(), Kind::ready);
    EXPECT_EQ(view().lastError, std::nullopt);
}

// With 300 s to the next read and keepCodexRunning off, a child lives for one read only. Each new
// client gets its own copy of the single outcome, so each can answer once.
TEST_F(MonitorTest, AtLongIntervalsTheChildEndsAfterEachReadAndAFreshOneServesTheNext) {
    nextClientOutcomes = {envelopeOutcome(40)};
    testing::LogCapture logs;
    makeMonitor(liveConfigurationPolling(300));
    monitor->start();
    settle();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->reads, 1);
    EXPECT_EQ(clients[0]->stops, 1);
    EXPECT_TRUE(
        logs.contains("LimitMonitor info: Stopping codex app-server until the next reading"));
    // The reading stays on display while no child runs.
    EXPECT_EQ(view().state.kind(), Kind::ready);
    EXPECT_EQ(view().lastError, std::nullopt);
    EXPECT_EQ(view().sourcePath, kCodexPath);

    clock->advance(Seconds(300));
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(factoryLog.back(), kCodexPath + " 8 (earlier clients stopped: 1)");
    EXPECT_EQ(clients[1]->reads, 1);
    EXPECT_EQ(clients[1]->stops, 1);
    EXPECT_TRUE(clients[1]->handlerSetBeforeFirstRead);
    EXPECT_DOUBLE_EQ(view().state.snapshot()->remainingPercent, 60);

    // A manual refresh with the next poll far off ends its child too.
    clock->advance(Seconds(100));
    monitor->refreshNow();
    settle();
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[2]->stops, 1);
}

TEST_F(MonitorTest, TheChildIsKeptWhenTheNextReadIsNearOrWhenConfigured) {
    struct Row {
        double interval;
        bool keep;
    };
    // The two short intervals are kept because of the nearness of the next read, the two long ones
    // because of the setting.
    for (const auto& row : {Row{5, false}, Row{59, false}, Row{300, true}, Row{86400, true}}) {
        SCOPED_TRACE(row.interval);
        clients.clear();
        // Three outcomes for three reads: one at the start and one for each of the two polls. All
        // must go through the same client.
        nextClientOutcomes = {envelopeOutcome(40), envelopeOutcome(41), envelopeOutcome(42)};
        makeMonitor(liveConfigurationPolling(row.interval, row.keep));
        monitor->start();
        settle();
        clock->advance(Seconds(row.interval));
        clock->advance(Seconds(row.interval));
        ASSERT_EQ(clients.size(), 1u);
        EXPECT_EQ(clients[0]->reads, 3);
        EXPECT_EQ(clients[0]->stops, 0);
        // The next row builds a new monitor on the same clock. The old one has to go first, or its
        // poll loop would run beside the new one.
        monitor.reset();
    }
}

TEST_F(MonitorTest, AManualRefreshShortlyBeforeTheNextPollKeepsTheChildForIt) {
    nextClientOutcomes = {envelopeOutcome(40), envelopeOutcome(41)};
    makeMonitor(liveConfigurationPolling(300));
    monitor->start();
    settle();
    ASSERT_EQ(clients.size(), 1u);
    clock->advance(Seconds(250));
    // Meant for the client that the manual refresh makes. The first client was already stopped
    // after its only read at the start.
    nextClientOutcomes = {envelopeOutcome(41), envelopeOutcome(42)};
    monitor->refreshNow();
    settle();
    // 50 s before the poll: kept, and that poll reads through the same child, then ends it.
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[1]->stops, 0);
    clock->advance(Seconds(50));
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[1]->reads, 2);
    // After the poll at 300 s the next read is a whole interval away again, so the child that was
    // kept for it now ends.
    EXPECT_EQ(clients[1]->stops, 1);
}

// Each case gives the text of the failure, whether it came as the peer's own answer, the words to
// show, and whether a warning about the HTTP status is logged. The last row repeats the 429 text
// without the peer flag, and it must then pass through unchanged.
TEST_F(MonitorTest, ThePeersSignedOutAndHttpErrorsSayWhatToDoAndKeepTheirTextAsDetail) {
    const std::string prefix = "Codex app-server did not return live limits: ";
    const std::string http429 =
        "failed to fetch codex rate limits: GET http://127.0.0.1:9/backend-api/wham/usage failed: "
        "429 Too Many Requests; content-type=application/json; body={\"error\":\"slow\"}";
    const std::string http500 =
        "failed to fetch codex rate limits: GET https://example.invalid/wham/usage failed: 500 "
        "Internal Server Error; content-type=text/html; body=<html>oops</html>";
    const struct {
        std::string peer;
        bool peerError;
        std::string shown;
        bool warned;
    } cases[] = {
        {"codex account authentication required to read rate limits", true,
         "Codex is not signed in. Run codex login in a terminal, then Refresh.", false},
        {"chatgpt authentication required to read rate limits", true,
         "Codex is not signed in. Run codex login in a terminal, then Refresh.", false},
        {http429, true,
         "Codex's usage service answered 429 Too Many Requests; trying again at the next check.",
         true},
        {http500, true,
         "Codex's usage service answered 500 Internal Server Error; trying again at the next "
         "check.",
         true},
        {"failed to fetch codex rate limits: Decode error for http://127.0.0.1:9/wham/usage: "
         "missing field `rate_limit`; content-type=application/json; body={}",
         true,
         "Codex could not read the answer of its usage service; if this keeps happening, update "
         "Codex.",
         false},
        // Texts it has no better words for pass through, and only the peer's answers are read.
        {"failed to fetch codex rate limits: no snapshots returned", true,
         "failed to fetch codex rate limits: no snapshots returned", false},
        {http429, false, http429, false},
    };
    for (const auto& c : cases) {
        FakeClient::Outcome outcome{std::nullopt, c.peer, c.peerError};
        nextClientOutcomes = {outcome};
        testing::LogCapture logs;
        makeMonitor(liveConfiguration());
        monitor->start();
        settle();
        EXPECT_EQ(view().lastError, prefix + c.shown) << c.peer;
        EXPECT_EQ(view().state, MonitorState::failed(prefix + c.shown));
        // The detail is filled only when the shown text differs from the peer's, so the same
        // sentence does not appear twice.
        const bool reworded = c.shown != c.peer;
        EXPECT_EQ(view().lastErrorDetail, reworded ? std::optional(c.peer) : std::nullopt);
        // Builds the warning to look for by taking the three digits after " failed: ", which is
        // nine characters long; this gives 429 or 500. For texts without that mark find returns
        // npos, the unsigned sum wraps to 8, and the letters cut out there make a line that is not
        // logged, as those rows expect.
        EXPECT_EQ(logs.contains("LimitMonitor warning: Codex usage service answered HTTP " +
                                c.peer.substr(c.peer.find(" failed: ") + 9, 3) + ": " + c.peer),
                  c.warned)
            << c.peer;
        EXPECT_TRUE(logs.contains("LimitMonitor error: Codex app-server read failed: " + c.peer));
        // The cases share one fixture object, so the monitor and its clients are cleared before
        // the next outcome is tried.
        monitor.reset();
        clients.clear();
    }
}

// With a 60 s interval the reading is good at 0 s, fails at 60 and 120 s, is refreshed by a push
// at 120 s, fails again at 180 s and recovers at 240 s. failingSince names the first failure of
// each stretch, not the latest one.
TEST_F(MonitorTest, FailuresAfterAReadingMarkWhenItWentStaleUntilARefreshSucceeds) {
    nextClientOutcomes = {envelopeOutcome(40)};
    makeMonitor(liveConfiguration(60));
    monitor->start();
    settle();
    ASSERT_EQ(view().state.kind(), Kind::ready);
    EXPECT_EQ(view().failingSince, std::nullopt);

    FakeClient::Outcome signedOut{
        std::nullopt, "codex account authentication required to read rate limits", true};
    // The first client is kept and has used its only outcome, so it needs this script. The failure
    // drops it, and the polls after that make clients that take the same answer from
    // nextClientOutcomes.
    clients[0]->script(signedOut);
    nextClientOutcomes = {signedOut};  // failed reads drop their client
    clock->advance(Seconds(60));
    const auto firstFailure = instantFromSeconds(kStart + 60);
    EXPECT_EQ(view().failingSince, firstFailure);
    ASSERT_TRUE(view().lastErrorDetail);
    clock->advance(Seconds(60));
    EXPECT_EQ(view().failingSince, firstFailure);
    EXPECT_EQ(view().state.kind(), Kind::ready);

    // A push is a fresh reading: the next failure starts a new stale period.
    clients.back()->push(testing::envelopeWithUsed(50));
    settle();
    clock->advance(Seconds(60));
    EXPECT_EQ(view().failingSince, instantFromSeconds(kStart + 180));

    nextClientOutcomes = {envelopeOutcome(45)};
    clock->advance(Seconds(60));
    EXPECT_EQ(view().failingSince, std::nullopt);
    EXPECT_EQ(view().lastError, std::nullopt);
    EXPECT_EQ(view().lastErrorDetail, std::nullopt);
}

// The answer arrives and can be read, yet it is treated like a failed read: it gets the same
// prefix and the client is dropped. A push with unusable content is handled more mildly and sets
// only the plain text.
TEST_F(MonitorTest, PayloadWithoutTheMainBucketFailsWithTheSelectionTextAndDropsTheClient) {
    RateLimitsEnvelope other = testing::envelopeWithUsed(40);
    other.rateLimitsByLimitId = std::map<std::string, RateLimitBucket>{};
    nextClientOutcomes = {{other, {}}};
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    EXPECT_EQ(view().lastError,
              "Codex app-server did not return live limits: The main Codex limit bucket was not "
              "returned.");
    EXPECT_EQ(clients[0]->stops, 1);
    monitor->refreshNow();
    settle();
    EXPECT_EQ(clients.size(), 2u);
}

TEST_F(MonitorTest, PushesKeepTheLastKnownCreditsWhenTheyCarryNone) {
    const auto credits = testing::creditsExpiringAt(kStart + 10 * 86400, 3);
    nextClientOutcomes = {envelopeOutcome(40, credits)};
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    // Five seconds pass so that checkedAt can tell the time of the push from the time of the first
    // read.
    clock->advance(Seconds(5));

    clients[0]->push(testing::envelopeWithUsed(45));
    settle();
    ASSERT_TRUE(view().state.snapshot());
    EXPECT_DOUBLE_EQ(view().state.snapshot()->remainingPercent, 55);
    // The push had no credits of its own. Without this carry-over each push would wipe the credits
    // shown since the last full read.
    EXPECT_EQ(view().state.snapshot()->resetCredits, credits);
    EXPECT_EQ(view().state.snapshot()->checkedAt, instantFromSeconds(kStart + 5));
    EXPECT_EQ(view().state.snapshot()->sourcePath, kCodexPath);

    const auto fresh = testing::creditsExpiringAt(kStart + 12 * 86400, 1);
    clients[0]->push(testing::envelopeWithUsed(46, kStart + 300'000, fresh));
    settle();
    EXPECT_EQ(view().state.snapshot()->resetCredits, fresh);
}

TEST_F(MonitorTest, RejectedPushSetsOnlyLastErrorAndAcceptedPushesLeaveItAlone) {
    nextClientOutcomes = {envelopeOutcome(40)};
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    const auto shown = view().state;
    RateLimitsEnvelope withoutWeek = testing::envelopeWithUsed(40);
    withoutWeek.rateLimitsByLimitId->at("codex").secondary.reset();
    withoutWeek.rateLimitsByLimitId->at("codex").primary.reset();

    // Emptied so that the count below covers the rejected push alone: one view, not one for the
    // state and another for the error.
    published.clear();
    clients[0]->push(withoutWeek);
    settle();
    EXPECT_EQ(view().state, shown);
    EXPECT_EQ(view().lastError, "The main Codex bucket did not include a weekly window.");
    ASSERT_EQ(published.size(), 1u);

    clients[0]->push(testing::envelopeWithUsed(70));
    settle();
    EXPECT_DOUBLE_EQ(view().state.snapshot()->remainingPercent, 30);
    // An accepted push updates the figure but does not clear the error. The tests above show the
    // error going away when a refresh succeeds.
    EXPECT_EQ(view().lastError, "The main Codex bucket did not include a weekly window.");
    EXPECT_FALSE(view().isRefreshing);
}

// The first read has no outcome, so the monitor is still loading when the push arrives. Once the
// push has given a snapshot, the failing read must not replace it with the failed state; it only
// sets lastError.
TEST_F(MonitorTest, PushDuringAFailingRefreshKeepsThePushedSnapshot) {
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    ASSERT_EQ(view().state.kind(), Kind::loading);
    clients[0]->push(testing::envelopeWithUsed(20));
    settle();
    EXPECT_EQ(view().state.kind(), Kind::ready);
    clients[0]->script(errorOutcome("Codex app-server stopped."));
    settle();
    EXPECT_EQ(view().state.kind(), Kind::ready);
    EXPECT_EQ(view().lastError,
              "Codex app-server did not return live limits: Codex app-server stopped.");
}

TEST_F(MonitorTest, PushAfterTheMonitorIsGoneIsIgnored) {
    nextClientOutcomes = {envelopeOutcome(40)};
    makeMonitor(liveConfiguration());
    // Only a single refresh is run, without start(), so no poll loop is sleeping when the monitor
    // is released.
    monitor->refreshNow();
    settle();
    auto client = clients[0];
    std::weak_ptr<LimitMonitor> weak = monitor;
    monitor.reset();
    settle();
    // The test still holds the client here, so this also shows that the client's push handler does
    // not keep the monitor alive.
    ASSERT_TRUE(weak.expired());
    const auto before = published.size();
    client->push(testing::envelopeWithUsed(90));
    settle();
    EXPECT_EQ(published.size(), before);
}

TEST_F(MonitorTest, QuitStopsTheClientThenTerminates) {
    nextClientOutcomes = {envelopeOutcome(40)};
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    // Drops what the start may have recorded, so the list below shows only what quitting does.
    application->calls.clear();
    monitor->quit();
    settle();
    EXPECT_EQ(clients[0]->stops, 1);
    EXPECT_THAT(application->calls, ElementsAre("terminate"));
}

// The monitor was never started, so there is neither a client to wait for nor a poll loop to end.
TEST_F(MonitorTest, QuitWithoutAClientTerminatesAtOnce) {
    writeFixture(fixtureJson(40));
    makeMonitor(fixtureConfiguration());
    monitor->quit();
    settle();
    EXPECT_THAT(application->calls, ElementsAre("terminate"));
}

TEST_F(MonitorTest, CheckOnceReadsThePermissionRefreshesOnceStopsTheChildAndPostsNothing) {
    notifier->status = NotificationPermissionState::notDetermined;
    // The credit expires in ten minutes, which would be critical in a polling run. That makes the
    // empty list of notices below meaningful.
    nextClientOutcomes = {envelopeOutcome(40, testing::creditsExpiringAt(kStart + 600))};
    makeMonitor(liveConfiguration());
    std::optional<MonitorView> result;
    asio::co_spawn(monitor->executor(), monitor->checkOnce(),
                   [&](std::exception_ptr, MonitorView view) { result = std::move(view); });
    settle();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state.kind(), Kind::ready);
    EXPECT_EQ(result->notificationState, NotificationPermissionState::notDetermined);
    EXPECT_EQ(notifier->requestCalls, 0);
    EXPECT_TRUE(notifier->notices.empty());
    EXPECT_TRUE(application->calls.empty());
    // The child is stopped even though this configuration asks to keep Codex running: a single
    // check has no next read to keep it for.
    EXPECT_EQ(clients[0]->stops, 1);
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(MonitorTest, FixtureRewrittenBetweenPollsGivesAPaceOnceThreeReadingsSpanHalfAnHour) {
    writeFixture(fixtureJson(10));
    makeMonitor(fixtureConfiguration(600));
    monitor->start();
    settle();
    ASSERT_TRUE(view().pace);
    EXPECT_EQ(view().pace->kind, PaceEstimate::Kind::notEnoughReadings);
    // The readings at 10 and 20 minutes. Three readings alone are not enough, as they span only 20
    // minutes.
    for (double used : {12, 14}) {
        writeFixture(fixtureJson(used));
        clock->advance(Seconds(600));
        EXPECT_EQ(view().pace->kind, PaceEstimate::Kind::notEnoughReadings);  // under 30 minutes
    }
    writeFixture(fixtureJson(16));
    clock->advance(Seconds(600));

    // 12 % an hour with 84 % left at 30 minutes: seven hours more, long before the reset.
    const auto& pace = view().pace;
    EXPECT_EQ(pace->kind, PaceEstimate::Kind::projected);
    EXPECT_NEAR(*pace->ratePercentPerHour, 12, 1e-9);
    EXPECT_NEAR(secondsSinceEpoch(*pace->projectedExhaustion), kStart + 1800 + 7 * 3600, 1e-3);
    EXPECT_TRUE(pace->beforeReset);
    EXPECT_EQ(pace->resetsAt, instantFromSeconds(kFixtureResetsAt));

    // Each published snapshot comes with the pace as of that very reading.
    for (const auto& published : published) {
        if (const auto& snapshot = published.state.snapshot()) {
            ASSERT_TRUE(published.pace);
            EXPECT_EQ(published.pace->at, snapshot->checkedAt);
        }
    }
    // No wakeup of its own: the poll loop is the only sleeper.
    EXPECT_EQ(clock->sleeperCount(), 1u);
    // One sleep after the first refresh and one after each of the three polls.
    EXPECT_EQ(clock->requestedSleeps().size(), 4u);
}

TEST_F(MonitorTest, PushesFeedThePaceAndANewWeeklyWindowStartsAfresh) {
    const double resetsAt = kStart + 300'000;
    nextClientOutcomes = {envelopeOutcome(10)};
    makeMonitor(liveConfiguration());
    monitor->start();
    settle();
    // One percent per 900 s from a start of 10 gives 2 % over half an hour, hence the 4 % an hour
    // below. The first reading came from the client's read and the other two from pushes, and they
    // count alike.
    for (double used : {11, 12}) {
        clock->advance(Seconds(900));
        clients[0]->push(testing::envelopeWithUsed(used, resetsAt));
        settle();
    }
    ASSERT_TRUE(view().pace);
    EXPECT_EQ(view().pace->kind, PaceEstimate::Kind::projected);
    EXPECT_NEAR(*view().pace->ratePercentPerHour, 4, 1e-9);

    // The week reset: the old readings say nothing about the new window.
    clock->advance(Seconds(60));
    // The used figure falls to 0 and the reset moves on by a week. The later reset marks a new
    // window, so the estimate begins again with this one reading.
    clients[0]->push(testing::envelopeWithUsed(0, resetsAt + 7 * 86400));
    settle();
    EXPECT_EQ(view().pace->kind, PaceEstimate::Kind::notEnoughReadings);
    EXPECT_EQ(view().pace->resetsAt, instantFromSeconds(resetsAt + 7 * 86400));
    EXPECT_FALSE(view().pace->ratePercentPerHour);
}

// Every ten minutes another 1 % used: 6 % an hour, which runs out long before the reset.
class PaceAlertTest : public MonitorTest {
protected:
    void startUsingFast(double used = 10) {
        used_ = used;
        writeFixture(fixtureJson(used_, std::nullopt, resetsAt));
        makeMonitor(fixtureConfiguration(600));
        monitor->start();
        settle();
    }
    void nextPoll() {
        // The file is rewritten before the clock moves, so the poll at the end of these ten
        // minutes reads the increased figure.
        writeFixture(fixtureJson(++used_, std::nullopt, resetsAt));
        clock->advance(Seconds(600));
    }
    // Minutes of virtual time since kStart, which is also when startUsingFast takes its first
    // reading. The loops in the tests use it as their limit.
    double minutesRun() const { return (clock->now() - instantFromSeconds(kStart)).count() / 60; }
    std::vector<Notice> paceNotices() const {
        return notifier->posted("tallyglass-quotaRunningFast-");
    }

    // Not a constant, because a test moves it to begin a new week or to bring the reset close.
    double resetsAt = kFixtureResetsAt;
    double used_ = 0;
};

// The estimate exists from 30 minutes on, but the alert waits until 60. By then 16 % is used, and
// the 84 % left lasts 14 hours at 6 % an hour, far less than the days until the reset.
TEST_F(PaceAlertTest, ComesOncePerWeeklyWindowAndNotInTheFirstHourOfTheRun) {
    startUsingFast();
    while (minutesRun() < 50) {
        nextPoll();
    }
    ASSERT_TRUE(view().pace->beforeReset);  // since 30 minutes
    EXPECT_TRUE(paceNotices().empty());

    std::optional<MonitorView> seenAtNotify;
    notifier->onNotify = [&] { seenAtNotify = published.back(); };
    nextPoll();  // an hour into the run
    ASSERT_EQ(paceNotices().size(), 1u);
    EXPECT_EQ(paceNotices()[0],
              paceNotice({*view().pace->projectedExhaustion, instantFromSeconds(kFixtureResetsAt)},
                         clock->now()));
    ASSERT_TRUE(seenAtNotify && seenAtNotify->pace);
    EXPECT_EQ(seenAtNotify->pace, view().pace);  // posted after the view that shows it

    while (minutesRun() < 180) {
        nextPoll();
    }
    EXPECT_EQ(paceNotices().size(), 1u);

    // A new week: its own readings, its own alert, once they span half an hour.
    resetsAt = kFixtureResetsAt + 7 * 86400;
    used_ = 0;
    // These polls use 1, 2 and 3 % of the new week and span only 20 minutes. The fourth makes it
    // 30, and the alert comes then: the quiet first hour belongs to the run and is not waited for
    // again.
    for (int poll = 0; poll < 3; ++poll) {
        nextPoll();
    }
    EXPECT_EQ(paceNotices().size(), 1u);
    nextPoll();
    ASSERT_EQ(paceNotices().size(), 2u);
    // The reset time in the identifier is what tells the alert of one week from that of the next.
    EXPECT_EQ(paceNotices()[1].identifier,
              "tallyglass-quotaRunningFast-" + std::to_string(static_cast<long>(resetsAt)));
    nextPoll();
    EXPECT_EQ(paceNotices().size(), 2u);
}

TEST_F(PaceAlertTest, AFailedAlertIsTriedAgainAndThePermissionReadAgain) {
    // Only the first post fails. The attempt at 60 minutes is lost, the one at 70 is delivered,
    // and the one at 80 must not happen, so a window counts as told only after a delivery.
    notifier->failingPosts["tallyglass-quotaRunningFast-"] = 1;
    startUsingFast();
    notifier->status = NotificationPermissionState::denied;
    while (minutesRun() < 60) {
        nextPoll();
    }
    ASSERT_EQ(notifier->notices.size(), 1u);  // failed
    EXPECT_EQ(view().notificationState, NotificationPermissionState::denied);
    nextPoll();
    EXPECT_EQ(notifier->notices.size(), 2u);  // delivered
    nextPoll();
    EXPECT_EQ(notifier->notices.size(), 2u);
}

TEST_F(PaceAlertTest, APaceThatLastsUntilTheResetRaisesNothing) {
    resetsAt = kStart + 3 * 3600;  // resets in three hours; 6 % an hour cannot use up 90 %
    startUsingFast();
    // Stops at 150 minutes, half an hour before the reset, so that the readings all belong to one
    // window.
    while (minutesRun() < 150) {
        nextPoll();
    }
    EXPECT_EQ(view().pace->kind, PaceEstimate::Kind::projected);
    EXPECT_FALSE(view().pace->beforeReset);
    EXPECT_TRUE(notifier->notices.empty());
}

// Declared here because tests above the definition already use it. The default for reachedType may
// appear only once, so it stands here and not at the definition.
std::string shortWindowFixture(double weeklyUsed, double shortUsed, double shortResetsAt,
                               const std::string& reachedType = "");

// Runs of the program one after another over one store: each with its own executor, clock and
// notifier, as separate processes would have.
class HistoryAcrossRunsTest : public MonitorTest {
protected:
    // One run with its own executor, clock and notifier. Advancing one run's clock does not move
    // another's, so a test decides which of two runs reads first. No resolver or client factory is
    // given, because these runs take their readings from the fixture file. A null history stands
    // for a run without a store.
    struct Run {
        asio::io_context io;
        // Built in the constructor body, since it needs the start time of the run as well as the
        // executor.
        std::shared_ptr<VirtualClock> clock;
        std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
        std::shared_ptr<LimitMonitor> monitor;

        Run(AppConfiguration configuration, Instant start,
            std::shared_ptr<ReadingHistory> history) {
            clock = std::make_shared<VirtualClock>(io, start);
            LimitMonitor::Dependencies dependencies;
            dependencies.notifier = notifier;
            dependencies.application = std::make_shared<FakeApplication>();
            dependencies.clock = clock;
            dependencies.history = std::move(history);
            monitor = LimitMonitor::create(io.get_executor(), std::move(configuration),
                                           std::move(dependencies), BuildIdentity{"1.2", "34"});
        }
    };

    // Each call opens the same file anew. Two results of this function are therefore two
    // connections, as two processes would have, while passing on one result shares a connection.
    std::shared_ptr<ReadingHistory> openHistory() {
        return SqliteHistoryStore::open(historyPath(), {});
    }
    // Lies in the directory of the test, so the store is removed together with the fixture.
    std::string historyPath() const {
        return (std::filesystem::path(fixturePath).parent_path() / "history.sqlite3").string();
    }
    // A `--once` run at minutes after the start with used percent; its view.
    MonitorView onceAt(double minutes, double used, std::shared_ptr<ReadingHistory> history) {
        return onceWith(minutes, fixtureJson(used), std::move(history));
    }
    MonitorView onceWith(double minutes, const std::string& fixture,
                         std::shared_ptr<ReadingHistory> history) {
        writeFixture(fixture);
        // The run is destroyed when this function returns. Whatever the next run knows about
        // earlier readings must come from the store.
        Run run(fixtureConfiguration(), instantFromSeconds(kStart + minutes * 60),
                std::move(history));
        std::optional<MonitorView> result;
        asio::co_spawn(run.monitor->executor(), run.monitor->checkOnce(),
                       [&](std::exception_ptr, MonitorView view) { result = std::move(view); });
        run.clock->advance(Seconds(0));
        // value() throws if the check has not finished by now, so a check that hangs shows up as a
        // failed test and not as an empty view.
        return result.value();
    }
    // A polling run from minute `from` to minute `to`, 1 % more every 10 minutes from `used`;
    // the pace alerts it posted.
    std::vector<Notice> pollingRun(double from, double to, double used,
                                   std::shared_ptr<ReadingHistory> history) {
        writeFixture(fixtureJson(used));
        Run run(fixtureConfiguration(600), instantFromSeconds(kStart + from * 60),
                std::move(history));
        run.monitor->start();
        run.clock->advance(Seconds(0));
        // For example, from 0 to 70 with 10 used gives eight readings, 10 at the start up to 17 at
        // 70 minutes.
        for (double minute = from + 10; minute <= to; minute += 10) {
            writeFixture(fixtureJson(++used));
            run.clock->advance(Seconds(600));
        }
        return run.notifier->posted("tallyglass-quotaRunningFast-");
    }
};

TEST_F(HistoryAcrossRunsTest, OnceShowsThePaceFromTheReadingsOfEarlierRuns) {
    auto history = openHistory();
    EXPECT_EQ(onceAt(0, 10, history).pace->kind, PaceEstimate::Kind::notEnoughReadings);
    EXPECT_EQ(onceAt(20, 12, history).pace->kind, PaceEstimate::Kind::notEnoughReadings);
    // 10 to 14 % in 40 minutes is 6 % an hour. Each run adds one reading only, so the rate can
    // only come from the store. The second run did not have enough yet: two readings over 20
    // minutes.
    const auto view = onceAt(40, 14, history);
    ASSERT_EQ(view.pace->kind, PaceEstimate::Kind::projected);
    EXPECT_NEAR(*view.pace->ratePercentPerHour, 6, 1e-9);
    ASSERT_TRUE(view.weekHistory);
    EXPECT_EQ(view.weekHistory->weekly.size(), 3u);
    // Without the store every run starts from nothing.
    EXPECT_EQ(onceAt(60, 16, nullptr).pace->kind, PaceEstimate::Kind::notEnoughReadings);
    // Readings of an earlier window do not count for this one.
    auto nextWeek = [&] {
        writeFixture(fixtureJson(1, std::nullopt, kFixtureResetsAt + 7 * 86400));
        Run run(fixtureConfiguration(), instantFromSeconds(kStart + 4000), history);
        std::optional<MonitorView> result;
        asio::co_spawn(run.monitor->executor(), run.monitor->checkOnce(),
                       [&](std::exception_ptr, MonitorView v) { result = std::move(v); });
        run.clock->advance(Seconds(0));
        return result.value();
    }();
    // The reset lies a week later, so the stored readings belong to another window, and the chart
    // too shows only the one reading of the new week.
    EXPECT_EQ(nextWeek.pace->kind, PaceEstimate::Kind::notEnoughReadings);
    EXPECT_EQ(nextWeek.weekHistory->weekly.size(), 1u);
}

// The 5-hour window is the main reading here, so the view carries it in the list named weekly. In
// the store it is filed as a short window, and a query for weekly readings must find nothing. All
// three readings fall before the reset four hours after the start.
TEST_F(HistoryAcrossRunsTest, AShortWindowAloneIsStoredAsOneAndGivesThePaceAtStartUp) {
    auto history = openHistory();
    auto shortOnly = [](double used) {
        return R"({"rateLimitsByLimitId": {"codex": {"limitId": "codex", "primary": )"
               R"({"usedPercent": )" +
               std::to_string(used) + R"(, "windowDurationMins": 300, "resetsAt": )" +
               std::to_string(kStart + 4 * 3600) + "}}}}";
    };
    onceWith(0, shortOnly(10), history);
    onceWith(20, shortOnly(12), history);
    const auto view = onceWith(40, shortOnly(14), history);
    ASSERT_EQ(view.pace->kind, PaceEstimate::Kind::projected);
    EXPECT_NEAR(*view.pace->ratePercentPerHour, 6, 1e-9);
    ASSERT_TRUE(view.weekHistory);
    EXPECT_EQ(view.weekHistory->weekly.size(), 3u);
    HistoryQuery query;
    query.window = HistoryWindow::weekly;
    EXPECT_TRUE(history->readings(query).empty());
}

// The store as the monitor uses it, with the queries it was asked and the times it was closed.
class WatchedHistory final : public ReadingHistory {
public:
    explicit WatchedHistory(std::shared_ptr<ReadingHistory> store) : store_(std::move(store)) {}

    void record(std::span<const HistoryReading> readings) override { store_->record(readings); }
    std::vector<HistoryReading> readings(const HistoryQuery& query) override {
        queries.push_back(query);
        return store_->readings(query);
    }
    void removeReadingsBefore(Instant cutoff) override { store_->removeReadingsBefore(cutoff); }
    bool hasMark(std::string_view kind, std::string_view limitId, Instant resetsAt) override {
        return store_->hasMark(kind, limitId, resetsAt);
    }
    void setMark(std::string_view kind, std::string_view limitId, Instant resetsAt,
                 bool present) override {
        store_->setMark(kind, limitId, resetsAt, present);
    }
    void close() override {
        ++closes;
        store_->close();
    }

    std::vector<HistoryQuery> queries;
    int closes = 0;

private:
    std::shared_ptr<ReadingHistory> store_;
};

TEST_F(HistoryAcrossRunsTest, OnceReadsOnlyThePacesReadingsWhileTheTrayReadsTheWeek) {
    auto store = openHistory();
    // Ten hours before the start, in the same window: on the chart, past the pace's six hours.
    store->record(HistoryReading{instantFromSeconds(kStart - 10 * 3600), "codex",
                                 HistoryWindow::weekly, 5, 10080,
                                 instantFromSeconds(kFixtureResetsAt), "Fixture: " + fixturePath});
    auto once = std::make_shared<WatchedHistory>(store);
    onceAt(0, 10, once);
    // Checked first, because the loop below would pass without testing anything if no query had
    // been made.
    ASSERT_FALSE(once->queries.empty());
    for (const auto& query : once->queries) {
        EXPECT_EQ(query.window, HistoryWindow::weekly);
        ASSERT_TRUE(query.since);
        EXPECT_GE(secondsSinceEpoch(*query.since), kStart - PaceEstimator::window);
    }

    auto tray = std::make_shared<WatchedHistory>(store);
    writeFixture(fixtureJson(12));
    Run run(fixtureConfiguration(), instantFromSeconds(kStart + 600), tray);
    run.monitor->start();
    run.clock->advance(Seconds(0));
    ASSERT_TRUE(run.monitor->view().weekHistory);
    // The 5 % reading from ten hours before is the oldest one on the chart, so the polling run
    // loaded more than the six hours that the pace needs.
    EXPECT_EQ(run.monitor->view().weekHistory->weekly.front().usedPercent, 5);
    EXPECT_EQ(tray->closes, 0);
}

TEST_F(HistoryAcrossRunsTest, QuittingPutsTheReadingsIntoTheStoresMainFile) {
    auto history = std::make_shared<WatchedHistory>(openHistory());
    writeFixture(fixtureJson(12));
    // The tray's monitor is never destroyed: quitting alone must leave the file complete.
    Run run(fixtureConfiguration(), instantFromSeconds(kStart), history);
    run.monitor->start();
    run.clock->advance(Seconds(0));
    run.monitor->quit();
    run.clock->advance(Seconds(0));
    EXPECT_EQ(history->closes, 1);
    // Only the main file is copied. SQLite may keep recent writes in a separate file beside it,
    // and a reading that still sat there would not turn up in the copy.
    const auto copy = std::filesystem::path(historyPath()).parent_path() / "copy";
    std::filesystem::create_directories(copy);
    std::filesystem::copy_file(historyPath(), copy / "history.sqlite3");
    EXPECT_FALSE(
        SqliteHistoryStore::open((copy / "history.sqlite3").string(), {})->readings({}).empty());
}

TEST_F(HistoryAcrossRunsTest, ThePaceAlertComesOncePerWindowAcrossRuns) {
    auto history = openHistory();
    // 6 % an hour with 90 % left: runs out long before the reset three and a half days away.
    EXPECT_EQ(pollingRun(0, 70, 10, history).size(), 1u);
    EXPECT_TRUE(history->hasMark(LimitMonitor::paceAlertMark, "codex",
                                 instantFromSeconds(kFixtureResetsAt)));
    // A new process from 80 to 200 minutes passes its own first hour too. Only the stored mark,
    // kept by kind, limit and reset time, holds it back.
    EXPECT_TRUE(pollingRun(80, 200, 18, history).empty());
}

TEST_F(HistoryAcrossRunsTest, ABlockIsToldOnceAcrossRunsAndBesideAnotherProcess) {
    const double shortResetsAt = kStart + 2 * 3600;
    const std::string blocked =
        "tallyglass-limitBlocked-shortWindow-" + std::to_string(static_cast<long>(shortResetsAt));
    auto history = openHistory();
    writeFixture(shortWindowFixture(40, 100, shortResetsAt));
    Run tray(fixtureConfiguration(600), instantFromSeconds(kStart), history);
    tray.monitor->start();
    tray.clock->advance(Seconds(0));
    // Already used up at the very first reading, and told at once: unlike the quota alerts, a
    // block needs no earlier reading to compare with.
    ASSERT_THAT(tray.notifier->identifiers(), ElementsAre(blocked));
    EXPECT_TRUE(
        history->hasMark("limitBlocked-shortWindow", "codex", instantFromSeconds(shortResetsAt)));

    // A watch beside it over the same store (another connection, as another process has)
    // does not tell it again.
    Run watch(fixtureConfiguration(600), instantFromSeconds(kStart + 60), openHistory());
    watch.monitor->start();
    watch.clock->advance(Seconds(0));
    EXPECT_TRUE(watch.notifier->notices.empty());

    // Usable again: told once, by whichever reads it first; the tray takes back its own notice.
    writeFixture(shortWindowFixture(40, 0, shortResetsAt + 5 * 3600));
    // The watch is moved on first, so it is the one that reads the fresh window first and posts
    // the usable notice. The tray finds that already told, but still withdraws the blocked notice,
    // which only its own notifier had shown.
    watch.clock->advance(Seconds(600));
    tray.clock->advance(Seconds(600));
    EXPECT_EQ(watch.notifier->posted("tallyglass-limitUsable-shortWindow-").size(), 1u);
    EXPECT_TRUE(tray.notifier->posted("tallyglass-limitUsable-").empty());
    EXPECT_THAT(tray.notifier->withdrawals, ElementsAre(ElementsAre(blocked)));

    // Without the store every run tells it once.
    writeFixture(shortWindowFixture(40, 100, shortResetsAt));
    for (int run = 0; run < 2; ++run) {
        Run alone(fixtureConfiguration(600), instantFromSeconds(kStart + 1300), nullptr);
        alone.monitor->start();
        alone.clock->advance(Seconds(0));
        // A second poll within the same run must not tell it again. At 1900 s it is still well
        // before the reset at 7200 s.
        alone.clock->advance(Seconds(600));
        EXPECT_THAT(alone.notifier->identifiers(), ElementsAre(blocked));
    }
}

TEST_F(HistoryAcrossRunsTest, TheQuietHourCountsFromTheWindowsFirstReadingNotTheRestart) {
    auto history = openHistory();
    EXPECT_TRUE(pollingRun(0, 40, 10, history).empty());
    // Restarted at 45 minutes: alerted once the window's readings span an hour, not an hour
    // after the restart.
    writeFixture(fixtureJson(15));
    Run run(fixtureConfiguration(600), instantFromSeconds(kStart + 45 * 60), history);
    run.monitor->start();
    run.clock->advance(Seconds(0));
    double used = 15;
    // The time limit ends the loop if no alert comes, so a mistake in the rule fails the test and
    // does not hang it.
    while (run.notifier->notices.empty() && run.clock->now() < instantFromSeconds(kStart + 7200)) {
        writeFixture(fixtureJson(++used));
        run.clock->advance(Seconds(600));
    }
    ASSERT_EQ(run.notifier->notices.size(), 1u);
    // The polls after the restart fall at 55 and 65 minutes, and 65 is the first with an hour of
    // readings behind it. Counted from the restart, the alert could not have come before 105
    // minutes.
    EXPECT_EQ(run.clock->now(), instantFromSeconds(kStart + 65 * 60));
}

TEST_F(HistoryAcrossRunsTest, ReadingsOlderThanEightWeeksGoAtStartUpAndOnceADay) {
    auto history = openHistory();
    // One second past the limit, while the other reading below is a minute inside it, so the two
    // lie on either side of the cut at the start.
    HistoryReading old{instantFromSeconds(kStart - HistoryRules::retention - 1),
                       "codex",
                       HistoryWindow::weekly,
                       5,
                       10080,
                       instantFromSeconds(kStart - 4e6),
                       "x"};
    history->record(old);
    HistoryReading kept = old;
    kept.at = instantFromSeconds(kStart - HistoryRules::retention + 60);
    kept.usedPercent = 6;
    history->record(kept);
    onceAt(0, 10, history);
    HistoryQuery query;
    // Leaves out the readings that the runs themselves make from kStart on, so that only the two
    // old ones are looked at.
    query.until = instantFromSeconds(kStart);
    EXPECT_THAT(history->readings(query), ElementsAre(kept));

    // A run that goes on clears once a day: a day later the kept one is old enough too.
    pollingRun(0, 23 * 60, 10, history);
    EXPECT_THAT(history->readings(query), ElementsAre(kept));
    pollingRun(0, 25 * 60, 10, history);
    EXPECT_TRUE(history->readings(query).empty());
}

TEST_F(HistoryAcrossRunsTest, EveryLimitIsKeptWithItsOwnPlateauAndTheChartStaysOnTheMain) {
    // The main limit rises at each poll; the other one, a 5-hour window alone, stays put.
    auto twoLimits = [](double used) {
        return R"({"rateLimitsByLimitId": {"codex": {"limitId": "codex", "secondary": )"
               R"({"usedPercent": )" +
               std::to_string(used) + R"(, "windowDurationMins": 10080, "resetsAt": )" +
               std::to_string(kFixtureResetsAt) +
               R"(}}, "spark": {"limitId": "spark", "limitName": "GPT-5.3-Codex-Spark", )"
               R"("primary": {"usedPercent": 95, "windowDurationMins": 300, "resetsAt": )" +
               std::to_string(kStart + 4 * 3600) + "}}}}";
    };
    auto history = openHistory();
    writeFixture(twoLimits(10));
    Run run(fixtureConfiguration(600), instantFromSeconds(kStart), history);
    run.monitor->start();
    run.clock->advance(Seconds(0));
    for (int poll = 1; poll <= 6; ++poll) {
        writeFixture(twoLimits(10 + poll));
        run.clock->advance(Seconds(600));
    }

    // Gives each stored row of a limit as its minutes after the start and its window, so the tests
    // can show when something was written and not only what.
    auto rows = [&](const std::string& limitId) {
        HistoryQuery query;
        query.limitId = limitId;
        std::vector<std::pair<double, HistoryWindow>> found;
        for (const auto& row : history->readings(query)) {
            found.emplace_back((secondsSinceEpoch(row.at) - kStart) / 60, row.window);
        }
        return found;
    };
    EXPECT_EQ(rows("codex").size(), 7u);
    using Row = std::pair<double, HistoryWindow>;
    // Seven polls saw the same 95 %, but only three rows were kept: an unchanged figure is written
    // again after half an hour. The codex rows change each time, so all seven are there, and the
    // rhythm of one limit does not affect the other.
    EXPECT_THAT(rows("spark"),
                ElementsAre(Row{0, HistoryWindow::shortWindow}, Row{30, HistoryWindow::shortWindow},
                            Row{60, HistoryWindow::shortWindow}));
    const auto& view = run.monitor->view();
    ASSERT_TRUE(view.weekHistory);
    EXPECT_EQ(view.weekHistory->limitId, "codex");
    EXPECT_EQ(view.weekHistory->weekly.size(), 7u);
    // The other limit's 5-hour readings are in the store but must not appear as the main limit's
    // short window.
    EXPECT_TRUE(view.weekHistory->shortWindow.empty());
}

// The weekly window and a five-hour one beside it, and the bucket's reached type when given.
std::string shortWindowFixture(double weeklyUsed, double shortUsed, double shortResetsAt,
                               const std::string& reachedType) {
    // Begins with its own comma, so it can follow the second window directly. An empty type leaves
    // the member out completely, which is not the same as sending an empty string.
    const std::string reached =
        reachedType.empty() ? "" : R"(, "rateLimitReachedType": ")" + reachedType + "\"";
    return R"({"rateLimitsByLimitId": {"codex": {"limitId": "codex", "primary": {"usedPercent": )" +
           std::to_string(shortUsed) + R"(, "windowDurationMins": 300, "resetsAt": )" +
           std::to_string(shortResetsAt) + R"(}, "secondary": {"usedPercent": )" +
           std::to_string(weeklyUsed) + R"(, "windowDurationMins": 10080, "resetsAt": )" +
           std::to_string(kFixtureResetsAt) + "}" + reached + "}}}";
}

// An account whose main limit has the five-hour window alone.
std::string shortOnlyFixture(double used, double resetsAt) {
    return R"({"rateLimitsByLimitId": {"codex": {"limitId": "codex", "primary": )"
           R"({"usedPercent": )" +
           std::to_string(used) + R"(, "windowDurationMins": 300, "resetsAt": )" +
           std::to_string(resetsAt) + "}}}}";
}

// Cuts a moment to whole seconds, the form in which reset times stand at the end of the notice
// identifiers.
std::string seconds(double instant) {
    return std::to_string(static_cast<long>(instant));
}

// Polls every ten minutes over a fixture with both windows. Changing shortResetsAt between two
// polls is how a test lets a new 5-hour window begin.
class BlockNoticeTest : public MonitorTest {
protected:
    void startWith(double shortUsed, double weeklyUsed = 40) {
        writeFixture(shortWindowFixture(weeklyUsed, shortUsed, shortResetsAt));
        makeMonitor(fixtureConfiguration(600));
        monitor->start();
        settle();
    }
    void nextPoll(double shortUsed, double weeklyUsed = 40, const std::string& reachedType = "") {
        writeFixture(shortWindowFixture(weeklyUsed, shortUsed, shortResetsAt, reachedType));
        clock->advance(Seconds(600));
    }
    // What the rule says of the reading on display, as the notice it calls for now.
    Notice blockedNow() const {
        // Usable only while the reading on display calls for a block: otherwise the policy's
        // optional is empty and must not be dereferenced. It has to be called before the clock
        // moves on, because the text is made for the present time.
        return blockNotice(*LimitNotificationPolicy::blockAlert(*view().state.snapshot()),
                           clock->now());
    }

    double shortResetsAt = kStart + 2 * 3600;
};

TEST_F(BlockNoticeTest, AUsedUpShortWindowIsToldOnceAndUsableAgainAfterItsReset) {
    startWith(55);
    EXPECT_TRUE(notifier->notices.empty());
    std::optional<MonitorView> seenAtNotify;
    notifier->onNotify = [&] { seenAtNotify = published.back(); };
    nextPoll(100);
    const std::string blocked = "tallyglass-limitBlocked-shortWindow-" + seconds(shortResetsAt);
    ASSERT_EQ(notifier->notices.size(), 1u);
    EXPECT_EQ(notifier->notices[0], blockedNow());
    EXPECT_EQ(notifier->notices[0].identifier, blocked);
    EXPECT_EQ(notifier->notices[0].urgency, Notice::Urgency::critical);
    ASSERT_TRUE(seenAtNotify && seenAtNotify->state.snapshot());
    // The view that observers had last seen already showed the block when the notice was posted.
    EXPECT_TRUE(codexBlock(*seenAtNotify->state.snapshot(), clock->now()));  // after the view
    nextPoll(100);
    nextPoll(100);
    EXPECT_EQ(notifier->notices.size(), 1u);
    EXPECT_TRUE(notifier->withdrawals.empty());

    shortResetsAt += 5 * 3600;  // the next window, fresh
    nextPoll(0);
    ASSERT_EQ(notifier->notices.size(), 2u);
    // The usable notice carries the reset time of the window that had blocked, not that of the
    // fresh one, so it pairs with the blocked notice by the same number.
    EXPECT_EQ(notifier->notices[1],
              (Notice{"tallyglass-limitUsable-shortWindow-" + seconds(kStart + 2 * 3600),
                      "Codex can be used again", "The 5-hour limit has reset."}));
    EXPECT_THAT(notifier->withdrawals, ElementsAre(ElementsAre(blocked)));
    nextPoll(10);
    EXPECT_EQ(notifier->notices.size(), 2u);
}

TEST_F(BlockNoticeTest, AFailedBlockedNoticeIsTriedAgainAndTheFirstReadingCounts) {
    notifier->failingPosts["tallyglass-limitBlocked-"] = 1;
    startWith(100);                           // already used up when the run starts
    ASSERT_EQ(notifier->notices.size(), 1u);  // failed
    nextPoll(100);
    ASSERT_EQ(notifier->notices.size(), 2u);  // delivered
    // The retry uses the same identifier, so it is the same notice once more and not a second
    // block.
    EXPECT_EQ(notifier->notices[1].identifier, notifier->notices[0].identifier);
    nextPoll(100);
    EXPECT_EQ(notifier->notices.size(), 2u);
}

// The blocked notice never reached the user. Telling them that Codex can be used again would then
// make no sense, and there is nothing to withdraw.
TEST_F(BlockNoticeTest, AnUntoldBlockHasNoEndToFollow) {
    notifier->failingPosts["tallyglass-limitBlocked-"] = 1;
    startWith(100);
    nextPoll(20);
    EXPECT_EQ(notifier->notices.size(), 1u);  // only the failed blocked notice
    EXPECT_TRUE(notifier->withdrawals.empty());
}

TEST_F(BlockNoticeTest, BothWindowsUsedUpGiveOneNoticeNamingTheWeeklyResetAndNoEarlyUsable) {
    startWith(55);
    // The weekly limit lasts longest, about three and a half days against two hours, so it is the
    // one to name. A weekly fall from 60 % left to nothing would also be worth a quota alert, but
    // the blocked notice is the only one that comes.
    nextPoll(100, 100);
    ASSERT_EQ(notifier->notices.size(), 1u);
    EXPECT_EQ(notifier->notices[0].identifier,
              "tallyglass-limitBlocked-weeklyWindow-" + seconds(kFixtureResetsAt));
    EXPECT_EQ(notifier->notices[0], blockedNow());
    EXPECT_TRUE(notifier->notices[0].body.starts_with("Blocked by the weekly limit until "));

    // The 5-hour window refills; the weekly one still blocks: nothing to tell.
    shortResetsAt += 5 * 3600;
    nextPoll(0, 100);
    EXPECT_EQ(notifier->notices.size(), 1u);
    EXPECT_TRUE(notifier->withdrawals.empty());
}

TEST_F(BlockNoticeTest, AWeeklyBlockAfterAShortOneReplacesItsNotice) {
    startWith(100);
    ASSERT_EQ(notifier->notices.size(), 1u);
    nextPoll(100, 100);
    ASSERT_EQ(notifier->notices.size(), 2u);
    EXPECT_EQ(notifier->notices[1].identifier,
              "tallyglass-limitBlocked-weeklyWindow-" + seconds(kFixtureResetsAt));
    // The old notice named a reset that no longer frees the user. It is taken back without a
    // usable notice, because Codex is still blocked.
    EXPECT_THAT(notifier->withdrawals, ElementsAre(ElementsAre(notifier->notices[0].identifier)));
}

TEST_F(BlockNoticeTest, AReachedTypeWithWindowsLeftGetsItsOwnNotice) {
    startWith(20);
    // Both windows have room left, 80 and 60 %, so the block rests on the reached type alone. Its
    // identifier borrows the weekly reset time.
    nextPoll(20, 40, std::string(ReachedTypes::memberCreditsDepleted));
    ASSERT_EQ(notifier->notices.size(), 1u);
    EXPECT_EQ(notifier->notices[0],
              (Notice{"tallyglass-limitBlocked-reachedType-" + seconds(kFixtureResetsAt),
                      "Codex is blocked",
                      "The workspace's credits are used up; its owner can add credits.",
                      Notice::Urgency::critical}));
    nextPoll(20, 40, std::string(ReachedTypes::memberCreditsDepleted));
    EXPECT_EQ(notifier->notices.size(), 1u);
    // The same windows without the type end the block: no window had to reset for it.
    nextPoll(20);
    ASSERT_EQ(notifier->notices.size(), 2u);
    EXPECT_EQ(notifier->notices[1].title, "Codex can be used again");
}

// The readings go from 50 to 85, 100 and then 0 used in a new window, which gives the low, the
// blocked and the usable notice in turn. Because the only window is the 5-hour one, none of the
// texts may speak of a week.
TEST_F(MonitorTest, AFiveHourOnlyAccountIsToldInFiveHourWords) {
    double resetsAt = kStart + 2 * 3600;
    writeFixture(shortOnlyFixture(50, resetsAt));
    makeMonitor(fixtureConfiguration(600));
    monitor->start();
    settle();
    writeFixture(shortOnlyFixture(85, resetsAt));
    clock->advance(Seconds(600));
    writeFixture(shortOnlyFixture(100, resetsAt));
    clock->advance(Seconds(600));
    resetsAt += 5 * 3600;
    writeFixture(shortOnlyFixture(0, resetsAt));
    clock->advance(Seconds(600));
    ASSERT_EQ(notifier->notices.size(), 3u);
    EXPECT_EQ(notifier->notices[0].title, "Codex 5-hour quota is low");
    EXPECT_EQ(notifier->notices[1].identifier,
              "tallyglass-limitBlocked-shortWindow-" + seconds(kStart + 2 * 3600));
    EXPECT_TRUE(notifier->notices[1].body.starts_with("5-hour limit reached, resets "))
        << notifier->notices[1].body;
    // "Usable again" says what the refill would have: no second notice of the rise.
    EXPECT_EQ(notifier->notices[2].title, "Codex can be used again");
    EXPECT_EQ(notifier->notices[2].body, "The 5-hour limit has reset.");
    for (const auto& notice : notifier->notices) {
        EXPECT_EQ(notice.title.find("weekly"), std::string::npos) << notice.title;
        EXPECT_EQ(notice.body.find("Weekly"), std::string::npos) << notice.body;
    }
}

// Reads at resets: the window that resets before the next poll is read again just after.
class ResetReadTest : public MonitorTest {
protected:
    // Puts a 5-hour window beside the usual weekly one, which stays at 40 used, so that only the
    // short window can block.
    FakeClient::Outcome withShortWindow(double shortUsed, double shortResetsAt) {
        auto envelope = testing::envelopeWithUsed(40, kStart + 300'000);
        envelope.rateLimitsByLimitId->at("codex").primary =
            RateLimitWindow{shortUsed, 300, shortResetsAt};
        return {envelope, {}};
    }
};

TEST_F(ResetReadTest, AResetBeforeThePollIsReadJustAfterAndThePollCountsFromThatRead) {
    nextClientOutcomes = {withShortWindow(100, kStart + 100)};
    makeMonitor(liveConfigurationPolling(300));
    monitor->start();
    settle();
    ASSERT_EQ(notifier->notices.size(), 1u);  // blocked by the 5-hour window
    // The next read is 105 s away: the child goes until then.
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->stops, 1);

    // Taken by the clients made from here on, both the one at the reset and the one at the poll
    // after it.
    nextClientOutcomes = {withShortWindow(0, kStart + 100 + 5 * 3600)};
    clock->advance(Seconds(104));
    EXPECT_EQ(clients.size(), 1u);
    clock->advance(Seconds(1));
    ASSERT_EQ(clients.size(), 2u);  // a fresh child, at the reset plus five seconds
    EXPECT_EQ(view().state.snapshot()->checkedAt, instantFromSeconds(kStart + 105));
    ASSERT_EQ(notifier->notices.size(), 2u);
    EXPECT_EQ(notifier->notices[1].title, "Codex can be used again");

    clock->advance(Seconds(300));
    EXPECT_EQ(clients.size(), 3u);
    // The first sleep is the 100 s to the reset plus five. The next ones are whole intervals
    // counted from the read at 105 s; the original poll time of 300 s is given up.
    EXPECT_THAT(clock->requestedSleeps(), ElementsAre(Seconds(105), Seconds(300), Seconds(300)));
}

TEST_F(ResetReadTest, AResetReadThatFailsStillRepublishesTheView) {
    nextClientOutcomes = {withShortWindow(100, kStart + 100)};
    makeMonitor(liveConfigurationPolling(300));
    std::vector<MonitorView> settled;
    monitor->addSettledObserver([&](const MonitorView& view) { settled.push_back(view); });
    monitor->start();
    settle();
    // The count before the reset read, so that the check below can tell whether that read settled
    // a view of its own.
    const auto before = settled.size();
    nextClientOutcomes = {errorOutcome("Codex app-server request timed out.")};
    clock->advance(Seconds(105));
    ASSERT_GT(settled.size(), before);
    // The reading stays, and the rule judged at the republished moment no longer blocks.
    ASSERT_TRUE(settled.back().state.snapshot());
    // The old reading still says 100 used, but its reset at 100 s has passed by now. Without the
    // republished view, a display would go on showing a block that is over.
    EXPECT_FALSE(codexBlock(*settled.back().state.snapshot(), clock->now()));
    EXPECT_TRUE(settled.back().lastError);
    // The failure says nothing about the block: no "usable" without a reading that shows it.
    EXPECT_EQ(notifier->notices.size(), 1u);
}

TEST_F(ResetReadTest, AResetSoonAfterAReadKeepsTheChildForIt) {
    // The second window resets at 18,030 s, five hours after the first one's 30 s, so no other
    // reset read comes in between.
    nextClientOutcomes = {withShortWindow(100, kStart + 30), withShortWindow(0, kStart + 18030)};
    makeMonitor(liveConfigurationPolling(300));
    monitor->start();
    settle();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->stops, 0);  // 35 s to the next read
    clock->advance(Seconds(35));
    EXPECT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->reads, 2);
    EXPECT_EQ(clients[0]->stops, 1);  // then 300 s: stopped
}

// The first reading at 15 % left raises nothing. The fall to 5 % gives the red notice, and the
// refill in the new week takes it back.
TEST_F(MonitorTest, AWeeklyRefillWithdrawsTheLowNoticesItMakesStale) {
    writeFixture(fixtureJson(85));
    makeMonitor(fixtureConfiguration());
    monitor->start();
    settle();
    writeFixture(fixtureJson(95));
    clock->advance(Seconds(300));
    ASSERT_THAT(postedKinds(*notifier), ElementsAre("redQuota"));
    EXPECT_TRUE(notifier->withdrawals.empty());
    writeFixture(fixtureJson(0, std::nullopt, kFixtureResetsAt + 7 * 86400));
    clock->advance(Seconds(300));
    ASSERT_THAT(postedKinds(*notifier), ElementsAre("redQuota", "quotaIncreased"));
    EXPECT_THAT(notifier->withdrawals,
                ElementsAre(ElementsAre("tallyglass-redQuota-", "tallyglass-lowQuota-")));
}

// The poll loop's sleep must survive intervals that a 64-bit nanosecond count cannot hold.
TEST(SystemMonitorClockTest, UnrepresentableIntervalsWaitIndefinitelyAndShortOnesEnd) {
    // A signed 64-bit count of nanoseconds ends at about 9.2e18, which is some 292 years. 1.8e10 s
    // would be 1.8e19 ns, so even this finite interval does not fit, and a wrapped value could end
    // the sleep at once.
    for (double seconds : {std::numeric_limits<double>::infinity(), 1.8e10, 1e300}) {
        asio::io_context io;
        bool ended = false;
        std::exception_ptr failure;
        asio::co_spawn(io, SystemMonitorClock().sleep(Seconds(seconds)),
                       [&](std::exception_ptr error) {
                           ended = true;
                           failure = error;
                       });
        // Twenty real milliseconds are enough to catch a wait that ends immediately; the wait
        // itself is still pending when the executor goes away.
        io.run_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(ended) << seconds;
    }
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, SystemMonitorClock().sleep(Seconds(0.001)),
                   [&](std::exception_ptr error) { ended = !error; });
    // Five seconds is only the upper limit. run_for returns as soon as the executor has nothing
    // left to do, which is about a millisecond here.
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ended);
}

// The monitor on its own thread, called from another: state changes stay on the strand.
TEST(LimitMonitorThreadsTest, StartAndRefreshFromAnotherThread) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tallyglass-monitor-threads-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << fixtureJson(25);
    asio::io_context io;
    // Without the guard, run() could return on the other thread before the first work has been
    // posted.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    AppConfiguration configuration;
    configuration.fixturePath = path.string();
    LimitMonitor::Dependencies dependencies;
    dependencies.notifier =
        std::make_shared<FixedNotificationService>(NotificationPermissionState::authorized);
    dependencies.application = std::make_shared<FakeApplication>();
    auto monitor = LimitMonitor::create(io.get_executor(), configuration, std::move(dependencies));

    std::mutex mutex;
    std::condition_variable changed;
    int readyViews = 0;
    // The observer is added on the monitor's own executor, since the monitor already belongs to
    // the running thread. start() and refreshNow() are called directly, because being callable
    // from another thread is what this test is about.
    asio::post(monitor->executor(), [&] {
        monitor->addObserver([&](const MonitorView& view) {
            // The observer runs on the runner thread while the test thread reads the counter in
            // its wait, so both go through the mutex.
            std::lock_guard lock(mutex);
            readyViews += view.state.kind() == Kind::ready && !view.isRefreshing ? 1 : 0;
            changed.notify_all();
        });
    });
    monitor->start();
    monitor->refreshNow();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return readyViews >= 2; }));
    }
    guard.reset();
    // Dropping the guard alone would not end run(), because the poll loop's sleep is still
    // outstanding work. The join has to follow before the locals that the observer refers to go
    // out of scope.
    io.stop();
    runner.join();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace tallyglass

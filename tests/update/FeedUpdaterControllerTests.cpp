// The Linux update machinery under the real updater layer, over a fake fetcher and a fake
// window: what the user sees for scheduled and user-started checks.
#include "update/FeedUpdaterController.h"

#include <gtest/gtest.h>

#include "UpdateFakes.h"
#include "UpdateTestSupport.h"
#include "support/LogCapture.h"
#include "update/AppUpdater.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using testing::drainEvents;
using testing::processEventsUntil;

using testing::FakeAlert;
using testing::FakeFetcher;
using testing::feedFile;
using testing::Seen;

// Drives an AppUpdater and a real FeedUpdaterController whose fetcher and alert are fakes that
// record into one shared Seen. make() builds the chain and subscribes to the updater's views. A
// check then leaves its callback in seen->pending until answer() calls it with a result, and
// close() does the same for the window's close callback. Jobs between the layers wait in the Qt
// main thread queue, so the helpers drain events before a test looks at the outcome.
class FeedUpdaterControllerTest : public ::testing::Test {
protected:
    // May be called again within a test: the updater and the observation are then replaced, and
    // the new fakes record into whatever seen points to at that moment.
    void make(bool withFetcher = true, bool startingUpdater = true,
              UpdateSchedule schedule = {1h, 24h}) {
        AppUpdater::Platform platform;
        platform.makeController = [=, this](bool starting, std::weak_ptr<UpdaterDelegate> u,
                                            std::weak_ptr<UserDriverDelegate> d) {
            FeedUpdaterController::Parts parts;
            // Without this the fetcher stays null, which is how a controller with no feed to read
            // is made.
            if (withFetcher) {
                parts.fetcher = std::make_unique<FakeFetcher>(seen);
            }
            parts.alert = std::make_unique<FakeAlert>(seen);
            parts.running = testing::runningBuild();
            parts.schedule = schedule;
            auto made = std::make_shared<FeedUpdaterController>(std::move(parts), starting, u, d);
            // A plain pointer beside the shared one returned to the updater. It keeps nothing
            // alive, so it must not be used once the updater has been replaced.
            controller = made.get();
            return made;
        };
        platform.mainThread = qtMainThreadQueue();
        updater = AppUpdater::create(std::move(platform), startingUpdater);
        observation = updater->observe([this](const UpdaterView& view) { views.push_back(view); });
        drainEvents();
    }

    // Completes the fetch in flight and lets the queued jobs run.
    void answer(FeedFetchResult result) {
        ASSERT_TRUE(seen->pending);
        // The slot is emptied before the callback runs, because the callback or the jobs it queues
        // may start the next fetch and fill the slot again. Clearing it afterwards would lose that
        // fetch.
        std::exchange(seen->pending, nullptr)(std::move(result));
        drainEvents();
    }
    void answerFeed(const char* name) { answer({feedFile(name), std::nullopt}); }

    void close() {
        ASSERT_TRUE(seen->closed);
        // Emptied first for the same reason as in answer(): showing a window again may store a new
        // close callback.
        std::exchange(seen->closed, nullptr)();
        drainEvents();
    }

    // Waits for the scheduled check of a controller made with a short first delay.
    void awaitScheduledCheck() {
        ASSERT_TRUE(processEventsUntil([&] { return seen->pending != nullptr; }));
        // The fetch is already out at this point. Draining lets the updater hear that a check is
        // running before the test asks it.
        drainEvents();
    }

    // Shared with the fakes. Tests that loop put a new one here before make(), so counts and shown
    // windows start from zero for each row.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<AppUpdater> updater;
    FeedUpdaterController* controller = nullptr;
    std::vector<UpdaterView> views;
    // Declared last and so destroyed first, before the views its callback appends to.
    ObservationHandle observation;
};

// The first check comes after 1 ms and the next a day later, so a test sees exactly one scheduled
// check.
constexpr UpdateSchedule kSoon{1ms, 24h};
const std::string kOffer = "Tallyglass 1.3 build 130 is available (you have 1.2 build 120)";
const UpdateAlertContent kChecking{"Checking for updates\u2026", std::nullopt};
const UpdateAlertContent kUpToDate{
    "You're up to date: Tallyglass 1.2 build 120 is the newest version.", std::nullopt};

TEST_F(FeedUpdaterControllerTest, AScheduledFindBecomesTheNoticeWithoutAWindow) {
    make(true, true, kSoon);
    EXPECT_TRUE(updater->canCheckForUpdates());
    awaitScheduledCheck();
    EXPECT_FALSE(updater->canCheckForUpdates()) << "no check may start while one runs";
    answerFeed("newer.xml");
    EXPECT_EQ(updater->availableUpdate(), "Update 1.3 (130) available");
    EXPECT_TRUE(updater->canCheckForUpdates());
    EXPECT_TRUE(seen->shown.empty());
    EXPECT_EQ(seen->raised, 0);
}

TEST_F(FeedUpdaterControllerTest, ScheduledChecksThatFindNothingStayQuiet) {
    // The entry without a file name stands for a fetch that failed. The others arrive, but hold
    // nothing newer or cannot be read.
    for (const char* feed : {"same.xml", "older.xml", "malformed.xml", ""}) {
        seen = std::make_shared<Seen>();
        make(true, true, kSoon);
        awaitScheduledCheck();
        if (*feed) {
            answerFeed(feed);
        } else {
            answer({{}, "The update feed answered HTTP 404 Not Found"});
        }
        EXPECT_EQ(updater->availableUpdate(), std::nullopt) << feed;
        EXPECT_TRUE(seen->shown.empty()) << feed;
        EXPECT_TRUE(updater->canCheckForUpdates()) << feed;
    }
}

TEST_F(FeedUpdaterControllerTest, ScheduledChecksRepeatAtTheInterval) {
    // With an interval of 1 ms as well, the second wait is met by the repeat and not by the first
    // delay.
    make(true, true, {1ms, 1ms});
    awaitScheduledCheck();
    answerFeed("newer.xml");
    awaitScheduledCheck();
    EXPECT_EQ(seen->fetches, 2);
    // A later check that no longer finds the update ends the session: the notice goes.
    answerFeed("same.xml");
    EXPECT_EQ(updater->availableUpdate(), std::nullopt);
}

// Differs from a later check that finds nothing: a failure says nothing about whether the update
// still exists, so the notice stays.
TEST_F(FeedUpdaterControllerTest, AFailedScheduledCheckLeavesTheNotice) {
    make(true, true, {1ms, 1ms});
    awaitScheduledCheck();
    answerFeed("newer.xml");
    awaitScheduledCheck();
    answer({{}, "The update feed did not answer within 15 seconds"});
    EXPECT_EQ(updater->availableUpdate(), "Update 1.3 (130) available");
}

TEST_F(FeedUpdaterControllerTest, UserStartedChecksShowTheirOutcome) {
    struct Row {
        const char* feed;
        UpdateAlertContent expected;
    } rows[] = {
        {"newer.xml", {kOffer, "https://releases.tallyglass.test/1.3"}},
        {"unordered.xml",
         {"Tallyglass 1.10 build 1100 is available (you have 1.2 build 120)",
          "https://releases.tallyglass.test/1.10"}},
        {"same.xml", kUpToDate},
        {"older.xml", kUpToDate},
        {"malformed.xml",
         {"The update feed is not well-formed XML: Opening and ending tag mismatch. (line 10)",
          std::nullopt, true}},
    };
    // Each row leaves two windows in order, the checking text at index 0 and the outcome at index
    // 1.
    for (const auto& row : rows) {
        seen = std::make_shared<Seen>();
        make();
        updater->checkForUpdates();
        EXPECT_FALSE(controller->canCheckForUpdates());
        // The window is there before the feed answers.
        ASSERT_EQ(seen->shown.size(), 1u) << row.feed;
        EXPECT_EQ(seen->shown[0], kChecking);
        answerFeed(row.feed);
        ASSERT_EQ(seen->shown.size(), 2u) << row.feed;
        EXPECT_EQ(seen->shown[1], row.expected) << row.feed;
        // An offer already shown in a window is not also announced as a notice.
        EXPECT_EQ(updater->availableUpdate(), std::nullopt);
        EXPECT_TRUE(updater->canCheckForUpdates());
    }
}

TEST_F(FeedUpdaterControllerTest, AnOfferTheUserAskedForComesToTheFront) {
    make();
    updater->checkForUpdates();
    answerFeed("newer.xml");
    EXPECT_EQ(seen->raised, 1);
    EXPECT_EQ(seen->raisedWhileShown, 1) << "raised after it is shown";
    // Outcomes without an offer are shown without the refocus.
    updater->checkForUpdates();
    answerFeed("same.xml");
    EXPECT_EQ(seen->raised, 1);
}

TEST_F(FeedUpdaterControllerTest, AFailedUserCheckShowsTheErrorText) {
    make();
    updater->checkForUpdates();
    answer({{}, "The update feed answered HTTP 404 Not Found"});
    ASSERT_EQ(seen->shown.size(), 2u);
    // The last field marks the content as an error. The offers and the up-to-date text leave it at
    // its default.
    EXPECT_EQ(seen->shown[1], (UpdateAlertContent{"The update feed answered HTTP 404 Not Found",
                                                  std::nullopt, true}));
}

TEST_F(FeedUpdaterControllerTest, TheWindowShowsTheErrorInTheUsersLanguageAndTheLogInEnglish) {
    testing::LogCapture log;
    make();
    updater->checkForUpdates();
    // The first text of the pair is the English one for the log, the second the one for the
    // window.
    answer(FeedFetchResult::failure({"The update feed answered HTTP 404 Not Found",
                                     "Der Update-Feed antwortete mit HTTP 404 Not Found"}));
    ASSERT_EQ(seen->shown.size(), 2u);
    EXPECT_EQ(seen->shown[1].message, "Der Update-Feed antwortete mit HTTP 404 Not Found");
    EXPECT_TRUE(
        log.contains("Updates error: Update check failed: The update feed answered HTTP 404 Not "
                     "Found"));
    // A feed that cannot be read: its own texts, both ways.
    updater->checkForUpdates();
    // This fetch succeeds and the failure comes from reading the feed, where items are counted
    // from 1.
    answer({"<rss version=\"2.0\"><channel><item/></channel></rss>", std::nullopt});
    ASSERT_EQ(seen->shown.size(), 4u);
    // Each check adds two entries, so the second check's outcome is at index 3.
    EXPECT_EQ(seen->shown[3].message, "The update feed's item 1 has no display version");
}

TEST_F(FeedUpdaterControllerTest, TheCheckingWindowClosedByTheUserStillGetsItsAnswer) {
    make();
    updater->checkForUpdates();
    close();  // "Checking for updates…" closed before the feed answered
    // Closing the window does not cancel the fetch, so the check still counts as running.
    EXPECT_FALSE(updater->canCheckForUpdates());
    answerFeed("newer.xml");
    // The answer opens the window again: one entry for the checking text and one for the offer.
    ASSERT_EQ(seen->shown.size(), 2u);
    EXPECT_EQ(seen->shown[1].message, kOffer);
    EXPECT_EQ(seen->raisedWhileShown, 1);
}

TEST_F(FeedUpdaterControllerTest, AScheduledCheckDueDuringAUserCheckRunsRightAfterIt) {
    testing::LogCapture log;
    // Due after the user's check has begun: the coarse timer keeps whole seconds, so a shorter
    // delay may fire before it.
    make(true, true, {1500ms, 24h});
    updater->checkForUpdates();
    ASSERT_TRUE(seen->pending);
    // The schedule falls due while the user's check is still out.
    ASSERT_TRUE(processEventsUntil([&] {
        // The log line is the only sign that the schedule has come due, since the waiting check
        // starts no fetch and opens no window.
        return log.contains("Updates info: Scheduled update check waits for the running check");
    }));
    EXPECT_EQ(seen->fetches, 1);
    // Draining inside answerFeed() is enough to start the waiting check, which takes the fetch
    // count from 1 to 2 and fills the pending slot again.
    answerFeed("same.xml");
    EXPECT_EQ(seen->fetches, 2) << "the scheduled check follows at once, not a day later";
    ASSERT_TRUE(seen->pending);
    answerFeed("newer.xml");
    EXPECT_EQ(updater->availableUpdate(), "Update 1.3 (130) available");
    // Both entries belong to the user's check.
    EXPECT_EQ(seen->shown.size(), 2u) << "the scheduled check opens no window";
    EXPECT_TRUE(updater->canCheckForUpdates());
    // Turns the loop a little longer so that a wrongly repeated check would show up in the count.
    processEventsUntil([] { return false; }, 40ms);
    EXPECT_EQ(seen->fetches, 2) << "and the day's interval counts on from there";
}

TEST_F(FeedUpdaterControllerTest, AUserCheckReplacesTheScheduledNotice) {
    make(true, true, kSoon);
    awaitScheduledCheck();
    answerFeed("newer.xml");
    ASSERT_TRUE(updater->availableUpdate());
    updater->checkForUpdates();
    // Read without draining events and before the feed has answered, so the notice must go within
    // the call itself.
    EXPECT_EQ(updater->availableUpdate(), std::nullopt) << "cleared before the check";
    answerFeed("newer.xml");
    EXPECT_EQ(updater->availableUpdate(), std::nullopt);
    // The scheduled check showed nothing, so index 0 is the user's checking text and index 1 the
    // offer.
    EXPECT_EQ(seen->shown.at(1).message, kOffer);
    close();
    EXPECT_EQ(updater->availableUpdate(), std::nullopt);
    EXPECT_TRUE(updater->canCheckForUpdates());
}

TEST_F(FeedUpdaterControllerTest, OnlyOneCheckRunsAtATime) {
    make(true, true, kSoon);
    awaitScheduledCheck();
    // Both requests arrive while the scheduled fetch is out and must not start another.
    updater->checkForUpdates();
    updater->checkForUpdates();
    EXPECT_EQ(seen->fetches, 1);
    answerFeed("newer.xml");
    updater->checkForUpdates();
    // One fetch for the schedule and one for the request made after it ended.
    EXPECT_EQ(seen->fetches, 2);
}

TEST_F(FeedUpdaterControllerTest, FocusWithoutAWindowDoesNothing) {
    make();
    controller->showUpdateInFocus();
    updater->checkForUpdates();
    answerFeed("newer.xml");
    close();
    controller->showUpdateInFocus();
    // The single raise comes from the offer. Neither the call before any window nor the one after
    // closing adds to it.
    EXPECT_EQ(seen->raised, 1);
}

TEST_F(FeedUpdaterControllerTest, WithoutAFeedNoCheckCanStart) {
    make(false, true, kSoon);
    EXPECT_FALSE(updater->canCheckForUpdates());
    updater->checkForUpdates();
    // Leaves the 1 ms schedule time to come due, so a count of 0 means that it did not start a
    // check.
    processEventsUntil([] { return false; }, 20ms);
    EXPECT_EQ(seen->fetches, 0);
    EXPECT_TRUE(seen->shown.empty());
    // Compares the number of deliveries as well as their content, so an extra notification fails
    // here too.
    EXPECT_EQ(views, (std::vector<UpdaterView>{
                         {false, std::nullopt}, {false, std::nullopt}, {false, std::nullopt}}));
}

TEST_F(FeedUpdaterControllerTest, AnUpdaterNotStartedNeitherChecksNorAllowsChecks) {
    make(true, false, kSoon);
    EXPECT_FALSE(updater->canCheckForUpdates());
    processEventsUntil([] { return false; }, 20ms);
    EXPECT_EQ(seen->fetches, 0);
    // Starting late must allow checks and also set the schedule going, which the final wait proves
    // by needing a fetch.
    controller->startUpdater();
    drainEvents();
    EXPECT_TRUE(updater->canCheckForUpdates());
    awaitScheduledCheck();
}

}  // namespace
}  // namespace tallyglass

// The updater layer over a fake update machinery and a queue of main-thread jobs run by hand.
#include "update/AppUpdater.h"

#include <deque>

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

// What the fakes were asked to do. It is shared, not owned by the controller, so a test can still
// read the counts after the updater and its controller are destroyed.
struct Record {
    int checks = 0;
    int focusRequests = 0;
    int activations = 0;
    std::vector<std::optional<std::string>> noticeAtCheck;
};

// Plays the controller, its updater and its user driver in one object. The last two are private
// bases, so code outside gets at them through updater() and userDriver(). Nothing is checked or
// shown: calls are counted in the record, and tests drive the flag and the delegates by hand.
class FakeController final : public UpdaterController, Updater, UserDriver {
public:
    FakeController(bool flag, std::shared_ptr<Record> record) : flag_(flag), record_(record) {}

    Updater& updater() override { return *this; }
    UserDriver& userDriver() override { return *this; }
    void checkForUpdates() override {
        ++record_->checks;
        if (onCheck) {
            onCheck();
        }
    }
    bool canCheckForUpdates() const override { return flag_; }
    // Calls the observer at once with the current flag, then keeps just a weak reference to it.
    // The returned handle is the sole owner, so dropping it ends the observation. There is room
    // for one observer; a second call replaces the first.
    ObservationHandle observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        auto shared = std::make_shared<std::function<void(bool)>>(std::move(observer));
        observer_ = shared;
        (*shared)(flag_);
        return shared;
    }
    void showUpdateInFocus() override { ++record_->focusRequests; }

    // Notifies synchronously. Any delay a test sees before the updater's own flag changes
    // therefore comes from the updater layer and its job queue, not from this fake.
    void setFlag(bool flag) {
        flag_ = flag;
        if (auto observer = observer_.lock()) {
            (*observer)(flag);
        }
    }
    bool observed() const { return !observer_.expired(); }

    bool startingUpdater = false;
    // Weak, as the updater layer owns the delegate; locking them works only while the updater
    // lives.
    std::weak_ptr<UpdaterDelegate> updaterDelegate;
    std::weak_ptr<UserDriverDelegate> userDriverDelegate;
    // Runs inside checkForUpdates, letting a test look at the updater's state at the moment the
    // machinery is started.
    std::function<void()> onCheck;

private:
    bool flag_;
    std::shared_ptr<Record> record_;
    std::weak_ptr<std::function<void(bool)>> observer_;
};

// Builds a real AppUpdater on fake platform functions. Jobs meant for the main thread gather in a
// queue until runJobs, so a test can look at the state both before and after delivery.
class AppUpdaterTest : public ::testing::Test {
protected:
    // Points fake at the new controller; that raw pointer is valid as long as the returned updater
    // lives. The record in use at this moment is the one the fakes write to, so a test that wants
    // fresh counts must replace it before calling. Views gather in one list across calls, and the
    // previous observation is released.
    std::shared_ptr<AppUpdater> make(bool flag = true, bool startingUpdater = true) {
        AppUpdater::Platform platform;
        platform.makeController = [this, flag](bool starting, std::weak_ptr<UpdaterDelegate> u,
                                               std::weak_ptr<UserDriverDelegate> d) {
            auto controller = std::make_shared<FakeController>(flag, record);
            controller->startingUpdater = starting;
            controller->updaterDelegate = u;
            controller->userDriverDelegate = d;
            fake = controller.get();
            return controller;
        };
        platform.mainThread = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        platform.activateApplication = [record = record] { ++record->activations; };
        auto updater = AppUpdater::create(std::move(platform), startingUpdater);
        observation = updater->observe([this](const UpdaterView& view) { views.push_back(view); });
        return updater;
    }

    // Takes each job off the queue before running it, because a job may append others. Those run
    // too, until nothing is left.
    void runJobs() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }

    // The temporary lock ends with this statement, so the reference relies on the updater keeping
    // its delegate alive. Not to be called after the updater is reset.
    UserDriverDelegate& delegate() { return *fake->userDriverDelegate.lock(); }
    // Throws std::bad_cast if the delegate is of another type, which fails the test.
    AppUpdaterControllerDelegate& concreteDelegate() {
        return dynamic_cast<AppUpdaterControllerDelegate&>(delegate());
    }

    // Neither shown by the machinery nor started by the user: the combination that sets the
    // notice. The defaults lead to "Update 1.3 (130) available" once the queue has run.
    void findScheduledUpdate(const char* display = "1.3", const char* version = "130") {
        delegate().willHandleShowingUpdate(false, {display, version, {}, "https://example.org/"},
                                           {false});
        runJobs();
    }

    std::shared_ptr<Record> record = std::make_shared<Record>();
    FakeController* fake = nullptr;
    std::deque<std::function<void()>> jobs;
    std::vector<UpdaterView> views;
    // Declared last and so destroyed first, before the list its callback writes to.
    ObservationHandle observation;
};

TEST_F(AppUpdaterTest, CreationMirrorsTheFlagAndStartsWithoutANotice) {
    for (bool flag : {true, false}) {
        for (bool starting : {true, false}) {
            auto updater = make(flag, starting);
            // Correct before any job has run, so the flag is read during creation and not first
            // learnt from a queued delivery.
            EXPECT_EQ(updater->canCheckForUpdates(), flag);
            EXPECT_EQ(updater->availableUpdate(), std::nullopt);
            EXPECT_EQ(fake->startingUpdater, starting);
            // One delegate answers both the updater's and the user interface's questions.
            auto* asUpdater = fake->updaterDelegate.lock().get();
            auto* asDriver = fake->userDriverDelegate.lock().get();
            ASSERT_TRUE(asUpdater && asDriver);
            // Pointers to two bases of one object may hold different addresses; casting both to
            // the concrete type makes them comparable.
            EXPECT_EQ(dynamic_cast<AppUpdaterControllerDelegate*>(asUpdater),
                      dynamic_cast<AppUpdaterControllerDelegate*>(asDriver));
            EXPECT_TRUE(concreteDelegate().scheduledUpdateHandler);
            EXPECT_TRUE(concreteDelegate().clearScheduledUpdateHandler);
            EXPECT_TRUE(concreteDelegate().userInitiatedUpdateHandler);
            EXPECT_TRUE(fake->observed());
            runJobs();
            EXPECT_EQ(updater->canCheckForUpdates(), flag);
        }
    }
}

TEST_F(AppUpdaterTest, TheFlagIsDeliveredOnTheMainLoopAndPublished) {
    auto updater = make(true);
    // Delivers what creation queued, so that the views collected afterwards stem from setFlag
    // alone.
    runJobs();
    views.clear();
    fake->setFlag(false);
    EXPECT_TRUE(updater->canCheckForUpdates()) << "delivered by a queued job, not at once";
    runJobs();
    EXPECT_FALSE(updater->canCheckForUpdates());
    fake->setFlag(true);
    runJobs();
    EXPECT_EQ(views, (std::vector<UpdaterView>{{false, std::nullopt}, {true, std::nullopt}}));
}

TEST_F(AppUpdaterTest, StaticDecisions) {
    // A scheduled find never opens a window, whether or not the machinery offers immediate focus.
    for (bool immediateFocus : {false, true}) {
        EXPECT_FALSE(
            AppUpdaterControllerDelegate::shouldAllowScheduledUpdateWindow(immediateFocus));
    }
    struct Row {
        bool handleShowing, userInitiated, refocus;
    } rows[] = {
        {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
    for (const auto& row : rows) {
        EXPECT_EQ(AppUpdaterControllerDelegate::shouldRefocusUserInitiatedUpdateWindow(
                      row.handleShowing, row.userInitiated),
                  row.refocus)
            << row.handleShowing << row.userInitiated;
    }
}

TEST_F(AppUpdaterTest, TheDelegateAnswersTheMachinerysQuestions) {
    auto updater = make();
    const UpdateItem update{"1.3", "130", {}, "https://example.org/"};
    EXPECT_TRUE(delegate().supportsGentleScheduledUpdateReminders());
    // The machinery is told not to show scheduled finds itself, with or without immediate focus;
    // the notice takes the window's place.
    EXPECT_FALSE(delegate().shouldHandleShowingScheduledUpdate(update, true));
    EXPECT_FALSE(delegate().shouldHandleShowingScheduledUpdate(update, false));
    VersionDisplayer* forDriver = delegate().versionDisplayerForUserDriver();
    // Compared by address: both questions return the one displayer held by the delegate, so
    // version texts agree everywhere.
    EXPECT_EQ(forDriver, &concreteDelegate().versionDisplayer);
    EXPECT_EQ(fake->updaterDelegate.lock()->versionDisplayerForUpdater(), forDriver);
}

TEST_F(AppUpdaterTest, AnnouncingAnUpdate) {
    // H: the machinery shows the update itself; U: the user started the check. Each row starts
    // with a notice from an earlier scheduled find ("Update 1.2.9 (129) available").
    struct Row {
        bool handleShowing, userInitiated;
        std::optional<std::string> notice;
        int focusRequests;
    } rows[] = {
        {false, false, "Update 1.3 (130) available", 0},
        {true, true, "Update 1.2.9 (129) available", 1},
        {true, false, "Update 1.2.9 (129) available", 0},
        {false, true, "Update 1.2.9 (129) available", 0},
    };
    for (const auto& row : rows) {
        // Replaced before make, as the fakes keep the record they were created with; each row then
        // counts from zero.
        record = std::make_shared<Record>();
        auto updater = make();
        findScheduledUpdate("1.2.9", "129");
        delegate().willHandleShowingUpdate(
            row.handleShowing, {"1.3", "130", {}, "https://example.org/"}, {row.userInitiated});
        EXPECT_EQ(record->focusRequests, 0) << "queued, not at once";
        runJobs();
        // Just the first row replaces the older notice. In the others the window or the user's own
        // check is the place for the news, and 1.2.9 stays.
        EXPECT_EQ(updater->availableUpdate(), row.notice) << row.handleShowing << row.userInitiated;
        EXPECT_EQ(record->focusRequests, row.focusRequests);
        // The program comes to the front before the window is focused.
        EXPECT_EQ(record->activations, row.focusRequests);
    }
}

TEST_F(AppUpdaterTest, AttentionAndTheEndOfTheSessionClearTheNotice) {
    // Path 0 is the user noticing the update, path 1 the end of the session; both go through the
    // queue, and both must remove the notice.
    for (int path = 0; path < 2; ++path) {
        auto updater = make();
        findScheduledUpdate();
        ASSERT_EQ(updater->availableUpdate(), "Update 1.3 (130) available");
        if (path == 0) {
            delegate().didReceiveUserAttention({"1.3", "130", {}, "https://example.org/"});
        } else {
            delegate().willFinishUpdateSession();
        }
        EXPECT_EQ(updater->availableUpdate(), "Update 1.3 (130) available") << "queued";
        runJobs();
        EXPECT_EQ(updater->availableUpdate(), std::nullopt) << path;
    }
}

TEST_F(AppUpdaterTest, ACheckClearsTheNoticeBeforeTheMachineryStarts) {
    auto updater = make();
    findScheduledUpdate();
    fake->onCheck = [&] { record->noticeAtCheck.push_back(updater->availableUpdate()); };
    views.clear();
    // No runJobs follows: the notice is cleared within this call, before the controller is asked
    // to check, and exactly one view is published for it.
    updater->checkForUpdates();
    EXPECT_EQ(record->checks, 1);
    EXPECT_EQ(record->noticeAtCheck, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(views, (std::vector<UpdaterView>{{true, std::nullopt}}));
    // Every assignment notifies, also one that keeps the value.
    updater->checkForUpdates();
    EXPECT_EQ(views.size(), 2u);
    // Until the observer lets go.
    observation.reset();
    updater->checkForUpdates();
    EXPECT_EQ(views.size(), 2u);
}

TEST_F(AppUpdaterTest, VersionTextsCarryTheBuild) {
    BuildAwareVersionDisplayer displayer;
    EXPECT_EQ(BuildAwareVersionDisplayer::formatted("1.3", "130"), "1.3 build 130");
    std::string installed = "1.2";
    // Besides returning the update's text, the call rewrites the installed version in place, so
    // "1.2" becomes "1.2 build 120". That is why it is passed as a variable.
    EXPECT_EQ(displayer.formatUpdateDisplayVersion({"1.3", "130", {}, ""}, installed, "120"),
              "1.3 build 130");
    EXPECT_EQ(installed, "1.2 build 120");
    const UpdateItem update{"1.3", "130", {}, ""};
    // The update is optional here, and the text is the same with and without one.
    EXPECT_EQ(displayer.formatBundleDisplayVersion("1.2", "120", &update), "1.2 build 120");
    EXPECT_EQ(displayer.formatBundleDisplayVersion("1.2", "120", nullptr), "1.2 build 120");
}

TEST_F(AppUpdaterTest, QueuedJobsDoNothingOnceTheirOwnerIsGone) {
    auto updater = make();
    // The handlers are copied below because the delegate that holds them is destroyed along with
    // the updater, while the copies can outlive it.
    auto& handlers = concreteDelegate();
    auto scheduled = handlers.scheduledUpdateHandler;
    auto clear = handlers.clearScheduledUpdateHandler;
    auto userInitiated = handlers.userInitiatedUpdateHandler;
    runJobs();
    // These four calls happen while the updater is alive; whatever they queue runs only after the
    // reset. A job that held a plain pointer to the updater would then touch freed memory.
    fake->setFlag(false);
    scheduled("1.3", "130");
    clear();
    userInitiated();
    views.clear();
    updater.reset();  // the controller goes with it
    runJobs();
    EXPECT_TRUE(views.empty());
    EXPECT_EQ(record->focusRequests, 0);
    EXPECT_EQ(record->activations, 0);
}

}  // namespace
}  // namespace tallyglass

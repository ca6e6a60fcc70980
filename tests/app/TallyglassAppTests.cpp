// The tray scene built from doubles: a monitor over a fixture, an updater over a fake update
// machinery and a recording application, none of them the process-wide ones.

#include <chrono>
#include <functional>
#include <memory>

#include <QApplication>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include "app/TallyglassApp.h"
#include "app/TestQApplication.h"
#include "monitor/MonitorTestSupport.h"

namespace tallyglass {
namespace {

// One object plays all three roles and hands out itself, so a single count of checks covers them.
// Updater and UserDriver are private bases: code outside the class reaches them through updater()
// and userDriver().
class FakeUpdaterController final : public UpdaterController, Updater, UserDriver {
public:
    Updater& updater() override { return *this; }
    UserDriver& userDriver() override { return *this; }
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return true; }
    // The observer hears true before this returns, so a caller must be ready for it during the
    // call. The handle and observer_ share ownership of the same function.
    ObservationHandle observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        auto shared = std::make_shared<std::function<void(bool)>>(std::move(observer));
        (*shared)(true);
        observer_ = shared;
        return shared;
    }
    void showUpdateInFocus() override {}

    int checks = 0;

private:
    std::shared_ptr<std::function<void(bool)>> observer_;
};

class TallyglassAppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureQApplication(); }

    void SetUp() override {
        AppConfiguration configuration;
        // The path is joined by literal concatenation, which works only while the macro expands to
        // a string literal.
        configuration.fixturePath = TALLYGLASS_TEST_DATA_DIR "/../demo/rate-limits.json";
        LimitMonitor::Dependencies dependencies;
        dependencies.notifier = std::make_shared<testing::FakeNotifier>();
        // The test passes this same object to TallyglassApp, so what the scene and the monitor ask
        // of the application lands in one record.
        dependencies.application = application_;
        monitor_ = LimitMonitor::create(io_.get_executor(), configuration, std::move(dependencies),
                                        BuildIdentity{"0.1.4", "dev"});

        AppUpdater::Platform platform;
        // The returned shared_ptr carries the ownership; controller_ is a bare pointer for the
        // test to look through, good only while the updater keeps the controller. It stays null
        // until the updater calls this factory.
        platform.makeController = [this](bool, std::weak_ptr<UpdaterDelegate>,
                                         std::weak_ptr<UserDriverDelegate>) {
            auto controller = std::make_shared<FakeUpdaterController>();
            controller_ = controller.get();
            return controller;
        };
        // Jobs for the main thread run on the spot, so a request's effect can be checked without
        // turning an event loop.
        platform.mainThread = [](std::function<void()> job) { job(); };
        platform.activateApplication = [] {};
        updater_ = AppUpdater::create(std::move(platform));
    }

    // Runs the monitor's jobs and the GUI thread's events, in turn, until done() holds.
    bool runUntil(const std::function<bool()>& done) {
        // Both loops are turned on the test's own thread. 200 turns of at most 10 ms for io_ bound
        // that part of the wait to about two seconds, and done() is asked once more at the end to
        // give the result.
        for (int turn = 0; turn < 200 && !done(); ++turn) {
            io_.run_for(std::chrono::milliseconds(10));
            QCoreApplication::processEvents();
        }
        return done();
    }

    // Declared ahead of monitor_, and so destroyed after it, because the monitor is created on
    // this context's executor.
    boost::asio::io_context io_;
    std::shared_ptr<testing::FakeApplication> application_ =
        std::make_shared<testing::FakeApplication>();
    std::shared_ptr<LimitMonitor> monitor_;
    std::shared_ptr<AppUpdater> updater_;
    FakeUpdaterController* controller_ = nullptr;
};

TEST_F(TallyglassAppTest, TheSceneRunsOnTheMonitorUpdaterAndApplicationItIsGiven) {
    // Starts from the policy the launch must change, so that finding accessory later proves the
    // scene set it on this object.
    application_->policy = Application::ActivationPolicy::regular;
    TallyglassApp app(*monitor_, *updater_, *application_, TrayTheme::dark);
    app.applicationDidFinishLaunching();

    // The given monitor's reading of the fixture reaches the tray item.
    const auto readingShown = [&] {
        // Waiting for the ready state first keeps a label drawn before the reading from passing.
        // The label may still be unset, so it is tested before its presentation is compared with
        // one built afresh from the same view.
        const auto& label = app.trayIcon().label();
        return monitor_->view().state.kind() == MonitorState::Kind::ready && label &&
               label->presentation ==
                   MenuBarStatusLabelModel(monitor_->view(), currentInstant()).presentation;
    };
    ASSERT_TRUE(runUntil(readingShown));
    EXPECT_EQ(application_->policy, Application::ActivationPolicy::accessory);

    // The menu's controls reach the given updater and, through the monitor, the application.
    emit app.trayIcon().checkForUpdatesRequested();
    ASSERT_NE(controller_, nullptr);
    EXPECT_EQ(controller_->checks, 1);
    emit app.trayIcon().quitRequested();
    // Quitting goes by way of the monitor, whose jobs need turns of io_, so this waits where the
    // update check above did not. The emptiness test has to come before back().
    EXPECT_TRUE(runUntil(
        [&] { return !application_->calls.empty() && application_->calls.back() == "terminate"; }));
}

}  // namespace
}  // namespace tallyglass

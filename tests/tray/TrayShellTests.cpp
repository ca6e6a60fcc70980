// The tray item and the bridge: what reaches the GUI thread, and when the glyph is drawn.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "tray/StatusTrayIcon.h"
#include "tray/ViewBridge.h"

namespace tallyglass {
namespace {

// The interval doubles as a sequence number, so a test can tell which of many published views
// arrived last.
MonitorView viewWithInterval(double seconds) {
    MonitorView view;
    view.pollInterval = seconds;
    return view;
}

TEST(ViewBridgeTest, ABurstFromAnotherThreadDrawsOnlyTheLatestView) {
    ViewBridge bridge;
    QSignalSpy changes(&bridge, &ViewBridge::viewsChanged);
    std::thread publisher([&] {
        for (int i = 1; i <= 500; ++i) {
            bridge.publishMonitorView(viewWithInterval(i));
        }
    });
    // All 500 views are published before this thread handles an event, so they pile up into a
    // single delivery: one signal, carrying interval 500. Handling events before the join would
    // make the count a matter of timing.
    publisher.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(bridge.monitorView().pollInterval, 500);

    // Later views are delivered again; nothing is lost at the boundary of a delivery.
    std::atomic<bool> done = false;
    std::thread racing([&] {
        for (int i = 501; i <= 2000; ++i) {
            bridge.publishMonitorView(viewWithInterval(i));
        }
        done = true;
    });
    // Deliveries now overlap with publishing, so the number of signals depends on timing. The flag
    // is set after the last publish, and the processEvents after the join picks up a view that
    // came in after the loop's last pass.
    while (!done) {
        QCoreApplication::processEvents();
    }
    racing.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(bridge.monitorView().pollInterval, 2000);
    // One signal from the first burst and at least one from this one.
    EXPECT_GE(changes.count(), 2);
}

TEST(ViewBridgeTest, UpdaterViewsArriveAtOnceAndOnlyWhenTheyChange) {
    ViewBridge bridge;
    QSignalSpy changes(&bridge, &ViewBridge::viewsChanged);
    // A default view equals what the bridge starts with, so no signal follows. No events are
    // processed in this test: the signal has to come from within the call itself.
    bridge.publishUpdaterView(UpdaterView{});
    EXPECT_EQ(changes.count(), 0);
    bridge.publishUpdaterView(UpdaterView{true, "Update 1.3 (130) available"});
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(bridge.updaterView().canCheckForUpdates);
}

TEST(StatusTrayIconTest, DrawsOnlyWhenShownAndTheLabelOrThemeChanges) {
    std::vector<MenuBarStatusLabelModel> drawn;
    // Records each label it is given instead of drawing it, so the size of the list counts the
    // draws.
    StatusTrayIcon icon([&](const MenuBarStatusLabelModel& label) {
        drawn.push_back(label);
        return QIcon();
    });
    MonitorView view;
    view.state = MonitorState::ready(RateLimitSnapshot{});
    const MenuBarStatusLabelModel idle(view, Instant{});
    view.isRefreshing = true;
    const MenuBarStatusLabelModel refreshing(view, Instant{});

    icon.setLabel(idle);
    EXPECT_TRUE(drawn.empty());  // no tray item yet
    icon.show();
    ASSERT_EQ(drawn.size(), 1u);
    icon.setLabel(idle);
    EXPECT_EQ(drawn.size(), 1u);
    icon.setLabel(refreshing);
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_DOUBLE_EQ(drawn.back().opacity, 0.72);
    icon.redraw();  // the panel's theme changed
    EXPECT_EQ(drawn.size(), 3u);
}

TEST(StatusTrayIconTest, AsksForNewWordsOnceWhenTheMomentComes) {
    StatusTrayIcon icon([](const MenuBarStatusLabelModel&) { return QIcon(); });
    QSignalSpy due(&icon, &StatusTrayIcon::rewordDue);
    const Instant now = instantFromSeconds(1'000'000);
    // The delay comes from the difference of the two arguments, here 50 ms, so an invented present
    // works while the wait runs in real time.
    icon.rewordAt(now + Seconds(0.05), now);
    ASSERT_TRUE(due.wait(2000));
    EXPECT_FALSE(due.wait(400));  // once only
    EXPECT_EQ(due.count(), 1);

    // A later moment replaces the one before; none cancels it.
    icon.rewordAt(now + Seconds(0.05), now);
    // The wait of 600 ms outlasts the first request's 50 ms, so a timer left over from it would
    // show up here.
    icon.rewordAt(now + Seconds(3600), now);
    EXPECT_FALSE(due.wait(600));
    icon.rewordAt(now + Seconds(0.05), now);
    icon.rewordAt(std::nullopt, now);
    EXPECT_FALSE(due.wait(600));
    // A moment already gone is due at once.
    icon.rewordAt(now - Seconds(60), now);
    EXPECT_TRUE(due.wait(1000));
}

TEST(StatusTrayIconTest, TheMenuFollowsThePopoverControls) {
    StatusTrayIcon icon([](const MenuBarStatusLabelModel&) { return QIcon(); });
    const auto actions = icon.menu().actions();
    std::vector<QAction*> items;
    for (auto* action : actions) {
        if (!action->isSeparator()) {
            items.push_back(action);
        }
    }
    // Open Tallyglass first; Start at Login and its (hidden) failure note sit between Check for
    // Updates and Quit.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0]->text(), "Open Tallyglass");
    // From here the indices are one lower: 0 Refresh, 1 Check for Updates, 2 Start at Login, 3 its
    // failure note, 4 Quit.
    items.erase(items.begin());
    EXPECT_EQ(items[0]->text(), "Refresh");
    EXPECT_EQ(items[1]->text(), "Check for Updates");
    EXPECT_FALSE(items[1]->isEnabled());
    EXPECT_EQ(items[2]->text(), "Start at Login");
    EXPECT_FALSE(items[3]->isVisible());
    EXPECT_EQ(items[4]->text(), "Quit");

    // The first field becomes the menu item's text and the last its enabled state.
    PopoverButton refresh{"Refreshing…", "", "refreshButton", "", "", false};
    PopoverButton check{"Check for Updates", "", "checkForUpdatesButton", "", "", true};
    PopoverButton quit{"Quit", "", "quitButton", "", "", true};
    icon.setControls(refresh, check, quit);
    EXPECT_EQ(items[0]->text(), "Refreshing…");
    EXPECT_FALSE(items[0]->isEnabled());
    EXPECT_TRUE(items[1]->isEnabled());

    QSignalSpy quits(&icon, &StatusTrayIcon::quitRequested);
    items[4]->trigger();
    EXPECT_EQ(quits.count(), 1);
}

}  // namespace
}  // namespace tallyglass

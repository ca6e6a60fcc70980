/*
 * Checks where the tray popover lands relative to the tray icon and how clicks on that icon open
 * and close it. The first test calls the static placement function on plain rectangles. The others
 * drive a real popover window through a controller built on it, with align moving the window and
 * toggle opening or closing it. Captured log lines tell apart a call that records the icon, one
 * that moves the popover and one that does neither.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTest>

#include "PopoverScenes.h"
#include "support/LogCapture.h"
#include "tray/PopoverAnchorController.h"
#include "tray/StatusPopoverWindow.h"

namespace tallyglass {
namespace {

using ::testing::ElementsAre;
using Controller = PopoverAnchorController;

// An empty icon rectangle stands for a tray host that reports no geometry; the pointer then takes
// the icon's place.
struct PlaceCase {
    const char* name;
    QRect icon;
    QPoint pointer;
    QRect screen;
    QPoint origin;
};

// The preferred spot is directly below the icon, left edges aligned. From x 1200 the 386 px
// popover would end at 1586, so x falls back to 1440 - 386 = 1054. Over a bottom panel, 872 - 420
// = 452 would still end past 868, so y becomes 448. On a screen narrower than the popover the left
// edge wins: x is 0, not 300 - 386 = -86.
TEST(PopoverAnchorControllerTest, PlacesUnderOrAboveTheItemClampedToTheScreen) {
    const QSize popover(386, 420);
    const QRect topPanel(0, 28, 1440, 872);    // a 28 px top panel that reserves its space
    const QRect bottomPanel(0, 0, 1440, 868);  // a 32 px bottom panel
    const QRect leftScreen(-1280, 0, 1280, 1024);
    const std::vector<PlaceCase> cases = {
        {"XEmbed icon left of the edge", {300, 2, 24, 24}, {310, 10}, topPanel, {300, 28}},
        {"XEmbed icon near the right edge", {1200, 2, 24, 24}, {1210, 10}, topPanel, {1054, 28}},
        {"XEmbed icon in a bottom panel",
         {1200, 872, 24, 24},
         {1210, 880},
         bottomPanel,
         {1054, 448}},
        {"no geometry: the pointer", {}, {700, 14}, topPanel, {700, 28}},
        {"no geometry, bottom panel", {}, {700, 884}, bottomPanel, {700, 448}},
        {"screen left of the primary", {-100, 4, 22, 22}, {-90, 10}, leftScreen, {-386, 26}},
        {"popover wider than the screen", {100, 2, 24, 24}, {}, QRect(0, 0, 300, 600), {0, 26}},
    };
    for (const auto& c : cases) {
        const auto placement = Controller::place(c.icon, c.pointer, c.screen, popover);
        EXPECT_EQ(placement.origin, c.origin) << c.name;
    }
}

class AnchoredPopoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::setPopoverFormatting();
        const auto scene = testing::popoverScene("ready");
        popover.setClock([now = scene.now] { return now; });
        popover.setViews(scene.monitor, scene.updater);
    }

    // Declared before the controller, which is built from it: members are constructed in this
    // order and destroyed in reverse.
    StatusPopoverWindow popover{QString()};
    Controller controller{popover};
    tallyglass::testing::LogCapture logs;
    const QRect screen{0, 0, 1440, 900};
};

TEST_F(AnchoredPopoverTest, LogsTheCaptureAndMovesOnlyWhenOffByMoreThanHalfAPixel) {
    const QRect icon(1200, 2, 24, 24);
    EXPECT_EQ(controller.align(icon, {1210, 10}, screen), QPoint(1054, 26));
    EXPECT_EQ(popover.pos(), QPoint(1054, 26));
    EXPECT_THAT(logs.lines(),
                ElementsAre("PopoverAnchor info: Captured status item left edge 1200.000000",
                            "PopoverAnchor info: Aligned popover left edge 1054.000000 to status "
                            "item left edge 1200.000000"));
    logs.clear();
    // The popover already sits at its target, so the icon is captured again but no move is logged.
    controller.align(icon, {1210, 10}, screen);
    EXPECT_THAT(logs.lines(),
                ElementsAre("PopoverAnchor info: Captured status item left edge 1200.000000"));

    // The host stops giving a geometry: the last captured item still anchors the popover.
    logs.clear();
    EXPECT_EQ(controller.align({}, {40, 10}, screen), QPoint(1054, 26));
    EXPECT_THAT(logs.lines(), ElementsAre());
    EXPECT_EQ(controller.capturedStatusItem(), icon);
}

TEST_F(AnchoredPopoverTest, PointerAnchorsWithoutIconGeometry) {
    EXPECT_EQ(controller.align({}, {300, 12}, screen), QPoint(300, 12));
    EXPECT_THAT(logs.lines(), ElementsAre("PopoverAnchor info: Aligned popover left edge "
                                          "300.000000 to status item left edge 300.000000"));
    // The pointer fills the icon's place in the log line above, yet it is not remembered as a
    // captured item.
    EXPECT_EQ(controller.capturedStatusItem(), std::nullopt);
}

TEST_F(AnchoredPopoverTest, AboveABottomPanelTheBottomEdgeStaysPutAsTheContentGrows) {
    const QRect icon(300, 872, 24, 24);
    const QRect abovePanel(0, 0, 1440, 868);
    controller.toggle(icon, {310, 880}, abovePanel);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    // QRect::bottom() is top + height - 1, hence the + 1 before comparing with the panel's edge.
    EXPECT_EQ(popover.geometry().bottom() + 1, 868);

    const auto erred = testing::popoverScene("lastErrorWhileReady");
    const int before = popover.height();
    // The taller popover can keep its bottom at 868 only by moving its top up.
    popover.setViews(erred.monitor, erred.updater);
    ASSERT_GT(popover.height(), before);
    EXPECT_EQ(popover.geometry().bottom() + 1, 868);
    EXPECT_EQ(popover.x(), 300);
    popover.dismiss();
}

TEST_F(AnchoredPopoverTest, OnASmallScreenThePopoverKeepsInsideTheAvailableGeometry) {
    const auto longest = testing::popoverScene("longestTexts");
    popover.setClock([now = longest.now] { return now; });
    popover.setViews(longest.monitor, longest.updater);
    // This area is narrower than the popover's usual 386 px, so moving the window is not enough
    // and its size has to give way too.
    const QRect small(0, 24, 360, 300);
    controller.toggle({330, 0, 24, 24}, {340, 10}, small);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    EXPECT_TRUE(small.contains(popover.geometry()))
        << popover.geometry().width() << "x" << popover.geometry().height();
    popover.dismiss();
}

TEST_F(AnchoredPopoverTest, ToggleOpensClosesAndIgnoresTheClickThatClosedIt) {
    const QRect icon(300, 2, 24, 24);
    controller.toggle(icon, {310, 10}, screen);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    EXPECT_EQ(popover.pos(), QPoint(300, 26));
    controller.toggle(icon, {310, 10}, screen);
    EXPECT_FALSE(popover.isVisible());
    // Closing through toggle does not count as just closed, which lets the next toggle open it at
    // once.
    EXPECT_FALSE(popover.closedJustNow());

    // A click on the icon while open closes the popup as a click outside, then activates the
    // icon: that activation must not open it again.
    controller.toggle(icon, {310, 10}, screen);
    ASSERT_TRUE(popover.isVisible());
    popover.close();
    controller.toggle(icon, {310, 10}, screen);
    EXPECT_FALSE(popover.isVisible());
    // Real time has to pass here, since the clock set in SetUp stays at one instant. After 350 ms
    // the next activation counts as a new click.
    QTest::qWait(350);
    controller.toggle(icon, {310, 10}, screen);
    EXPECT_TRUE(popover.isVisible());
    popover.close();
}

}  // namespace
}  // namespace tallyglass

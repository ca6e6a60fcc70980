/*
 * Opens a real popover window on the scenes from PopoverScenes and checks what a user sees and
 * does there: texts and their order, colours, sizes, focus, clicks and the changes that time
 * brings. PopoverWindowTest has one popover for each test and puts scenes into it with show();
 * widgets are found by their object names. PopoverFitTest runs once for each desktop font, opens a
 * fresh popover for each scene and measures whether texts and chart labels fit. Both fixtures set
 * the fixed formatting in SetUp, since the expected texts depend on it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>

#include "PopoverScenes.h"
#include "limits/RateLimitSnapshot.h"
#include "tray/LimitRingPainter.h"
#include "tray/StatusPopoverWindow.h"
#include "tray/SymbolIcons.h"
#include "tray/TrayColors.h"
#include "tray/WeekChartWidget.h"

namespace tallyglass {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::PopoverScene;
using testing::popoverScene;

// The "+N more limits" row, which opens the rest in its place.
QAbstractButton* moreLimitsButton(const QWidget& popover) {
    // Null when the popover has no such row, either because the limits fit or because they have
    // been opened; the tests rely on both answers.
    return popover.findChild<QAbstractButton*>(QStringLiteral("moreLimitsValueButton"));
}

// Pixels of a widget's picture within a few steps of this colour (the arc is a gradient).
int pixelsNear(QWidget& widget, const QColor& colour) {
    // Grabs the widget as it would be painted and counts pixels whose red, green and blue each
    // differ by less than 24. For a red channel of 200 that accepts 177 to 223, enough for a
    // gradient but too little to take red for green.
    const QImage picture = widget.grab().toImage();
    int count = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            count += std::abs(pixel.red() - colour.red()) < 24 &&
                             std::abs(pixel.green() - colour.green()) < 24 &&
                             std::abs(pixel.blue() - colour.blue()) < 24
                         ? 1
                         : 0;
        }
    }
    return count;
}

// What one state shows: every row by identifier with its text, in order, and the controls.
struct Expected {
    // The defaults describe a popover at rest without an updater: refresh can be pressed, the
    // update check can't, and there is no error. A case names only what differs from that.
    std::string scene;
    std::string title;
    std::string subtitle;
    std::optional<double> ring;  // absent: no ring (failed shows its symbol)
    std::vector<std::pair<std::string, std::string>> rows;
    std::optional<std::string> lastError = std::nullopt;
    std::string refreshTitle = "Refresh";
    bool refreshEnabled = true;
    bool checkEnabled = false;
};

// The popover is a member and so is built before SetUp sets the formatting; the texts that the
// tests compare come from views set afterwards. Tests that walk through several scenes reuse this
// one window, so they also cover the change from one scene to the next.
class PopoverWindowTest : public ::testing::Test {
protected:
    void SetUp() override { testing::setPopoverFormatting(); }

    void show(const PopoverScene& scene) {
        // The clock comes before the views so that whatever is worded by the time already uses the
        // scene's moment. It captures a copy of that moment, because callers pass temporary scenes
        // that are gone when the popover asks again.
        popover.setClock([now = scene.now] { return now; });
        popover.setViews(scene.monitor, scene.updater);
        popover.showAt({100, 40});
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    }
    // Measured from the popover's own top edge, so that widgets with different parents can be
    // compared. The widget has to exist, as the result of find is used unchecked.
    int top(const char* id) { return find(id)->mapTo(&popover, QPoint()).y(); }

    template <typename T = QWidget>
    T* find(const char* id) {
        // Searches all descendants and gives null when the name is absent or the widget is not a
        // T. Rows come and go with the views, so a pointer should be fetched again after a scene
        // change.
        return popover.findChild<T*>(QString::fromLatin1(id));
    }
    std::string text(const char* id) {
        auto* label = find<QLabel>(id);
        // A missing label gives a text that names it, so a comparison fails with a readable
        // message instead of crashing on null.
        return label ? label->text().toStdString() : "<missing " + std::string(id) + ">";
    }
    bool shown(const char* id) {
        auto* widget = find(id);
        // False for a hidden widget and for one that doesn't exist. Tests that care about a row
        // being gone altogether check find() instead.
        return widget && widget->isVisible();
    }

    // The identifiers of the shown rows, top to bottom.
    std::vector<std::pair<std::string, std::string>> rows() {
        std::vector<std::pair<int, std::pair<std::string, std::string>>> found;
        for (auto* label : popover.findChildren<QLabel*>()) {
            const QString id = label->objectName();
            // Takes visible labels whose name ends in "Value", which leaves out the symbols beside
            // them, as those end in "Symbol". The large figure and the error also match the ending
            // but are checked on their own.
            if (label->isVisible() && id.endsWith("Value") && id != "weeklyRemainingValue" &&
                id != "lastErrorValue") {
                found.push_back({label->mapTo(&popover, QPoint(0, 0)).y(),
                                 {id.toStdString(), label->text().toStdString()}});
            }
        }
        // Sorts by the vertical position first; labels at the same height fall back to the order
        // of their names, so the result doesn't depend on the order in which findChildren lists
        // them.
        std::sort(found.begin(), found.end());
        std::vector<std::pair<std::string, std::string>> result;
        for (auto& [y, row] : found) {
            result.push_back(row);
        }
        return result;
    }

    StatusPopoverWindow popover{QStringLiteral("https://tallyglass.invalid/project")};
};

// A symbol drawn, and drawn in the tint: its opaque pixels are the tint.
void expectTinted(const QImage& symbol, const QColor& tint) {
    ASSERT_FALSE(symbol.isNull()) << "no icon for the symbol";
    int opaque = 0;
    for (int y = 0; y < symbol.height(); ++y) {
        for (int x = 0; x < symbol.width(); ++x) {
            const QColor pixel = symbol.pixelColor(x, y);
            // Only fully opaque pixels are compared: at the smoothed edges the colour is mixed
            // with transparency and may be off by rounding.
            if (pixel.alpha() == 255) {
                ++opaque;
                EXPECT_EQ(pixel.rgb(), tint.rgb());
            }
        }
    }
    // Without a minimum, an empty picture would pass, as no pixel would have been compared.
    EXPECT_GT(opaque, 20);
}

TEST_F(PopoverWindowTest, EveryStateShowsItsWidgetsWithTheirTexts) {
    const std::vector<std::pair<std::string, std::string>> app = {
        {"sourcePathValue", "~/.local/bin/codex"},
        {"notificationStateValue", "Notifications Allowed"},
        {"buildIdentityValue", "v0.1.4 (57)"}};
    auto readyRows = [&](std::vector<std::pair<std::string, std::string>> quota,
                         std::vector<std::pair<std::string, std::string>> more = {}) {
        // Puts the reset first, then the scene's own quota rows, the app rows and at last what
        // comes after them. For readyWithCredits that gives reset, count, expiry, path,
        // notifications and version, which is the order expected on screen.
        quota.insert(quota.begin(), {"resetTimeValue", "Resets Friday at 3:05 PM"});
        quota.insert(quota.end(), app.begin(), app.end());
        quota.insert(quota.end(), more.begin(), more.end());
        return quota;
    };
    const std::vector<std::pair<std::string, std::string>> checkingRows = {
        {"resetTimeValue", "--"},
        {"sourcePathValue", "Resolving"},
        {"notificationStateValue", "Notifications Setting up"},
        {"buildIdentityValue", "v0.1.4 (57)"}};

    const std::vector<Expected> cases = {
        {"idle", "Checking", "Codex weekly limit", std::nullopt, checkingRows},
        {"loading", "Checking", "Codex weekly limit", std::nullopt, checkingRows, std::nullopt,
         "Refreshing\u2026", false},
        {"ready", "63%", "weekly remaining", 63.0, readyRows({})},
        {"readyWithCredits", "63%", "weekly remaining", 63.0,
         readyRows({{"resetCreditCountValue", "2 banked resets available"},
                    {"resetCreditExpiryValue", "Next reset expires Saturday at 3:05 PM"}})},
        {"warningExpiry", "41%", "weekly remaining", 41.0,
         readyRows({{"resetCreditCountValue", "2 banked resets available"},
                    {"resetCreditExpiryValue", "Next reset expires tomorrow at 7:00 AM"}})},
        {"criticalExpiry", "18%", "weekly remaining", 18.0,
         readyRows({{"resetCreditCountValue", "2 banked resets available"},
                    {"resetCreditExpiryValue", "Next reset expires today at 10:30 AM"}})},
        {"failed",
         "Unavailable",
         "Codex limit check failed",
         std::nullopt,
         {{"resetTimeValue", "--"},
          {"sourcePathValue", "~/.local/bin/codex"},
          {"notificationStateValue", "Notifications Denied"},
          {"buildIdentityValue", "v0.1.4 (57)"}},
         "Codex CLI was not found. Install it or pass --codex-path /path/to/codex."},
        {"refreshing", "63%", "weekly remaining", 63.0, readyRows({}), std::nullopt,
         "Refreshing\u2026", false},
        {"lastCheckOverdue", "63%", "weekly remaining", 63.0,
         readyRows({}, {{"lastCheckValue", "Last checked 10:00 AM"}})},
        {"updateAvailable", "63%", "weekly remaining", 63.0,
         readyRows({}, {{"availableUpdateValue", "Update 0.2.0 (60) available"}}), std::nullopt,
         "Refresh", true, true},
        {"shortWindowAndPace", "63%", "weekly remaining", 63.0,
         readyRows({{"shortWindowValue", "5-hour limit: 82% left, resets today at 2:00 PM"},
                    {"paceValue", "At this pace it runs out tomorrow at 4:00 AM"}})},
        {"lastErrorWhileReady", "63%", "weekly remaining", 63.0, readyRows({}),
         "Codex app-server did not return live limits: Codex app-server exited with status 1 "
         "while reading /home/me/.codex/config.toml",
         "Refresh", true, true},
        {"fastPace", "63%", "weekly remaining", 63.0,
         readyRows({{"paceValue", "At this pace it runs out today at 5:00 PM"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        show(popoverScene(c.scene));
        // A percentage as title marks a reading, and it sits in another label than titles such as
        // "Checking" or "Unavailable". The title must not be empty, as back() needs a last
        // character.
        const bool ready = c.title.back() == '%';
        EXPECT_EQ(text(ready ? "weeklyRemainingValue" : "headerTitle"), c.title);
        EXPECT_EQ(text("headerSubtitle"), c.subtitle);
        EXPECT_EQ(shown("weeklyRemainingValue"), ready);
        auto* ring = find<LimitRingWidget>("weeklyRemainingRing");
        const bool failed = c.scene == "failed";
        // The ring exists in idle and loading too, but without a percentage, which matches the
        // absent value in their cases. In the failed scene it is gone and a symbol takes its
        // place.
        EXPECT_EQ(ring != nullptr, !failed);
        EXPECT_EQ(shown("headerSymbol"), failed);
        if (ring) {
            EXPECT_EQ(ring->percent(), c.ring);
        }
        EXPECT_EQ(rows(), c.rows);
        EXPECT_EQ(shown("lastErrorValue"), c.lastError.has_value());
        if (c.lastError) {
            EXPECT_EQ(text("lastErrorValue"), *c.lastError);
        }
        auto* refresh = find<QAbstractButton>("refreshButton");
        ASSERT_TRUE(refresh);
        EXPECT_EQ(refresh->text().toStdString(), c.refreshTitle);
        EXPECT_EQ(refresh->isEnabled(), c.refreshEnabled);
        // The name for screen readers stays the same while the visible text changes to
        // "Refreshing".
        EXPECT_EQ(refresh->accessibleName(), "Refresh");
        auto* check = find<QAbstractButton>("checkForUpdatesButton");
        ASSERT_TRUE(check);
        EXPECT_TRUE(check->text().isEmpty());
        EXPECT_FALSE(check->icon().isNull());
        EXPECT_EQ(check->isEnabled(), c.checkEnabled);
        EXPECT_EQ(check->accessibleName(), "Check for Updates");
        auto* quit = find<QAbstractButton>("quitButton");
        ASSERT_TRUE(quit);
        EXPECT_EQ(quit->text(), "Quit");
        EXPECT_TRUE(quit->isEnabled());
        EXPECT_TRUE(shown("projectInfoButton"));
        // The popover widens with its texts within these bounds; the fit tests check the same
        // range for each font.
        EXPECT_GE(popover.width(), 386);
        EXPECT_LE(popover.width(), 480);
        // Closed so that the next case opens the popover anew and doesn't just update an open one.
        popover.close();
    }
}

TEST_F(PopoverWindowTest, RowsCarryTheirAccessibilityAndTints) {
    show(popoverScene("criticalExpiry"));
    auto* source = find("sourcePathValue");
    EXPECT_EQ(source->accessibleName(), "~/.local/bin/codex");
    // The row shows the home directory as a tilde, while the description keeps the full path.
    EXPECT_EQ(source->accessibleDescription(), "/home/me/.local/bin/codex");
    auto* expiry = find<QLabel>("resetCreditExpiryValue");
    // Asked for with the popover's own palette, so the comparison holds in a light and in a dark
    // theme.
    const QColor red = TrayColors::popover(PopoverColor::red, popover.palette());
    EXPECT_EQ(expiry->palette().color(QPalette::WindowText), red);
    // The expiry is close enough to be an alert, so its text is larger than the 15 pixels of an
    // ordinary row such as the path below.
    EXPECT_EQ(expiry->font().pixelSize(), 17);
    EXPECT_EQ(expiry->font().weight(), QFont::DemiBold);
    // The symbol is tinted red too.
    expectTinted(find<QLabel>("resetCreditExpiryValueSymbol")->pixmap().toImage(), red);
    EXPECT_EQ(find<QLabel>("sourcePathValue")->font().pixelSize(), 15);
    EXPECT_EQ(find("projectInfoButton")->accessibleName(), "Open GitHub project page");
    EXPECT_EQ(find("projectInfoButton")->toolTip(), "Open GitHub project page");
}

TEST_F(PopoverWindowTest, APaceThatRunsOutBeforeTheResetIsAnOrangeSpeedometer) {
    // 63 % at 9 % an hour lasts 7 hours, until 5:00 PM today, well before Friday's reset.
    show(popoverScene("fastPace"));
    const QColor orange = TrayColors::popover(PopoverColor::orange, popover.palette());
    expectTinted(find<QLabel>("paceValueSymbol")->pixmap().toImage(), orange);
}

TEST_F(PopoverWindowTest, TheWeekChartSitsUnderTheHeaderWhileAReadingIsOnDisplay) {
    show(popoverScene("shortWindowAndPace"));
    auto* chart = find("weekChart");
    ASSERT_TRUE(chart && chart->isVisible());
    EXPECT_EQ(chart->height(), 100);
    // The daily figures follow from weekHistoryUpTo, which adds 37 / 81, about 0.457, for each
    // working half hour. Friday has 6 of them, so 2.7 used and 97 left; by Saturday's end it is
    // 24, so 11 used and 89 left; by Tuesday's it is 78, so 35.6 used and 64 left.
    EXPECT_EQ(chart->accessibleDescription().toStdString(),
              "Weekly remaining this week: 63% left now, 97% on Friday, 89% on Saturday, 81% on "
              "Sunday, 73% on Monday, 64% on Tuesday, resets Friday at 3:05 PM, at this pace "
              "runs out tomorrow at 4:00 AM");
    EXPECT_GT(chart->y(), find("weeklyRemainingValue")->mapTo(&popover, QPoint()).y());
    EXPECT_LT(chart->y(), find("resetTimeValue")->mapTo(&popover, QPoint()).y());
    // The line is drawn in the band's green across the chart's width.
    const QImage picture = chart->grab().toImage();
    const QColor green = TrayColors::popover(PopoverColor::green, popover.palette());
    int greenPixels = 0;
    for (int x = 0; x < picture.width(); ++x) {
        for (int y = 0; y < picture.height(); ++y) {
            // Counts exact matches only, so smoothed edges of the line don't add to the number.
            greenPixels += picture.pixelColor(x, y) == green ? 1 : 0;
        }
    }
    EXPECT_GT(greenPixels, 100);

    show(popoverScene("failed"));
    // The popover is still open from the scene before, so the chart has to go when a reading is
    // replaced by a failure.
    EXPECT_FALSE(shown("weekChart"));
}

// The pointer over the line reads the reading under it; beyond it, the pace's projection; the
// tooltip goes when the pointer leaves.
TEST_F(PopoverWindowTest, TheWeekChartReadsTheReadingUnderThePointer) {
    show(popoverScene("shortWindowAndPace"));
    auto* chart = find<WeekChartWidget>("weekChart");
    ASSERT_TRUE(chart);
    // The positions come from the chart's own geometry, so the test stays right when the plot's
    // margins or the label widths change.
    const auto geometry = chart->geometryForSize();
    ASSERT_FALSE(geometry.line.empty());
    auto pointAt = [&](double x) {
        const QPointF local(x, geometry.plot.top + 10);
        // The event is made by hand and delivered at once, so the tooltip can be read on return
        // without moving the real pointer. The height is the same for each call: the reading is
        // looked up by the horizontal position.
        QMouseEvent move(QEvent::MouseMove, local, chart->mapToGlobal(local), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(chart, &move);
        return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
    };
    EXPECT_EQ(pointAt(geometry.line.back().point.x), "63% left, today at 10:00 AM");
    // Halfway down the dashed line to the run-out at 4:00 AM.
    const double halfway = (geometry.paceFrom->x + geometry.paceTo->x) / 2;
    ASSERT_TRUE(geometry.probe(halfway));
    EXPECT_EQ(pointAt(halfway), geometry.probe(halfway)->text);
    EXPECT_THAT(geometry.probe(halfway)->text,
                ::testing::MatchesRegex("At this pace 3[12]% left, today at 7:00 PM"));
    // Past the run-out the chart shows nothing to read.
    pointAt(geometry.plot.right);
    // Qt takes a tooltip down after a short delay, so its absence has to be waited for.
    QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 3000);
    // Brings the tooltip back first; otherwise the check after the leave event would pass without
    // the event doing anything.
    EXPECT_EQ(pointAt(geometry.line.back().point.x), "63% left, today at 10:00 AM");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(chart, &leave);
    QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 3000);
}

TEST_F(PopoverWindowTest, WhileBlockedTheRingIsRedAndTheBlockingLineSitsUnderTheHeader) {
    const QColor red = TrayColors::popover(PopoverColor::red, popover.palette());
    const QColor green = TrayColors::popover(PopoverColor::green, popover.palette());
    const struct {
        const char* scene;
        std::string title;
        std::string lead;
    } cases[] = {
        {"blockedWeekly", "0%", "Blocked by the weekly limit until Friday at 3:05 PM"},
        {"shortLimitReached", "63%", "5-hour limit reached, resets today at 3:24 PM"},
        {"blockedBoth", "0%", "Blocked by the weekly limit until Friday at 3:05 PM"},
        {"reachedType", "83%",
         "Blocked: the workspace's credits are used up; its owner can add credits"},
        {"fiveHourOnlyUsedUp", "0%", "5-hour limit reached, resets today at 3:24 PM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        show(popoverScene(c.scene));
        auto* ring = find<LimitRingWidget>("weeklyRemainingRing");
        ASSERT_TRUE(ring);
        EXPECT_EQ(ring->tint(), PopoverColor::red);
        EXPECT_TRUE(ring->tintsTrack());
        // With nothing left there is no arc to count, so the pixels are checked only in the scenes
        // with 63 % and 83 %. The tint alone would not show whether the painting follows it.
        if (c.title != "0%") {
            // Quota is left, yet the arc is drawn red, not in the healthy green.
            EXPECT_GT(pixelsNear(*ring, red), 50);
            EXPECT_EQ(pixelsNear(*ring, green), 0);
        }
        EXPECT_EQ(text("weeklyRemainingValue"), c.title);
        EXPECT_EQ(find<QLabel>("weeklyRemainingValue")->palette().color(QPalette::WindowText), red);
        ASSERT_TRUE(shown("blockedValue"));
        EXPECT_EQ(text("blockedValue"), c.lead);
        EXPECT_EQ(rows().front().first, "blockedValue");
        EXPECT_EQ(find<QLabel>("blockedValue")->palette().color(QPalette::WindowText), red);
        // Right under the figure it qualifies: above the chart when there is one.
        EXPECT_GT(top("blockedValue"), top("weeklyRemainingValue"));
        if (shown("weekChart")) {
            EXPECT_LT(top("blockedValue"), top("weekChart"));
        }
        popover.close();
    }

    // Not blocked: the ring keeps its band's colour and no line leads.
    show(popoverScene("shortWindowAndPace"));
    // The same window has just shown blocked scenes, so this also proves that the red and the
    // leading line don't stay behind.
    EXPECT_EQ(find<LimitRingWidget>("weeklyRemainingRing")->tint(), PopoverColor::green);
    EXPECT_FALSE(find<LimitRingWidget>("weeklyRemainingRing")->tintsTrack());
    EXPECT_FALSE(find("blockedValue"));
    EXPECT_EQ(find<QLabel>("weeklyRemainingValue")->palette().color(QPalette::WindowText),
              TrayColors::popover(PopoverColor::primary, popover.palette()));
}

TEST_F(PopoverWindowTest, AFiveHourAccountAndAPassedResetWordTheirResets) {
    show(popoverScene("fiveHourOnly"));
    EXPECT_EQ(text("headerSubtitle"), "5-hour remaining");
    EXPECT_EQ(text("resetTimeValue"), "Resets today at 3:24 PM");

    show(popoverScene("resetPassed"));
    // The stored reading says 0 %, but it is looked at 30 minutes after the reset. So the figure
    // is full again, no line says blocked, and both windows speak of their reset as past.
    EXPECT_EQ(text("weeklyRemainingValue"), "100%");
    EXPECT_FALSE(find("blockedValue"));
    EXPECT_EQ(text("resetTimeValue"), "Reset today at 9:02 AM");
    EXPECT_EQ(text("shortWindowValue"), "5-hour limit has reset");
}

TEST_F(PopoverWindowTest, TheMoreLimitsRowOpensTheRestInPlaceByMouseAndKeyboard) {
    // Limits that are used up lead, and the rest follow by what is left: 5, then 30, 50 and 80 %.
    // A reset is named for Codex Extra, whose Monday differs from the main limit's Friday; the
    // others with quota left share Friday and name none.
    const std::vector<std::string> first = {
        "GPT-5.3-Codex-Spark: weekly limit reached, resets Friday at 3:05 PM",
        "Code review: 5-hour limit reached, resets today at 2:00 PM",
        "codex_last: your workspace's credits are used up; add credits to go on",
        "codex_other: 5% left"};
    const std::vector<std::string> rest = {"Cloud tasks: 30% left",
                                           "Codex Extra: 50% left, resets Monday at 9:00 AM",
                                           "Codex Mini: 80% left"};
    auto limitRows = [&] {
        std::vector<std::string> texts;
        for (const auto& [id, title] : rows()) {
            if (id.starts_with("extraLimit")) {
                texts.push_back(title);
            }
        }
        return texts;
    };
    auto scene = popoverScene("limitsReached");
    // Tall enough that the opened list can grow the window; on a small screen the rows would
    // scroll and the height could not be compared.
    popover.setAvailableSize({1280, 1600});
    for (const char* how : {"click", "Return", "Enter", "Space"}) {
        SCOPED_TRACE(how);
        show(scene);
        // From the second round on this also checks that closing the popover has folded the list
        // again.
        EXPECT_EQ(limitRows(), first);
        const int closedHeight = popover.height();
        QAbstractButton* more = moreLimitsButton(popover);
        ASSERT_TRUE(more && more->isVisible());
        EXPECT_EQ(text("moreLimitsValue"), "+3 more limits");
        EXPECT_EQ(more->accessibleName(), "+3 more limits");
        EXPECT_TRUE(more->focusPolicy() & Qt::TabFocus);
        // Made after the popover is open, so it counts only the resizing that the opened row
        // causes.
        QSignalSpy resized(&popover, &StatusPopoverWindow::contentResized);
        const std::string key = how;
        if (key == "click") {
            QTest::mouseClick(more, Qt::LeftButton, {}, more->rect().center());
        } else {
            more->setFocus(Qt::TabFocusReason);
            QTest::keyClick(more, key == "Return"  ? Qt::Key_Return
                                  : key == "Enter" ? Qt::Key_Enter
                                                   : Qt::Key_Space);
        }
        // Opening removes the button, possibly only after a return to the event loop, so this
        // waits. The pointer in more must not be used from here on.
        QTRY_VERIFY(!moreLimitsButton(popover));
        auto opened = first;
        // The remaining limits are added below the first four, whose order doesn't change.
        opened.insert(opened.end(), rest.begin(), rest.end());
        EXPECT_EQ(limitRows(), opened);
        EXPECT_FALSE(find("moreLimitsValue"));
        EXPECT_GT(popover.height(), closedHeight + 40);  // two rows more than the one it was
        EXPECT_GE(resized.count(), 1);
        // A new reading keeps them open while the popover is.
        popover.setViews(scene.monitor, scene.updater);
        EXPECT_EQ(limitRows().size(), 7u);
        popover.close();
    }
    // Opened again, it starts closed.
    show(scene);
    EXPECT_EQ(limitRows(), first);
}

TEST_F(PopoverWindowTest, TheMoreLimitsRowIsAButtonInTheTabOrder) {
    show(popoverScene("limitsReached"));
    QAbstractButton* more = moreLimitsButton(popover);
    ASSERT_TRUE(more);
    // Asks through Qt's accessibility interface, as a screen reader would, so the row has to be a
    // real button there and not just a label that can be clicked.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(more);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), "+3 more limits");
    EXPECT_EQ(accessible->text(QAccessible::Description), "Shows the other 3 limits here");
    // Reached with Tab before the controls, after what sits above it.
    bool reached = false;
    // The focus chain is a ring that leads back to the popover, which ends the loop if the row is
    // never met. Passing the refresh button before the row is a failure, as the row has to come
    // first.
    for (QWidget* next = popover.nextInFocusChain(); next != &popover;
         next = next->nextInFocusChain()) {
        if (next == more) {
            reached = true;
            break;
        }
        EXPECT_NE(next->objectName(), "refreshButton");
    }
    EXPECT_TRUE(reached);
}

TEST_F(PopoverWindowTest, WhileOpenItIsMadeAgainWhenAResetPassesAndAtMidnight) {
    // The five hours reset at 3:24 PM: opened a moment before, it changes by itself.
    auto scene = popoverScene("shortLimitReached");
    Instant now = testing::sceneTime(12, 25, 15, 24) - Seconds(0.3);
    // Captured by reference, unlike in show(), so that the test can move the time while the
    // popover is open. The popover outlives this variable, so it has to be closed before the test
    // ends and not ask the clock again.
    popover.setClock([&now] { return now; });
    popover.setViews(scene.monitor, scene.updater);
    popover.showAt({100, 40});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    EXPECT_EQ(text("blockedValue"), "5-hour limit reached, resets today at 3:24 PM");
    auto* turnover = popover.findChild<QTimer*>("popoverTurnover");
    ASSERT_TRUE(turnover);
    EXPECT_TRUE(turnover->isActive());
    EXPECT_TRUE(turnover->isSingleShot());
    // The popover is opened 0.3 seconds before the reset, so the timer may wait 300 milliseconds
    // at most.
    EXPECT_LE(turnover->interval(), 300);
    // Moves the popover's clock to 0.7 seconds after the reset while the real timer is still
    // running. When it fires, the popover reads the new time and finds the limit reset.
    now += Seconds(1);
    QTRY_VERIFY_WITH_TIMEOUT(!find("blockedValue"), 3000);
    EXPECT_EQ(text("shortWindowValue"), "5-hour limit has reset");
    EXPECT_EQ(find<LimitRingWidget>("weeklyRemainingRing")->tint(), PopoverColor::green);
    // Set for the next change: local midnight comes before Friday's reset.
    EXPECT_TRUE(turnover->isActive());
    // From 3:24:00.7 PM to midnight it is 30,959.3 seconds, so about 30,959,300 milliseconds. The
    // tolerance of 2 covers rounding to whole milliseconds.
    const double toMidnight = (testing::sceneTime(12, 26, 0, 0) - now).count() * 1000;
    EXPECT_NEAR(turnover->interval(), toMidnight, 2);

    // "tomorrow" turns into "today" at midnight.
    now = testing::sceneTime(12, 25, 23, 59) + Seconds(59.7);
    auto week = popoverScene("shortWindowAndPace");
    RateLimitSnapshot snapshot = *week.monitor.state.snapshot();
    // Two hours after midnight, so the same reset is tomorrow's before the change of day and
    // today's after it.
    snapshot.shortWindow->resetsAt = testing::sceneTime(12, 26, 2, 0);
    week.monitor.state = MonitorState::ready(snapshot);
    // Setting views has to plan the timer anew from the changed clock; the old wait until midnight
    // would be hours too long.
    popover.setViews(week.monitor, week.updater);
    EXPECT_EQ(text("shortWindowValue"), "5-hour limit: 82% left, resets tomorrow at 2:00 AM");
    EXPECT_LE(turnover->interval(), 300);
    now += Seconds(1);
    QTRY_COMPARE_WITH_TIMEOUT(text("shortWindowValue"),
                              std::string("5-hour limit: 82% left, resets today at 2:00 AM"), 3000);

    // Closed, it waits for nothing: it is made again when it opens.
    popover.close();
    EXPECT_FALSE(turnover->isActive());
}

TEST_F(PopoverWindowTest, RedrawsWhileOpenAndHeightFollowsContent) {
    show(popoverScene("ready"));
    const int readyHeight = popover.height();
    auto overdue = popoverScene("lastCheckOverdue");
    // Takes the time of one scene and the views of another, so that the overdue row and the error
    // appear together in a popover that is already open.
    popover.setClock([now = overdue.now] { return now; });
    auto erred = popoverScene("lastErrorWhileReady");
    popover.setViews(erred.monitor, erred.updater);
    EXPECT_TRUE(popover.isVisible());
    EXPECT_TRUE(shown("lastErrorValue"));
    EXPECT_TRUE(shown("lastCheckValue"));
    EXPECT_GT(popover.height(), readyHeight + 40);  // two more lines of error, one more row
    // The error wraps within the popover, never wider than its column.
    auto* error = find("lastErrorValue");
    EXPECT_LE(error->mapTo(&popover, QPoint(error->width(), 0)).x(), 386 - 18);
    // Two line heights or more, which proves that the text is wrapped and not shortened to a
    // single line.
    EXPECT_GE(error->height(), 2 * QFontMetrics(error->font()).lineSpacing());

    const auto ready = popoverScene("ready");
    popover.setClock([now = ready.now] { return now; });
    popover.setViews(ready.monitor, ready.updater);
    EXPECT_FALSE(shown("lastErrorValue"));
    EXPECT_FALSE(find("lastCheckValue"));
    // Back to the first height to the pixel, so the removed row and the hidden error leave no
    // empty space behind.
    EXPECT_EQ(popover.height(), readyHeight);
}

// A name as Codex might send it: a megabyte, with line breaks and a right-to-left override. It
// reaches the popover as one bounded row, so opening it stays quick.
TEST_F(PopoverWindowTest, AMegabyteLimitNameShowsAsOneBoundedRow) {
    const std::string window =
        R"({"usedPercent": 10, "windowDurationMins": 10080, "resetsAt": 1735239900})";
    // The doubled backslashes put JSON escapes into the payload, and the decoder turns them into a
    // real line break and override character. After them come 1,048,576 letters.
    const std::string huge = "Huge\\r\\nname\\u202e" + std::string(1 << 20, 'x');
    const std::string payload = R"({"rateLimitsByLimitId": {"codex": {"limitId": "codex", )"
                                R"("secondary": )" +
                                window +
                                R"(}, "codex_huge": {"limitId": "codex_huge", )"
                                R"("limitName": ")" +
                                huge + R"(", "secondary": )" + window + "}}}";
    auto scene = popoverScene("ready");
    // Goes through the decoder and the snapshot's own construction, not a snapshot filled by hand,
    // so that the limit on the name is tested wherever along the way it is applied.
    const auto snapshot = RateLimitSnapshot::mainCodexWeekly(
        RateLimitsEnvelope::decodeText(payload), scene.now, "/usr/bin/codex");
    scene.monitor.state = MonitorState::ready(snapshot);
    show(scene);
    bool sawHuge = false;
    for (auto* label : popover.findChildren<QLabel*>()) {
        const QString text = label->text();
        EXPECT_LE(text.size(), 400) << label->objectName().toStdString();
        EXPECT_FALSE(text.contains(QChar('\n')) || text.contains(QChar('\r')) ||
                     text.contains(QChar(0x202E)));
        // Makes sure that the row is really there, as the bounds above would also hold if the
        // limit had been dropped. The carriage return and line feed are expected as a single
        // space.
        sawHuge = sawHuge || text.startsWith(QStringLiteral("Huge name"));
    }
    EXPECT_TRUE(sawHuge);
}

TEST_F(PopoverWindowTest, ButtonsEmitTheirRequests) {
    show(popoverScene("updateAvailable"));
    QSignalSpy refresh(&popover, &StatusPopoverWindow::refreshRequested);
    QSignalSpy check(&popover, &StatusPopoverWindow::checkForUpdatesRequested);
    QSignalSpy quit(&popover, &StatusPopoverWindow::quitRequested);
    std::vector<QUrl> opened;
    // Takes the address into the list, so the click can be checked by what would be opened.
    popover.setUrlOpener([&](const QUrl& url) { opened.push_back(url); });
    find<QAbstractButton>("refreshButton")->click();
    find<QAbstractButton>("checkForUpdatesButton")->click();
    find<QAbstractButton>("quitButton")->click();
    find<QAbstractButton>("projectInfoButton")->click();
    EXPECT_EQ(refresh.count(), 1);
    EXPECT_EQ(check.count(), 1);
    EXPECT_EQ(quit.count(), 1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), "https://tallyglass.invalid/project");

    // Disabled buttons stay silent.
    show(popoverScene("refreshing"));
    // click() does nothing on a disabled button. The refreshing scene disables both, so the counts
    // from before have to stay at one.
    find<QAbstractButton>("refreshButton")->click();
    find<QAbstractButton>("checkForUpdatesButton")->click();
    EXPECT_EQ(refresh.count(), 1);
    EXPECT_EQ(check.count(), 1);
}

TEST_F(PopoverWindowTest, EscapeAndAClickOutsideClose) {
    show(popoverScene("ready"));
    QTest::keyClick(&popover, Qt::Key_Escape);
    EXPECT_FALSE(popover.isVisible());
    EXPECT_TRUE(popover.closedJustNow());

    show(popoverScene("ready"));
    // The position is relative to the popover, so it lies above and to the left of it.
    QTest::mouseClick(&popover, Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_FALSE(popover.isVisible());
}

TEST_F(PopoverWindowTest, ATintedSymbolIsPaintedOncePerRequest) {
    // Each update of the popover asks again; a pixmap painted afresh every time would leave new
    // entries in Qt's pixmap cache for every icon made from it.
    const QPixmap first = SymbolIcons::tinted("arrow.clockwise", 15, Qt::red, 1);
    // Pixmaps have equal cache keys only when they share the same contents in memory, so this
    // tells a reused pixmap from an equal one painted again. The checks below change name, size,
    // colour and scale one at a time, as each has to count in the lookup.
    EXPECT_EQ(SymbolIcons::tinted("arrow.clockwise", 15, Qt::red, 1).cacheKey(), first.cacheKey());
    EXPECT_NE(SymbolIcons::tinted("arrow.clockwise", 15, Qt::blue, 1).cacheKey(), first.cacheKey());
    EXPECT_NE(SymbolIcons::tinted("arrow.clockwise", 16, Qt::red, 1).cacheKey(), first.cacheKey());
    EXPECT_NE(SymbolIcons::tinted("arrow.clockwise", 15, Qt::red, 2).cacheKey(), first.cacheKey());
    EXPECT_NE(SymbolIcons::tinted("info.circle", 15, Qt::red, 1).cacheKey(), first.cacheKey());
}

TEST_F(PopoverWindowTest, EverySymbolShowsFromTheIconTheme) {
    for (const auto symbol : SymbolIcons::symbols()) {
        EXPECT_FALSE(SymbolIcons::icon(symbol).isNull()) << symbol;
        const QImage image = SymbolIcons::tinted(symbol, 19, Qt::red, 1).toImage();
        ASSERT_EQ(image.size(), QSize(19, 19)) << symbol;
    }
    for (const auto& scene : testing::popoverScenes()) {
        const StatusPopoverModel model(scene.monitor, scene.updater, scene.now);
        for (const auto* rows : {&model.quotaRows, &model.appRows}) {
            for (const auto& row : *rows) {
                // Goes from the other side: the loop above covers the symbols on the list, this
                // one the symbols that the scenes' rows really ask for. Only the model is needed,
                // so no window is opened.
                EXPECT_FALSE(SymbolIcons::iconName(row.symbol).empty()) << row.symbol;
            }
        }
    }
}

// The desktop fonts people have: Debian's default, GNOME's and the Noto family.
const char* const kDesktopFonts[] = {"DejaVu Sans", "Noto Sans", "Cantarell"};

class PopoverFitTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        testing::setPopoverFormatting();
        // Saved before anything can fail, as TearDown runs even after a failed assertion in SetUp
        // and would otherwise set an empty font.
        saved_ = QApplication::font();
        const QFont font(QString::fromLatin1(GetParam()));
        // Qt replaces a missing font silently by another one. QFontInfo names the font really
        // used, so a run can't measure the wrong one and pass.
        ASSERT_EQ(QFontInfo(font).family(), font.family())
            << GetParam() << " is not installed (scripts/install-deps.sh installs it)";
        QApplication::setFont(font);
    }
    void TearDown() override { QApplication::setFont(saved_); }

    // A popover for the scene, open, with this much of the screen.
    static std::unique_ptr<StatusPopoverWindow> open(const PopoverScene& scene, QSize space) {
        auto popover = std::make_unique<StatusPopoverWindow>(
            QStringLiteral("https://tallyglass.invalid/project"));
        // The space is set before the views and the opening, so that the first layout already
        // keeps to it.
        popover->setAvailableSize(space);
        popover->setClock([now = scene.now] { return now; });
        popover->setViews(scene.monitor, scene.updater);
        popover->showAt({0, 0});
        // Expectations instead of assertions, since a fatal assertion can't be used in a function
        // that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(popover.get()));
        if (scene.showAllLimits) {
            auto* more = moreLimitsButton(*popover);
            EXPECT_TRUE(more) << scene.name;
            if (more) {
                more->click();
                // Lets the opened list be laid out before the caller measures it.
                QApplication::processEvents();
            }
        }
        return popover;
    }

    static void expectControlsInView(const StatusPopoverWindow& popover) {
        for (const char* id : {"refreshButton", "checkForUpdatesButton", "quitButton"}) {
            auto* button = popover.findChild<QWidget*>(QString::fromLatin1(id));
            ASSERT_TRUE(button) << id;
            const QRect frame(button->mapTo(&popover, QPoint(0, 0)), button->size());
            // The whole button has to lie inside the popover; one that is cut at the edge fails.
            EXPECT_TRUE(popover.rect().contains(frame)) << id;
        }
    }

    // The chart's labels, measured in the font it paints them with, inside it and apart.
    static void expectChartLabelsFit(const StatusPopoverWindow& popover) {
        const auto* chart = popover.findChild<WeekChartWidget*>(QStringLiteral("weekChart"));
        // Not each scene has a chart, so a missing or hidden one is no failure here.
        if (!chart || !chart->isVisibleTo(&popover)) {
            return;
        }
        const auto geometry = chart->geometryForSize();
        std::vector<WeekChartGeometry::Label> labels = geometry.scaleLabels;
        labels.insert(labels.end(), geometry.timeLabels.begin(), geometry.timeLabels.end());
        if (geometry.resetMark.label) {
            labels.push_back(*geometry.resetMark.label);
        } else {
            // Records the failure and goes on, so that the remaining labels are still checked.
            ADD_FAILURE() << "the reset has no room for its time";
        }
        if (geometry.runOutMark) {
            ASSERT_TRUE(geometry.runOutMark->label) << "the run-out has no room for its time";
            labels.push_back(*geometry.runOutMark->label);
        }
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const auto& box = labels[i].box;
            EXPECT_GE(box.left, 0) << labels[i].text;
            EXPECT_LE(box.right, chart->width()) << labels[i].text;
            EXPECT_GE(box.top, 0) << labels[i].text;
            EXPECT_LE(box.bottom, chart->height()) << labels[i].text;
            for (std::size_t j = 0; j < i; ++j) {
                const auto& other = labels[j].box;
                // Two boxes are apart when one ends where the other begins or earlier, in either
                // direction, so touching edges are allowed. The inner loop stops before i, which
                // compares each pair once.
                const bool apart = box.right <= other.left || other.right <= box.left ||
                                   box.bottom <= other.top || other.bottom <= box.top;
                EXPECT_TRUE(apart) << labels[i].text << " on " << labels[j].text;
            }
        }
        if (geometry.timeLines.size() > 1) {
            // Time labels may be left out where they would collide, but at least half of the lines
            // keep theirs, rounded down: 3 labels for 7 lines.
            EXPECT_GE(geometry.timeLabels.size(), geometry.timeLines.size() / 2);
        }
    }

    static std::string describe(const StatusPopoverWindow::TextFit& fit) {
        return fit.identifier.toStdString() + " \"" + fit.text.toStdString() + "\" scale " +
               std::to_string(fit.scale) + " on " + std::to_string(fit.lines) + " lines";
    }

    QFont saved_;
};

TEST_P(PopoverFitTest, EveryStateFitsItsTextsWithoutCuttingThem) {
    std::vector<std::string> widened;
    for (const auto& scene : testing::popoverScenes()) {
        SCOPED_TRACE(scene.name);
        const auto opened = open(scene, {1280, 800});
        // The scroll bar shows or hides once the layout has been redone.
        QApplication::processEvents();
        const StatusPopoverWindow& popover = *opened;
        EXPECT_GE(popover.width(), 386);
        EXPECT_LE(popover.width(), 480);
        const auto fits = popover.textFits();
        // A lower bound, so that the loop below can't pass on an empty list.
        EXPECT_GE(fits.size(), 5u);
        for (const auto& fit : fits) {
            EXPECT_FALSE(fit.elided) << describe(fit);
            // A text may be set slightly smaller to fit, down to nine tenths of its size, but
            // never cut. Only the blocking line may take a third line.
            EXPECT_GE(fit.scale, 0.9) << describe(fit);
            EXPECT_LE(fit.lines, fit.identifier == "blockedValue" ? 3 : 2) << describe(fit);
            // A second line only once the popover has all the width it may take.
            if (fit.lines > 1) {
                EXPECT_EQ(popover.width(), 480) << describe(fit);
            }
        }
        expectControlsInView(popover);
        expectChartLabelsFit(popover);
        // This much screen has to hold each scene without scrolling, the longest texts and the
        // opened limits included.
        EXPECT_FALSE(popover.findChild<QScrollArea*>()->verticalScrollBar()->isVisible());
        if (popover.width() > 386) {
            widened.push_back(scene.name);
        }
        // Prints the measured widths and lines when the variable is set, to help when a text or a
        // font is changed; it has no effect on the result.
        if (std::getenv("TALLYGLASS_PRINT_FITS")) {
            std::printf("%s %s %d\n", GetParam(), scene.name.c_str(), popover.width());
            for (const auto& fit : fits) {
                std::printf("  %s\n", describe(fit).c_str());
            }
        }
    }
    // The widest font widens the popover for the long rows instead of cutting them.
    if (std::string(GetParam()) == "DejaVu Sans") {
        EXPECT_THAT(widened, ::testing::Contains("longestTexts"));
    }
}

TEST_P(PopoverFitTest, OnASmallScreenTheContentScrollsAndTheControlsStay) {
    const auto opened = open(popoverScene("longestTexts"), {360, 300});
    StatusPopoverWindow& popover = *opened;
    // The available width goes before the usual minimum of 386.
    EXPECT_LE(popover.width(), 360);
    EXPECT_LE(popover.height(), 300);
    auto* scroll = popover.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    expectControlsInView(popover);
    // The rows keep their texts readable in the narrow width: wrapped, not cut.
    for (const auto& fit : popover.textFits()) {
        EXPECT_GE(fit.scale, 0.9) << describe(fit);
    }

    // Given room again, it grows back and stops scrolling.
    popover.setAvailableSize({1280, 800});
    EXPECT_GT(popover.height(), 300);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
}

// Where the popover's labels wrap a text (at word boundaries, anywhere only inside a word wider
// than the line), each line break of it at every width down to its widest word.
std::vector<qsizetype> lineBreaks(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    // Starts at 1, so an empty text, with a width of 0, gives no pass through the loop below.
    double widest = 1;
    // Splits at ordinary spaces only, so a number tied to its percent sign by a no-break space
    // counts as one word. The widths tried never go below it, which means that a break inside it
    // is a mistake and not a lack of room.
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        widest = std::max(widest, metrics.horizontalAdvance(word));
    }
    std::vector<qsizetype> breaks;
    // At the full width the text takes one line and gives no break. Each step takes a pixel away,
    // so breaks that appear at only a few widths are found too; the same position may be listed
    // many times.
    for (int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(text)));
         width >= std::ceil(widest); --width) {
        QTextLayout layout(text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width decides how much text the line takes, so it has to be set before the next
            // line is created.
            line.setLineWidth(width);
            if (line.textStart() > 0) {
                breaks.push_back(line.textStart());
            }
        }
        layout.endLayout();
    }
    return breaks;
}

TEST_P(PopoverFitTest, NoLineBreaksBetweenANumberAndItsPercentSign) {
    const QString noBreakSpaces = QStringLiteral("\u00A0\u202F");
    int percentages = 0;
    for (const auto& scene : testing::popoverScenes()) {
        SCOPED_TRACE(scene.name);
        const auto opened = open(scene, {1280, 800});
        for (const QLabel* label : opened->findChildren<QLabel*>()) {
            const QString text = label->text();
            if (!text.contains(QLatin1Char('%'))) {
                continue;
            }
            ++percentages;
            for (const qsizetype at : lineBreaks(text, label->font())) {
                // A break is wrong before the percent sign and on either side of a no-break space,
                // which some languages put between the two. Looking one character back is possible
                // because lineBreaks leaves out position 0.
                const bool inside = text.at(at) == QLatin1Char('%') ||
                                    noBreakSpaces.contains(text.at(at)) ||
                                    noBreakSpaces.contains(text.at(at - 1));
                EXPECT_FALSE(inside)
                    << text.left(at).toStdString() << " | " << text.mid(at).toStdString();
            }
        }
    }
    // Without a single percentage among the labels the test would have checked nothing.
    EXPECT_GT(percentages, 0);
}

INSTANTIATE_TEST_SUITE_P(DesktopFonts, PopoverFitTest, ::testing::ValuesIn(kDesktopFonts),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest allows no spaces in the names of test instances: "DejaVu
                             // Sans" becomes "DejaVuSans".
                             std::erase(name, ' ');
                             return name;
                         });

TEST(PopoverWindowWithoutProjectTest, HidesTheInfoButton) {
    StatusPopoverWindow popover{QString()};
    // Opened without any views set, so the popover has to show its controls before the first
    // reading arrives. The info button still exists and is only hidden, which is why it is looked
    // up first.
    popover.showAt({0, 0});
    auto* info = popover.findChild<QWidget*>("projectInfoButton");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->isVisible());
    EXPECT_TRUE(popover.findChild<QWidget*>("refreshButton")->isVisible());
}

}  // namespace
}  // namespace tallyglass

// The update window on the offscreen platform.
#include "update/UpdateAlertDialog.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include "UpdateTestSupport.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using testing::drainEvents;
using testing::processEventsUntil;

// Records what the window does: addresses it asks to open go into opened, and tests count calls of
// the closed callback in closedCount.
class UpdateAlertDialogTest : public ::testing::Test {
protected:
    // Looks the label up by object name. window() is null until the first show(), so this and
    // button() may only be called after it.
    QLabel* message() { return alert.window()->findChild<QLabel*>("updateMessageValue"); }
    QPushButton* button(const char* name) { return alert.window()->findChild<QPushButton*>(name); }

    // This and closedCount are declared before alert, so they are still alive while the dialog is
    // destroyed, whose callbacks write to them.
    std::vector<QUrl> opened;
    int closedCount = 0;
    UpdateAlertDialog alert{[this](const QUrl& url) {
        opened.push_back(url);
        return true;
    }};
};

// Raising before anything was shown must neither create an empty window nor fail.
TEST_F(UpdateAlertDialogTest, NoWindowUntilSomethingIsShown) {
    EXPECT_EQ(alert.window(), nullptr);
    alert.bringToFront();
    EXPECT_EQ(alert.window(), nullptr);
}

// One click does three things: it opens the page, hides the window and calls the closed callback
// exactly once.
TEST_F(UpdateAlertDialogTest, AnOfferOpensItsReleasePage) {
    alert.show({"Tallyglass 1.3 build 130 is available (you have 1.2 build 120)",
                "https://example.org/releases/1.3"},
               [this] { ++closedCount; });
    ASSERT_TRUE(alert.window()->isVisible());
    // Qt quits when the last window carrying this attribute closes; without it, closing the update
    // window cannot end the program.
    EXPECT_FALSE(alert.window()->testAttribute(Qt::WA_QuitOnClose));
    EXPECT_EQ(message()->text(), "Tallyglass 1.3 build 130 is available (you have 1.2 build 120)");
    // The message can hold text from the feed. As plain text, markup in it is displayed literally
    // instead of being interpreted.
    EXPECT_EQ(message()->textFormat(), Qt::PlainText);
    ASSERT_TRUE(button("openReleasePageButton")->isVisible());
    button("openReleasePageButton")->click();
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://example.org/releases/1.3")});
    EXPECT_FALSE(alert.window()->isVisible());
    EXPECT_EQ(closedCount, 1);
}

// Two limits apply: 47 characters for a word and 1000 for the whole text. "v" and 47 sevens make
// 48 characters, so "v" and 46 sevens remain before the ellipsis, while two words of exactly 47
// stay whole. "word " repeated 300 times is 1500 characters and is cut after 200 repeats, at 1000.
TEST(UpdateWindowTextTest, LongWordsAndLongTextsAreElided) {
    const QString ellipsis = QStringLiteral("\u2026");
    const QString word47(47, QChar('7'));
    struct Row {
        QString text;
        QString shown;
    } rows[] = {
        {"Tallyglass 1.3 is available", "Tallyglass 1.3 is available"},
        {"v" + word47 + " ok", "v" + QString(46, QChar('7')) + ellipsis + " ok"},
        {word47 + " " + word47, word47 + " " + word47},
        {QString(10000, QChar('9')) + " build 1", QString(47, QChar('9')) + ellipsis + " build 1"},
        // Characters, not UTF-16 units: no half of a pair is left before the ellipsis.
        {QString::fromUtf8("\U0001F600").repeated(60),
         QString::fromUtf8("\U0001F600").repeated(47) + ellipsis},
        {QString("word ").repeated(300), QString("word ").repeated(200) + ellipsis},
    };
    for (const auto& row : rows) {
        // The label is cut to 60 units, since one row holds ten thousand digits.
        EXPECT_EQ(elideForUpdateWindow(row.text), row.shown) << row.text.left(60).toStdString();
    }
}

TEST_F(UpdateAlertDialogTest, AHugeVersionKeepsTheWindowWithinTheScreen) {
    const std::string huge(10000, '9');
    alert.show({"Tallyglass " + huge + " build " + huge + " is available (you have 1.2 build 120)",
                "https://example.org/releases/huge"},
               [] {});
    const QRect screen = alert.window()->screen()->availableGeometry();
    // frameGeometry() includes the title bar and borders, and availableGeometry() leaves out
    // panels, so the window must fit with its decoration.
    EXPECT_LE(alert.window()->frameGeometry().width(), screen.width());
    EXPECT_LE(alert.window()->frameGeometry().height(), screen.height());
    EXPECT_TRUE(message()->text().endsWith("(you have 1.2 build 120)"));
    // With each version cut to 47 digits and an ellipsis, the message comes to 11 + 48 + 7 + 48 +
    // 38 = 152 characters.
    EXPECT_LT(message()->text().size(), 200);
}

// Without a release page there is nothing to open, so that button is hidden. Both rounds use the
// same dialog, which shows that it can be shown again after closing.
TEST_F(UpdateAlertDialogTest, OtherOutcomesOnlyClose) {
    for (const char* text : {"You're up to date", "The update feed answered HTTP 404 Not Found"}) {
        alert.show({text, std::nullopt}, [this] { ++closedCount; });
        EXPECT_EQ(message()->text(), text);
        EXPECT_FALSE(button("openReleasePageButton")->isVisible());
        button("closeButton")->click();
        EXPECT_FALSE(alert.window()->isVisible());
    }
    EXPECT_EQ(closedCount, 2);
    EXPECT_TRUE(opened.empty());
}

// A second show() while the window is open drops the first callback uncalled; the later close
// reports to the second one alone.
TEST_F(UpdateAlertDialogTest, NewContentReplacesTheOldWithoutClosingIt) {
    int firstClosed = 0;
    alert.show({"You're up to date", std::nullopt}, [&] { ++firstClosed; });
    alert.show({"Tallyglass 1.3 build 130 is available (you have 1.2 build 120)",
                "https://example.org/releases/1.3"},
               [this] { ++closedCount; });
    EXPECT_EQ(firstClosed, 0);
    EXPECT_TRUE(button("openReleasePageButton")->isVisible());
    alert.window()->reject();  // the window manager's close
    EXPECT_EQ(firstClosed, 0);
    EXPECT_EQ(closedCount, 1);
}

TEST_F(UpdateAlertDialogTest, BringingToTheFrontActivatesTheWindow) {
    alert.show({"You're up to date", std::nullopt}, [] {});
    QWidget other;
    other.show();
    other.activateWindow();
    // The other window must really be active first, or the check below could pass without
    // bringToFront() doing anything. Minimizing then makes it restore the window as well as
    // activate it.
    ASSERT_TRUE(processEventsUntil([&] { return QApplication::activeWindow() == &other; }, 5s));
    alert.window()->showMinimized();
    alert.bringToFront();
    EXPECT_TRUE(
        processEventsUntil([&] { return QApplication::activeWindow() == alert.window(); }, 5s));
    EXPECT_FALSE(alert.window()->isMinimized());
}

}  // namespace
}  // namespace tallyglass

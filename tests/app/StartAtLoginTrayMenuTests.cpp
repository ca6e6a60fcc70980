// The tray menu's "Start at Login" item: what StatusTrayIcon shows and what it reports.

#include <QAction>
#include <QApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/TestQApplication.h"
#include "tray/StatusTrayIcon.h"

namespace tallyglass {
namespace {

class StartAtLoginTrayMenuTest : public ::testing::Test {
protected:
    // The fixture holds the tray icon as a member, which is built before SetUp() runs, so the
    // QApplication has to exist by the time the suite is set up.
    static void SetUpTestSuite() { testing::ensureQApplication(); }

    // The icon painter is replaced by one that returns a null QIcon, as these tests look at the
    // menu and the signals, not at the picture.
    StatusTrayIcon icon{[](const MenuBarStatusLabelModel&) { return QIcon(); }};

    // Gives nullptr when no action in the menu has this object name.
    QAction* action(const char* objectName) {
        return icon.menu().findChild<QAction*>(QString::fromLatin1(objectName));
    }
};

TEST_F(StartAtLoginTrayMenuTest, ItemSitsAboveQuitAndTakesItsState) {
    QAction* toggle = action("startAtLoginButton");
    QAction* note = action("startAtLoginNoteValue");
    ASSERT_NE(toggle, nullptr);
    ASSERT_NE(note, nullptr);
    QStringList titles;
    // Hidden entries are left out, so the list below also proves that the note does not show
    // before a state has been set.
    for (QAction* entry : icon.menu().actions()) {
        if (entry->isVisible() && !entry->isSeparator()) {
            titles << entry->text();
        }
    }
    EXPECT_EQ(titles, (QStringList{"Open Tallyglass", "Refresh", "Check for Updates",
                                   "Start at Login", "Quit"}));
    EXPECT_TRUE(toggle->isCheckable());

    // The checks that follow tie the first argument to the check mark, the second to whether the
    // item can be used, and the third to the note, which an empty string hides.
    icon.setStartAtLogin(true, true, QString());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(note->isVisible());

    const QString error = "Could not write /ro/autostart/tallyglass.desktop: Permission denied";
    icon.setStartAtLogin(false, true, error);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_TRUE(note->isVisible());
    // The note is a disabled action: it shows the error's text but cannot be chosen.
    EXPECT_FALSE(note->isEnabled());
    EXPECT_EQ(note->text(), error);

    // An empty error after a failure has to take the earlier note away again.
    icon.setStartAtLogin(true, false, QString());
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_FALSE(note->isVisible());
}

TEST_F(StartAtLoginTrayMenuTest, ReportsTheFlipAndTheMenuOpening) {
    QSignalSpy toggled(&icon, &StatusTrayIcon::startAtLoginToggled);
    QSignalSpy opening(&icon, &StatusTrayIcon::menuAboutToShow);
    icon.setStartAtLogin(false, true, QString());
    // trigger() flips a checkable action as a click does, from unchecked to checked, hence the
    // true below. The spy was already listening during setStartAtLogin(), so a count of 1 also
    // means that setting the state reported nothing.
    action("startAtLoginButton")->trigger();
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_EQ(toggled.at(0).at(0).toBool(), true);

    // Emitted by hand, so the menu need not be popped up on a display.
    emit icon.menu().aboutToShow();
    EXPECT_EQ(opening.count(), 1);
}

// Hosts that open the menu on a left click (GNOME's AppIndicator extension) reach the popover
// through the menu's first, default item; it only ever opens.
TEST_F(StartAtLoginTrayMenuTest, FirstItemOpensThePopover) {
    QAction* open = action("openPopoverButton");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(icon.menu().actions().first(), open);
    EXPECT_EQ(icon.menu().defaultAction(), open);
    QSignalSpy opened(&icon, &StatusTrayIcon::openRequested);
    // This spy listens to activated, the signal that must stay silent when the menu item is used.
    QSignalSpy toggled(&icon, &StatusTrayIcon::activated);
    open->trigger();
    EXPECT_EQ(opened.count(), 1);
    EXPECT_EQ(toggled.count(), 0);
}

}  // namespace
}  // namespace tallyglass

// Plasma's colour scheme followed as it changes, and what it does to the glyph and the popover.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "tray/DesktopStyleWatcher.h"
#include "tray/TrayTheme.h"

namespace tallyglass {
namespace {

void writeWhole(const QString& path, const QByteArray& text) {
    // As KConfig writes: a new file renamed over the old one.
    QSaveFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    ASSERT_TRUE(file.commit());
}

TEST(DesktopStyleWatcherTest, FollowsPlasmasColourSchemeAsItChanges) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    DesktopStyleWatcher watcher("KDE", config.path());
    QSignalSpy changed(&watcher, &DesktopStyleWatcher::styleChanged);
    watcher.start();
    ASSERT_TRUE(watcher.style().colors);
    EXPECT_EQ(watcher.style().colors->window, breezeColors().window);
    EXPECT_EQ(watcher.style().panel, TrayTheme::light);

    writeWhole(QDir(config.path()).filePath("kdeglobals"),
               "[Colors:Window]\nBackgroundNormal=32,35,38\nForegroundNormal=252,252,252\n");
    QTRY_COMPARE_WITH_TIMEOUT(watcher.style().panel, std::optional(TrayTheme::dark), 5000);
    EXPECT_EQ(watcher.style().colors->window, (Rgb{32, 35, 38}));
    const int afterDark = static_cast<int>(changed.count());

    writeWhole(QDir(config.path()).filePath("kdeglobals"),
               "[Colors:Window]\nBackgroundNormal=32,35,38\nForegroundNormal=252,252,252\n");
    QTest::qWait(400);
    EXPECT_EQ(changed.count(), afterDark) << "the same scheme written again changes nothing";
}

TEST(DesktopStyleWatcherTest, ThePaletteTakesTheSchemesColours) {
    const QPalette palette = paletteOf(breezeColors());
    EXPECT_EQ(palette.color(QPalette::Window), QColor(239, 240, 241));
    EXPECT_EQ(palette.color(QPalette::WindowText), QColor(35, 38, 41));
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::ButtonText), QColor(112, 125, 138));
    EXPECT_EQ(configFolder("/x/config", "/home/u"), "/x/config");
    EXPECT_EQ(configFolder("relative", "/home/u"), "/home/u/.config");
    EXPECT_EQ(configFolder("", ""), QString());
}

// No portal, no host colours, no pixels: what the desktop states decides the glyph's colours (on
// a tile in that shade, as for the portal's scheme), not the dark tile of an unknown panel.
TEST(DesktopStyleWatcherTest, TheDesktopsPanelDrawsTheGlyphWhenNothingElseIsKnown) {
    TrayThemeSource theme(std::nullopt, QDBusConnection(QStringLiteral("none")), nullptr);
    EXPECT_EQ(theme.style().basis, GlyphStyle::Basis::unknown);
    theme.setDesktopPanel(TrayTheme::light);
    EXPECT_EQ(theme.theme(), TrayTheme::light);
    EXPECT_EQ(theme.style().basis, GlyphStyle::Basis::colorScheme);
    theme.setDesktopPanel(std::nullopt);
    EXPECT_EQ(theme.style().basis, GlyphStyle::Basis::unknown);

    TrayThemeSource chosen(TrayTheme::dark, QDBusConnection(QStringLiteral("none")), nullptr);
    chosen.setDesktopPanel(TrayTheme::light);
    EXPECT_EQ(chosen.theme(), TrayTheme::dark);  // the setting wins
}

}  // namespace
}  // namespace tallyglass

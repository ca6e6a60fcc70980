// Without a tray host: the window and one notice after the grace time, gone when a host comes.

#include <gtest/gtest.h>

#include <QTest>

#include "tray/NoTrayFallback.h"

namespace tallyglass {
namespace {

class RecordingPoster final : public DesktopNoticePoster {
public:
    void post(const QString& summary, const QString& body) override {
        posted.push_back(summary + "\n" + body);
    }
    void withdraw() override { ++withdrawn; }

    std::vector<QString> posted;
    int withdrawn = 0;
};

constexpr int kGraceMs = 40;

TEST(NoTrayFallbackTest, NoHostOpensOneWindowAndOneNoticeThatAHostTakesBack) {
    RecordingPoster notices;
    NoTrayFallback fallback(notices, "ubuntu:GNOME", kGraceMs);
    int created = 0;
    QObject::connect(&fallback, &NoTrayFallback::windowCreated, [&](StatusPopoverWindow& window) {
        ++created;
        EXPECT_EQ(window.windowTitle(), "Tallyglass");
        // An ordinary window with a frame, not a popup that closes on the first click elsewhere.
        EXPECT_EQ(window.windowType(), Qt::Window);
    });
    fallback.noHost();
    EXPECT_EQ(fallback.window(), nullptr);  // not before the grace time is over
    QTRY_VERIFY_WITH_TIMEOUT(fallback.window() && fallback.window()->isVisible(), 2000);
    ASSERT_EQ(notices.posted.size(), 1u);
    EXPECT_TRUE(notices.posted[0].contains("gnome-shell-extension-appindicator"));

    // Closed by the user, it stays closed; a second launch shows the same window again.
    fallback.window()->close();
    fallback.noHost();
    QTest::qWait(kGraceMs * 3);
    EXPECT_FALSE(fallback.window()->isVisible());
    fallback.showWindow();
    EXPECT_TRUE(fallback.window()->isVisible());
    EXPECT_EQ(created, 1);
    EXPECT_EQ(notices.posted.size(), 1u);

    fallback.hostAvailable();
    EXPECT_FALSE(fallback.window()->isVisible());
    EXPECT_EQ(notices.withdrawn, 1);
}

TEST(NoTrayFallbackTest, AHostWithinTheGraceTimeLeavesNothingBehind) {
    RecordingPoster notices;
    NoTrayFallback fallback(notices, "XFCE", kGraceMs);
    fallback.noHost();
    fallback.hostAvailable();
    QTest::qWait(kGraceMs * 3);
    EXPECT_EQ(fallback.window(), nullptr);
    EXPECT_TRUE(notices.posted.empty());
    EXPECT_EQ(notices.withdrawn, 0);
}

}  // namespace
}  // namespace tallyglass

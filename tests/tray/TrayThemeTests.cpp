/*
 * Checks how the tray glyph's light or dark style is chosen: from the option or its variable, from
 * the desktop's colour scheme over D-Bus, and from what a probe sees of the panel. An override
 * wins; then a tray foreground that stands out on the panel, then the panel's pixels, then the
 * portal, and with none of them a dark tile. The bus tests run the fake portal and the theme
 * source in one process, on two connections to a private daemon, so they let the event loop run
 * before they check.
 */
#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "tray/TrayTheme.h"

namespace tallyglass {
namespace {

TEST(TrayThemeTest, OptionTextAndPreferences) {
    EXPECT_EQ(parseTrayTheme("light"), TrayTheme::light);
    EXPECT_EQ(parseTrayTheme("dark"), TrayTheme::dark);
    EXPECT_EQ(parseTrayTheme("Dark"), std::nullopt);
    EXPECT_EQ(parseTrayTheme(""), std::nullopt);
    EXPECT_EQ(trayThemeFromColorScheme(0), std::nullopt);
    EXPECT_EQ(trayThemeFromColorScheme(1), TrayTheme::dark);
    EXPECT_EQ(trayThemeFromColorScheme(2), TrayTheme::light);
    EXPECT_EQ(trayThemeFromColorScheme(7), std::nullopt);
}

TEST(TrayThemeTest, OverrideFromTheOptionOrItsVariable) {
    struct Case {
        std::vector<std::string> arguments;
        Environment environment;
        std::optional<TrayTheme> theme;
        std::vector<std::string> warnings;
    };
    // The option beats the variable, and that includes auto: with the variable set to dark, auto
    // still gives no override. A value in the wrong case gives none either, but adds a warning.
    const std::vector<Case> cases = {
        {{}, {}, std::nullopt, {}},
        {{"--tray-theme", "dark"}, {}, TrayTheme::dark, {}},
        {{"--tray-theme=light"}, {{"TALLYGLASS_TRAY_THEME", "dark"}}, TrayTheme::light, {}},
        {{}, {{"TALLYGLASS_TRAY_THEME", "dark"}}, TrayTheme::dark, {}},
        {{"--tray-theme", "auto"}, {{"TALLYGLASS_TRAY_THEME", "dark"}}, std::nullopt, {}},
        {{"--tray-theme", "Dark"},
         {},
         std::nullopt,
         {"--tray-theme value \"Dark\" is not one of auto, light, dark; using the panel's colours"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        EXPECT_EQ(trayThemeOverride(c.environment, c.arguments, warnings), c.theme);
        EXPECT_EQ(warnings, c.warnings);
    }
}

// The settings portal's Settings interface, version 2 (ReadOne) or 1 (Read only).
class FakeSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    FakeSettings(uint scheme, bool withReadOne) : scheme_(scheme), withReadOne_(withReadOne) {}

    void change(uint scheme) {
        // Set before the signal goes out, so a reader that asks again on hearing it gets the new
        // value.
        scheme_ = scheme;
        emit SettingChanged("org.freedesktop.appearance", "color-scheme",
                            QDBusVariant(QVariant::fromValue(scheme)));
    }

public slots:
    QDBusVariant ReadOne(const QString& nameSpace, const QString& key,
                         const QDBusMessage& message) {
        if (!withReadOne_) {
            // A delayed reply keeps Qt from sending the slot's return value; the error sent by
            // hand is then the only answer, and the empty value returned is dropped.
            message.setDelayedReply(true);
            reply(message.createErrorReply(QDBusError::UnknownMethod, "No such method"));
            return {};
        }
        return lookUp(nameSpace, key, message);
    }
    QDBusVariant Read(const QString& nameSpace, const QString& key, const QDBusMessage& message) {
        const QDBusVariant inner = lookUp(nameSpace, key, message);
        // Read wraps the value in one variant more than ReadOne: a variant holding a variant
        // holding the number. After a failed look-up the error has already gone out, and this
        // value is not sent.
        return QDBusVariant(QVariant::fromValue(inner));
    }

signals:
    void SettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    QDBusVariant lookUp(const QString& nameSpace, const QString& key, const QDBusMessage& message) {
        if (nameSpace != "org.freedesktop.appearance" || key != "color-scheme") {
            message.setDelayedReply(true);
            reply(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "not found"));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(scheme_));
    }
    void reply(const QDBusMessage& error) { connection->send(error); }

public:
    // Not owned. It has to be set before a call can end in an error, as reply() sends through it;
    // servePortal() points it at the fixture's connection before registering the object.
    QDBusConnection* connection = nullptr;

private:
    uint scheme_;
    bool withReadOne_;
};

// A private bus for one test, ended with it.
class PrivateBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without forking, the daemon stays this process's child, so TearDown can end it; its
        // first output line is the address the connections need.
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) {
            GTEST_SKIP() << "dbus-daemon did not start";
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    void TearDown() override {
        for (const auto& name : names_) {
            // Qt keeps connections by name for the whole process, and the tests reuse "portal" and
            // "client". Left in place, a name would give the next test the old connection, to a
            // bus that has ended, instead of one to its own.
            QDBusConnection::disconnectFromBus(name);
        }
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }

    QDBusConnection connect(const QString& name) {
        names_.push_back(name);
        return QDBusConnection::connectToBus(address_, name);
    }

    void servePortal(FakeSettings& settings) {
        portalBus_ = std::make_unique<QDBusConnection>(connect("portal"));
        settings.connection = portalBus_.get();
        ASSERT_TRUE(portalBus_->registerService("org.freedesktop.portal.Desktop"));
        ASSERT_TRUE(portalBus_->registerObject(
            "/org/freedesktop/portal/desktop", &settings,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    }

    QProcess daemon_;
    QString address_;
    std::vector<QString> names_;
    std::unique_ptr<QDBusConnection> portalBus_;
};

TEST_F(PrivateBusTest, FollowsThePortalColorScheme) {
    FakeSettings settings(1, true);
    servePortal(settings);
    TrayThemeSource source(std::nullopt, connect("client"), nullptr);
    QSignalSpy changed(&source, &TrayThemeSource::styleChanged);
    EXPECT_TRUE(QTest::qWaitFor([&] { return source.hasPortalPreference(); }, 5000));
    EXPECT_EQ(source.theme(), TrayTheme::dark);

    settings.change(2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return source.theme() == TrayTheme::light; }, 5000));
    // No preference: nothing is known, so the dark tile (never the palette's guess).
    settings.change(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !source.hasPortalPreference(); }, 5000));
    EXPECT_EQ(source.style().basis, GlyphStyle::Basis::unknown);
    EXPECT_TRUE(source.style().tile);
    EXPECT_GE(changed.count(), 2);
}

TEST_F(PrivateBusTest, OlderPortalsAnswerThroughRead) {
    // The false makes ReadOne answer with an unknown method error, so the preference can only come
    // from Read, with its doubly wrapped value.
    FakeSettings settings(1, false);
    servePortal(settings);
    TrayThemeSource source(std::nullopt, connect("client"), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return source.hasPortalPreference(); }, 5000));
    EXPECT_EQ(source.theme(), TrayTheme::dark);
}

TEST_F(PrivateBusTest, WithoutAPortalTheGlyphIsDrawnOnADarkTile) {
    TrayThemeSource source(std::nullopt, connect("client"), nullptr);
    // Nothing is expected to happen, so there is no condition to wait for; the fixed time gives an
    // unwanted answer the chance to show.
    QTest::qWait(300);
    EXPECT_FALSE(source.hasPortalPreference());
    EXPECT_TRUE(source.style().tile);
    EXPECT_EQ(source.style().variant, TrayTheme::dark);
    EXPECT_EQ(source.style().basis, GlyphStyle::Basis::unknown);
}

TEST_F(PrivateBusTest, AnOverrideWins) {
    FakeSettings settings(1, true);
    servePortal(settings);
    TrayThemeSource source(TrayTheme::light, connect("client"), nullptr);
    QTest::qWait(300);
    // Announces dark by signal: a source that followed it despite the override would no longer be
    // light.
    settings.change(1);
    QTest::qWait(100);
    EXPECT_EQ(source.theme(), TrayTheme::light);
    EXPECT_FALSE(source.hasPortalPreference());
}

// What the display server would tell about the panel.
class FakePanelProbe final : public PanelProbe {
public:
    struct Answers {
        std::optional<Rgb> foreground;
        std::vector<Rgb> pixels;
        std::vector<QRect> askedAbout;
    };
    // The source owns the probe, so the test keeps its own hold on the shared answers: through
    // them it changes what the panel shows and reads which rectangles were asked about.
    explicit FakePanelProbe(std::shared_ptr<Answers> answers) : answers_(std::move(answers)) {}
    std::optional<Rgb> trayForeground() override { return answers_->foreground; }
    std::vector<Rgb> pixelsAround(const QRect& icon) override {
        answers_->askedAbout.push_back(icon);
        return answers_->pixels;
    }

private:
    std::shared_ptr<Answers> answers_;
};

TEST_F(PrivateBusTest, ThePanelBesideTheDockedIconBeatsThePortal) {
    FakeSettings settings(2, true);  // the desktop prefers light; the panel is dark anyway
    servePortal(settings);
    auto answers = std::make_shared<FakePanelProbe::Answers>();
    TrayThemeSource source(std::nullopt, connect("client"),
                           std::make_unique<FakePanelProbe>(answers));
    EXPECT_TRUE(QTest::qWaitFor([&] { return source.hasPortalPreference(); }, 5000));
    EXPECT_EQ(source.style().basis, GlyphStyle::Basis::colorScheme);
    EXPECT_EQ(source.theme(), TrayTheme::light);

    // Docked on a dark panel: one sample falls on a neighbouring icon.
    const Rgb panel{0x2b, 0x2b, 0x2b};
    // The odd sample is outvoted, not mixed in: the background must equal the panel's colour
    // exactly, with green 0x2b (43), where the mean of the four would have a green near 84.
    answers->pixels = {panel, Rgb{0x30, 0xd1, 0x58}, panel, panel};
    QRect icon(1200, 4, 24, 24);
    // Captured by reference, so moving the rectangle below changes what the source gets the next
    // time it asks.
    source.watchIcon([&icon] { return icon; });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return source.style().basis == GlyphStyle::Basis::panelPixels; }, 5000));
    EXPECT_EQ(source.theme(), TrayTheme::dark);
    EXPECT_EQ(source.panel().background, panel);
    ASSERT_FALSE(answers->askedAbout.empty());
    EXPECT_EQ(answers->askedAbout.back(), icon);

    // The tray moves to a light panel and says so when asked again.
    answers->pixels = {Rgb{0xee, 0xee, 0xee}};
    icon = QRect(10, 770, 24, 24);
    source.panelChanged();
    EXPECT_TRUE(QTest::qWaitFor([&] { return source.theme() == TrayTheme::light; }, 5000));
    EXPECT_EQ(answers->askedAbout.back(), icon);

    // A host that names a foreground that stands out on its panel is followed exactly; one that
    // does not (a panel switched to light, its host still advertising its dark one's colours)
    // gives way to the pixels.
    answers->foreground = Rgb{0xff, 0xee, 0xdd};
    source.panelChanged();
    // The style should stay as it was, so only a fixed wait can show it: the pale foreground
    // barely differs from the 0xee panel, and the pixels still decide.
    QTest::qWait(400);
    EXPECT_EQ(source.style().basis, GlyphStyle::Basis::panelPixels);
    EXPECT_EQ(source.theme(), TrayTheme::light);
    // Same foreground, dark panel: now it stands out, and its exact colour becomes the label's.
    answers->pixels = {panel};
    source.panelChanged();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return source.style().basis == GlyphStyle::Basis::trayColors; }, 5000));
    EXPECT_EQ(source.style().label, (Rgb{0xff, 0xee, 0xdd}));
    EXPECT_EQ(source.theme(), TrayTheme::dark);

    // Nothing readable any more (the icon left the screen): the portal again.
    answers->foreground.reset();
    answers->pixels.clear();
    source.panelChanged();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return source.style().basis == GlyphStyle::Basis::colorScheme; }, 5000));
    EXPECT_EQ(source.theme(), TrayTheme::light);
}

TEST(TrayThemeSourceTest, AnOverrideAsksThePanelNothing) {
    auto answers = std::make_shared<FakePanelProbe::Answers>();
    answers->pixels = {Rgb{0xee, 0xee, 0xee}};
    // A connection to no bus will do, as the override decides alone. The light pixels are there to
    // be ignored: the list of rectangles asked about stays empty even after an icon is watched.
    TrayThemeSource source(TrayTheme::dark, QDBusConnection(QString()),
                           std::make_unique<FakePanelProbe>(answers));
    source.watchIcon([] { return QRect(0, 0, 24, 24); });
    QTest::qWait(300);
    EXPECT_TRUE(answers->askedAbout.empty());
    EXPECT_EQ(source.style(), GlyphStyle::forTheme(TrayTheme::dark));
}

}  // namespace
}  // namespace tallyglass

#include "TrayThemeTests.moc"

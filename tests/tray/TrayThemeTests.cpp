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

    using T = TrayTheme;
    const std::vector<std::tuple<std::optional<T>, std::optional<T>, T, T>> table = {
        {T::dark, T::light, T::light, T::dark},
        {T::light, std::nullopt, T::dark, T::light},
        {std::nullopt, T::dark, T::light, T::dark},
        {std::nullopt, std::nullopt, T::dark, T::dark},
        {std::nullopt, std::nullopt, T::light, T::light},
    };
    for (const auto& [override, portal, palette, expected] : table) {
        EXPECT_EQ(resolveTrayTheme(override, portal, palette), expected);
    }
}

TEST(TrayThemeTest, OverrideFromTheOptionOrItsVariable) {
    struct Case {
        std::vector<std::string> arguments;
        Environment environment;
        std::optional<TrayTheme> theme;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {{}, {}, std::nullopt, {}},
        {{"--tray-theme", "dark"}, {}, TrayTheme::dark, {}},
        {{"--tray-theme=light"}, {{"TALLYGLASS_TRAY_THEME", "dark"}}, TrayTheme::light, {}},
        {{}, {{"TALLYGLASS_TRAY_THEME", "dark"}}, TrayTheme::dark, {}},
        {{"--tray-theme", "Dark"},
         {},
         std::nullopt,
         {"--tray-theme value \"Dark\" is not light or dark; using the desktop's colour scheme"}},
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
        scheme_ = scheme;
        emit SettingChanged("org.freedesktop.appearance", "color-scheme",
                            QDBusVariant(QVariant::fromValue(scheme)));
    }

public slots:
    QDBusVariant ReadOne(const QString& nameSpace, const QString& key,
                         const QDBusMessage& message) {
        if (!withReadOne_) {
            message.setDelayedReply(true);
            reply(message.createErrorReply(QDBusError::UnknownMethod, "No such method"));
            return {};
        }
        return lookUp(nameSpace, key, message);
    }
    QDBusVariant Read(const QString& nameSpace, const QString& key, const QDBusMessage& message) {
        const QDBusVariant inner = lookUp(nameSpace, key, message);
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
    QDBusConnection* connection = nullptr;

private:
    uint scheme_;
    bool withReadOne_;
};

// A private bus for one test, ended with it.
class PrivateBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) {
            GTEST_SKIP() << "dbus-daemon did not start";
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    void TearDown() override {
        for (const auto& name : names_) {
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
    TrayThemeSource source(std::nullopt, connect("client"));
    QSignalSpy changed(&source, &TrayThemeSource::themeChanged);
    EXPECT_TRUE(QTest::qWaitFor([&] { return source.hasPortalPreference(); }, 5000));
    EXPECT_EQ(source.theme(), TrayTheme::dark);

    settings.change(2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return source.theme() == TrayTheme::light; }, 5000));
    // No preference: back to the palette's guess (the offscreen palette is light).
    settings.change(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !source.hasPortalPreference(); }, 5000));
    EXPECT_EQ(source.theme(), trayThemeFromPalette());
    EXPECT_GE(changed.count(), 2);
}

TEST_F(PrivateBusTest, OlderPortalsAnswerThroughRead) {
    FakeSettings settings(1, false);
    servePortal(settings);
    TrayThemeSource source(std::nullopt, connect("client"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return source.hasPortalPreference(); }, 5000));
    EXPECT_EQ(source.theme(), TrayTheme::dark);
}

TEST_F(PrivateBusTest, WithoutAPortalThePaletteDecides) {
    TrayThemeSource source(std::nullopt, connect("client"));
    QTest::qWait(300);
    EXPECT_FALSE(source.hasPortalPreference());
    EXPECT_EQ(source.theme(), trayThemeFromPalette());
}

TEST_F(PrivateBusTest, AnOverrideWins) {
    FakeSettings settings(1, true);
    servePortal(settings);
    TrayThemeSource source(TrayTheme::light, connect("client"));
    QTest::qWait(300);
    settings.change(1);
    QTest::qWait(100);
    EXPECT_EQ(source.theme(), TrayTheme::light);
    EXPECT_FALSE(source.hasPortalPreference());
}

}  // namespace
}  // namespace tallyglass

#include "TrayThemeTests.moc"

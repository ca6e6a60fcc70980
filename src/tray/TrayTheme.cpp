#include "tray/TrayTheme.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include "support/Logging.h"

namespace tallyglass {
namespace {

constexpr auto kPortalService = "org.freedesktop.portal.Desktop";
constexpr auto kPortalPath = "/org/freedesktop/portal/desktop";
constexpr auto kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr auto kAppearance = "org.freedesktop.appearance";
constexpr auto kColorScheme = "color-scheme";

// Read wraps the value in one more variant than ReadOne; unwrap whatever arrives.
QVariant unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() &&
           value.metaType() == QMetaType::fromType<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

}  // namespace

std::string_view rawName(TrayTheme theme) {
    return theme == TrayTheme::dark ? "dark" : "light";
}

std::optional<TrayTheme> parseTrayTheme(std::string_view text) {
    if (text == "light") {
        return TrayTheme::light;
    }
    if (text == "dark") {
        return TrayTheme::dark;
    }
    return std::nullopt;
}

std::optional<TrayTheme> trayThemeOverride(const Environment& environment,
                                           const std::vector<std::string>& arguments,
                                           std::vector<std::string>& warnings) {
    constexpr std::string_view desktop = "the desktop's colour scheme";
    const auto chosen =
        settingText(*findOption("--tray-theme"), environment, arguments, desktop, warnings);
    if (!chosen) {
        return std::nullopt;
    }
    const auto theme = parseTrayTheme(chosen->text);
    if (!theme) {
        warnings.push_back(
            ignoredValueWarning(chosen->origin, chosen->text, "is not light or dark", desktop));
    }
    return theme;
}

std::optional<TrayTheme> trayThemeFromColorScheme(std::uint32_t colorScheme) {
    switch (colorScheme) {
        case 1:
            return TrayTheme::dark;
        case 2:
            return TrayTheme::light;
        default:
            return std::nullopt;
    }
}

TrayTheme resolveTrayTheme(std::optional<TrayTheme> override,
                           std::optional<TrayTheme> portalPreference, TrayTheme paletteGuess) {
    if (override) {
        return *override;
    }
    return portalPreference.value_or(paletteGuess);
}

TrayTheme trayThemeFromPalette() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? TrayTheme::dark
                                                                                : TrayTheme::light;
}

TrayThemeSource::TrayThemeSource(std::optional<TrayTheme> override, QDBusConnection bus,
                                 QObject* parent)
    : QObject(parent), override_(override), bus_(std::move(bus)) {
    theme_ = resolveTrayTheme(override_, std::nullopt, trayThemeFromPalette());
    if (override_) {
        return;
    }
    qApp->installEventFilter(this);
    if (!bus_.isConnected()) {
        return;
    }
    bus_.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                 SLOT(onSettingChanged(QDBusMessage)));
    readPortal();
}

void TrayThemeSource::readPortal() {
    auto readWith = [this](const char* method, auto next) {
        auto message =
            QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, method);
        message << QString(kAppearance) << QString(kColorScheme);
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
        connect(
            watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, next](QDBusPendingCallWatcher*) {
                watcher->deleteLater();
                QDBusPendingReply<QVariant> reply = *watcher;
                if (!reply.isError()) {
                    applyColorScheme(reply.argumentAt(0));
                } else if (reply.error().type() == QDBusError::UnknownMethod) {
                    next();
                } else {
                    logger("TrayTheme")
                        ->info(
                            "No colour scheme from the settings portal ({}); following the palette",
                            reply.error().message().toStdString());
                }
            });
    };
    // ReadOne arrived with version 2 of the interface; older portals only know Read.
    readWith("ReadOne", [readWith] { readWith("Read", [] {}); });
}

void TrayThemeSource::applyColorScheme(const QVariant& value) {
    const QVariant scheme = unwrap(value);
    bool ok = false;
    const uint number = scheme.toUInt(&ok);
    portalPreference_ = ok ? trayThemeFromColorScheme(number) : std::nullopt;
    update();
}

void TrayThemeSource::onSettingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() == 3 && arguments[0].toString() == kAppearance &&
        arguments[1].toString() == kColorScheme) {
        applyColorScheme(arguments[2]);
    }
}

bool TrayThemeSource::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        update();
    }
    return QObject::eventFilter(watched, event);
}

void TrayThemeSource::update() {
    const TrayTheme theme = resolveTrayTheme(override_, portalPreference_, trayThemeFromPalette());
    if (theme != theme_) {
        theme_ = theme;
        emit themeChanged(theme_);
    }
}

}  // namespace tallyglass

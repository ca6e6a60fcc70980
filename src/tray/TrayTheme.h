#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariant>

#include "config/CommandLineOptions.h"

namespace tallyglass {

// The panel the tray icon sits on. `light` is a light panel, so the glyph's label colour is dark;
// `dark` is a dark panel with a light glyph. Template glyphs (healthy, unknown) have no other
// colour, and the band colours pick the variant legible on that panel.
enum class TrayTheme { light, dark };

// "light" or "dark".
std::string_view rawName(TrayTheme theme);
// The text of the --tray-theme option or TALLYGLASS_TRAY_THEME: exactly "light" or "dark".
std::optional<TrayTheme> parseTrayTheme(std::string_view text);

// The explicit choice: --tray-theme, else TALLYGLASS_TRAY_THEME; absent when neither is given.
// A value that is neither "light" nor "dark" adds a warning and leaves the choice to the desktop.
std::optional<TrayTheme> trayThemeOverride(const Environment& environment,
                                           const std::vector<std::string>& arguments,
                                           std::vector<std::string>& warnings);

// The settings portal's org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light,
// 0 (or anything else) states no preference.
std::optional<TrayTheme> trayThemeFromColorScheme(std::uint32_t colorScheme);

// An explicit choice wins; then the portal's preference where it states one; then the guess from
// the application palette.
TrayTheme resolveTrayTheme(std::optional<TrayTheme> override,
                           std::optional<TrayTheme> portalPreference, TrayTheme paletteGuess);

// Light or dark from the application palette's window colour.
TrayTheme trayThemeFromPalette();

// Follows the panel's theme: the override when one is given (nothing else is asked then),
// otherwise the settings portal's color-scheme read over D-Bus without blocking (and its
// SettingChanged signal), falling back to the palette where no portal answers or it states no
// preference. Lives on the GUI thread.
class TrayThemeSource final : public QObject {
    Q_OBJECT

public:
    explicit TrayThemeSource(std::optional<TrayTheme> override,
                             QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject* parent = nullptr);

    TrayTheme theme() const { return theme_; }
    // Whether the portal has answered with a preference (for tests and logs).
    bool hasPortalPreference() const { return portalPreference_.has_value(); }

signals:
    // Emitted only when the theme differs from the one before.
    void themeChanged(TrayTheme theme);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onSettingChanged(const QDBusMessage& message);

private:
    void readPortal();
    void applyColorScheme(const QVariant& value);
    void update();

    std::optional<TrayTheme> override_;
    std::optional<TrayTheme> portalPreference_;
    QDBusConnection bus_;
    TrayTheme theme_ = TrayTheme::light;
};

}  // namespace tallyglass

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QRect>
#include <QTimer>
#include <QVariant>

#include "config/CommandLineOptions.h"
#include "ui/TrayGlyphStyle.h"

namespace tallyglass {

// "light" or "dark".
std::string_view rawName(TrayTheme theme);
// The text of the --tray-theme option or TALLYGLASS_TRAY_THEME: exactly "light" or "dark".
std::optional<TrayTheme> parseTrayTheme(std::string_view text);

// The explicit choice: --tray-theme, else TALLYGLASS_TRAY_THEME; absent when neither is given
// (or "auto"). Any other value adds a warning and leaves the choice to the desktop.
std::optional<TrayTheme> trayThemeOverride(const Environment& environment,
                                           const std::vector<std::string>& arguments,
                                           std::vector<std::string>& warnings);

// The settings portal's org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light,
// 0 (or anything else) states no preference.
std::optional<TrayTheme> trayThemeFromColorScheme(std::uint32_t colorScheme);

// What the panel under the tray icon looks like, asked of the display server.
class PanelProbe {
public:
    virtual ~PanelProbe() = default;
    // The tray host's foreground colour (XEmbed _NET_SYSTEM_TRAY_COLORS); absent when unset.
    virtual std::optional<Rgb> trayForeground() = 0;
    // A few screen pixels just outside the icon's frame (global logical pixels); empty where the
    // screen cannot be read (Wayland) or the frame is off screen.
    virtual std::vector<Rgb> pixelsAround(const QRect& icon) = 0;
};

// The X11 probe over Qt's xcb connection; null when the program does not run on X11.
std::unique_ptr<PanelProbe> makeX11PanelProbe();

// Follows what is known about the panel and turns it into the glyph's style: the override when
// one is given (nothing else is asked then); else the XEmbed host's colours or the panel's own
// pixels beside the docked icon (sampled once docked and again when the icon's window, the screen
// or the tray changes); else the settings portal's color-scheme read over D-Bus without blocking
// (and its SettingChanged signal); with nothing known, a dark tile. Qt's palette is not the
// panel's and is never asked. Lives on the GUI thread.
class TrayThemeSource final : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit TrayThemeSource(std::optional<TrayTheme> override,
                             QDBusConnection bus = QDBusConnection::sessionBus(),
                             std::unique_ptr<PanelProbe> probe = makeX11PanelProbe(),
                             QObject* parent = nullptr);
    ~TrayThemeSource() override;

    const GlyphStyle& style() const { return style_; }
    TrayTheme theme() const { return style_.variant; }
    const PanelAppearance& panel() const { return panel_; }
    // Whether the portal has answered with a preference (for tests and logs).
    bool hasPortalPreference() const { return portalScheme_.has_value(); }
    // The portal's preference, as last read.
    std::optional<TrayTheme> portalScheme() const { return portalScheme_; }
    // The panel as the desktop itself states it (GNOME's top bar, Plasma's colour scheme): it
    // stands for the panel where neither the host's colours nor the panel's pixels are known,
    // before the portal's preference, which is the windows' rather than the panel's.
    void setDesktopPanel(std::optional<TrayTheme> panel);

    // Where the icon is (empty while undocked or on hosts that do not tell); the panel is sampled
    // around it from now on, whenever its window or the screens change.
    void watchIcon(std::function<QRect()> iconGeometry);
    // Samples the panel again soon (a new tray host took the icon in).
    void panelChanged();

signals:
    // Emitted only when the style differs from the one before.
    void styleChanged(const GlyphStyle& style);
    // The portal's color-scheme was read or changed.
    void portalSchemeChanged();

private slots:
    void onSettingChanged(const QDBusMessage& message);

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void readPortal();
    void applyColorScheme(const QVariant& value);
    void samplePanel();
    void update();

    PanelAppearance panel_;
    std::optional<TrayTheme> portalScheme_;
    std::optional<TrayTheme> desktopPanel_;
    QDBusConnection bus_;
    std::unique_ptr<PanelProbe> probe_;
    std::function<QRect()> iconGeometry_;
    QTimer sampleSoon_;
    bool filtering_ = false;
    GlyphStyle style_;
};

}  // namespace tallyglass

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/TrayGlyphStyle.h"

namespace tallyglass {

// The colours of a window as the desktop's colour scheme gives them.
struct DesktopColors {
    Rgb window;           // a window's background
    Rgb windowText;       // its text
    Rgb inactiveText;     // text of disabled controls and secondary texts
    Rgb base;             // a view's background (lists, text fields)
    Rgb text;             // a view's text
    Rgb button;           // a button's face
    Rgb buttonText;       // its label
    Rgb highlight;        // the selection
    Rgb highlightedText;  // text on it
    friend bool operator==(const DesktopColors&, const DesktopColors&) = default;
};

// What the desktop states about its looks, each where it says so.
struct DesktopStyle {
    // The panel the tray sits on: GNOME Shell's top bar is dark in both of its styles; Plasma's
    // panel follows its Plasma style and colour scheme.
    std::optional<TrayTheme> panel;
    // The desktop's own window colours (Plasma's colour scheme).
    std::optional<DesktopColors> colors;
    // Whether its windows are light or dark, where it states only that (Xfce).
    std::optional<TrayTheme> scheme = std::nullopt;
    friend bool operator==(const DesktopStyle&, const DesktopStyle&) = default;
};

// Breeze's colours: what Plasma draws while kdeglobals names no colours of its own.
DesktopColors breezeColors();

// The colour scheme in a kdeglobals file's text ([Colors:Window], [Colors:View], [Colors:Button],
// [Colors:Selection]); each colour it leaves out is Breeze's. Colours are "R,G,B", "R,G,B,A" or
// "#RRGGBB"; anything else is passed over.
DesktopColors kdeColors(std::string_view kdeglobals);

// Plasma's panel: a dark Plasma style ("breeze-dark" in plasmarc's [Theme]) makes it dark;
// otherwise it follows the colour scheme's window colour.
TrayTheme plasmaPanel(const DesktopColors& colors, std::string_view plasmarc);

// Xfce's style from its xfconf channel files, xfce4-panel.xml and xsettings.xml (absent when
// missing). The panel is the first one listed: its solid background colour where its background
// style is one, else dark in the panel's dark mode or under a GTK theme named "...dark", else
// light; with an image, or without the panel's file, it is not stated. Windows are dark under
// such a theme or beside a dark panel.
DesktopStyle xfceStyle(const std::optional<std::string>& panelXml,
                       const std::optional<std::string>& xsettingsXml);

// The texts of the files a desktop states its style in, each absent when missing.
struct DesktopFiles {
    std::optional<std::string> kdeglobals = std::nullopt;
    std::optional<std::string> plasmarc = std::nullopt;
    std::optional<std::string> xfcePanel = std::nullopt;
    std::optional<std::string> xsettings = std::nullopt;
};

// The style for XDG_CURRENT_DESKTOP and those files. Nothing is stated for desktops not known
// here.
DesktopStyle desktopStyle(std::string_view currentDesktop, const DesktopFiles& files);

// Whether the list (colon-separated) names this desktop.
bool namesDesktop(std::string_view currentDesktop, std::string_view name);

// The colours of a dark window, for a desktop that prefers dark (the settings portal's
// color-scheme) and states no colours of its own.
DesktopColors darkColors();

// The popover's colours: the desktop's own where it states them; else dark ones where the
// desktop's stated scheme (or, without one, the portal) prefers dark and the toolkit's are light;
// else none (the toolkit's stay).
std::optional<DesktopColors> popoverColors(const DesktopStyle& style,
                                           std::optional<TrayTheme> portalScheme,
                                           bool toolkitIsLight);

}  // namespace tallyglass

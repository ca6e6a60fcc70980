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

// The style for XDG_CURRENT_DESKTOP and, on Plasma, the text of kdeglobals and plasmarc (absent
// when the files are missing). Nothing is stated for desktops not known here.
DesktopStyle desktopStyle(std::string_view currentDesktop,
                          const std::optional<std::string>& kdeglobals,
                          const std::optional<std::string>& plasmarc);

// Whether the list (colon-separated) names this desktop.
bool namesDesktop(std::string_view currentDesktop, std::string_view name);

// The colours of a dark window, for a desktop that prefers dark (the settings portal's
// color-scheme) and states no colours of its own.
DesktopColors darkColors();

// The popover's colours: the desktop's own where it states them; else dark ones where the
// portal prefers dark and the toolkit's are light; else none (the toolkit's stay).
std::optional<DesktopColors> popoverColors(const DesktopStyle& style,
                                           std::optional<TrayTheme> portalScheme,
                                           bool toolkitIsLight);

}  // namespace tallyglass

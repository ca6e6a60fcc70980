#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ui/MenuBarLimitPresentation.h"

namespace tallyglass {

// The panel the tray icon sits on. `light` is a light panel, so the glyph's label colour is dark;
// `dark` is a dark panel with a light glyph. Template glyphs (healthy, unknown) have no other
// colour, and the band colours pick the variant legible on that panel.
enum class TrayTheme { light, dark };

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Relative luminance and contrast ratio as the accessibility guidelines define them (sRGB).
double relativeLuminance(Rgb colour);
double contrastRatio(Rgb first, Rgb second);

// What is known about the panel, each where it could be found out.
struct PanelAppearance {
    std::optional<TrayTheme> override;     // --tray-theme
    std::optional<Rgb> trayForeground;     // the XEmbed host's _NET_SYSTEM_TRAY_COLORS
    std::optional<Rgb> background;         // the panel's pixels beside the icon
    std::optional<TrayTheme> colorScheme;  // the settings portal's preference
    std::optional<TrayTheme> statedPanel =
        std::nullopt;  // the desktop's own settings (Xfce's, Plasma's)
    friend bool operator==(const PanelAppearance&, const PanelAppearance&) = default;
};

// How the glyph is coloured on that panel.
struct GlyphStyle {
    enum class Basis { override, trayColors, panelPixels, colorScheme, unknown };

    TrayTheme variant = TrayTheme::light;  // which set of label, orange and red
    std::optional<Rgb> label;              // the host's own foreground, when it names one
    // Drawn on a tile of its own (the variant's panel colour): the panel's colour is not known,
    // only guessed from the colour scheme, or too mid-toned for the glyph's colours to show on.
    bool tile = false;
    Basis basis = Basis::unknown;

    static GlyphStyle forTheme(TrayTheme theme) {
        return {theme, std::nullopt, false, Basis::override};
    }
    friend bool operator==(const GlyphStyle&, const GlyphStyle&) = default;
};

std::string_view rawName(GlyphStyle::Basis basis);

// The first thing known decides, in this order: the override, the host's foreground (unless it
// reads below 3:1 on the panel's pixels, which then decide, or, without pixels, is meant for the
// other kind of panel than the desktop states), the panel's pixels, the portal's preference; with
// none of them, a dark tile (never a guess).
GlyphStyle glyphStyle(const PanelAppearance& panel);

namespace GlyphColors {

// The glyph's colours: label is the panel's foreground (dark on a light panel, light on a dark
// one) unless the host names its own; orange and red are the variants that keep their contrast.
Rgb color(MenuBarLimitGlyph::ColorRole role, const GlyphStyle& style);
// The tile under the glyph where the style has one: the panel colour its variant is made for,
// which contrasts with the glyph's colours by 3:1 or more, and with any panel either the dark or
// the light tile does.
Rgb tile(const GlyphStyle& style);

}  // namespace GlyphColors

// The panel's colour from pixels sampled around the icon: the colour most of them share (a
// neighbouring icon or a separator under one sample does not decide), the darker on a tie.
std::optional<Rgb> panelBackground(std::span<const Rgb> samples);
// The foreground of _NET_SYSTEM_TRAY_COLORS: twelve 16-bit channels (foreground, error, warning,
// success); absent when the property has fewer.
std::optional<Rgb> trayColorsForeground(std::span<const std::uint32_t> values);

}  // namespace tallyglass

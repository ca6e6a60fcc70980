#include "ui/TrayGlyphStyle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>

namespace tallyglass {
namespace {

// Undoes the sRGB encoding, giving 0 to 1. Channels up to 10 (10/255 is about 0.039) take the
// straight segment near black, 11 and above the power curve.
double linear(std::uint8_t channel) {
    const double value = channel / 255.0;
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

constexpr Rgb kLightLabel{0xf5, 0xf5, 0xf7};
// The least contrast of a glyph drawn in the host's own foreground on its panel.
constexpr double kLegibleContrast = 3.0;
constexpr Rgb kDarkLabel{0x1d, 0x1d, 0x1f};

// Picks the panel kind whose label stands out more; equal contrast counts as dark.
TrayTheme variantFor(Rgb background) {
    return contrastRatio(kLightLabel, background) >= contrastRatio(kDarkLabel, background)
               ? TrayTheme::dark
               : TrayTheme::light;
}

// Whether every colour of the variant shows on the panel; on a mid-toned one (Waybar's blue) the
// red is about as light as the panel.
bool holdsOn(TrayTheme variant, Rgb background) {
    using Role = MenuBarLimitGlyph::ColorRole;
    const GlyphStyle style{variant, std::nullopt, false, GlyphStyle::Basis::panelPixels};
    return std::ranges::all_of(std::array{Role::label, Role::orange, Role::red}, [&](Role role) {
        return contrastRatio(GlyphColors::color(role, style), background) >= 3.0;
    });
}

}  // namespace

double relativeLuminance(Rgb colour) {
    return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) +
           0.0722 * linear(colour.blue);
}

// The order of the arguments does not matter. The 0.05 keeps the divisor above zero for black:
// white on black gives 1.05 / 0.05 = 21, equal colours give 1.
double contrastRatio(Rgb first, Rgb second) {
    const double a = relativeLuminance(first);
    const double b = relativeLuminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

std::string_view rawName(GlyphStyle::Basis basis) {
    switch (basis) {
        case GlyphStyle::Basis::override:
            return "the tray theme setting";
        case GlyphStyle::Basis::trayColors:
            return "the tray's colours";
        case GlyphStyle::Basis::panelPixels:
            return "the panel's pixels";
        case GlyphStyle::Basis::colorScheme:
            return "the desktop's colour scheme";
        case GlyphStyle::Basis::unknown:
            break;
    }
    return "nothing known";
}

GlyphStyle glyphStyle(const PanelAppearance& panel) {
    using Basis = GlyphStyle::Basis;
    if (panel.override) {
        return {*panel.override, std::nullopt, false, Basis::override};
    }
    if (panel.trayForeground) {
        // A light foreground is meant for a dark panel: the band colours follow it.
        const TrayTheme variant =
            contrastRatio(*panel.trayForeground, Rgb{0, 0, 0}) >=
                    contrastRatio(*panel.trayForeground, Rgb{0xff, 0xff, 0xff})
                ? TrayTheme::dark
                : TrayTheme::light;
        // A host may go on advertising the colours of a panel it no longer draws (Xfce's, until
        // it restarts): where its foreground does not stand out on the panel's own pixels, they
        // win; where no pixels are read (a D-Bus tray), what the desktop's settings state does.
        const bool fits = panel.background ? contrastRatio(*panel.trayForeground,
                                                           *panel.background) >= kLegibleContrast
                                           : !panel.statedPanel || *panel.statedPanel == variant;
        if (fits) {
            return {variant, panel.trayForeground, false, Basis::trayColors};
        }
    }
    if (panel.background) {
        const TrayTheme variant = variantFor(*panel.background);
        if (holdsOn(variant, *panel.background)) {
            return {variant, std::nullopt, false, Basis::panelPixels};
        }
        // The tile is the label colour that contrasts the more with the panel, and the glyph on
        // it the variant made for that colour.
        const TrayTheme onTile = variant == TrayTheme::dark ? TrayTheme::light : TrayTheme::dark;
        return {onTile, std::nullopt, true, Basis::panelPixels};
    }
    if (panel.colorScheme) {
        // The scheme is the desktop's, not the panel's: Waybar's default tray module is blue
        // under a dark scheme.
        return {*panel.colorScheme, std::nullopt, true, Basis::colorScheme};
    }
    return {TrayTheme::dark, std::nullopt, true, Basis::unknown};
}

namespace GlyphColors {

Rgb color(MenuBarLimitGlyph::ColorRole role, const GlyphStyle& style) {
    using Role = MenuBarLimitGlyph::ColorRole;
    const bool dark = style.variant == TrayTheme::dark;
    switch (role) {
        case Role::orange:
            return dark ? Rgb{0xff, 0x9f, 0x0a} : Rgb{0xd9, 0x65, 0x00};
        case Role::red:
            return dark ? Rgb{0xff, 0x45, 0x3a} : Rgb{0xd7, 0x00, 0x15};
        case Role::label:
            break;
    }
    // Reached for the label role only, so a host's foreground never replaces the orange or red
    // warning colours.
    if (style.label) {
        return *style.label;
    }
    return dark ? kLightLabel : kDarkLabel;
}

Rgb tile(const GlyphStyle& style) {
    return style.variant == TrayTheme::dark ? kDarkLabel : kLightLabel;
}

}  // namespace GlyphColors

std::optional<Rgb> panelBackground(std::span<const Rgb> samples) {
    if (samples.empty()) {
        return std::nullopt;
    }
    // Counts exact matches, so shades one step apart are separate entries. The tuple supplies the
    // ordering a map key needs, which Rgb lacks.
    std::map<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>, int> counts;
    for (const Rgb& sample : samples) {
        ++counts[{sample.red, sample.green, sample.blue}];
    }
    std::optional<Rgb> best;
    int bestCount = 0;
    for (const auto& [key, count] : counts) {
        const Rgb colour{std::get<0>(key), std::get<1>(key), std::get<2>(key)};
        // Every count is at least 1 and bestCount starts at 0, so the first entry wins on count
        // and best is set before a tie dereferences it.
        if (count > bestCount ||
            (count == bestCount && relativeLuminance(colour) < relativeLuminance(*best))) {
            best = colour;
            bestCount = count;
        }
    }
    return best;
}

std::optional<Rgb> trayColorsForeground(std::span<const std::uint32_t> values) {
    // Only the first three values are read, but a shorter list is rejected as a whole.
    if (values.size() < 12) {
        return std::nullopt;
    }
    auto channel = [](std::uint32_t value) {
        // Keeps the high byte of a 16-bit channel: 0x8080 becomes 0x80. Without the clamp, 0x12345
        // would wrap to 0x23 instead of giving 0xff.
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 0xffff) >> 8);
    };
    return Rgb{channel(values[0]), channel(values[1]), channel(values[2])};
}

}  // namespace tallyglass

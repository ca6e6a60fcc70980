#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui/TrayGlyphStyle.h"

namespace tallyglass {
namespace {

using Basis = GlyphStyle::Basis;
using Role = MenuBarLimitGlyph::ColorRole;
using T = TrayTheme;

constexpr Rgb kDarkPanel{0x2b, 0x2b, 0x2b};
constexpr Rgb kLightPanel{0xee, 0xee, 0xee};

// The ratio runs from 1 for equal colours to 21 for black on white: with 0.05 added to both
// luminances, (1 + 0.05) / (0 + 0.05) = 21. Swapping the arguments must not change it, so callers
// need not know which colour is lighter.
TEST(TrayGlyphStyleTest, ContrastRatioAsTheGuidelinesDefineIt) {
    EXPECT_NEAR(contrastRatio({0, 0, 0}, {0xff, 0xff, 0xff}), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio({0x77, 0x77, 0x77}, {0x77, 0x77, 0x77}), 1.0, 1e-9);
    EXPECT_NEAR(contrastRatio({0x76, 0x76, 0x76}, {0xff, 0xff, 0xff}), 4.54, 0.01);
    EXPECT_DOUBLE_EQ(contrastRatio(kDarkPanel, kLightPanel),
                     contrastRatio(kLightPanel, kDarkPanel));
}

TEST(TrayGlyphStyleTest, TheFirstThingKnownDecides) {
    const Rgb ink{0x10, 0x20, 0x30};
    const Rgb paper{0xfa, 0xf0, 0xe0};
    struct Case {
        const char* name;
        PanelAppearance panel;
        T variant;
        std::optional<Rgb> label;
        bool tile;
        Basis basis;
    };
    const std::vector<Case> cases = {
        {"nothing known", {}, T::dark, std::nullopt, true, Basis::unknown},
        {"override beats everything",
         {T::light, paper, kDarkPanel, T::dark},
         T::light,
         std::nullopt,
         false,
         Basis::override},
        {"the host's light foreground",
         {std::nullopt, paper, kDarkPanel, T::light},
         T::dark,
         paper,
         false,
         Basis::trayColors},
        // The panel switched to light while the host still advertises its dark panel's colours.
        {"pixels beat the host's foreground that does not stand out on them",
         {std::nullopt, paper, kLightPanel, T::dark},
         T::light,
         std::nullopt,
         false,
         Basis::panelPixels},
        // A D-Bus tray gives no pixels: the panel the desktop's settings state beats a host
        // foreground meant for the other kind, and keeps one meant for its own.
        {"the stated light panel beats the host's light foreground",
         {std::nullopt, paper, std::nullopt, T::light, T::light},
         T::light,
         std::nullopt,
         true,
         Basis::colorScheme},
        {"the stated dark panel keeps the host's light foreground",
         {std::nullopt, paper, std::nullopt, T::dark, T::dark},
         T::dark,
         paper,
         false,
         Basis::trayColors},
        {"pixels the host's foreground stands out on beat the stated panel",
         {std::nullopt, paper, kDarkPanel, T::light, T::light},
         T::dark,
         paper,
         false,
         Basis::trayColors},
        {"the host's dark foreground",
         {std::nullopt, ink, std::nullopt, std::nullopt},
         T::light,
         ink,
         false,
         Basis::trayColors},
        {"dark pixels beat a light portal",
         {std::nullopt, std::nullopt, kDarkPanel, T::light},
         T::dark,
         std::nullopt,
         false,
         Basis::panelPixels},
        {"light pixels",
         {std::nullopt, std::nullopt, kLightPanel, std::nullopt},
         T::light,
         std::nullopt,
         false,
         Basis::panelPixels},
        // Waybar's default, half-transparent over sway's grey-blue background.
        {"a dim blue-grey panel",
         {std::nullopt, std::nullopt, Rgb{0x32, 0x38, 0x47}, std::nullopt},
         T::dark,
         std::nullopt,
         false,
         Basis::panelPixels},
        // Dark cells would read, their red not: the light cells on a dark tile.
        {"a mid-grey panel",
         {std::nullopt, std::nullopt, Rgb{0x9a, 0x9a, 0x9a}, std::nullopt},
         T::dark,
         std::nullopt,
         true,
         Basis::panelPixels},
        // Waybar's default tray module, read as an X11 panel would be: dark and light tiles
        // contrast about alike with it.
        {"a mid-blue panel",
         {std::nullopt, std::nullopt, Rgb{0x29, 0x80, 0xb9}, std::nullopt},
         T::light,
         std::nullopt,
         true,
         Basis::panelPixels},
        // The desktop's scheme, not the panel's colour: on a tile of the scheme's shade.
        {"the portal prefers dark",
         {std::nullopt, std::nullopt, std::nullopt, T::dark},
         T::dark,
         std::nullopt,
         true,
         Basis::colorScheme},
        {"the portal prefers light",
         {std::nullopt, std::nullopt, std::nullopt, T::light},
         T::light,
         std::nullopt,
         true,
         Basis::colorScheme},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GlyphStyle style = glyphStyle(c.panel);
        EXPECT_EQ(style.variant, c.variant);
        EXPECT_EQ(style.label, c.label);
        EXPECT_EQ(style.tile, c.tile);
        EXPECT_EQ(style.basis, c.basis);
        if (c.label) {
            EXPECT_EQ(GlyphColors::color(Role::label, style), *c.label);
        }
    }
}

// Every colour of the glyph keeps 3:1 on what it is drawn on: the panel whose pixels chose the
// style, or the style's tile, which then keeps 3:1 on the panel itself. Without anything known,
// the dark tile or the light cells on it keep 3:1 on any panel.
TEST(TrayGlyphStyleTest, EveryColourKeepsItsContrastOnWhatItIsDrawnOn) {
    std::vector<Rgb> panels = {Rgb{0, 0, 0},          Rgb{0xff, 0xff, 0xff}, Rgb{0x29, 0x80, 0xb9},
                               Rgb{0x32, 0x38, 0x47}, Rgb{0xc0, 0x39, 0x2b}, Rgb{0x27, 0xae, 0x60}};
    for (int grey = 0; grey <= 255; grey += 5) {
        const auto g = static_cast<std::uint8_t>(grey);
        panels.push_back({g, g, g});
    }
    const GlyphStyle unknown = glyphStyle({});
    for (const Rgb panel : panels) {
        SCOPED_TRACE(std::to_string(panel.red) + "," + std::to_string(panel.green) + "," +
                     std::to_string(panel.blue));
        const GlyphStyle style = glyphStyle({std::nullopt, std::nullopt, panel, std::nullopt});
        const Rgb backdrop = style.tile ? GlyphColors::tile(style) : panel;
        for (const Role role : {Role::label, Role::orange, Role::red}) {
            EXPECT_GE(contrastRatio(GlyphColors::color(role, style), backdrop), 3.0)
                << static_cast<int>(role);
            EXPECT_GE(contrastRatio(GlyphColors::color(role, unknown), GlyphColors::tile(unknown)),
                      3.0);
        }
        if (style.tile) {
            EXPECT_GE(contrastRatio(GlyphColors::tile(style), panel), 3.0);
        }
        EXPECT_GE(std::max(contrastRatio(GlyphColors::tile(unknown), panel),
                           contrastRatio(GlyphColors::color(Role::label, unknown), panel)),
                  3.0);
    }
}

// No samples give no colour, so the next source can decide; otherwise the most frequent sample
// wins.
TEST(TrayGlyphStyleTest, PanelColourFromSamplesAndTrayColours) {
    const Rgb icon{0x30, 0xd1, 0x58};
    EXPECT_EQ(panelBackground(std::vector<Rgb>{}), std::nullopt);
    EXPECT_EQ(panelBackground(std::vector<Rgb>{kLightPanel}), kLightPanel);
    // A neighbour's pixel under one sample is outvoted.
    EXPECT_EQ(panelBackground(std::vector<Rgb>{kDarkPanel, icon, kDarkPanel, kDarkPanel}),
              kDarkPanel);
    // Split evenly: the darker, whose light glyph also reads on the rest of a dark panel.
    EXPECT_EQ(panelBackground(std::vector<Rgb>{kLightPanel, kDarkPanel}), kDarkPanel);

    // Each colour takes three consecutive 16-bit channels, with the foreground first. The high
    // byte is what remains, so 0xffff, 0x8000, 0x0000 becomes ff, 80, 00.
    const std::vector<std::uint32_t> colors = {0xffff, 0x8000, 0x0000, 0xffff, 0,      0,
                                               0xffff, 0xffff, 0,      0,      0xffff, 0};
    EXPECT_EQ(trayColorsForeground(colors), (Rgb{0xff, 0x80, 0x00}));
    // Three values would be enough for the foreground alone, but a list cut short is rejected as a
    // whole.
    EXPECT_EQ(trayColorsForeground(std::span(colors).first(3)), std::nullopt);
}

}  // namespace
}  // namespace tallyglass

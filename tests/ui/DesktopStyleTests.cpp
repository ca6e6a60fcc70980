// What the desktop states about its looks: Plasma's colour scheme and panel, GNOME's top bar.

#include <gtest/gtest.h>

#include "ui/DesktopStyle.h"

namespace tallyglass {
namespace {

constexpr const char* kBreezeDark = R"([General]
ColorScheme=BreezeDark

[Colors:Window]
BackgroundNormal=32,35,38
ForegroundNormal=252,252,252
ForegroundInactive=161,169,177

[Colors:View]
BackgroundNormal=20,22,24
ForegroundNormal=252,252,252

[Colors:Button]
BackgroundNormal=41,44,48
ForegroundNormal=252,252,252

[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=252,252,252
)";

TEST(DesktopStyleTest, KdeglobalsColoursEachInTheirFormOrBreezes) {
    const DesktopColors dark = kdeColors(kBreezeDark);
    EXPECT_EQ(dark.window, (Rgb{32, 35, 38}));
    EXPECT_EQ(dark.windowText, (Rgb{252, 252, 252}));
    EXPECT_EQ(dark.inactiveText, (Rgb{161, 169, 177}));
    EXPECT_EQ(dark.base, (Rgb{20, 22, 24}));
    EXPECT_EQ(dark.button, (Rgb{41, 44, 48}));
    EXPECT_EQ(dark.highlightedText, (Rgb{252, 252, 252}));

    struct Case {
        const char* text;
        Rgb window;
    };
    const Rgb breeze = breezeColors().window;
    const Case cases[] = {
        {"[Colors:Window]\nBackgroundNormal=10,20,30,255\n", {10, 20, 30}},
        {"[Colors:Window]\r\nBackgroundNormal = #0a141e \r\n", {10, 20, 30}},
        {"[Colors:Window]\nBackgroundNormal[$e]=1,2,3\n", {1, 2, 3}},
        {"[Colors:Window]\nBackgroundNormal=1,2\n", breeze},
        {"[Colors:Window]\nBackgroundNormal=1,2,300\n", breeze},
        {"[Colors:Window]\nBackgroundNormal=red\n", breeze},
        {"[Colors:View]\nBackgroundNormal=1,2,3\n", breeze},  // another group's
        {"BackgroundNormal=1,2,3\n", breeze},
        {"", breeze},
        {"[Colors:Window]\nBackgroundNormal=1,2,3\nBackgroundNormal=4,5,6\n", {4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kdeColors(c.text).window, c.window);
    }
}

TEST(DesktopStyleTest, EachDesktopStatesWhatItKnows) {
    struct Case {
        const char* desktop;
        std::optional<std::string> kdeglobals;
        std::optional<std::string> plasmarc;
        std::optional<TrayTheme> panel;
        std::optional<Rgb> window;
    };
    const Case cases[] = {
        // Plasma's first start writes no colours: Breeze's light panel and windows.
        {"KDE", std::nullopt, std::nullopt, TrayTheme::light, breezeColors().window},
        {"KDE", std::string(kBreezeDark), std::nullopt, TrayTheme::dark, Rgb{32, 35, 38}},
        // Breeze Twilight: light windows on a dark Plasma style's panel.
        {"KDE", std::nullopt, std::string("[Theme]\nname=breeze-dark\n"), TrayTheme::dark,
         breezeColors().window},
        {"KDE", std::nullopt, std::string("[Theme]\nname=default\n"), TrayTheme::light,
         breezeColors().window},
        {"GNOME", std::string(kBreezeDark), std::nullopt, TrayTheme::dark, std::nullopt},
        {"ubuntu:GNOME", std::nullopt, std::nullopt, TrayTheme::dark, std::nullopt},
        {"XFCE", std::string(kBreezeDark), std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        const DesktopStyle style = desktopStyle(c.desktop, c.kdeglobals, c.plasmarc);
        EXPECT_EQ(style.panel, c.panel);
        EXPECT_EQ(style.colors.has_value(), c.window.has_value());
        if (style.colors && c.window) {
            EXPECT_EQ(style.colors->window, *c.window);
        }
    }
}

TEST(DesktopStyleTest, PopoverColoursTheDesktopsElseDarkWhereThePortalPrefersIt) {
    const DesktopStyle plasma = desktopStyle("KDE", std::string(kBreezeDark), std::nullopt);
    const DesktopStyle gnome = desktopStyle("GNOME", std::nullopt, std::nullopt);
    EXPECT_EQ(popoverColors(plasma, TrayTheme::light, true), plasma.colors);
    EXPECT_EQ(popoverColors(gnome, TrayTheme::dark, true), darkColors());
    // A toolkit already dark (its own desktop theme) keeps its colours.
    EXPECT_EQ(popoverColors(gnome, TrayTheme::dark, false), std::nullopt);
    EXPECT_EQ(popoverColors(gnome, TrayTheme::light, true), std::nullopt);
    EXPECT_EQ(popoverColors(gnome, std::nullopt, true), std::nullopt);
    EXPECT_LT(relativeLuminance(darkColors().window), 0.1);
    EXPECT_GE(contrastRatio(darkColors().window, darkColors().windowText), 7.0);
}

}  // namespace
}  // namespace tallyglass

// What the desktop states about its looks: Plasma's colour scheme and panel, GNOME's top bar,
// Xfce's panel and GTK theme.

#include <gtest/gtest.h>

#include "ui/DesktopStyle.h"

namespace tallyglass {
namespace {

// The four groups have four different BackgroundNormal values, so a reader that took the key from
// the wrong group would give a visibly wrong colour. The foregrounds are all 252,252,252 and can't
// show such a mix-up. The tests below repeat these numbers, so change both together.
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

// The first half reads a whole scheme. The table then gives one key at a time and looks at the
// window background alone, so each row shows whether that one spelling is taken or falls back to
// Breeze's colour.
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
    // Taken from breezeColors() instead of written as numbers, so the fallback rows still hold if
    // Breeze's palette is edited.
    const Rgb breeze = breezeColors().window;
    // A fourth number is dropped, and #0a141e is the same 10,20,30 in hex. Spaces, a carriage
    // return and a [$e] suffix on the key don't matter. Two numbers, a channel above 255, a colour
    // name, another group's key or a key before any group give Breeze's colour. Of two equal keys
    // the later wins, hence {4, 5, 6}.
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

// The panel and the window colours are stated separately: KDE gives both, GNOME a dark panel
// without colours, and Xfce without its own channels neither. The GNOME and Xfce rows carry Breeze
// Dark's text as well, so a style that read kdeglobals on those desktops would fail here.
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
        // The braces fill kdeglobals and plasmarc by position and leave the later members empty,
        // so reordering those members would silently feed the wrong text.
        const DesktopStyle style = desktopStyle(c.desktop, {c.kdeglobals, c.plasmarc});
        EXPECT_EQ(style.panel, c.panel);
        // Presence is compared first, and the colours are opened only where both sides have them,
        // so a mismatch is reported here instead of reading an empty optional.
        EXPECT_EQ(style.colors.has_value(), c.window.has_value());
        if (style.colors && c.window) {
            EXPECT_EQ(style.colors->window, *c.window);
        }
    }
}

// The second argument is the portal's preference. The third is true while the toolkit's own
// palette is light, so there is something to darken. An empty result means the toolkit's colours
// are left as they are.
TEST(DesktopStyleTest, PopoverColoursTheDesktopsElseDarkWhereThePortalPrefersIt) {
    const DesktopStyle plasma = desktopStyle("KDE", {std::string(kBreezeDark)});
    const DesktopStyle gnome = desktopStyle("GNOME", {});
    // Colours stated by the desktop win even though the portal asks for light here.
    EXPECT_EQ(popoverColors(plasma, TrayTheme::light, true), plasma.colors);
    EXPECT_EQ(popoverColors(gnome, TrayTheme::dark, true), darkColors());
    // A toolkit already dark (its own desktop theme) keeps its colours.
    EXPECT_EQ(popoverColors(gnome, TrayTheme::dark, false), std::nullopt);
    EXPECT_EQ(popoverColors(gnome, TrayTheme::light, true), std::nullopt);
    // Without a preference from the portal or a scheme from the desktop nothing is overridden.
    EXPECT_EQ(popoverColors(gnome, std::nullopt, true), std::nullopt);
    // Xfce's stated scheme beats the portal's either way.
    const DesktopStyle xfceDark{TrayTheme::dark, std::nullopt, TrayTheme::dark};
    const DesktopStyle xfceLight{TrayTheme::light, std::nullopt, TrayTheme::light};
    EXPECT_EQ(popoverColors(xfceDark, std::nullopt, true), darkColors());
    EXPECT_EQ(popoverColors(xfceDark, TrayTheme::light, true), darkColors());
    EXPECT_EQ(popoverColors(xfceDark, TrayTheme::dark, false), std::nullopt);
    EXPECT_EQ(popoverColors(xfceLight, TrayTheme::dark, true), std::nullopt);
    // These bounds pin what the dark palette must achieve, not its exact shades, which may change
    // as long as the background stays this dark and the text this legible.
    EXPECT_LT(relativeLuminance(darkColors().window), 0.1);
    EXPECT_GE(contrastRatio(darkColors().window, darkColors().windowText), 7.0);
}

// A panel's solid background of those channels, as xfconfd writes it.
std::string solidBackground(std::initializer_list<const char*> channels) {
    std::string text = R"(
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">)";
    // One value element per channel, in the order given. Three channels therefore make an array
    // without a fourth value, as the out-of-range case below does.
    for (const char* channel : channels) {
        text += "\n        <value type=\"double\" value=\"" + std::string(channel) + "\"/>";
    }
    return text + "\n      </property>";
}

// A panel channel as xfconfd writes it; {extra} goes into the first panel's properties.
std::string xfcePanelXml(const char* darkMode, const std::string& extra = {}) {
    // The raw string is broken where a value goes in. The dark-mode flag belongs to the panels as
    // a whole, while a background belongs to one panel. The second panel is solid white in every
    // document built here, so reading its colour would turn the dark cases light.
    return R"(<?xml version="1.0" encoding="UTF-8"?>

<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <value type="int" value="2"/>
    <property name="dark-mode" type="bool" value=")" +
           std::string(darkMode) + R"("/>
    <property name="panel-1" type="empty">
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>)" +
           extra + R"(
    </property>
    <property name="panel-2" type="empty">
)" + solidBackground({"1", "1", "1", "1"}) +
           R"(
    </property>
  </property>
</channel>
)";
}

// The theme name goes in unescaped, so it must not hold quotes, ampersands or angle brackets.
std::string xsettingsXml(const char* theme) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xsettings" version="1.0">
  <property name="Net" type="empty">
    <property name="ThemeName" type="string" value=")") +
           theme + R"("/>
    <property name="IconThemeName" type="string" value="elementary-dark"/>
  </property>
</channel>
)";
}

// The panel and the scheme are separate answers. They differ where the panel's look is unknown:
// behind an image, or with no panel file, the panel is empty while the scheme still follows the
// dark-mode flag or the GTK theme.
TEST(DesktopStyleTest, XfceStatesItsPanelAndWindowsInItsChannels) {
    const std::string solid = solidBackground({"0.92", "0.9", "0.88", "1"});
    const std::string solidDark = solidBackground({"0.1", "0.1", "0.2", "1"});
    const std::string image = R"(
      <property name="background-style" type="uint" value="2"/>)";
    // The channel 2 lies above 1, so the whole colour is discarded and the dark-mode flag decides.
    const std::string badColour = solidBackground({"2", "0", "0"});
    struct Case {
        const char* name;
        std::optional<std::string> panelXml;
        std::optional<std::string> xsettings;
        std::optional<TrayTheme> panel;
        std::optional<TrayTheme> scheme;
    };
    // The rows give the order of precedence: a valid solid colour on the first panel beats the
    // flag, and a dark theme beats a flag that is off. A truncated file still counts as a panel
    // file without dark mode, so it reads as light instead of unknown.
    const Case cases[] = {
        {"the default layout's dark mode", xfcePanelXml("true"), std::nullopt, TrayTheme::dark,
         TrayTheme::dark},
        {"dark mode off", xfcePanelXml("false"), std::nullopt, TrayTheme::light, TrayTheme::light},
        {"dark mode off under a dark theme", xfcePanelXml("false"), xsettingsXml("Adwaita-dark"),
         TrayTheme::dark, TrayTheme::dark},
        {"a theme named in capitals", xfcePanelXml("false"), xsettingsXml("Arc-DARK"),
         TrayTheme::dark, TrayTheme::dark},
        {"a light theme", xfcePanelXml("false"), xsettingsXml("Greybird"), TrayTheme::light,
         TrayTheme::light},
        // Another panel's white and the icon theme's name are not the tray's panel's theme.
        {"the first panel's light colour in dark mode", xfcePanelXml("true", solid), std::nullopt,
         TrayTheme::light, TrayTheme::light},
        {"the first panel's dark colour", xfcePanelXml("false", solidDark), std::nullopt,
         TrayTheme::dark, TrayTheme::dark},
        {"a colour out of range: the dark mode", xfcePanelXml("true", badColour), std::nullopt,
         TrayTheme::dark, TrayTheme::dark},
        {"an image states no panel", xfcePanelXml("false", image), std::nullopt, std::nullopt,
         TrayTheme::light},
        {"only a dark theme", std::nullopt, xsettingsXml("Adwaita-dark"), std::nullopt,
         TrayTheme::dark},
        {"no files", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"a cut-off file", std::string("<channel><property name=\"panels\" type=\"arr"),
         std::nullopt, TrayTheme::light, TrayTheme::light},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Naming the members leaves the KDE files empty.
        const DesktopStyle style =
            desktopStyle("XFCE", {.xfcePanel = c.panelXml, .xsettings = c.xsettings});
        EXPECT_EQ(style.panel, c.panel);
        EXPECT_EQ(style.scheme, c.scheme);
        EXPECT_EQ(style.colors, std::nullopt);
    }
}

}  // namespace
}  // namespace tallyglass

/*
 * Works out from the text of desktop settings files how the panel is themed, which colours the
 * desktop uses and whether it wants a dark scheme. desktopStyle chooses by the desktop's name:
 * KDE's files go through the INI parser, XFCE's through a small tag scanner, and GNOME is answered
 * without a file. popoverColors then weighs that result against the portal's preference. The
 * functions share no state and open no files; an absent or unreadable value leads to a fallback or
 * an empty optional, not to an error.
 */
#include "ui/DesktopStyle.h"

#include <charconv>
#include <map>
#include <vector>

namespace tallyglass {
namespace {

// Returns a view into the same text, so nothing is copied and the text must outlive it. Dropping
// '\r' lets files with CRLF line ends parse like the others.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// group -> key -> value, for the INI-like files KDE writes. A key's "[$e]"-style flags are
// dropped; the last value of a key wins.
using IniFile = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Copies groups, keys and values, so the result does not depend on the text afterwards. Keys
// before the first header land in the group with the empty name; lines without '=' are skipped.
IniFile parseIni(std::string_view text) {
    IniFile groups;
    std::string group;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // The last line may have no newline. Then end is npos, and end + 1 would wrap to 0, remove
        // nothing and loop forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            // Only the outer brackets go: a nested header [A][B] is stored as "A][B", which keeps
            // its keys apart from those of group A.
            group = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string_view key = trimmed(line.substr(0, equals));
        if (const auto flags = key.find('['); flags != std::string_view::npos) {
            key = trimmed(key.substr(0, flags));
        }
        // Only the first '=' separates, so a value may contain more of them. Assigning through
        // operator[] is what makes a later line replace an earlier one.
        groups[group][std::string(key)] = std::string(trimmed(line.substr(equals + 1)));
    }
    return groups;
}

// The whole text has to be a number from 0 to 255: "12a", "300" and an empty text are all refused.
std::optional<int> channelValue(std::string_view text) {
    text = trimmed(text);
    int value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 255) {
        return std::nullopt;
    }
    return value;
}

// Takes "#rrggbb" or a decimal list such as "61,174,233"; both "#3daee9" and that list give the
// same colour.
std::optional<Rgb> parseColour(std::string_view text) {
    text = trimmed(text);
    if (text.size() == 7 && text.front() == '#') {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data() + 1, text.data() + 7, value, 16);
        if (error != std::errc() || end != text.data() + 7) {
            return std::nullopt;
        }
        // Each cast keeps the low eight bits: for 3daee9, value >> 8 is 3dae, and ae, that is 174,
        // remains.
        return Rgb{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value)};
    }
    std::vector<int> channels;
    while (true) {
        const auto comma = text.find(',');
        // One bad channel refuses the whole colour, and so does a trailing comma, which leaves an
        // empty last channel.
        const auto value = channelValue(text.substr(0, comma));
        if (!value) {
            return std::nullopt;
        }
        channels.push_back(*value);
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // A fourth channel must be valid like the rest, but is then left out of the result.
    if (channels.size() != 3 && channels.size() != 4) {
        return std::nullopt;
    }
    return Rgb{static_cast<std::uint8_t>(channels[0]), static_cast<std::uint8_t>(channels[1]),
               static_cast<std::uint8_t>(channels[2])};
}

// Writes to into only when the key exists and parses, so the caller's value serves as the default.
void take(const IniFile& ini, std::string_view group, std::string_view key, Rgb& into) {
    const auto found = ini.find(group);
    if (found == ini.end()) {
        return;
    }
    // The inner map, unlike the outer one, has no transparent comparison, so the lookup needs a
    // std::string.
    const auto value = found->second.find(std::string(key));
    if (value == found->second.end()) {
        return;
    }
    if (const auto colour = parseColour(value->second)) {
        into = *colour;
    }
}

// A background on which black and white text contrast equally counts as light.
TrayTheme themeOf(Rgb background) {
    // The panel's text is dark on a light background and light on a dark one.
    return contrastRatio(background, Rgb{0, 0, 0}) >= contrastRatio(background, Rgb{255, 255, 255})
               ? TrayTheme::light
               : TrayTheme::dark;
}

// Property path -> values, from an xfconf channel file: a property's value, or its array's values
// in order. Only what the channel files hold is understood: properties nested by name, their
// values in attributes.
using XfconfChannel = std::map<std::string, std::vector<std::string>, std::less<>>;

// Returns a view into tag, with the text between the quotes as it stands: entities are not
// decoded. Only double quotes directly after the '=' are recognised.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
    // The leading space makes the name match as a whole; otherwise "name" would also be found at
    // the end of a longer attribute name.
    std::string key = " ";
    key.append(name).append("=\"");
    const auto start = tag.find(key);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = tag.substr(start + key.size());
    const auto end = rest.find('"');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return rest.substr(0, end);
}

// Walks the tags and keeps a stack of open paths. A property "panels" holding a value tag of 1 and
// a property "panel-1" gives "/panels" the list {"1"} and puts the inner one's children under
// "/panels/panel-1". Other tags are passed over.
XfconfChannel parseXfconf(std::string_view xml) {
    XfconfChannel channel;
    std::vector<std::string> open;  // the paths of the properties not closed yet
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const auto end = xml.find('>', at);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view tag = xml.substr(at + 1, end - at - 1);
        // Moved on before the branches, since the continue below would otherwise find the same tag
        // again.
        at = end + 1;
        if (tag.starts_with("/property")) {
            // A stray closing tag must not pop an empty stack.
            if (!open.empty()) {
                open.pop_back();
            }
            continue;
        }
        const bool closed = tag.ends_with('/');
        const auto value = attribute(tag, "value");
        if (tag.starts_with("property ")) {
            const std::string path = (open.empty() ? std::string() : open.back()) + "/" +
                                     std::string(attribute(tag, "name").value_or(""));
            if (value) {
                channel[path].emplace_back(*value);
            }
            // A self-closing property has no end tag to pop it; pushed, it would become the parent
            // of the siblings after it.
            if (!closed) {
                open.push_back(path);
            }
        } else if (tag.starts_with("value ") && value && !open.empty()) {
            // A value tag belongs to the innermost property still open, and appending keeps the
            // array's order.
            channel[open.back()].emplace_back(*value);
        }
    }
    return channel;
}

// The view points into the channel's strings, so the channel has to outlive it.
std::optional<std::string_view> first(const XfconfChannel& channel, std::string_view path) {
    const auto found = channel.find(path);
    if (found == channel.end() || found->second.empty()) {
        return std::nullopt;
    }
    return found->second.front();
}

// An xfconf colour: red, green, blue (and alpha) as doubles from 0 to 1.
std::optional<Rgb> xfconfColour(const std::vector<std::string>& channels) {
    if (channels.size() < 3) {
        return std::nullopt;
    }
    std::uint8_t values[3] = {};
    for (int index = 0; index < 3; ++index) {
        const std::string& text = channels[index];
        double value = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 1) {
            return std::nullopt;
        }
        // Adding 0.5 before the cut rounds to the nearest: 0.5 gives 128, and 1 gives 255.5, cut
        // to 255.
        values[index] = static_cast<std::uint8_t>(value * 255 + 0.5);
    }
    return Rgb{values[0], values[1], values[2]};
}

// Only the ending counts, in either case: "Adwaita-dark" and "FooDark" match, "Darker" does not.
bool darkThemeName(std::string_view name) {
    constexpr std::string_view kDark = "dark";
    if (name.size() < kDark.size()) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - kDark.size());
    for (std::size_t index = 0; index < kDark.size(); ++index) {
        // Setting bit 0x20 turns an ASCII capital into its small letter: 'D' is 0x44 and becomes
        // 0x64, 'd'.
        if ((tail[index] | 0x20) != kDark[index]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Stands in when there is no kdeglobals, and supplies each role the file leaves out.
DesktopColors breezeColors() {
    return {.window = {239, 240, 241},
            .windowText = {35, 38, 41},
            .inactiveText = {112, 125, 138},
            .base = {252, 252, 252},
            .text = {35, 38, 41},
            .button = {252, 252, 252},
            .buttonText = {35, 38, 41},
            .highlight = {61, 174, 233},
            .highlightedText = {255, 255, 255}};
}

// The palette popoverColors hands out when dark is wanted but the toolkit is light.
DesktopColors darkColors() {
    return {.window = {36, 36, 36},
            .windowText = {238, 238, 238},
            .inactiveText = {145, 145, 145},
            .base = {30, 30, 30},
            .text = {238, 238, 238},
            .button = {53, 53, 53},
            .buttonText = {238, 238, 238},
            .highlight = {53, 132, 228},
            .highlightedText = {255, 255, 255}};
}

// Starts from the defaults and replaces role by role, so a file that sets only the window
// background keeps the other eight.
DesktopColors kdeColors(std::string_view kdeglobals) {
    const IniFile ini = parseIni(kdeglobals);
    DesktopColors colors = breezeColors();
    take(ini, "Colors:Window", "BackgroundNormal", colors.window);
    take(ini, "Colors:Window", "ForegroundNormal", colors.windowText);
    take(ini, "Colors:Window", "ForegroundInactive", colors.inactiveText);
    take(ini, "Colors:View", "BackgroundNormal", colors.base);
    take(ini, "Colors:View", "ForegroundNormal", colors.text);
    take(ini, "Colors:Button", "BackgroundNormal", colors.button);
    take(ini, "Colors:Button", "ForegroundNormal", colors.buttonText);
    take(ini, "Colors:Selection", "BackgroundNormal", colors.highlight);
    take(ini, "Colors:Selection", "ForegroundNormal", colors.highlightedText);
    return colors;
}

// A theme name with "dark" in small letters anywhere in it decides first, even over a light window
// colour. Otherwise the window background stands for the panel's.
TrayTheme plasmaPanel(const DesktopColors& colors, std::string_view plasmarc) {
    const IniFile ini = parseIni(plasmarc);
    if (const auto theme = ini.find("Theme"); theme != ini.end()) {
        if (const auto name = theme->second.find("name");
            name != theme->second.end() && name->second.find("dark") != std::string::npos) {
            return TrayTheme::dark;
        }
    }
    return themeOf(colors.window);
}

// Compares whole entries of a colon-separated list, case included: "ubuntu:GNOME" names GNOME at
// the second entry, "X-GNOME" does not.
bool namesDesktop(std::string_view currentDesktop, std::string_view name) {
    while (true) {
        const auto colon = currentDesktop.find(':');
        if (currentDesktop.substr(0, colon) == name) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        currentDesktop.remove_prefix(colon + 1);
    }
}

// Either file may be absent. The panel's theme comes from the panel file, with the theme name as a
// fallback, and the scheme from both.
DesktopStyle xfceStyle(const std::optional<std::string>& panelXml,
                       const std::optional<std::string>& xsettingsXml) {
    bool darkTheme = false;
    if (xsettingsXml) {
        const XfconfChannel xsettings = parseXfconf(*xsettingsXml);
        const auto theme = first(xsettings, "/Net/ThemeName");
        darkTheme = theme && darkThemeName(*theme);
    }
    std::optional<TrayTheme> panel;
    if (panelXml) {
        const XfconfChannel channel = parseXfconf(*panelXml);
        // Takes the first panel listed under "/panels", or 1 when none is, so the prefix is then
        // "/panels/panel-1".
        const std::string prefix =
            "/panels/panel-" + std::string(first(channel, "/panels").value_or("1"));
        const auto style = first(channel, prefix + "/background-style");
        // An absent style equals neither "1" here nor "2" below, so it goes on to the theme's
        // answer.
        if (style == "1") {
            if (const auto rgba = channel.find(prefix + "/background-rgba");
                rgba != channel.end()) {
                if (const auto colour = xfconfColour(rgba->second)) {
                    panel = themeOf(*colour);
                }
            }
        }
        // Style "1" also gets here when its colour is missing or does not parse. Style "2" leaves
        // the panel unknown.
        if (!panel && style != "2") {
            panel = darkTheme || first(channel, "/panels/dark-mode") == "true" ? TrayTheme::dark
                                                                               : TrayTheme::light;
        }
    }
    std::optional<TrayTheme> scheme;
    // A dark panel is enough for a dark scheme, even under a light theme name. With neither file
    // the scheme stays empty, which leaves popoverColors to the portal's preference.
    if (darkTheme || panel == TrayTheme::dark) {
        scheme = TrayTheme::dark;
    } else if (panelXml || xsettingsXml) {
        scheme = TrayTheme::light;
    }
    return {panel, std::nullopt, scheme};
}

// The first match wins, in the order KDE, GNOME, XFCE; another desktop gets a DesktopStyle with
// nothing filled in.
DesktopStyle desktopStyle(std::string_view currentDesktop, const DesktopFiles& files) {
    if (namesDesktop(currentDesktop, "KDE")) {
        const DesktopColors colors =
            files.kdeglobals ? kdeColors(*files.kdeglobals) : breezeColors();
        // Without a plasmarc the empty text parses to no groups, and the window colour decides the
        // panel.
        return {plasmaPanel(colors, files.plasmarc.value_or(std::string())), colors};
    }
    if (namesDesktop(currentDesktop, "GNOME")) {
        // No scheme is stated, so whether the popover is dark is left to the portal.
        return {TrayTheme::dark, std::nullopt};
    }
    if (namesDesktop(currentDesktop, "XFCE")) {
        return xfceStyle(files.xfcePanel, files.xsettings);
    }
    return {};
}

// The desktop's own palette wins outright. An empty result means that no colours are put in place
// of the toolkit's.
std::optional<DesktopColors> popoverColors(const DesktopStyle& style,
                                           std::optional<TrayTheme> portalScheme,
                                           bool toolkitIsLight) {
    if (style.colors) {
        return style.colors;
    }
    // The desktop's scheme goes before the portal's: light from XFCE with dark from the portal
    // gives no dark palette. A toolkit that is already dark needs none either.
    if ((style.scheme ? style.scheme : portalScheme) == TrayTheme::dark && toolkitIsLight) {
        return darkColors();
    }
    return std::nullopt;
}

}  // namespace tallyglass

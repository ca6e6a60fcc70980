/*
 * Turns colour roles into QColor values for the tray glyph and the popover. Glyph colours are
 * looked up in GlyphColors for a style, while popover colours are worked out from the palette
 * passed in. Nothing is stored between calls, so a changed palette takes effect the next time a
 * colour is asked for.
 */
#include "tray/TrayColors.h"

namespace tallyglass::TrayColors {
namespace {

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

}  // namespace

QColor color(Rgb rgb) {
    return QColor(rgb.red, rgb.green, rgb.blue);
}

QColor glyph(MenuBarLimitGlyph::ColorRole role, const GlyphStyle& style) {
    return color(GlyphColors::color(role, style));
}

QColor glyph(MenuBarLimitGlyph::ColorRole role, TrayTheme theme) {
    return glyph(role, GlyphStyle::forTheme(theme));
}

bool isDark(const QPalette& palette) {
    // Lightness runs from 0 to 255 and the split is at its middle: a #202020 window has 32 and
    // counts as dark, #f0f0f0 has 240 and counts as light.
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor popover(PopoverColor color, const QPalette& palette) {
    const bool dark = isDark(palette);
    switch (color) {
        case PopoverColor::primary:
            return palette.color(QPalette::WindowText);
        case PopoverColor::secondary:
            return withAlpha(palette.color(QPalette::WindowText), 0.6);
        case PopoverColor::green:
            return dark ? QColor(0x30, 0xd1, 0x58) : QColor(0x28, 0xb4, 0x4c);
        case PopoverColor::purple:
            return dark ? QColor(0xbf, 0x5a, 0xf2) : QColor(0xa2, 0x45, 0xd4);
        case PopoverColor::orange:
            return dark ? QColor(0xff, 0x9f, 0x0a) : QColor(0xf0, 0x86, 0x00);
        case PopoverColor::red:
            return dark ? QColor(0xff, 0x45, 0x3a) : QColor(0xe0, 0x2b, 0x22);
        case PopoverColor::blue:
            return dark ? QColor(0x0a, 0x84, 0xff) : QColor(0x00, 0x6e, 0xe0);
    }
    // Reached when the value matches none of the cases; the text colour still gives a valid
    // result.
    return palette.color(QPalette::WindowText);
}

QColor ringTrack(const QPalette& palette) {
    return withAlpha(palette.color(QPalette::WindowText), isDark(palette) ? 0.18 : 0.12);
}

}  // namespace tallyglass::TrayColors

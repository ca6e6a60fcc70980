#pragma once

#include <QColor>
#include <QPalette>

#include "tray/TrayTheme.h"
#include "ui/MenuBarLimitPresentation.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass::TrayColors {

// The glyph's colours on a panel: the label colour is the panel's foreground (dark on a light
// panel, light on a dark one); orange and red are the variants that keep their contrast there.
QColor glyph(MenuBarLimitGlyph::ColorRole role, const GlyphStyle& style);
QColor glyph(MenuBarLimitGlyph::ColorRole role, TrayTheme theme);
QColor color(Rgb rgb);

// Whether a palette is a dark one (its window colour is dark).
bool isDark(const QPalette& palette);
// The popover's named colours over a palette: primary and secondary from its text colour, the
// others in a light and a dark variant.
QColor popover(PopoverColor color, const QPalette& palette);
// The faint full-circle track under the ring's arc.
QColor ringTrack(const QPalette& palette);

}  // namespace tallyglass::TrayColors

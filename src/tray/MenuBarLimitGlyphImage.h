#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

#include "tray/TrayTheme.h"
#include "ui/MenuBarLimitPresentation.h"

namespace tallyglass::MenuBarLimitGlyphImage {

// The sizes a tray host may ask for, in logical pixels.
inline constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64};

// The glyph as a square image of pixelSize logical pixels at the device pixel ratio (so
// pixelSize * devicePixelRatio pixels wide), the 18-unit canvas scaled to fit, antialiased, on a
// transparent background, drawn at the label's opacity (0.72 while refreshing); in the halo form
// every cell has a dark halo under its light outline.
QImage render(const MenuBarStatusLabelModel& label, const GlyphStyle& style, int pixelSize,
              qreal devicePixelRatio = 1);
QImage render(const MenuBarStatusLabelModel& label, TrayTheme theme, int pixelSize,
              qreal devicePixelRatio = 1);

// One icon holding every size of iconSizes at the device pixel ratio.
QIcon icon(const MenuBarStatusLabelModel& label, const GlyphStyle& style,
           qreal devicePixelRatio = 1);
QIcon icon(const MenuBarStatusLabelModel& label, TrayTheme theme, qreal devicePixelRatio = 1);

// The tooltip and accessible name of the tray item: "Codex weekly remaining: 63% weekly
// remaining", "Codex weekly remaining: Checking".
QString accessibleText(const MenuBarStatusLabelModel& label);

}  // namespace tallyglass::MenuBarLimitGlyphImage

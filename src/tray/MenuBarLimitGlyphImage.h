#pragma once

#include <cstdint>
#include <map>
#include <tuple>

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
// transparent background (or the style's tile), drawn at the label's opacity (0.72 while
// refreshing).
QImage render(const MenuBarStatusLabelModel& label, const GlyphStyle& style, int pixelSize,
              qreal devicePixelRatio = 1);
QImage render(const MenuBarStatusLabelModel& label, TrayTheme theme, int pixelSize,
              qreal devicePixelRatio = 1);

// One icon holding every size of iconSizes at the device pixel ratio. It hands out its own
// pixmaps (ImageIconEngine), so showing it leaves nothing in Qt's pixmap cache.
QIcon icon(const MenuBarStatusLabelModel& label, const GlyphStyle& style,
           qreal devicePixelRatio = 1);
QIcon icon(const MenuBarStatusLabelModel& label, TrayTheme theme, qreal devicePixelRatio = 1);

// The icons drawn so far, one per distinct glyph (band, filled cells, the state's mark,
// opacity, style and pixel ratio: what the drawing depends on). The glyph takes few distinct
// forms, and each is drawn once rather than for every reading.
class IconCache {
public:
    QIcon icon(const MenuBarStatusLabelModel& label, const GlyphStyle& style,
               qreal devicePixelRatio = 1);
    QIcon icon(const MenuBarStatusLabelModel& label, TrayTheme theme, qreal devicePixelRatio = 1);
    std::size_t size() const { return icons_.size(); }

private:
    // Band, filled cells, the state (its mark and outlines), opacity, then the style's variant,
    // label colour (or none), tile, and the pixel ratio.
    using Key = std::tuple<QuotaIndicatorBand, std::int64_t, GlyphState, double, TrayTheme,
                           std::uint32_t, bool, qreal>;
    std::map<Key, QIcon> icons_;
};

// The tooltip and accessible name of the tray item (the one text a tray host takes from it): the
// label's tooltip, "Codex: 63% of the week left, resets Friday at 3:05 PM".
QString accessibleText(const MenuBarStatusLabelModel& label);

}  // namespace tallyglass::MenuBarLimitGlyphImage

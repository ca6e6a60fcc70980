#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "limits/QuotaIndicatorSlots.h"
#include "monitor/MonitorView.h"
#include "support/Instant.h"

namespace tallyglass {

// What the glyph says about Codex at a moment, each state with its own look: checking (the
// empty grid alone), the gauge, used up (the empty grid outlined in red under the no-entry disc),
// blocked with quota left (the gauge under the disc), failed (a warning triangle; no figure
// shown) and stale (the last figure under a clock).
enum class GlyphState { checking, ready, usedUp, blocked, failed, stale };

// "checking", "ready", "usedUp", "blocked", "failed", "stale".
std::string_view rawName(GlyphState state);

// What the tray glyph shows for the monitor's view at now: the remaining fraction, the colour
// band, how many of the nine cells are filled, the state and the spoken value. A window whose
// reset has passed since the reading shows as reset (full), as in the popover.
struct MenuBarLimitPresentation {
    double fraction = 0;  // 0...1; 0 without a figure to show
    QuotaIndicatorBand band = QuotaIndicatorBand::unknown;
    std::int64_t filledCells = 0;  // 0...9
    std::string accessibilityValue;
    GlyphState state = GlyphState::checking;

    MenuBarLimitPresentation(const MonitorView& view, Instant now);
    MenuBarLimitPresentation(double fraction, QuotaIndicatorBand band, std::int64_t filledCells,
                             std::string accessibilityValue, GlyphState state = GlyphState::ready)
        : fraction(fraction),
          band(band),
          filledCells(filledCells),
          accessibilityValue(std::move(accessibilityValue)),
          state(state) {}

    friend bool operator==(const MenuBarLimitPresentation&,
                           const MenuBarLimitPresentation&) = default;
};

// The tray item's tooltip, worded at now, one sentence a line: what blocks Codex while it is
// blocked, the failure or the last successful check while reads fail, then the figure with its
// reset ("Codex: 83% of the week left, resets Monday at 9:00 AM") unless it is stale news.
std::string trayToolTip(const MonitorView& view, Instant now);

// The next moment the tooltip's words change without a new view: local midnight ("today"
// becomes "yesterday") or a reset coming to pass, whichever is first.
std::optional<Instant> nextToolTipChange(const MonitorView& view, Instant now);

// The label around the glyph: identifier, label and value for accessibility, the tooltip, and
// the dimming while a refresh runs.
struct MenuBarStatusLabelModel {
    static constexpr std::string_view accessibilityIdentifier = "menuBarStatusLabel";
    static constexpr std::string_view accessibilityLabel = "Codex weekly remaining";

    MenuBarLimitPresentation presentation;
    // 0.72 while refreshing a figure on display; checking has none to dim, and stays at full
    // contrast.
    double opacity = 1;
    std::string toolTip;

    MenuBarStatusLabelModel(const MonitorView& view, Instant now);

    friend bool operator==(const MenuBarStatusLabelModel&,
                           const MenuBarStatusLabelModel&) = default;
};

// The glyph's geometry in points, origin bottom-left, y upwards: nine slanted cells three by
// three in an 18 x 18 canvas. Drawing it is the tray's business; everything it needs is here.
namespace MenuBarLimitGlyph {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The colour roles of the glyph; the tray maps them to its palette.
enum class ColorRole { label, orange, red };

inline constexpr double canvasSize = 18;
inline constexpr double cellWidth = 4;
inline constexpr double cellHeight = 3.6;
inline constexpr double cellSlant = 1.05;
inline constexpr double lineWidth = 0.7;
inline constexpr double emptyOutlineAlpha = 1;
inline constexpr int cellCount = 9;

// Cells fill from index 8 (bottom-right) backwards: i >= 9 - filledCells.
bool isFilledCell(int index, std::int64_t filledCells);
// The bottom-left corner of cell i (row 0 is the top row).
Point cellOrigin(int index);
// The closed parallelogram of cell i: bottom edge, then the top edge shifted right by the slant.
std::array<Point, 4> cellOutline(int index);
// Filled cells: label for unknown and healthy, orange for caution, red for alarm and failed.
ColorRole fillColor(QuotaIndicatorBand band);
// Template images take the panel's foreground colour: healthy and unknown only.
bool isTemplate(QuotaIndicatorBand band);

// The outline of empty cells: red when used up, so the empty grid that says "nothing left" is
// told from checking's, which says "nothing known yet".
ColorRole emptyOutlineColor(GlyphState state);

// Empty cells keep an opaque outline a little wider than the filled ones', so that at tray
// sizes, where it is about a pixel wide, it still reaches 3:1 on the panel and the cells can be
// counted whatever the state.
inline constexpr double emptyLineWidth = 1.0;
// The empty outline's width for a glyph of that many device pixels: below 20 the wider line
// would close up the inside of an empty cell, which then reads as filled, and the filled
// outline's width is kept. Used up, no cell is filled to be mistaken for: the red outline is
// the wider one at 16 px too, and from 20 px wider still, since red on a dark panel keeps 3:1
// only where a line covers whole pixels, also once a host has scaled a larger size down.
double emptyLineWidthAt(int pixels, GlyphState state);
inline constexpr double usedUpLineWidth = 1.3;

// The marks of the states that are not a plain gauge. Each sits over the top-left cells, the
// first to empty (so it hides the least of the gauge), set apart from them by a clear ring so it
// reads on any fill, and has a shape of its own, so it is told apart where colour is not.
enum class Mark { none, noEntry, warning, clock };
Mark mark(GlyphState state);
ColorRole markColor(Mark mark);

inline constexpr Point limitMarkCentre{4.4, 13.7};
inline constexpr double limitMarkRadius = 3.6;
inline constexpr double limitMarkGap = 0.9;  // the clear ring around the mark

// An axis-aligned rectangle of the canvas, cut out of a mark.
struct Box {
    double left = 0;
    double bottom = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

// The no-entry disc (blocked, used up) and the clock (stale) are discs of limitMarkRadius around
// limitMarkCentre; the warning (failed) is this triangle, apex up.
std::array<Point, 3> warningTriangle();
// What is cut out of the mark's shape: the no-entry bar, the exclamation's stroke and dot, the
// clock's two hands (at three o'clock).
std::vector<Box> markCutOuts(Mark mark);

// The tile some styles draw the glyph on: the whole canvas, its corners rounded.
inline constexpr double tileCornerRadius = 3.5;

}  // namespace MenuBarLimitGlyph
}  // namespace tallyglass

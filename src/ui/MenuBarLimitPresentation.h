#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "limits/QuotaIndicatorSlots.h"
#include "monitor/MonitorView.h"

namespace tallyglass {

// What the tray glyph shows for a monitor state: the remaining fraction, the colour band, how
// many of the nine cells are filled, the spoken value, and whether the short window blocks Codex.
struct MenuBarLimitPresentation {
    double fraction = 0;  // 0...1; 0 without a snapshot
    QuotaIndicatorBand band = QuotaIndicatorBand::unknown;
    std::int64_t filledCells = 0;  // 0...9
    std::string accessibilityValue;
    // The weekly gauge alone would read as usable: the glyph carries the limit's mark.
    bool shortLimitReached = false;

    explicit MenuBarLimitPresentation(const MonitorState& state);
    MenuBarLimitPresentation(double fraction, QuotaIndicatorBand band, std::int64_t filledCells,
                             std::string accessibilityValue, bool shortLimitReached = false)
        : fraction(fraction),
          band(band),
          filledCells(filledCells),
          accessibilityValue(std::move(accessibilityValue)),
          shortLimitReached(shortLimitReached) {}

    friend bool operator==(const MenuBarLimitPresentation&,
                           const MenuBarLimitPresentation&) = default;
};

// The label around the glyph: identifier, label and value for accessibility, and the dimming
// while a refresh runs.
struct MenuBarStatusLabelModel {
    static constexpr std::string_view accessibilityIdentifier = "menuBarStatusLabel";
    static constexpr std::string_view accessibilityLabel = "Codex weekly remaining";

    MenuBarLimitPresentation presentation;
    double opacity = 1;  // 0.72 while refreshing
    // "5-hour limit reached, resets today at 3:24 PM", as of the reading's check time: the
    // tooltip's first line while the short window blocks Codex.
    std::optional<std::string> limitAlarm;

    MenuBarStatusLabelModel(const MonitorState& state, bool isRefreshing);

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
inline constexpr double emptyOutlineAlpha = 0.36;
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

// The mark of a used-up short window: a red no-entry disc over the top-left cells, the first to
// empty (so it hides the least of the gauge), set apart from them by a clear ring so it reads on
// any fill. Its round shape tells it from the cells even where red is hard to see.
inline constexpr Point limitMarkCentre{4.4, 13.7};
inline constexpr double limitMarkRadius = 3.6;
inline constexpr double limitMarkGap = 0.9;       // the clear ring around the disc
inline constexpr double limitMarkBarWidth = 4.4;  // the bar across, cut out of the disc
inline constexpr double limitMarkBarHeight = 1.4;
inline constexpr ColorRole limitMarkColor = ColorRole::red;

}  // namespace MenuBarLimitGlyph
}  // namespace tallyglass

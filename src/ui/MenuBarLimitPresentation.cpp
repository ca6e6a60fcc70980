/*
 * Maps a monitor state to the values of the tray glyph and its label, and holds the rules for the
 * glyph's cells and colours. Only a ready state has figures to show; the other kinds return early
 * and leave the fraction and the filled cells at 0.
 */
#include "ui/MenuBarLimitPresentation.h"

#include <algorithm>

#include "text/Formatters.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {

MenuBarLimitPresentation::MenuBarLimitPresentation(const MonitorState& state) {
    switch (state.kind()) {
        case MonitorState::Kind::idle:
        case MonitorState::Kind::loading:
            accessibilityValue = "Checking";
            return;
        case MonitorState::Kind::failed:
            band = QuotaIndicatorBand::failed;
            accessibilityValue = "Unavailable";
            return;
        case MonitorState::Kind::ready:
            break;
    }
    const double percent = state.snapshot()->remainingPercent;
    fraction = std::min(1.0, std::max(0.0, percent / 100));
    filledCells = QuotaIndicatorSlots::filledSlots(percent);
    // Taken from the cell count rather than the percentage, so the colour and the number of filled
    // cells cannot disagree.
    band = quotaIndicatorBand(filledCells);
    accessibilityValue = DisplayFormatters::percentage(percent) + " " +
                         StatusPopoverTexts::remainingSubtitle(*state.snapshot());
    shortLimitReached = isShortLimitReached(*state.snapshot());
}

MenuBarStatusLabelModel::MenuBarStatusLabelModel(const MonitorState& state, bool isRefreshing)
    : presentation(state), opacity(isRefreshing ? 0.72 : 1.0) {
    // The flag is set only for a ready state, so there is a snapshot here; reading its short
    // window relies on the same flag.
    if (presentation.shortLimitReached) {
        const auto& snapshot = *state.snapshot();
        limitAlarm =
            StatusPopoverTexts::shortLimitReachedText(*snapshot.shortWindow, snapshot.checkedAt);
    }
}

namespace MenuBarLimitGlyph {

bool isFilledCell(int index, std::int64_t filledCells) {
    // With 4 filled cells, indexes 5 to 8 pass, as 9 - 4 is 5; with 0 none does.
    return index >= cellCount - filledCells;
}

Point cellOrigin(int index) {
    const int column = index % 3;
    const int row = index / 3;
    // Rows count from the top while y grows upwards, hence 2 - row: cell 0 starts at (1.8, 13.0),
    // cell 8 at (12.3, 2.6).
    return {1.8 + 5.25 * column, 2.6 + 5.2 * (2 - row)};
}

std::array<Point, 4> cellOutline(int index) {
    const auto [x, y] = cellOrigin(index);
    return {Point{x, y}, Point{x + cellWidth, y}, Point{x + cellWidth + cellSlant, y + cellHeight},
            Point{x + cellSlant, y + cellHeight}};
}

ColorRole fillColor(QuotaIndicatorBand band) {
    switch (band) {
        case QuotaIndicatorBand::caution:
            return ColorRole::orange;
        case QuotaIndicatorBand::alarm:
        case QuotaIndicatorBand::failed:
            return ColorRole::red;
        case QuotaIndicatorBand::unknown:
        case QuotaIndicatorBand::healthy:
            break;
    }
    return ColorRole::label;
}

// Must match fillColor(): true for just the bands it draws in the label colour, since a template
// would lose the orange or red.
bool isTemplate(QuotaIndicatorBand band) {
    return band == QuotaIndicatorBand::healthy || band == QuotaIndicatorBand::unknown;
}

}  // namespace MenuBarLimitGlyph
}  // namespace tallyglass

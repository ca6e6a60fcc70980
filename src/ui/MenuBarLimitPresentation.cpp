/*
 * Turns the monitor's view at a given moment into what the tray shows: the glyph's state, fill and
 * spoken value, the tooltip, and the shapes the glyph is drawn from. The glyph and the tooltip are
 * worked out separately from the same view, with shared helpers for failures and the same tests
 * for blocks and passed resets, so a change to one usually needs its counterpart in the other. The
 * geometry at the end keeps no state and depends only on its arguments and the header's constants.
 */
#include "ui/MenuBarLimitPresentation.h"

#include <algorithm>
#include <vector>

#include "limits/LimitBlock.h"
#include "text/Catalogue.h"
#include "text/Formatters.h"
#include "text/LimitTexts.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {

namespace {

std::optional<ActionableReadFailure> actionableFailure(const MonitorView& view) {
    return view.lastErrorDetail ? actionableReadFailure(*view.lastErrorDetail) : std::nullopt;
}

bool isSignedOut(const MonitorView& view) {
    const auto failure = actionableFailure(view);
    return failure && failure->kind == ActionableReadFailure::Kind::signedOut;
}

// The failure in the words a user can act on.
std::string failureText(const MonitorView& view) {
    // From the most to the least specific: the actionable wording, then the last error, then the
    // state's own message, with a general sentence when that is empty.
    if (const auto failure = actionableFailure(view)) {
        return failure->text;
    }
    if (view.lastError) {
        return *view.lastError;
    }
    return view.state.message().empty() ? Catalogue::tr("Codex limit check failed")
                                        : view.state.message();
}

// The order of the tests is the priority: the monitor's own state first, then signed out, then a
// block, and staleness last. A stale reading that still blocks therefore shows as blocked, not
// under the clock.
GlyphState glyphState(const MonitorView& view, const std::optional<LimitBlock>& block,
                      std::int64_t filledCells) {
    switch (view.state.kind()) {
        case MonitorState::Kind::idle:
        case MonitorState::Kind::loading:
            return GlyphState::checking;
        case MonitorState::Kind::failed:
            return GlyphState::failed;
        case MonitorState::Kind::ready:
            break;
    }
    // Signed out, the old figure is no use until the user signs in again.
    if (StatusRules::isStale(view) && isSignedOut(view)) {
        return GlyphState::failed;
    }
    // The rule holds for an old reading until its reset, whatever reads failed since.
    if (block) {
        // The cells decide here, not the percentage: a block with no cell filled is used up, one
        // with cells left is merely blocked.
        return filledCells == 0 ? GlyphState::usedUp : GlyphState::blocked;
    }
    return StatusRules::isStale(view) ? GlyphState::stale : GlyphState::ready;
}

// "Codex: 83% of the week left, resets Monday at 9:00 AM"; asOfCheck for a stale reading.
std::string figureText(const RateLimitSnapshot& snapshot, Instant now, bool asOfCheck) {
    using Catalogue::format;
    using Catalogue::tr;
    const auto length = LimitTexts::windowLengthText(snapshot.windowDurationMins);
    // Once the reset has passed the old percentage no longer holds, so the text says only that the
    // window has reset, even for a stale reading.
    if (hasResetPassed(snapshot.resetsAt, now)) {
        return snapshot.isWeekly
                   ? tr("Codex: the week has reset")
                   : format(tr("Codex: the {length} window has reset"), {{"length", length}});
    }
    const auto percent = DisplayFormatters::percentage(snapshot.remainingPercent);
    std::string pattern;
    if (snapshot.isWeekly) {
        pattern = asOfCheck ? tr("Codex: {percent} of the week left at that check")
                            : tr("Codex: {percent} of the week left");
    } else {
        pattern = asOfCheck ? tr("Codex: {percent} of the {length} window left at that check")
                            : tr("Codex: {percent} of the {length} window left");
    }
    // The weekly patterns have no {length}; it is passed anyway so that one call serves all four.
    auto text = format(pattern, {{"percent", percent}, {"length", length}});
    if (isResetKnown(snapshot.resetsAt)) {
        text += tr(", ") +
                format(tr("resets {when}"),
                       {{"when", DisplayFormatters::alertResetDayAndTime(snapshot.resetsAt, now)}});
    }
    return text;
}

// The block is the reading's own window running out: its line says all the figure would.
bool blocksByTheFigure(const LimitBlock& block, const RateLimitSnapshot& snapshot) {
    // A weekly reading blocked by its short window gives false, so the tooltip keeps the weekly
    // figure beside the block's line.
    return block.cause ==
           (snapshot.isWeekly ? LimitBlock::Cause::weeklyWindow : LimitBlock::Cause::shortWindow);
}

}  // namespace

std::string_view rawName(GlyphState state) {
    switch (state) {
        case GlyphState::checking:
            return "checking";
        case GlyphState::ready:
            return "ready";
        case GlyphState::usedUp:
            return "usedUp";
        case GlyphState::blocked:
            return "blocked";
        case GlyphState::failed:
            return "failed";
        case GlyphState::stale:
            break;
    }
    return "stale";
}

// The state is settled first, since checking and failed return early with the fraction and cells
// still at their defaults of zero. The other states read *snapshot unchecked, so a ready monitor
// must carry a snapshot.
MenuBarLimitPresentation::MenuBarLimitPresentation(const MonitorView& view, Instant now) {
    const auto& snapshot = view.state.snapshot();
    std::optional<LimitBlock> block;
    double percent = 0;
    if (snapshot) {
        block = codexBlock(*snapshot, now);
        // A passed reset counts as a full window, so a reading of 12% left shows 100% from that
        // moment, without a new read.
        percent = hasResetPassed(snapshot->resetsAt, now) ? 100 : snapshot->remainingPercent;
    }
    state = glyphState(view, block, QuotaIndicatorSlots::filledSlots(percent));
    switch (state) {
        case GlyphState::checking:
            accessibilityValue = Catalogue::tr("Checking");
            return;
        case GlyphState::failed:
            band = QuotaIndicatorBand::failed;
            accessibilityValue = Catalogue::tr("Unavailable");
            return;
        case GlyphState::ready:
        case GlyphState::usedUp:
        case GlyphState::blocked:
        case GlyphState::stale:
            break;
    }
    // Clamped for drawing only; the cells and the spoken figure use the percentage as it is.
    fraction = std::min(1.0, std::max(0.0, percent / 100));
    filledCells = QuotaIndicatorSlots::filledSlots(percent);
    band = quotaIndicatorBand(filledCells);
    // TRANSLATORS: "63% weekly remaining"; {remaining} is the popover's subtitle.
    const auto figure =
        Catalogue::format(Catalogue::tr("{percent} {remaining}"),
                          {{"percent", DisplayFormatters::percentage(percent)},
                           {"remaining", StatusPopoverTexts::remainingSubtitle(*snapshot)}});
    // Used up is spoken as blocked too; the figure that follows tells the two apart.
    if (state == GlyphState::blocked || state == GlyphState::usedUp) {
        accessibilityValue =
            Catalogue::format(Catalogue::tr("Blocked, {figure}"), {{"figure", figure}});
    } else if (state == GlyphState::stale) {
        accessibilityValue = Catalogue::format(
            Catalogue::tr("{figure} at the last successful check"), {{"figure", figure}});
    } else {
        accessibilityValue = figure;
    }
}

// Builds the lines in reading order and joins them at the end. A failed monitor is handled before
// the snapshot is looked at, so a figure it may still hold is not shown.
std::string trayToolTip(const MonitorView& view, Instant now) {
    const auto& snapshot = view.state.snapshot();
    if (view.state.kind() == MonitorState::Kind::failed) {
        return failureText(view);
    }
    if (!snapshot) {
        return Catalogue::tr("Codex: checking the limits");
    }
    std::vector<std::string> lines;
    const bool stale = StatusRules::isStale(view);
    if (stale) {
        const auto lastCheck = StatusPopoverTexts::lastSuccessfulCheckText(*snapshot, now);
        if (isSignedOut(view)) {
            // No figure: it tells nothing until the user signs in again.
            return failureText(view) + "\n" + lastCheck;
        }
        lines.push_back(lastCheck);
        lines.push_back(failureText(view));
    }
    const auto block = codexBlock(*snapshot, now);
    if (block) {
        lines.push_back(LimitTexts::blockedText(*block, now));
    }
    // Dropped only when the block is this very window running out, as its line already says so.
    if (!block || !blocksByTheFigure(*block, *snapshot)) {
        lines.push_back(figureText(*snapshot, now, stale));
    }
    // Once a window blocks, the other's figure is moot.
    const bool windowBlocks = block && block->cause != LimitBlock::Cause::reachedType;
    // The short window is added only beside a weekly figure that is current, and only until its
    // own reset passes. A block of the reachedType cause doesn't suppress it.
    if (const auto& window = snapshot->shortWindow; window && snapshot->isWeekly && !stale &&
                                                    !windowBlocks &&
                                                    !hasResetPassed(window->resetsAt, now)) {
        lines.push_back(StatusPopoverTexts::shortWindowText(*window, now));
    }
    std::string text;
    for (const auto& line : lines) {
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

// Without a snapshot the tooltip has no times in it, so there is no change to wait for. Otherwise
// the earlier of midnight and the next reset wins, and either one may be absent.
std::optional<Instant> nextToolTipChange(const MonitorView& view, Instant now) {
    const auto& snapshot = view.state.snapshot();
    if (!snapshot) {
        return std::nullopt;
    }
    auto next = DisplayFormatters::nextLocalMidnight(now);
    if (const auto reset = nextResetAfter(*snapshot, now); reset && (!next || *reset < *next)) {
        next = reset;
    }
    return next;
}

// The opacity reads presentation, so presentation must stay declared before it in the class:
// members are initialised in the order of declaration.
MenuBarStatusLabelModel::MenuBarStatusLabelModel(const MonitorView& view, Instant now)
    : presentation(view, now),
      opacity(view.isRefreshing && presentation.state != GlyphState::checking ? 0.72 : 1.0),
      toolTip(trayToolTip(view, now)) {}

namespace MenuBarLimitGlyph {

bool isFilledCell(int index, std::int64_t filledCells) {
    // With 3 filled cells the indices 6, 7 and 8 pass, the whole bottom row; with 0 none does, and
    // with 9 all do.
    return index >= cellCount - filledCells;
}

// Rows count from the top while y grows upwards, hence 2 - row: cell 0 starts at (1.8, 13.0) and
// cell 8 at (12.3, 2.6). The steps of 5.25 and 5.2 leave gaps of 1.25 and 1.6 between cells.
Point cellOrigin(int index) {
    const int column = index % 3;
    const int row = index / 3;
    return {1.8 + 5.25 * column, 2.6 + 5.2 * (2 - row)};
}

// The corners run anticlockwise from the bottom left. The slant takes cell 8's top right corner to
// x = 17.35, still inside the 18-point canvas, so a wider cell or slant has little room.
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

bool isTemplate(QuotaIndicatorBand band) {
    // The same two bands for which fillColor gives the label role; a band that gets a colour of
    // its own must be left out here, or the panel's foreground would replace it.
    return band == QuotaIndicatorBand::healthy || band == QuotaIndicatorBand::unknown;
}

// At 16 pixels this gives 1.0 when used up and 0.7 otherwise; at 22 pixels, 1.3 and 1.0. The
// widths are in canvas points, not pixels.
double emptyLineWidthAt(int pixels, GlyphState state) {
    if (state == GlyphState::usedUp) {
        return pixels >= 20 ? usedUpLineWidth : emptyLineWidth;
    }
    return pixels >= 20 ? emptyLineWidth : lineWidth;
}

Mark mark(GlyphState state) {
    switch (state) {
        case GlyphState::usedUp:
        case GlyphState::blocked:
            return Mark::noEntry;
        case GlyphState::failed:
            return Mark::warning;
        case GlyphState::stale:
            return Mark::clock;
        case GlyphState::checking:
        case GlyphState::ready:
            break;
    }
    return Mark::none;
}

ColorRole emptyOutlineColor(GlyphState state) {
    return state == GlyphState::usedUp ? ColorRole::red : ColorRole::label;
}

ColorRole markColor(Mark mark) {
    return mark == Mark::clock ? ColorRole::label : ColorRole::red;
}

std::array<Point, 3> warningTriangle() {
    // With the centre at (4.4, 13.7) the corners are (0.2, 10.4), (8.6, 10.4) and (4.4, 17.7),
    // close to the canvas's left and top edges, so moving the centre or enlarging the triangle can
    // push it out.
    const auto [x, y] = limitMarkCentre;
    // About the disc's area, its base lowered so the disc's clear ring still covers it.
    return {Point{x - 4.2, y - 3.3}, Point{x + 4.2, y - 3.3}, Point{x, y + 4.0}};
}

std::vector<Box> markCutOuts(Mark mark) {
    const auto [x, y] = limitMarkCentre;
    switch (mark) {
        case Mark::noEntry:
            // Centred on the disc: 2.2 to either side and 0.7 above and below.
            return {Box{x - 2.2, y - 0.7, 4.4, 1.4}};
        case Mark::warning:
            // The exclamation's stroke, then its dot, in the triangle's wide lower part.
            return {Box{x - 0.65, y - 0.6, 1.3, 2.6}, Box{x - 0.65, y - 2.5, 1.3, 1.2}};
        case Mark::clock:
            // The minute hand up to twelve, the hour hand to three, from a shared hub.
            return {Box{x - 0.6, y - 0.6, 1.2, 3.4}, Box{x - 0.6, y - 0.6, 3.0, 1.2}};
        case Mark::none:
            break;
    }
    return {};
}

}  // namespace MenuBarLimitGlyph
}  // namespace tallyglass

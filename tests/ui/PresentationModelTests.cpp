/*
 * Checks what the tray glyph, its tooltip and the popover say about a monitor view at a given
 * instant. Builders at the top make a snapshot and wrap it in a ready, failed or stale view; the
 * tests change a field or two, pass the view and an explicit now to the presentation models, and
 * compare texts, tints and row order. The day words depend on both the reading's times and now, so
 * moving either changes the expected strings. Tests that word times use a fixture that sets
 * locale, zone and home directory first; the glyph tests need only geometry and colour tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "LocalTime.h"
#include "text/Formatters.h"
#include "ui/MenuBarLimitPresentation.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {
namespace {

using ::testing::ElementsAre;
using testing::localInstant;
using Band = QuotaIndicatorBand;
using Level = ResetCreditExpiryAlert::Level;
namespace Glyph = MenuBarLimitGlyph;

// Used both to build the instants and as the formatters' zone. If the two differed, a reset built
// for 3:05 PM would be worded with another hour and perhaps another day.
constexpr const char* kNewYork = "America/New_York";

// The year is fixed at 2024, where December 25 is a Wednesday, 27 a Friday and 30 a Monday. The
// weekday names in the expected texts rest on that.
Instant ny(int month, int day, int hour, int minute) {
    return localInstant(kNewYork, 2024, month, day, hour, minute);
}

// Checked Wednesday 2024-12-25 10:00 in New York; resets Friday 2024-12-27 3:05 PM.
RateLimitSnapshot snapshotWith(double remaining,
                               std::optional<RateLimitResetCredits> credits = std::nullopt) {
    // Used and remaining always add up to 100, even out of range: 140 remaining makes -40 used.
    // The window is 7 * 24 * 60 = 10080 minutes. isWeekly keeps its default, which the "weekly
    // remaining" texts rely on, so a five-hour snapshot must switch it off itself.
    RateLimitSnapshot snapshot;
    snapshot.limitId = "codex";
    snapshot.usedPercent = 100 - remaining;
    snapshot.remainingPercent = remaining;
    snapshot.windowDurationMins = 10080;
    snapshot.resetsAt = ny(12, 27, 15, 5);
    snapshot.checkedAt = ny(12, 25, 10, 0);
    snapshot.sourcePath = "/home/me/.local/bin/codex";
    snapshot.resetCredits = std::move(credits);
    return snapshot;
}

// The count and the list are independent: one credit is listed whatever the count says, so a count
// of 0 can still come with an expiry. Without an expiry the credit stays listed but has no
// expiresAt, which leaves the count row and no expiry row.
RateLimitResetCredits creditsExpiring(std::optional<Instant> expiry, std::int64_t count = 2) {
    RateLimitResetCredit credit;
    credit.status = "available";
    if (expiry) {
        credit.expiresAt = secondsSinceEpoch(*expiry);
    }
    return {count, std::vector<RateLimitResetCredit>{credit}};
}

// Errors, failing time, pace and the refresh flag stay at their defaults, so a test that needs one
// sets it afterwards. The permission and build values here are what the popover shows as
// "Notifications Allowed" and "v0.1.4 (57)".
MonitorView viewWith(MonitorState state) {
    MonitorView view;
    view.state = std::move(state);
    view.sourcePath = "/home/me/.local/bin/codex";
    view.notificationState = NotificationPermissionState::authorized;
    view.buildIdentity = {"0.1.4", "57"};
    return view;
}

// Keeps the rows' order, so comparing the result checks both which rows are there and how they
// follow each other.
std::vector<std::string> identifiers(const std::vector<StatusRow>& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) {
        result.push_back(row.identifier);
    }
    return result;
}

// The formatting environment is shared by the whole process, so it is set before each test and no
// test depends on the one that ran before. The home directory is the prefix that turns
// /home/me/.local/bin/codex into ~/.local/bin/codex.
class PresentationTest : public ::testing::Test {
protected:
    void SetUp() override {
        DisplayFormatters::setFormattingEnvironment({"en_US", kNewYork, "/home/me"});
    }
};

// A view whose refreshes have failed since its reading: signed out, or the usage service down.
MonitorView staleView(MonitorState state, bool signedOut) {
    auto view = viewWith(std::move(state));
    // Both messages must be ones that actionableReadFailure recognises: value() below throws when
    // it has no wording for the text.
    const std::string peer = signedOut
                                 ? "codex account authentication required to read rate limits"
                                 : "failed to fetch codex rate limits: GET https://x.invalid/u "
                                   "failed: 503 Service Unavailable; content-type=text/plain";
    // The raw message goes into the detail and the worded one into lastError. The tooltip test
    // reads the detail back to get the same wording.
    view.lastErrorDetail = peer;
    view.lastError =
        "Codex app-server did not return live limits: " + actionableReadFailure(peer).value().text;
    // Half an hour after the 10:00 check of snapshotWith. A failure time before the check would
    // not make the reading stale.
    view.failingSince = ny(12, 25, 10, 30);
    return view;
}

// The message is stored twice, in the state and as the view's last error.
MonitorView failedView(std::string message) {
    auto view = viewWith(MonitorState::failed(message));
    view.lastError = message;
    return view;
}

// A weekly reading with a five-hour window beside it, filled in the order used, remaining,
// minutes, reset. The window ends at 3:24 PM on the day of the check, so a now after that sees it
// as reset. reachedType is the server's own word for a limit that was hit, whatever the
// percentages say.
RateLimitSnapshot withShortWindow(double weekly, double fiveHours,
                                  std::optional<std::string> reachedType = std::nullopt) {
    auto snapshot = snapshotWith(weekly);
    snapshot.shortWindow =
        RateLimitShortWindow{100 - fiveHours, fiveHours, 300, ny(12, 25, 15, 24)};
    snapshot.rateLimitReachedType = std::move(reachedType);
    return snapshot;
}

// An account without a weekly window: the five hours sit in the snapshot's main fields and
// shortWindow stays empty, so they are the main reading and not a second one.
RateLimitSnapshot fiveHourOnly(double remaining) {
    auto snapshot = snapshotWith(remaining);
    snapshot.isWeekly = false;
    snapshot.windowDurationMins = 300;
    snapshot.resetsAt = ny(12, 25, 15, 24);
    return snapshot;
}

// The expected value lists fraction, band, filled cells, accessibility text and state. A row that
// leaves out the state expects the default, which is ready.
struct MenuBarCase {
    const char* name;
    MonitorView view;
    MenuBarLimitPresentation expected;
};

// One row for each way a view can map to a glyph. The fraction is clamped to 0..1 while the text
// keeps the reading: 140 gives a full glyph that still says 140%. Cells are the fraction times
// nine, rounded up: 5% is 0.45 and lights one cell, 15% is 1.35 and lights two, 82% is 7.38 and
// lights eight. Rounding to the nearest would show nothing lit at 5%.
TEST_F(PresentationTest, MenuBarPresentationFollowsTheStateTable) {
    using State = GlyphState;
    const auto ready = [](RateLimitSnapshot snapshot) {
        return viewWith(MonitorState::ready(std::move(snapshot)));
    };
    // The same 0% as the "empty" row, but with a reset at 9:00, before the 10:45 at which the
    // table is read. The reset time alone turns a blocked glyph into a full one.
    auto passed = snapshotWith(0);
    passed.resetsAt = ny(12, 25, 9, 0);
    // usedUp means the displayed figure itself is spent; blocked means it has quota left but
    // something else stops Codex, such as the five-hour window or the workspace's credits. With
    // both windows at 0 the displayed week is spent, so usedUp wins. A signed-out view drops its
    // old figure, while an outage keeps it and marks it stale.
    const MenuBarCase cases[] = {
        {"idle",
         viewWith(MonitorState::idle()),
         {0, Band::unknown, 0, "Checking", State::checking}},
        {"loading",
         viewWith(MonitorState::loading()),
         {0, Band::unknown, 0, "Checking", State::checking}},
        {"failed", failedView("boom"), {0, Band::failed, 0, "Unavailable", State::failed}},
        {"full", ready(snapshotWith(100)), {1, Band::healthy, 9, "100% weekly remaining"}},
        {"empty",
         ready(snapshotWith(0)),
         {0, Band::alarm, 0, "Blocked, 0% weekly remaining", State::usedUp}},
        {"one slot", ready(snapshotWith(5)), {0.05, Band::alarm, 1, "5% weekly remaining"}},
        {"two slots", ready(snapshotWith(15)), {0.15, Band::caution, 2, "15% weekly remaining"}},
        {"three slots",
         ready(snapshotWith(33.3)),
         {0.333, Band::healthy, 3, "33% weekly remaining"}},
        {"above 100", ready(snapshotWith(140)), {1, Band::healthy, 9, "140% weekly remaining"}},
        {"below 0",
         ready(snapshotWith(-3)),
         {0, Band::alarm, 0, "Blocked, -3% weekly remaining", State::usedUp}},
        {"5-hour used up",
         ready(withShortWindow(62.5, 0)),
         {0.625, Band::healthy, 6, "Blocked, 63% weekly remaining", State::blocked}},
        {"both used up",
         ready(withShortWindow(0, 0)),
         {0, Band::alarm, 0, "Blocked, 0% weekly remaining", State::usedUp}},
        {"credits used up",
         ready(withShortWindow(62.5, 40, "workspace_member_credits_depleted")),
         {0.625, Band::healthy, 6, "Blocked, 63% weekly remaining", State::blocked}},
        {"5-hour only used up",
         ready(fiveHourOnly(0)),
         {0, Band::alarm, 0, "Blocked, 0% 5-hour remaining", State::usedUp}},
        {"5-hour only", ready(fiveHourOnly(82)), {0.82, Band::healthy, 8, "82% 5-hour remaining"}},
        // The week turned over after the reading: shown as reset (full), as in the popover, until
        // the next reading, due a few seconds after it, gives the figure.
        {"reset passed", ready(passed), {1, Band::healthy, 9, "100% weekly remaining"}},
        {"stale",
         staleView(MonitorState::ready(snapshotWith(62.5)), false),
         {0.625, Band::healthy, 6, "63% weekly remaining at the last successful check",
          State::stale}},
        // The rule holds for an old reading until the reset.
        {"stale and blocked",
         staleView(MonitorState::ready(withShortWindow(62.5, 0)), false),
         {0.625, Band::healthy, 6, "Blocked, 63% weekly remaining", State::blocked}},
        {"signed out",
         staleView(MonitorState::ready(snapshotWith(62.5)), true),
         {0, Band::failed, 0, "Unavailable", State::failed}},
    };
    // After the failure at 10:30 and before the five-hour reset at 3:24 PM. A later now, past that
    // reset, would unblock the rows whose five hours are used up.
    const Instant now = ny(12, 25, 10, 45);
    for (const auto& c : cases) {
        const MenuBarLimitPresentation presentation(c.view, now);
        // Compared with a tolerance of a few units in the last place, because 33.3 divided by 100
        // need not be exactly the double written as 0.333.
        EXPECT_DOUBLE_EQ(presentation.fraction, c.expected.fraction) << c.name;
        EXPECT_EQ(presentation.band, c.expected.band) << c.name;
        EXPECT_EQ(presentation.filledCells, c.expected.filledCells) << c.name;
        EXPECT_EQ(presentation.accessibilityValue, c.expected.accessibilityValue) << c.name;
        EXPECT_EQ(presentation.state, c.expected.state) << c.name;
    }
    // The error text is not part of the glyph's value, so two failures with different messages
    // compare equal.
    EXPECT_EQ(MenuBarLimitPresentation(failedView("a"), now),
              MenuBarLimitPresentation(failedView("b"), now));
    // 50 and 50.4 both read as 50% and both light five cells, yet they differ, because the
    // fraction is compared as well.
    EXPECT_NE(MenuBarLimitPresentation(ready(snapshotWith(50)), now),
              MenuBarLimitPresentation(ready(snapshotWith(50.4)), now));
}

// The two labels come from one view at one instant with just the refresh flag changed between
// them, so a difference can come from nothing else.
TEST_F(PresentationTest, LabelDimsWhileRefreshingAndChangesNothingElse) {
    auto view = viewWith(MonitorState::ready(snapshotWith(40)));
    const MenuBarStatusLabelModel idle(view, ny(12, 25, 10, 5));
    view.isRefreshing = true;
    const MenuBarStatusLabelModel refreshing(view, ny(12, 25, 10, 5));
    EXPECT_EQ(idle.opacity, 1.0);
    EXPECT_EQ(refreshing.opacity, 0.72);
    EXPECT_EQ(idle.presentation, refreshing.presentation);
    EXPECT_EQ(idle.toolTip, refreshing.toolTip);
    // Nothing on display to dim while the first reading is under way.
    auto first = viewWith(MonitorState::loading());
    first.isRefreshing = true;
    EXPECT_EQ(MenuBarStatusLabelModel(first, ny(12, 25, 10, 5)).opacity, 1.0);
}

TEST_F(PresentationTest, TheToolTipReadsAsSentencesWordedAtNow) {
    auto unknownReset = snapshotWith(62.5);
    // An instant of zero seconds stands for an unknown reset, and the sentence then ends after the
    // percentage instead of naming a day in 1970.
    unknownReset.resetsAt = instantFromSeconds(0);
    auto passed = snapshotWith(0);
    passed.resetsAt = ny(12, 25, 9, 0);
    // Five days ahead, so the reset is named by its weekday and not as today or tomorrow.
    auto mondayBlock = snapshotWith(0);
    mondayBlock.resetsAt = ny(12, 30, 9, 0);
    const auto ready = [](RateLimitSnapshot snapshot) {
        return viewWith(MonitorState::ready(std::move(snapshot)));
    };
    // The failures as the monitor words them.
    const auto failure = [](bool signedOut) {
        return actionableReadFailure(*staleView(MonitorState::idle(), signedOut).lastErrorDetail)
            ->text;
    };
    const std::string signedOut = failure(true);
    const std::string unavailable = failure(false);
    struct Case {
        const char* name;
        MonitorView view;
        Instant now;
        std::string expected;
    };
    const Instant morning = ny(12, 25, 10, 45);
    // The lines come in a fixed order: the last successful check and the failure when stale, then
    // what blocks, then the week, then the five hours. A weekly block stands alone, since nothing
    // else helps until it ends, while a five-hour block keeps the weekly line. Signed out, the
    // failure comes first and the figures are left out. Friday's reset is "Friday" on the 25th and
    // "tomorrow" ten minutes into the 26th.
    const Case cases[] = {
        {"checking", viewWith(MonitorState::loading()), morning, "Codex: checking the limits"},
        {"weekly", ready(snapshotWith(83)), morning,
         "Codex: 83% of the week left, resets Friday at 3:05 PM"},
        // Worded at now, not at the reading's check time.
        {"the day before", ready(snapshotWith(83)), ny(12, 26, 0, 10),
         "Codex: 83% of the week left, resets tomorrow at 3:05 PM"},
        {"with the 5-hour window", ready(withShortWindow(83, 42)), morning,
         "Codex: 83% of the week left, resets Friday at 3:05 PM\n"
         "5-hour limit: 42% left, resets today at 3:24 PM"},
        {"5-hour window reset since", ready(withShortWindow(83, 42)), ny(12, 25, 16, 0),
         "Codex: 83% of the week left, resets Friday at 3:05 PM"},
        {"5-hour only", ready(fiveHourOnly(70)), morning,
         "Codex: 70% of the 5-hour window left, resets today at 3:24 PM"},
        {"no reset known", ready(unknownReset), morning, "Codex: 63% of the week left"},
        {"reset passed", ready(passed), morning, "Codex: the week has reset"},
        {"weekly used up", ready(mondayBlock), morning,
         "Blocked by the weekly limit until Monday at 9:00 AM"},
        {"5-hour used up", ready(withShortWindow(83, 0)), morning,
         "5-hour limit reached, resets today at 3:24 PM\n"
         "Codex: 83% of the week left, resets Friday at 3:05 PM"},
        {"both used up", ready(withShortWindow(0, 0)), morning,
         "Blocked by the weekly limit until Friday at 3:05 PM"},
        {"5-hour only used up", ready(fiveHourOnly(0)), morning,
         "5-hour limit reached, resets today at 3:24 PM"},
        {"credits used up", ready(withShortWindow(83, 42, "workspace_member_credits_depleted")),
         morning,
         "Blocked: the workspace's credits are used up; its owner can add credits\n"
         "Codex: 83% of the week left, resets Friday at 3:05 PM\n"
         "5-hour limit: 42% left, resets today at 3:24 PM"},
        {"failed", failedView("Codex was not found. Install the Codex CLI or add codex to PATH."),
         morning, "Codex was not found. Install the Codex CLI or add codex to PATH."},
        {"stale", staleView(MonitorState::ready(snapshotWith(83)), false), ny(12, 26, 8, 0),
         "Last successful check Wednesday at 10:00 AM\n" + unavailable +
             "\n"
             "Codex: 83% of the week left at that check, resets tomorrow at 3:05 PM"},
        {"stale and blocked", staleView(MonitorState::ready(withShortWindow(83, 0)), false),
         morning,
         "Last successful check today at 10:00 AM\n" + unavailable +
             "\n"
             "5-hour limit reached, resets today at 3:24 PM\n"
             "Codex: 83% of the week left at that check, resets Friday at 3:05 PM"},
        {"signed out", staleView(MonitorState::ready(snapshotWith(83)), true), morning,
         signedOut + "\nLast successful check today at 10:00 AM"},
    };
    for (const auto& c : cases) {
        // The free function and the label model are two ways to the same text, and both are held
        // to it.
        EXPECT_EQ(trayToolTip(c.view, c.now), c.expected) << c.name;
        EXPECT_EQ(MenuBarStatusLabelModel(c.view, c.now).toolTip, c.expected) << c.name;
    }
}

// The text goes out of date at the next midnight, when today and tomorrow shift, or at the next
// reset, whichever comes first. Without a reading there is nothing to reword, so the result is
// empty.
TEST_F(PresentationTest, TheToolTipIsWordedAgainAtMidnightOrTheNextReset) {
    const auto ready = [](RateLimitSnapshot snapshot) {
        return viewWith(MonitorState::ready(std::move(snapshot)));
    };
    struct Case {
        const char* name;
        MonitorView view;
        Instant now;
        std::optional<Instant> expected;
    };
    // On the 25th at 10:45 midnight comes before Friday's reset, but the five-hour reset at 3:24
    // PM comes before midnight. On the 27th at 9:00 the weekly reset at 3:05 PM is next. In the
    // stale row it is already 8 PM, so that reset is behind and midnight is what remains.
    const Case cases[] = {
        {"no reading", viewWith(MonitorState::idle()), ny(12, 25, 10, 45), std::nullopt},
        {"failed", failedView("boom"), ny(12, 25, 10, 45), std::nullopt},
        {"midnight first", ready(snapshotWith(83)), ny(12, 25, 10, 45), ny(12, 26, 0, 0)},
        {"the 5-hour reset first", ready(withShortWindow(83, 0)), ny(12, 25, 10, 45),
         ny(12, 25, 15, 24)},
        {"the weekly reset first", ready(snapshotWith(83)), ny(12, 27, 9, 0), ny(12, 27, 15, 5)},
        {"stale", staleView(MonitorState::ready(snapshotWith(83)), false), ny(12, 27, 20, 0),
         ny(12, 28, 0, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextToolTipChange(c.view, c.now), c.expected) << c.name;
    }
    // A day that is 25 hours long ends at its own midnight.
    EXPECT_EQ(DisplayFormatters::nextLocalMidnight(localInstant(kNewYork, 2024, 11, 3, 0, 30)),
              localInstant(kNewYork, 2024, 11, 4, 0, 0));
}

// The geometry is checked by distance instead of by exact coordinates, so a mark can be redrawn
// freely as long as its cut-outs stay inside it with a margin of 0.3.
TEST(MenuBarGlyphTest, EachStateHasItsOwnMarkAndTheMarksStayOnTheCanvas) {
    using Mark = Glyph::Mark;
    // For a state without a mark the colour is a filler and is never compared. usedUp and blocked
    // share one mark; the cells and the band tell them apart.
    const std::vector<std::tuple<GlyphState, Mark, Glyph::ColorRole>> table = {
        {GlyphState::checking, Mark::none, Glyph::ColorRole::red},
        {GlyphState::ready, Mark::none, Glyph::ColorRole::red},
        {GlyphState::usedUp, Mark::noEntry, Glyph::ColorRole::red},
        {GlyphState::blocked, Mark::noEntry, Glyph::ColorRole::red},
        {GlyphState::failed, Mark::warning, Glyph::ColorRole::red},
        {GlyphState::stale, Mark::clock, Glyph::ColorRole::label},
    };
    for (const auto& [state, mark, colour] : table) {
        EXPECT_EQ(Glyph::mark(state), mark) << rawName(state);
        if (mark != Mark::none) {
            EXPECT_EQ(Glyph::markColor(mark), colour) << rawName(state);
        }
    }
    EXPECT_TRUE(Glyph::markCutOuts(Mark::none).empty());

    // Every cut-out lies inside its mark, so the mark keeps its outline all round.
    const auto triangle = Glyph::warningTriangle();
    // Takes the edges 0-1, 1-2 and 2-0, the modulo closing the triangle, and accepts a point that
    // passes all three. This relies on the corners being listed counter-clockwise with y growing
    // upwards; in the other order every inner point would be rejected.
    const auto inTriangle = [&](Glyph::Point p) {
        for (std::size_t e = 0; e < 3; ++e) {
            const auto a = triangle[e];
            const auto b = triangle[(e + 1) % 3];
            // Counter-clockwise corners: inside is to the left of every edge, by 0.3 at least.
            const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
            // The cross product over the edge's length is the signed distance from the edge. For
            // an edge from (0,0) to (4,0) and the point (1,0.2) it is 0.8 / 4 = 0.2, which is
            // under 0.3 and so too close.
            if (cross / std::hypot(b.x - a.x, b.y - a.y) < 0.3) {
                return false;
            }
        }
        return true;
    };
    // Serves the no-entry and the clock mark alike, as both are discs with this centre and radius.
    const auto inDisc = [](Glyph::Point p) {
        return std::hypot(p.x - Glyph::limitMarkCentre.x, p.y - Glyph::limitMarkCentre.y) <=
               Glyph::limitMarkRadius - 0.3;
    };
    for (const Mark mark : {Mark::noEntry, Mark::warning, Mark::clock}) {
        const auto cutOuts = Glyph::markCutOuts(mark);
        // Without this a mark that lost its cut-outs would pass, since the loop below would have
        // nothing to check.
        EXPECT_FALSE(cutOuts.empty());
        for (const auto& box : cutOuts) {
            // Four corners are enough: a triangle and a disc are convex, so a box whose corners
            // lie inside lies inside as a whole.
            for (const Glyph::Point corner :
                 {Glyph::Point{box.left, box.bottom},
                  Glyph::Point{box.left + box.width, box.bottom},
                  Glyph::Point{box.left, box.bottom + box.height},
                  Glyph::Point{box.left + box.width, box.bottom + box.height}}) {
                EXPECT_TRUE(mark == Mark::warning ? inTriangle(corner) : inDisc(corner))
                    << static_cast<int>(mark) << " " << corner.x << "," << corner.y;
            }
        }
    }
    // The triangle and the discs with their clear ring stay on the canvas.
    for (const auto& corner : triangle) {
        EXPECT_GE(corner.x, 0);
        EXPECT_LE(corner.y, Glyph::canvasSize);
    }
    // The clear ring around the disc may reach up to half a unit past the canvas edge.
    EXPECT_LE(Glyph::limitMarkCentre.y + Glyph::limitMarkRadius + Glyph::limitMarkGap,
              Glyph::canvasSize + 0.5);
}

// Cells are numbered row by row from the top left, 0 to 8, and fill from the highest index down,
// so a low quota leaves the bottom right cell as the last one lit.
TEST(MenuBarGlyphTest, CellsFillFromTheBottomRightAndSitOnTheirGrid) {
    // Columns are 5.25 apart and rows 5.2, with y growing upwards: the first row sits at 13.0 and
    // the last at 2.6.
    const std::vector<std::pair<double, double>> origins = {{1.8, 13.0}, {7.05, 13.0}, {12.3, 13.0},
                                                            {1.8, 7.8},  {7.05, 7.8},  {12.3, 7.8},
                                                            {1.8, 2.6},  {7.05, 2.6},  {12.3, 2.6}};
    for (int i = 0; i < Glyph::cellCount; ++i) {
        EXPECT_NEAR(Glyph::cellOrigin(i).x, origins[i].first, 1e-9) << i;
        EXPECT_NEAR(Glyph::cellOrigin(i).y, origins[i].second, 1e-9) << i;
    }
    // Cell 8 starts at (12.3, 2.6). Its lower right corner is 4 further along, at 16.3, and its
    // top edge is 3.6 higher and shifted right by 1.05, from 13.35 to 17.35. The cell is therefore
    // a slanted parallelogram, not a rectangle.
    const auto outline = Glyph::cellOutline(8);
    EXPECT_NEAR(outline[1].x, 16.3, 1e-9);
    EXPECT_NEAR(outline[2].x, 17.35, 1e-9);
    EXPECT_NEAR(outline[2].y, 6.2, 1e-9);
    EXPECT_NEAR(outline[3].x, 13.35, 1e-9);

    // Collects the lit cells in ascending index order, so a count of 2 reads as 7, 8 although 8 is
    // lit first.
    auto filled = [](std::int64_t count) {
        std::vector<int> cells;
        for (int i = 0; i < Glyph::cellCount; ++i) {
            if (Glyph::isFilledCell(i, count)) {
                cells.push_back(i);
            }
        }
        return cells;
    };
    EXPECT_THAT(filled(0), ElementsAre());
    EXPECT_THAT(filled(1), ElementsAre(8));
    EXPECT_THAT(filled(2), ElementsAre(7, 8));
    EXPECT_THAT(filled(4), ElementsAre(5, 6, 7, 8));
    EXPECT_EQ(filled(9).size(), 9u);
}

// The template flag goes with the label colour: the bands drawn in orange or red are not
// templates, so their own colour stays.
TEST(MenuBarGlyphTest, ColoursAndTemplateFlagByBand) {
    using Role = Glyph::ColorRole;
    const std::vector<std::tuple<Band, Role, bool>> table = {{Band::unknown, Role::label, true},
                                                             {Band::healthy, Role::label, true},
                                                             {Band::caution, Role::orange, false},
                                                             {Band::alarm, Role::red, false},
                                                             {Band::failed, Role::red, false}};
    for (const auto& [band, role, isTemplate] : table) {
        EXPECT_EQ(Glyph::fillColor(band), role) << rawName(band);
        EXPECT_EQ(Glyph::isTemplate(band), isTemplate) << rawName(band);
    }
}

// Without a reading the popover keeps its layout: the reset row stays with "--" in place of a
// time, and the rows that depend on credits are absent.
TEST_F(PresentationTest, PopoverWithoutASnapshotShowsPlaceholdersAndNoCreditRows) {
    // Idle and loading must look the same, so the popover doesn't change when the first check
    // begins.
    for (const auto& state : {MonitorState::idle(), MonitorState::loading()}) {
        auto view = viewWith(state);
        view.sourcePath = "Resolving";
        view.notificationState = NotificationPermissionState::notDetermined;
        const StatusPopoverModel model(view, {}, ny(12, 25, 10, 0));
        EXPECT_EQ(model.header.kind, PopoverHeader::Kind::checking);
        EXPECT_TRUE(model.header.showsRing);
        // The ring is shown but has no percentage. An empty value is different from 0, which would
        // look like a spent quota.
        EXPECT_EQ(model.header.ringPercent, std::nullopt);
        EXPECT_EQ(model.header.title, "Checking");
        EXPECT_EQ(model.header.subtitle, "Codex weekly limit");
        EXPECT_THAT(identifiers(model.quotaRows), ElementsAre("resetTimeValue"));
        EXPECT_EQ(model.quotaRows[0].title, "--");
        EXPECT_THAT(identifiers(model.appRows),
                    ElementsAre("sourcePathValue", "notificationStateValue", "buildIdentityValue"));
        EXPECT_EQ(model.appRows[0].title, "Resolving");
        EXPECT_EQ(model.appRows[1].title, "Notifications Setting up");
        EXPECT_EQ(model.appRows[1].tint, PopoverColor::orange);
        EXPECT_EQ(model.appRows[2].title, "v0.1.4 (57)");
        EXPECT_EQ(model.lastError, std::nullopt);
        EXPECT_EQ(model.resetCredits, std::nullopt);
    }

    // After a failure a warning symbol takes the ring's place. The reset row is still there, and
    // the error text is repeated below.
    auto failed = viewWith(MonitorState::failed("Codex was not found."));
    failed.lastError = "Codex was not found.";
    const StatusPopoverModel model(failed, {}, ny(12, 25, 10, 0));
    EXPECT_EQ(model.header.kind, PopoverHeader::Kind::failed);
    EXPECT_FALSE(model.header.showsRing);
    EXPECT_EQ(model.header.symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(model.header.symbolTint, PopoverColor::orange);
    EXPECT_EQ(model.header.title, "Unavailable");
    EXPECT_EQ(model.header.subtitle, "Codex limit check failed");
    EXPECT_EQ(model.quotaRows.size(), 1u);
    EXPECT_EQ(model.quotaRows[0].title, "--");
    EXPECT_EQ(model.lastError, "Codex was not found.");
}

TEST_F(PresentationTest, ReadyPopoverRowsWithTheirSymbolsTintsAndStyles) {
    auto view = viewWith(MonitorState::ready(snapshotWith(62.5)));
    // An error without a failing time: the reading is not stale, so the normal rows stay, yet the
    // message is still shown.
    view.lastError = "Codex app-server did not return live limits: stopped";
    const StatusPopoverModel model(view, {}, ny(12, 25, 10, 5));

    EXPECT_EQ(model.header.kind, PopoverHeader::Kind::ready);
    // The ring keeps the exact 62.5 while the title rounds it to 63%.
    EXPECT_EQ(model.header.ringPercent, 62.5);
    EXPECT_EQ(model.header.title, "63%");
    EXPECT_EQ(model.header.titleIdentifier, "weeklyRemainingValue");
    EXPECT_EQ(model.header.subtitle, "weekly remaining");

    ASSERT_EQ(model.quotaRows.size(), 1u);  // no credits: the reset row alone
    const auto& reset = model.quotaRows[0];
    EXPECT_EQ(reset.symbol, "calendar");
    EXPECT_EQ(reset.tint, PopoverColor::green);
    EXPECT_EQ(reset.title, "Resets Friday at 3:05 PM");
    EXPECT_EQ(reset.accessibilityValue, reset.title);
    EXPECT_EQ(reset.fontSize, 17);
    EXPECT_EQ(reset.fontWeight, PopoverFontWeight::medium);
    EXPECT_EQ(reset.textColor, PopoverColor::primary);

    const auto& source = model.appRows[0];
    EXPECT_EQ(source.symbol, "terminal");
    EXPECT_EQ(source.tint, PopoverColor::secondary);
    // The visible path is shortened by the home directory; the accessibility value keeps it in
    // full.
    EXPECT_EQ(source.title, "~/.local/bin/codex");
    EXPECT_EQ(source.accessibilityValue, "/home/me/.local/bin/codex");
    EXPECT_EQ(source.fontSize, 15);
    EXPECT_EQ(source.fontWeight, PopoverFontWeight::regular);
    EXPECT_EQ(source.textColor, PopoverColor::secondary);
    EXPECT_EQ(model.appRows[1].symbol, "bell");
    EXPECT_EQ(model.appRows[1].title, "Notifications Allowed");
    EXPECT_EQ(model.appRows[1].tint, PopoverColor::green);
    EXPECT_EQ(model.appRows[2].symbol, "hammer");
    EXPECT_EQ(model.lastError, view.lastError);  // shown in ready too

    // Header title, subtitle, quota rows, app rows and then the error. Later tests read this list
    // by position: index 2 is the first quota row and index 3 the second.
    EXPECT_THAT(model.statusTexts(),
                ElementsAre("63%", "weekly remaining", "Resets Friday at 3:05 PM",
                            "~/.local/bin/codex", "Notifications Allowed", "v0.1.4 (57)",
                            "Codex app-server did not return live limits: stopped"));
}

// The row is checked for its place between the reset and the credits, and for a tint that follows
// its own remaining share and not the week's 62.5%.
TEST_F(PresentationTest, ShortWindowRowFollowsTheResetRowTintedByItsBand) {
    struct Row {
        double remaining;
        std::int64_t minutes;
        Instant resetsAt;
        std::string title;
        PopoverColor tint;
    };
    // 42 and 100 are green, 20 is orange and 3 is red. A length in whole hours is named in hours,
    // so 60 minutes is a 1-hour limit and 90 stays a 90-minute one. The reset at 12:30 AM is
    // tomorrow although it is less than a day away.
    const Row rows[] = {
        {42, 300, ny(12, 25, 15, 24), "5-hour limit: 42% left, resets today at 3:24 PM",
         PopoverColor::green},
        {20, 300, ny(12, 26, 0, 30), "5-hour limit: 20% left, resets tomorrow at 12:30 AM",
         PopoverColor::orange},
        {3, 90, ny(12, 25, 11, 0), "90-minute limit: 3% left, resets today at 11:00 AM",
         PopoverColor::red},
        {100, 60, ny(12, 25, 11, 0), "1-hour limit: 100% left, resets today at 11:00 AM",
         PopoverColor::green},
    };
    for (const auto& row : rows) {
        // The credit has no expiry, so the credits add a count row and no expiry row.
        auto snapshot = snapshotWith(62.5, creditsExpiring(std::nullopt));
        snapshot.shortWindow =
            RateLimitShortWindow{100 - row.remaining, row.remaining, row.minutes, row.resetsAt};
        const StatusPopoverModel model(viewWith(MonitorState::ready(snapshot)), {},
                                       ny(12, 25, 10, 5));
        EXPECT_THAT(identifiers(model.quotaRows),
                    ElementsAre("resetTimeValue", "shortWindowValue", "resetCreditCountValue"));
        const auto* window = model.row("shortWindowValue");
        // Asserted, not expected, because the lines below read through the pointer.
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->symbol, "timer");
        EXPECT_EQ(window->title, row.title);
        EXPECT_EQ(window->accessibilityValue, row.title);
        EXPECT_EQ(window->tint, row.tint);
        EXPECT_EQ(window->fontSize, 17);
        EXPECT_EQ(window->fontWeight, PopoverFontWeight::medium);
        EXPECT_EQ(model.statusTexts()[3], row.title);
    }
}

// When the five-hour window is what blocks, its ordinary row is replaced by a blocked row at the
// top, so the same limit isn't listed twice.
TEST_F(PresentationTest, AUsedUpShortWindowMovesUpInTheAlarmStyleAndMarksTheGlyph) {
    const auto withWindow = [](double remaining, std::optional<std::string> reachedType) {
        auto snapshot = snapshotWith(62.5, creditsExpiring(std::nullopt));
        snapshot.shortWindow =
            RateLimitShortWindow{100 - remaining, remaining, 300, ny(12, 25, 15, 24)};
        snapshot.rateLimitReachedType = std::move(reachedType);
        return MonitorState::ready(snapshot);
    };
    const std::string alarm = "5-hour limit reached, resets today at 3:24 PM";
    // Two ways to be blocked by the five hours: nothing left, or 2% left with the server saying
    // the limit was reached. The second must not be read as open because of its remaining share.
    for (const auto& state : {withWindow(0, std::nullopt), withWindow(2, "rate_limit_reached")}) {
        const StatusPopoverModel model(viewWith(state), {}, ny(12, 25, 10, 5));
        EXPECT_THAT(identifiers(model.quotaRows),
                    ElementsAre("blockedValue", "resetTimeValue", "resetCreditCountValue"));
        const auto& row = model.quotaRows[0];
        EXPECT_EQ(row.title, alarm);
        EXPECT_EQ(row.symbol, "exclamationmark.octagon.fill");
        EXPECT_EQ(row.tint, PopoverColor::red);
        EXPECT_EQ(row.textColor, PopoverColor::red);
        EXPECT_EQ(row.fontWeight, PopoverFontWeight::semibold);
        EXPECT_EQ(model.limitAlarm, alarm);
        EXPECT_EQ(model.header.title, "63%");  // the weekly figure stays the header's
        // The week alone, at 62.5%, would be green. Being blocked overrides that tint for the ring
        // and the title, while the figure stays.
        EXPECT_EQ(model.header.ringTint, PopoverColor::red);
        EXPECT_EQ(model.header.titleColor, PopoverColor::red);

        const MenuBarStatusLabelModel label(viewWith(state), ny(12, 25, 10, 5));
        EXPECT_EQ(label.presentation.state, GlyphState::blocked);
        // The tooltip starts with the same sentence as the popover's lead row; the weekly line may
        // follow it.
        EXPECT_EQ(label.toolTip.substr(0, alarm.size()), alarm);
    }
    // The same weekly figure with 40% of the five hours left: the alarm, the red tints and the
    // blocked glyph must all be gone.
    const auto open = withWindow(40, std::nullopt);
    const StatusPopoverModel model(viewWith(open), {}, ny(12, 25, 10, 5));
    EXPECT_EQ(model.limitAlarm, std::nullopt);
    EXPECT_EQ(model.quotaRows[0].identifier, "resetTimeValue");
    EXPECT_EQ(model.header.ringTint, PopoverColor::green);
    EXPECT_EQ(model.header.titleColor, PopoverColor::primary);
    const MenuBarStatusLabelModel label(viewWith(open), ny(12, 25, 10, 5));
    EXPECT_EQ(label.presentation.state, GlyphState::ready);
    // Same weekly figure, so only the mark tells them apart.
    EXPECT_NE(MenuBarLimitPresentation(viewWith(open), ny(12, 25, 10, 5)),
              MenuBarLimitPresentation(viewWith(withWindow(0, std::nullopt)), ny(12, 25, 10, 5)));
}

// Also fixes the order at the end of the quota section: banked resets, then credits, then the
// plan, after the other limits and the row that counts the ones not shown.
TEST_F(PresentationTest, OtherLimitsFollowTheShortWindowFourAtMostThenCreditsAndPlan) {
    auto snapshot = snapshotWith(62.5, creditsExpiring(std::nullopt));
    snapshot.shortWindow = RateLimitShortWindow{58, 42, 300, ny(12, 25, 15, 24)};
    snapshot.credits = RateLimitCredits{true, false, "12.50"};
    snapshot.planType = "team_plus";
    // Ends at the same instant as the main snapshot's week, which is what lets the rows below
    // leave out their reset time.
    const RateLimitShortWindow week{95, 5, 10080, ny(12, 27, 15, 5)};
    const RateLimitShortWindow fiveHours{80, 20, 300, ny(12, 25, 15, 24)};
    // Covers both sides of the limit of four: at 4 there is no counting row, at 5 it says +1 and
    // at 7 it says +3, with the singular for one.
    for (std::size_t count : {0u, 1u, 4u, 5u, 7u}) {
        // The snapshot is reused between rounds, so without clearing it the counts would add up.
        snapshot.extraLimits.clear();
        for (std::size_t i = 0; i < count; ++i) {
            // The fields are id, name, weekly window, short window and reached type. The name is
            // empty here, and a limit without one is shown by its id, as "b" is further down.
            snapshot.extraLimits.push_back(
                {"limit" + std::to_string(i), std::nullopt, week, std::nullopt, std::nullopt});
        }
        const StatusPopoverModel model(viewWith(MonitorState::ready(snapshot)), {},
                                       ny(12, 25, 10, 5));
        std::vector<std::string> expected = {"resetTimeValue", "shortWindowValue"};
        for (std::size_t i = 0; i < std::min<std::size_t>(count, 4); ++i) {
            expected.push_back("extraLimit" + std::to_string(i + 1) + "Value");
        }
        if (count > 4) {
            expected.push_back("moreLimitsValue");
        }
        // These rows come last however many limits there are.
        expected.insert(expected.end(), {"resetCreditCountValue", "creditsValue", "planValue"});
        EXPECT_EQ(identifiers(model.quotaRows), expected) << count;
        if (count > 4) {
            EXPECT_EQ(model.row("moreLimitsValue")->title,
                      count == 5 ? "+1 more limit" : "+3 more limits");
        }
    }

    // Listed as 5%, 20%, no figures and 50% left; shown as 5%, 20%, 50% and no figures. D
    // therefore moves up to the third row and C takes the fourth.
    snapshot.extraLimits = {
        {"codex_bengalfox", "GPT-5.3-Codex-Spark", week, fiveHours, std::nullopt},
        {"b", std::nullopt, std::nullopt, fiveHours, std::nullopt},
        {"c", "C", std::nullopt, std::nullopt, std::nullopt},
        {"d", "D", RateLimitShortWindow{50, 50, 10080, ny(12, 26, 9, 0)}, std::nullopt,
         std::nullopt},
    };
    const StatusPopoverModel model(viewWith(MonitorState::ready(snapshot)), {}, ny(12, 25, 10, 5));
    const auto* spark = model.row("extraLimit1Value");
    ASSERT_NE(spark, nullptr);
    // The main limit's reset row says when its week ends; a limit whose week ends then too
    // leaves it out.
    EXPECT_EQ(spark->title, "GPT-5.3-Codex-Spark: 5% left \u00B7 5-hour 20%");
    EXPECT_EQ(spark->tint, PopoverColor::red);  // by its weekly band
    EXPECT_EQ(spark->fontSize, 15);
    // With no weekly window the five hours supply both the text and the tint, orange at 20%.
    EXPECT_EQ(model.row("extraLimit2Value")->title,
              "b: 5-hour limit: 20% left, resets today at 3:24 PM");
    EXPECT_EQ(model.row("extraLimit2Value")->tint, PopoverColor::orange);
    // By the least left; one without figures last.
    EXPECT_EQ(model.row("extraLimit3Value")->title, "D: 50% left, resets tomorrow at 9:00 AM");
    EXPECT_EQ(model.row("extraLimit4Value")->title, "C: no usage figures");
    EXPECT_EQ(model.row("extraLimit4Value")->tint, PopoverColor::secondary);
    EXPECT_EQ(model.row("creditsValue")->title, "Credits: 12.50");
    EXPECT_EQ(model.row("planValue")->title, "Plan: Team Plus");
    // The glyph and the header stay on the main limit.
    EXPECT_EQ(model.header.title, "63%");
    // 62.5% of nine cells is 5.625, rounded up to 6. The limit with 5% left does not pull it down.
    EXPECT_EQ(MenuBarLimitPresentation(viewWith(MonitorState::ready(snapshot)), ny(12, 25, 10, 5))
                  .filledCells,
              6);

    namespace texts = StatusPopoverTexts;
    // The second flag, unlimited, wins even with a balance of "0" or an unknown first flag.
    // Credits without a balance are called available, and no credits at all give no text, so no
    // row.
    EXPECT_EQ(texts::creditsText({true, true, std::nullopt}), "Unlimited credits");
    EXPECT_EQ(texts::creditsText({std::nullopt, true, "0"}), "Unlimited credits");
    EXPECT_EQ(texts::creditsText({true, false, std::nullopt}), "Credits available");
    EXPECT_EQ(texts::creditsText({false, false, "0"}), std::nullopt);
    EXPECT_EQ(texts::creditsText({}), std::nullopt);
    // An unknown or empty plan gives no text instead of the raw word.
    EXPECT_EQ(texts::planText("plus"), "Plus");
    EXPECT_EQ(texts::planText("pro"), "Pro");
    EXPECT_EQ(texts::planText("unknown"), std::nullopt);
    EXPECT_EQ(texts::planText(""), std::nullopt);
}

// The header names the five hours instead of the week, and the reset row changes its wording and
// symbol with it. Nothing is blocked at 82%.
TEST_F(PresentationTest, AShortWindowAloneIsTheHeadersReading) {
    auto snapshot = snapshotWith(82);
    snapshot.isWeekly = false;
    snapshot.windowDurationMins = 300;
    snapshot.resetsAt = ny(12, 25, 15, 24);
    const auto state = MonitorState::ready(snapshot);
    const StatusPopoverModel model(viewWith(state), {}, ny(12, 25, 10, 5));
    EXPECT_EQ(model.header.title, "82%");
    EXPECT_EQ(model.header.subtitle, "5-hour remaining");
    // Its reset is hours away, worded as the short window's row words it.
    const auto* reset = model.row("resetTimeValue");
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->title, "Resets today at 3:24 PM");
    EXPECT_EQ(reset->symbol, "timer");
    EXPECT_EQ(model.block, std::nullopt);
    EXPECT_EQ(MenuBarLimitPresentation(viewWith(state), ny(12, 25, 10, 5)).accessibilityValue,
              "82% 5-hour remaining");
}

// What the popover leads with while Codex is blocked, by the one rule: the line, its row, and a
// header that does not look healthy. Checked Wednesday 10:00; the week resets Friday 3:05 PM.
TEST_F(PresentationTest, WhileBlockedTheLeadLineComesFirstAndTheHeaderIsInTheAlarmTint) {
    // An empty lead means not blocked. The other fields then describe the ordinary popover, whose
    // first row is the reset.
    struct Case {
        const char* name;
        double weekly;
        std::optional<RateLimitShortWindow> shortWindow;
        std::optional<std::string> reachedType;
        bool isWeekly;
        Instant resetsAt;
        std::optional<std::string> lead;
        std::vector<std::string> rows;
        std::string resetRow;
    };
    const Instant friday = ny(12, 27, 15, 5);
    const RateLimitShortWindow fiveLeft{60, 40, 300, ny(12, 25, 15, 24)};
    // Resets at 11:19, after the 10:05 the models are built for. With a later now the window would
    // have reset and would no longer block.
    const RateLimitShortWindow fiveUsedUp{100, 0, 300, ny(12, 25, 11, 19)};
    // The five-hour row disappears just where the five hours are the cause named in the lead. When
    // the week or the credits block, it stays, since it still says something the lead doesn't. A
    // zero reset instant gives a lead without an "until".
    const Case cases[] = {
        {"weekly used up",
         0,
         fiveLeft,
         std::nullopt,
         true,
         friday,
         "Blocked by the weekly limit until Friday at 3:05 PM",
         {"blockedValue", "resetTimeValue", "shortWindowValue"},
         "Resets Friday at 3:05 PM"},
        {"5-hour used up, weekly left",
         83,
         fiveUsedUp,
         std::nullopt,
         true,
         friday,
         "5-hour limit reached, resets today at 11:19 AM",
         {"blockedValue", "resetTimeValue"},
         "Resets Friday at 3:05 PM"},
        // The week's block outlasts the five hours: the lead names the weekly reset, and the
        // five hours keep their own row.
        {"both used up",
         0,
         fiveUsedUp,
         "rate_limit_reached",
         true,
         friday,
         "Blocked by the weekly limit until Friday at 3:05 PM",
         {"blockedValue", "resetTimeValue", "shortWindowValue"},
         "Resets Friday at 3:05 PM"},
        {"a reached type with quota left",
         83,
         fiveLeft,
         "workspace_member_credits_depleted",
         true,
         friday,
         "Blocked: the workspace's credits are used up; its owner can add credits",
         {"blockedValue", "resetTimeValue", "shortWindowValue"},
         "Resets Friday at 3:05 PM"},
        {"5-hour account used up",
         0,
         std::nullopt,
         std::nullopt,
         false,
         ny(12, 25, 11, 19),
         "5-hour limit reached, resets today at 11:19 AM",
         {"blockedValue", "resetTimeValue"},
         "Resets today at 11:19 AM"},
        {"5-hour account with quota left",
         70,
         std::nullopt,
         std::nullopt,
         false,
         ny(12, 25, 11, 19),
         std::nullopt,
         {"resetTimeValue"},
         "Resets today at 11:19 AM"},
        {"weekly used up without a reset time",
         0,
         std::nullopt,
         std::nullopt,
         true,
         instantFromSeconds(0),
         "Blocked by the weekly limit",
         {"blockedValue", "resetTimeValue"},
         "Reset time unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = snapshotWith(c.weekly);
        snapshot.shortWindow = c.shortWindow;
        snapshot.rateLimitReachedType = c.reachedType;
        snapshot.isWeekly = c.isWeekly;
        // The length is kept in step with isWeekly, because the texts name the window by both.
        snapshot.windowDurationMins = c.isWeekly ? 10080 : 300;
        snapshot.resetsAt = c.resetsAt;
        const StatusPopoverModel model(viewWith(MonitorState::ready(snapshot)), {},
                                       ny(12, 25, 10, 5));
        EXPECT_EQ(identifiers(model.quotaRows), c.rows);
        EXPECT_EQ(model.limitAlarm, c.lead);
        EXPECT_EQ(model.block.has_value(), c.lead.has_value());
        EXPECT_EQ(model.row("resetTimeValue")->title, c.resetRow);
        // The table holds 0, 70 and 83, for which two tints are enough. A row with a weekly figure
        // in the caution range would need orange here.
        const auto band = c.weekly >= 20 ? PopoverColor::green : PopoverColor::red;
        EXPECT_EQ(model.header.ringTint, c.lead ? PopoverColor::red : band);
        EXPECT_EQ(model.header.titleColor, c.lead ? PopoverColor::red : PopoverColor::primary);
        EXPECT_EQ(model.header.blocked, c.lead.has_value());
        // Without a block the first row is the reset row, so the checks of the lead's style don't
        // apply.
        if (!c.lead) {
            continue;
        }
        const auto& lead = model.quotaRows.front();
        EXPECT_EQ(lead.title, *c.lead);
        EXPECT_EQ(lead.symbol, "exclamationmark.octagon.fill");
        EXPECT_EQ(lead.textColor, PopoverColor::red);
        EXPECT_EQ(lead.fontWeight, PopoverFontWeight::semibold);
        // The headless outputs lead with the same line.
        EXPECT_EQ(model.statusTexts()[2], *c.lead);
    }
}

// Between readings the clock passes resets: a window whose reset has come reads as reset (and
// full), never as due, and no longer blocks.
TEST_F(PresentationTest, AWindowWhoseResetHasPassedReadsAsReset) {
    // All the windows here end at 9:02, and the same view is read at 9:01 and at 9:32. Nothing but
    // the clock differs between the two models.
    auto snapshot = snapshotWith(0);
    snapshot.checkedAt = ny(12, 25, 9, 0);
    snapshot.resetsAt = ny(12, 25, 9, 2);
    snapshot.shortWindow = RateLimitShortWindow{100, 0, 300, ny(12, 25, 9, 2)};
    // The server's word for a reached limit belongs to the window that ended, so after the reset
    // it must not keep Codex blocked.
    snapshot.rateLimitReachedType = "rate_limit_reached";
    snapshot.extraLimits = {
        {"spark", "Spark", RateLimitShortWindow{100, 0, 10080, ny(12, 25, 9, 2)},
         RateLimitShortWindow{100, 0, 300, ny(12, 25, 9, 2)}, std::nullopt},
        {"mini", "Mini", std::nullopt, RateLimitShortWindow{90, 10, 300, ny(12, 25, 9, 2)},
         std::nullopt},
    };
    auto view = viewWith(MonitorState::ready(snapshot));
    PaceEstimate pace;
    pace.kind = PaceEstimate::Kind::projected;
    // Already past at both instants, so before the reset it is worded as used up by now and not
    // with a time gone by.
    pace.projectedExhaustion = ny(12, 25, 8, 0);
    pace.beforeReset = true;
    view.pace = pace;

    const StatusPopoverModel before(view, {}, ny(12, 25, 9, 1));
    EXPECT_EQ(before.limitAlarm, "Blocked by the weekly limit until today at 9:02 AM");
    // The weekly reset row names the weekday even on the day itself, while the alarm above says
    // today.
    EXPECT_EQ(before.row("resetTimeValue")->title, "Resets Wednesday at 9:02 AM");
    // Both of Spark's windows are spent. The weekly one is named, as it is for the main limit.
    EXPECT_EQ(before.row("extraLimit1Value")->title,
              "Spark: weekly limit reached, resets today at 9:02 AM");
    EXPECT_EQ(before.row("paceValue")->title, "At this pace it is used up by now");

    // Half an hour after the reset, still without a new reading. The 0% in the snapshot must now
    // show as 100%, with a green ring.
    const StatusPopoverModel after(view, {}, ny(12, 25, 9, 32));
    EXPECT_EQ(after.block, std::nullopt);
    EXPECT_EQ(after.limitAlarm, std::nullopt);
    EXPECT_EQ(after.header.title, "100%");
    EXPECT_EQ(after.header.ringPercent, 100);
    EXPECT_EQ(after.header.ringTint, PopoverColor::green);
    EXPECT_THAT(identifiers(after.quotaRows),
                ElementsAre("resetTimeValue", "shortWindowValue", "extraLimit1Value",
                            "extraLimit2Value"));  // the pace projected the week that ended
    EXPECT_EQ(after.row("resetTimeValue")->title, "Reset today at 9:02 AM");
    EXPECT_EQ(after.row("shortWindowValue")->title, "5-hour limit has reset");
    EXPECT_EQ(after.row("shortWindowValue")->tint, PopoverColor::green);
    EXPECT_EQ(after.row("extraLimit1Value")->title,
              "Spark: reset today at 9:02 AM \u00B7 5-hour reset");
    EXPECT_EQ(after.row("extraLimit1Value")->tint, PopoverColor::green);
    EXPECT_EQ(after.row("extraLimit2Value")->title, "Mini: 5-hour limit has reset");
}

// Other limits by urgency, the reached ones saying so in the reached style, and the rows that do
// not fit kept for the "+N more limits" row to open.
TEST_F(PresentationTest, OtherLimitsComeByUrgencyAndTheRestWaitBehindTheMoreRow) {
    // The main limit has 63% left, so whatever is red below comes from the other limits alone.
    auto snapshot = snapshotWith(63);
    const Instant friday = ny(12, 27, 15, 5);
    const RateLimitShortWindow week{50, 50, 10080, friday};
    // Expected order: the three that are reached, in the order they are listed (Spark by its week,
    // Code review by its five hours, Cloud tasks by its reached type), then by the least left in
    // either window: D with 10%, B with 30%, A with 50%, and C without figures last. The first
    // four are shown and B, A and C wait behind the counting row.
    snapshot.extraLimits = {
        {"a", "A", week, std::nullopt, std::nullopt},
        {"b", "B", RateLimitShortWindow{70, 30, 10080, friday}, std::nullopt, std::nullopt},
        {"c", "C", std::nullopt, std::nullopt, std::nullopt},
        {"spark", "GPT-5.3-Codex-Spark", RateLimitShortWindow{100, 0, 10080, friday}, std::nullopt,
         std::nullopt},
        {"d", "D", week, RateLimitShortWindow{90, 10, 300, ny(12, 25, 15, 24)}, std::nullopt},
        {"review", "Code review", week, RateLimitShortWindow{100, 0, 300, ny(12, 25, 15, 24)},
         std::nullopt},
        {"cloud", "Cloud tasks", week, std::nullopt, "workspace_member_credits_depleted"},
    };
    const StatusPopoverModel model(viewWith(MonitorState::ready(snapshot)), {}, ny(12, 25, 10, 5));
    const std::vector<std::string> shown = {
        "GPT-5.3-Codex-Spark: weekly limit reached, resets Friday at 3:05 PM",
        "Code review: 5-hour limit reached, resets today at 3:24 PM",
        "Cloud tasks: the workspace's credits are used up; its owner can add credits",
        "D: 50% left \u00B7 5-hour 10%",
    };
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto* row = model.row("extraLimit" + std::to_string(i + 1) + "Value");
        ASSERT_NE(row, nullptr) << i;
        EXPECT_EQ(row->title, shown[i]);
        // D comes fourth because of its five hours at 10%, but its tint is green because it
        // follows the week at 50%.
        const bool reached = i < 3;
        EXPECT_EQ(row->tint, reached ? PopoverColor::red : PopoverColor::green) << i;
        EXPECT_EQ(row->textColor, reached ? PopoverColor::red : PopoverColor::primary) << i;
    }
    // Another model's limit blocks that model only: Codex is not blocked.
    EXPECT_EQ(model.block, std::nullopt);
    EXPECT_EQ(model.header.ringTint, PopoverColor::green);
    const auto* more = model.row("moreLimitsValue");
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->title, "+3 more limits");
    EXPECT_EQ(more->accessibilityValue, "Shows the other 3 limits here");
    EXPECT_EQ(more->tint, PopoverColor::blue);
    EXPECT_EQ(more->textColor, PopoverColor::blue);
    // The hidden rows carry on the numbering from 5, so the identifiers stay unique when the list
    // is opened.
    ASSERT_EQ(model.moreLimitRows.size(), 3u);
    EXPECT_EQ(model.moreLimitRows[0].identifier, "extraLimit5Value");
    EXPECT_EQ(model.moreLimitRows[0].title, "B: 30% left");
    EXPECT_EQ(model.moreLimitRows[1].title, "A: 50% left");
    EXPECT_EQ(model.moreLimitRows[2].title, "C: no usage figures");
    // Hidden rows are not among the visible texts.
    const auto texts = model.statusTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "B: 30% left"), 0);
}

TEST_F(PresentationTest, PaceRowFollowsTheShortWindowAndTurnsOrangeBeforeTheReset) {
    // This credit does expire, so both credit rows follow the pace row. The expiry keeps them in
    // the list that every case must match.
    auto snapshot = snapshotWith(62.5, creditsExpiring(ny(12, 30, 9, 0)));
    snapshot.shortWindow = RateLimitShortWindow{58, 42, 300, ny(12, 25, 13, 0)};
    using Kind = PaceEstimate::Kind;
    // Builds an estimate that agrees with itself: no rate without enough readings, 0 when idle, 2
    // per hour when projected. beforeReset is derived from the snapshot's reset on Friday at 3:05
    // PM, and the check for an exhaustion time comes first so that an empty one is never read.
    const auto pace = [&](Kind kind, std::optional<Instant> exhaustion = std::nullopt) {
        PaceEstimate estimate;
        estimate.kind = kind;
        estimate.ratePercentPerHour = kind == Kind::notEnoughReadings ? std::nullopt
                                      : kind == Kind::idle            ? std::optional(0.0)
                                                                      : std::optional(2.0);
        estimate.projectedExhaustion = exhaustion;
        estimate.beforeReset = exhaustion && *exhaustion < snapshot.resetsAt;
        estimate.resetsAt = snapshot.resetsAt;
        estimate.at = snapshot.checkedAt;
        return estimate;
    };
    // An exhaustion on Saturday at 8:00 falls after the reset, so the quota lasts and the row
    // stays grey. Friday at 1:00 PM is two hours and five minutes before the reset and turns it
    // orange.
    const struct {
        PaceEstimate pace;
        std::string title;
        PopoverColor tint;
    } cases[] = {
        {pace(Kind::notEnoughReadings), "Pace: not enough readings yet", PopoverColor::secondary},
        {pace(Kind::idle), "Pace: idle", PopoverColor::secondary},
        {pace(Kind::projected, ny(12, 28, 8, 0)), "At this pace the quota lasts until the reset",
         PopoverColor::secondary},
        {pace(Kind::projected, ny(12, 26, 9, 30)), "At this pace it runs out tomorrow at 9:30 AM",
         PopoverColor::orange},
        {pace(Kind::projected, ny(12, 27, 13, 0)), "At this pace it runs out Friday at 1:00 PM",
         PopoverColor::orange},
    };
    for (const auto& c : cases) {
        auto view = viewWith(MonitorState::ready(snapshot));
        view.pace = c.pace;
        const StatusPopoverModel model(view, {}, ny(12, 25, 10, 5));
        EXPECT_THAT(identifiers(model.quotaRows),
                    ElementsAre("resetTimeValue", "shortWindowValue", "paceValue",
                                "resetCreditCountValue", "resetCreditExpiryValue"));
        const StatusRow* row = model.row("paceValue");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->symbol, "speedometer");
        EXPECT_EQ(row->tint, c.tint) << c.title;
        EXPECT_EQ(row->title, c.title);
        EXPECT_EQ(row->accessibilityValue, c.title);
        EXPECT_EQ(row->fontSize, 17);
        EXPECT_EQ(row->fontWeight, PopoverFontWeight::medium);
        // Orange is for the symbol alone; unlike a reached limit, a fast pace leaves the text in
        // its normal colour.
        EXPECT_EQ(row->textColor, PopoverColor::primary);
        EXPECT_EQ(row->minimumScaleFactor, 0.8);
    }
}

// An empty expiryText means that no expiry row is expected, and an empty level means a row without
// an alert. The style fields are not compared when the row is absent.
struct CreditCase {
    const char* name;
    std::optional<Instant> expiry;
    std::int64_t count;
    std::string countText;
    std::optional<std::string> expiryText;
    std::optional<Level> level;
    std::string symbol;
    PopoverColor tint;
    PopoverFontWeight weight;
    PopoverColor textColor;
};

// The alert is judged from the snapshot's check time and not from now, so the level doesn't change
// while the popover is open between two readings.
TEST_F(PresentationTest, CreditRowsByExpiryAlertAtTheSnapshotsCheckTime) {
    // Measured from the check at 10:00: 30 minutes is critical, 21 hours is a warning, and 53
    // hours and 5 minutes raises no alert. The third row has a count of 0 and still shows the
    // expiry, because the expiry comes from the listed credit and not from the count.
    const CreditCase cases[] = {
        {"critical", ny(12, 25, 10, 30), 2, "2 banked resets available",
         "Next reset expires today at 10:30 AM", Level::critical, "exclamationmark.octagon.fill",
         PopoverColor::red, PopoverFontWeight::semibold, PopoverColor::red},
        {"warning", ny(12, 26, 7, 0), 1, "1 banked reset available",
         "Next reset expires tomorrow at 7:00 AM", Level::warning, "exclamationmark.triangle.fill",
         PopoverColor::orange, PopoverFontWeight::semibold, PopoverColor::orange},
        {"no alert", ny(12, 27, 15, 5), 0, "0 banked resets available",
         "Next reset expires Friday at 3:05 PM", std::nullopt, "calendar.badge.clock",
         PopoverColor::purple, PopoverFontWeight::medium, PopoverColor::primary},
        {"no expiry", std::nullopt, 3, "3 banked resets available", std::nullopt, std::nullopt, "",
         PopoverColor::purple, PopoverFontWeight::medium, PopoverColor::primary},
    };
    for (const auto& c : cases) {
        const auto view =
            viewWith(MonitorState::ready(snapshotWith(40, creditsExpiring(c.expiry, c.count))));
        // A week after the reading: the alert is still the one of the check time.
        const StatusPopoverModel model(view, {}, ny(12, 25, 10, 0) + Seconds(7 * 86400));
        ASSERT_TRUE(model.resetCredits) << c.name;
        EXPECT_EQ(model.resetCredits->countText, c.countText) << c.name;
        EXPECT_EQ(model.resetCredits->expiryText, c.expiryText) << c.name;
        EXPECT_EQ(model.resetCredits->expiryAlert.has_value(), c.level.has_value()) << c.name;
        if (c.level) {
            EXPECT_EQ(model.resetCredits->expiryAlert->level, *c.level) << c.name;
        }
        const auto* count = model.row("resetCreditCountValue");
        ASSERT_NE(count, nullptr) << c.name;
        EXPECT_EQ(count->symbol, "ticket");
        EXPECT_EQ(count->tint, PopoverColor::purple);
        EXPECT_EQ(count->title, c.countText);
        const auto* expiry = model.row("resetCreditExpiryValue");
        // Without an expiry the row must be missing, not blank, which leaves the reset and the
        // count as the two quota rows.
        if (!c.expiryText) {
            EXPECT_EQ(expiry, nullptr) << c.name;
            EXPECT_EQ(model.quotaRows.size(), 2u) << c.name;
            continue;
        }
        ASSERT_NE(expiry, nullptr) << c.name;
        EXPECT_EQ(expiry->title, *c.expiryText) << c.name;
        EXPECT_EQ(expiry->symbol, c.symbol) << c.name;
        EXPECT_EQ(expiry->tint, c.tint) << c.name;
        EXPECT_EQ(expiry->fontWeight, c.weight) << c.name;
        EXPECT_EQ(expiry->textColor, c.textColor) << c.name;
        EXPECT_EQ(expiry->minimumScaleFactor, 0.9) << c.name;
        // The reset, the count and the expiry. The row about the old check belongs to the app rows
        // and so doesn't add to this number.
        EXPECT_EQ(model.quotaRows.size(), 3u) << c.name;
    }
}

// The poll interval is 300 seconds, so the row appears at exactly 600 and not yet at 599. One late
// poll therefore shows nothing.
TEST_F(PresentationTest, LastCheckRowAppearsTwoPollIntervalsAfterTheCheck) {
    const auto view = viewWith(MonitorState::ready(snapshotWith(40)));
    const Instant checked = ny(12, 25, 10, 0);
    EXPECT_EQ(StatusPopoverModel(view, {}, checked + Seconds(599)).row("lastCheckValue"), nullptr);
    const StatusPopoverModel late(view, {}, checked + Seconds(600));
    const auto* row = late.row("lastCheckValue");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->symbol, "clock.badge.exclamationmark");
    EXPECT_EQ(row->tint, PopoverColor::orange);
    EXPECT_EQ(row->title, "Last checked 10:00 AM");
    EXPECT_EQ(row->accessibilityValue, row->title);
    EXPECT_EQ(late.appRows.back().identifier, "lastCheckValue");
}

// Stale needs a reading, an error and a failure time not earlier than the reading's check. The
// loop varies the time; the last lines remove the error and then the reading.
TEST_F(PresentationTest, AReadingIsStaleOnceARefreshFailedAfterIt) {
    const Instant checked = ny(12, 25, 10, 0);
    auto view = viewWith(MonitorState::ready(snapshotWith(40)));
    view.lastError = "Codex app-server did not return live limits: Codex app-server stopped.";
    struct Row {
        const char* name;
        std::optional<Instant> failingSince;
        bool stale;
    };
    // A failure at the very instant of the check counts as stale, one second before it does not:
    // the reading that came after it is newer than the trouble.
    const Row rows[] = {
        {"failed after the reading", checked + Seconds(300), true},
        {"failed as it was read", checked, true},
        {"failed before a pushed reading", checked - Seconds(1), false},
        {"no failure time", std::nullopt, false},
    };
    for (const auto& row : rows) {
        view.failingSince = row.failingSince;
        EXPECT_EQ(StatusRules::isStale(view), row.stale) << row.name;
        // 900 seconds after the check is past the 600 at which the overdue row appears, so in each
        // case exactly one of the two rows is expected.
        const StatusPopoverModel model(view, {}, checked + Seconds(900));
        const auto* line = model.row("lastSuccessfulCheckValue");
        EXPECT_EQ(line != nullptr, row.stale) << row.name;
        // The overdue row gives way to the stale one, which says more.
        EXPECT_EQ(model.row("lastCheckValue") != nullptr, !row.stale) << row.name;
        if (line) {
            EXPECT_EQ(line->title, "Last successful check today at 10:00 AM");
            EXPECT_EQ(line->tint, PopoverColor::orange);
        }
    }
    view.failingSince = checked + Seconds(300);
    // The failure time is still set, so this shows that the time alone, without an error, doesn't
    // make a reading stale.
    view.lastError.reset();
    EXPECT_FALSE(StatusRules::isStale(view));
    EXPECT_FALSE(StatusRules::isStale(viewWith(MonitorState::failed("stopped"))));
}

// An empty updater state leaves the update button disabled and shows no update row. Its first
// field enables the button and its second is the row's text.
TEST_F(PresentationTest, ButtonsFollowTheRefreshFlagAndTheUpdater) {
    auto view = viewWith(MonitorState::ready(snapshotWith(40)));
    const StatusPopoverModel resting(view, {}, ny(12, 25, 10, 0));
    EXPECT_EQ(resting.refreshButton.title, "Refresh");
    EXPECT_EQ(resting.refreshButton.symbol, "arrow.clockwise");
    EXPECT_EQ(resting.refreshButton.identifier, "refreshButton");
    EXPECT_EQ(resting.refreshButton.accessibilityLabel, "Refresh");
    EXPECT_TRUE(resting.refreshButton.enabled);
    EXPECT_FALSE(resting.checkForUpdatesButton.enabled);
    EXPECT_EQ(resting.checkForUpdatesButton.symbol, "arrow.down.to.line");
    EXPECT_EQ(resting.checkForUpdatesButton.accessibilityLabel, "Check for Updates");
    EXPECT_EQ(resting.availableUpdateRow, std::nullopt);
    EXPECT_EQ(resting.quitButton.title, "Quit");
    EXPECT_TRUE(resting.quitButton.enabled);
    EXPECT_EQ(resting.infoButton.identifier, "projectInfoButton");
    EXPECT_EQ(resting.infoButton.help, "Open GitHub project page");

    // Refreshing disables the refresh button and changes its title, so a second refresh can't be
    // asked for there, while the update button keeps following the updater.
    view.isRefreshing = true;
    const StatusPopoverModel busy(view, {true, "Update 1.3 (130) available"}, ny(12, 25, 10, 0));
    EXPECT_EQ(busy.refreshButton.title, "Refreshing\u2026");
    EXPECT_FALSE(busy.refreshButton.enabled);
    EXPECT_TRUE(busy.checkForUpdatesButton.enabled);
    ASSERT_TRUE(busy.availableUpdateRow);
    EXPECT_EQ(busy.availableUpdateRow->symbol, "arrow.down.circle");
    EXPECT_EQ(busy.availableUpdateRow->tint, PopoverColor::blue);
    EXPECT_EQ(busy.availableUpdateRow->title, "Update 1.3 (130) available");
    EXPECT_EQ(busy.availableUpdateRow->identifier, "availableUpdateValue");
}

TEST_F(PresentationTest, SourceTextAndNotificationTint) {
    namespace texts = StatusPopoverTexts;
    // A path component that ends in .app stands for the whole path, whether or not something
    // follows it; .application merely begins the same way and is left alone. Other paths are
    // shortened by the home directory, and texts that are not paths pass through unchanged.
    EXPECT_EQ(texts::sourceText("/opt/Codex.app/Contents/Resources/codex"), "Codex.app");
    EXPECT_EQ(texts::sourceText("/opt/Codex.app"), "Codex.app");
    EXPECT_EQ(texts::sourceText("/opt/Codex.application/codex"), "/opt/Codex.application/codex");
    EXPECT_EQ(texts::sourceText("/home/me/bin/codex"), "~/bin/codex");
    EXPECT_EQ(texts::sourceText("Fixture"), "Fixture");
    EXPECT_EQ(texts::sourceText("Not found"), "Not found");

    // Not yet determined is orange, as it is still waiting for an answer, while denied is red. An
    // unknown state stays grey and raises no alarm.
    const std::vector<std::pair<NotificationPermissionState, PopoverColor>> tints = {
        {NotificationPermissionState::notDetermined, PopoverColor::orange},
        {NotificationPermissionState::denied, PopoverColor::red},
        {NotificationPermissionState::authorized, PopoverColor::green},
        {NotificationPermissionState::provisional, PopoverColor::green},
        {NotificationPermissionState::unknown, PopoverColor::secondary}};
    for (const auto& [state, tint] : tints) {
        EXPECT_EQ(texts::notificationTint(state), tint) << rawName(state);
    }
}

}  // namespace
}  // namespace tallyglass

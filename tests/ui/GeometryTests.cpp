/*
 * Checks the arithmetic that places and sizes the popover and its limit ring, with plain numbers
 * in and out and no window involved. The ring tests turn a percentage and a frame into an arc
 * length, a cap style and a rotation. The anchor tests clamp a popover position to a screen
 * rectangle, and the fit tests choose its width, line scale and height. The tests share no mutable
 * state, so they can run in any order.
 */
#include <numbers>

#include <gtest/gtest.h>

#include "ui/LimitRingGeometry.h"
#include "ui/PopoverAnchorGeometry.h"
#include "ui/PopoverFit.h"

namespace tallyglass {
namespace {

constexpr double kPi = std::numbers::pi;

// One ring and its expected geometry. An empty percent means no reading; fraction is the clamped
// share, trimmedFraction the length left to stroke once the caps' share is taken off, and rotation
// is in degrees.
struct RingCase {
    const char* name;
    std::optional<double> percent;
    double size;
    double lineWidth;
    double fraction;
    double trimmedFraction;
    bool roundCaps;
    double rotation;
};

TEST(LimitRingGeometryTest, EdgeCases) {
    // At size 72 and line width 8 the centre line has radius (72 - 8) / 2 = 32. Two half-width
    // caps cover 8 / (2 pi 32) = 1 / (8 pi) of the circle, about 3.98 %, so 2 % is too short for
    // them. One cap turns the start by 4 / 32 radians, which is 22.5 / pi or about 7.16 degrees.
    const double capsAtDefaults = 1 / (8 * kPi);
    const double alignAtDefaults = 22.5 / kPi;
    const std::vector<RingCase> cases = {
        {"absent", std::nullopt, 72, 8, 0, 0, false, -90},
        {"zero", 0.0, 72, 8, 0, 0, false, -90},
        {"full", 100.0, 72, 8, 1, 1, true, -90 + alignAtDefaults},
        {"half", 50.0, 72, 8, 0.5, 0.5 - capsAtDefaults, true, -90 + alignAtDefaults},
        {"too short for caps", 2.0, 72, 8, 0.02, 0.02, false, -90},
        {"just over the caps", 100 * capsAtDefaults + 0.01, 72, 8, capsAtDefaults + 0.0001, 0.0001,
         true, -90 + alignAtDefaults},
        {"above 100", 140.0, 72, 8, 1, 1, true, -90 + alignAtDefaults},
        {"below 0", -5.0, 72, 8, 0, 0, false, -90},
        // Radius clamped to 1: the caps span lineWidth / (2 pi) of the circle, a half line width
        // lineWidth / 2 radians. With 8 that is more than the whole arc.
        {"tiny frame", 50.0, 10, 8, 0.5, 0.5, false, -90},
        {"tiny frame, thin line", 90.0, 2, 1, 0.9, 0.9 - 1 / (2 * kPi), true,
         -90 + 0.5 * 180 / kPi},
    };
    for (const auto& c : cases) {
        const LimitRingGeometry geometry(c.percent, c.size, c.lineWidth);
        EXPECT_NEAR(geometry.fraction, c.fraction, 1e-12) << c.name;
        EXPECT_NEAR(geometry.trimmedFraction, c.trimmedFraction, 1e-12) << c.name;
        EXPECT_EQ(geometry.usesRoundCaps, c.roundCaps) << c.name;
        EXPECT_NEAR(geometry.rotationDegrees(c.size, c.lineWidth), c.rotation, 1e-9) << c.name;
    }
    EXPECT_NEAR(LimitRingGeometry::capAlignmentDegrees(), alignAtDefaults, 1e-12);
    EXPECT_GT(LimitRingGeometry::capAlignmentDegrees(), 7);
}

// At 10 % the stroke is 0.1 - 0.0398 of the circle, about 21.7 degrees, and two caps of 7.16 bring
// it back to 36. The percentages stay above the 3.98 % that caps need and below 100, where the
// full circle is not trimmed and the sum would overshoot.
TEST(LimitRingGeometryTest, VisibleArcCapsIncludedCoversTheFraction) {
    // Start of the centre line plus its length plus one cap at each end.
    for (double percent : {10.0, 37.5, 50.0, 99.0}) {
        const LimitRingGeometry geometry(percent);
        const double cap = LimitRingGeometry::capAlignmentDegrees();
        const double start = geometry.rotationDegrees() - cap;
        const double end = geometry.rotationDegrees() + geometry.trimmedFraction * 360 + cap;
        EXPECT_NEAR(start, -90, 1e-9) << percent;
        EXPECT_NEAR(end - start, percent / 100 * 360, 1e-9) << percent;
    }
}

// No reading is kept apart from zero: it is grey and "Unknown", while 0 is red and "0%". The half
// in 62.5 rounds up.
TEST(LimitRingTest, ColourAndAccessibilityValue) {
    EXPECT_EQ(LimitRing::color(std::nullopt), PopoverColor::secondary);
    EXPECT_EQ(LimitRing::color(80), PopoverColor::green);
    EXPECT_EQ(LimitRing::color(20), PopoverColor::orange);
    EXPECT_EQ(LimitRing::color(5), PopoverColor::red);
    EXPECT_EQ(LimitRing::color(0), PopoverColor::red);
    EXPECT_EQ(LimitRing::accessibilityValue(std::nullopt), "Unknown");
    EXPECT_EQ(LimitRing::accessibilityValue(0.0), "0%");
    EXPECT_EQ(LimitRing::accessibilityValue(62.5), "63%");
}

// The wanted x is kept if the popover fits. 1200 + 386 passes 1440, so the origin becomes 1440 -
// 386 = 1054. A popover wider than the screen starts at the left edge, which is -1280 on the
// second screen, not 0.
TEST(PopoverAnchorGeometryTest, AlignedOriginX) {
    using PopoverAnchorGeometry::alignedOriginX;
    const PopoverAnchorGeometry::Rect screen{0, 0, 1440, 900};
    EXPECT_EQ(alignedOriginX(1200, 386, screen), 1054);
    EXPECT_EQ(alignedOriginX(300, 386, screen), 300);
    EXPECT_EQ(alignedOriginX(-20, 386, screen), 0);
    EXPECT_EQ(alignedOriginX(300, 2000, screen), 0);
    // A second screen left of the first, in global coordinates.
    const PopoverAnchorGeometry::Rect left{-1280, 0, 1280, 1024};
    EXPECT_EQ(alignedOriginX(-100, 386, left), -386);
    EXPECT_EQ(alignedOriginX(-1200, 386, left), -1200);
    EXPECT_EQ(alignedOriginX(-1300, 386, left), -1280);
    EXPECT_EQ(alignedOriginX(-500, 2000, left), -1280);
}

// A difference of exactly half a pixel is tolerated in both directions; only more than that calls
// for a move.
TEST(PopoverAnchorGeometryTest, HalfPixelRule) {
    using PopoverAnchorGeometry::needsMove;
    EXPECT_FALSE(needsMove(300, 300));
    EXPECT_FALSE(needsMove(300.5, 300));
    EXPECT_FALSE(needsMove(299.5, 300));
    EXPECT_TRUE(needsMove(300.6, 300));
    EXPECT_TRUE(needsMove(299.4, 300));
}

// Near the top the popover starts at the icon's bottom, 2 + 24 = 26, pushed to 28 where the panel
// reserves space. Near the bottom it ends at the icon's top, 872 - 400 = 472, pulled up to 868 -
// 400 = 468 by the panel.
TEST(PopoverAnchorGeometryTest, UnderATopPanelAboveABottomOne) {
    using PopoverAnchorGeometry::originY;
    using Rect = PopoverAnchorGeometry::Rect;
    const Rect belowTopPanel{0, 28, 1440, 872};  // a 28 px top panel reserves its space
    const Rect aboveBottomPanel{0, 0, 1440, 868};
    const Rect fullScreen{0, 0, 1440, 900};
    EXPECT_EQ(originY({1200, 2, 24, 24}, 400, belowTopPanel), 28);
    EXPECT_EQ(originY({1200, 2, 24, 24}, 400, fullScreen), 26);
    EXPECT_EQ(originY({1200, 872, 24, 24}, 400, aboveBottomPanel), 468);
    EXPECT_EQ(originY({1200, 872, 24, 24}, 400, fullScreen), 472);
    // The pointer alone (no icon geometry).
    EXPECT_EQ(originY({1210, 12, 0, 0}, 400, fullScreen), 12);
    EXPECT_EQ(originY({1210, 12, 0, 0}, 400, belowTopPanel), 28);
    EXPECT_EQ(originY({1210, 890, 0, 0}, 400, aboveBottomPanel), 468);
    // Taller than the room: kept on the screen, top edge first.
    EXPECT_EQ(originY({1200, 2, 24, 24}, 880, belowTopPanel), 28);
    EXPECT_EQ(originY({1200, 872, 24, 24}, 1000, aboveBottomPanel), 0);
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

TEST(PopoverFitTest, WidthWidensForItsTextsWithinTheScreen) {
    using PopoverFit::width;
    EXPECT_EQ(width(300, 1280), 386);  // never narrower than the design
    EXPECT_EQ(width(420, 1280), 420);
    EXPECT_EQ(width(700, 1280), 480);  // wider texts wrap instead
    EXPECT_EQ(width(420, 360), 360);   // a small screen wins over the minimum
    EXPECT_EQ(width(420, 0), 420);     // no screen known
}

// Fit holds the scale and whether the line wraps. 330 into 320 needs 0.97, which a 0.9 minimum
// permits; 400 needs 0.8, so the line wraps at full size instead of shrinking first.
TEST(PopoverFitTest, ALineShrinksWithinItsScaleThenWraps) {
    using PopoverFit::fitLine;
    using Fit = PopoverFit::LineFit;
    EXPECT_EQ(fitLine(300, 320, 1), Fit{});
    EXPECT_EQ(fitLine(330, 320, 1), (Fit{1, true}));  // the design's rows never shrink
    const Fit shrunk = fitLine(330, 320, 0.9);
    EXPECT_FALSE(shrunk.wraps);
    EXPECT_NEAR(shrunk.scale, 320.0 / 330, 1e-9);
    EXPECT_EQ(fitLine(400, 320, 0.9), (Fit{1, true}));
    // A model that allows 80 % still stops at 90 %.
    EXPECT_EQ(fitLine(380, 320, 0.8), (Fit{1, true}));
}

// The first two arguments add up, 400 + 60 = 460, and the third caps the sum and turns scrolling
// on. A cap of 0 means the screen is unknown and sets no limit.
TEST(PopoverFitTest, HeightScrollsOnlyPastTheScreen) {
    using PopoverFit::height;
    using Height = PopoverFit::Height;
    EXPECT_EQ(height(400, 60, 800), (Height{460, false}));
    EXPECT_EQ(height(400, 60, 300), (Height{300, true}));
    EXPECT_EQ(height(400, 60, 0), (Height{460, false}));
}

}  // namespace
}  // namespace tallyglass

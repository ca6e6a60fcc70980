#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/Catalogue.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {

// The ring gauge's arc as plain numbers: how much of the circle it covers, how much of that its
// centre line covers once the round caps are allowed for, and the caps themselves. Angles are
// degrees, clockwise, with 0 at 3 o'clock (the start of a circle's outline).
struct LimitRingGeometry {
    static constexpr double defaultSize = 72;
    static constexpr double defaultLineWidth = 8;

    double fraction = 0;         // 0...1 of the circle
    double trimmedFraction = 0;  // 0...1: the centre line, before the caps
    bool usesRoundCaps = false;

    explicit LimitRingGeometry(std::optional<double> percent, double size = defaultSize,
                               double lineWidth = defaultLineWidth);

    // The angle half a line width spans on the ring: each round cap reaches that far.
    static double capAlignmentDegrees(double size = defaultSize,
                                      double lineWidth = defaultLineWidth);
    // Where the arc's centre line starts: 12 o'clock (-90), moved on by one cap with round caps so
    // the visible arc, caps included, starts exactly at 12 o'clock.
    double rotationDegrees(double size = defaultSize, double lineWidth = defaultLineWidth) const;

    friend bool operator==(const LimitRingGeometry&, const LimitRingGeometry&) = default;
};

namespace LimitRing {

inline constexpr std::string_view accessibilityIdentifier = "weeklyRemainingRing";
// Marked for the catalogue: the ring's accessible name is its translation.
inline constexpr const char* accessibilityLabel = Catalogue::marked("Weekly remaining ring");

// Secondary without a percentage; green, orange or red by the percentage's band.
PopoverColor color(std::optional<double> percent);
// The percentage text, or "Unknown".
std::string accessibilityValue(std::optional<double> percent);

}  // namespace LimitRing
}  // namespace tallyglass

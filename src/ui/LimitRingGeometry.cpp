/*
 * Turns a percentage into the numbers an arc is drawn with, shortening its centre line so that
 * round caps don't add to the share shown. The constructor's choice of caps also decides the start
 * angle, so rotationDegrees needs the size and line width the constructor was given.
 */
#include "ui/LimitRingGeometry.h"

#include <algorithm>
#include <numbers>

#include "limits/QuotaIndicatorSlots.h"
#include "text/Formatters.h"

namespace tallyglass {
namespace {

// Never below 1, so a line as wide as the ring can't lead to a division by zero.
double radius(double size, double lineWidth) {
    return std::max(1.0, (size - lineWidth) / 2);
}

}  // namespace

LimitRingGeometry::LimitRingGeometry(std::optional<double> percent, double size, double lineWidth) {
    const double p = percent.value_or(0);
    fraction = std::min(1.0, std::max(0.0, p / 100));
    // The share of the circumference the two round caps add together.
    const double caps = lineWidth / (2 * std::numbers::pi * radius(size, lineWidth));
    if (fraction == 0 || fraction == 1) {
        trimmedFraction = fraction;
        // A full circle has no ends, so nothing is taken off for caps.
        usesRoundCaps = fraction == 1;
    } else if (fraction <= caps) {
        // The caps alone would cover more than this share, so the ends stay flat.
        trimmedFraction = fraction;
        usesRoundCaps = false;
    } else {
        // At the default size the radius is 32 and the caps add about 0.04: 50% gives a centre
        // line of about 0.46.
        trimmedFraction = fraction - caps;
        usesRoundCaps = true;
    }
}

double LimitRingGeometry::capAlignmentDegrees(double size, double lineWidth) {
    return (lineWidth / 2) / radius(size, lineWidth) * 180 / std::numbers::pi;
}

double LimitRingGeometry::rotationDegrees(double size, double lineWidth) const {
    return -90 + (usesRoundCaps ? capAlignmentDegrees(size, lineWidth) : 0);
}

namespace LimitRing {

PopoverColor color(std::optional<double> percent) {
    return percent ? StatusPopoverTexts::bandTint(QuotaIndicatorSlots::band(*percent))
                   : PopoverColor::secondary;
}

std::string accessibilityValue(std::optional<double> percent) {
    // TRANSLATORS: the ring's value when no percentage is known.
    return percent ? DisplayFormatters::percentage(*percent) : Catalogue::tr("Unknown");
}

}  // namespace LimitRing
}  // namespace tallyglass

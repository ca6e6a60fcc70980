/*
 * Turns a remaining percentage into a count of filled slots out of nine, and that count into a
 * band, so bands change at slot edges: 22% fills two slots (ceil of 1.98) and is caution, 23%
 * fills three and is healthy. The two band functions yield only alarm, caution or healthy.
 */
#include "limits/QuotaIndicatorSlots.h"

#include <algorithm>
#include <cmath>

namespace tallyglass {

std::string_view rawName(QuotaIndicatorBand band) {
    switch (band) {
        case QuotaIndicatorBand::unknown:
            return "unknown";
        case QuotaIndicatorBand::healthy:
            return "healthy";
        case QuotaIndicatorBand::caution:
            return "caution";
        case QuotaIndicatorBand::alarm:
            return "alarm";
        case QuotaIndicatorBand::failed:
            return "failed";
    }
    return "unknown";
}

QuotaIndicatorBand quotaIndicatorBand(std::int64_t filledSlots) {
    if (filledSlots <= 1) {
        return QuotaIndicatorBand::alarm;
    }
    if (filledSlots == 2) {
        return QuotaIndicatorBand::caution;
    }
    return QuotaIndicatorBand::healthy;
}

namespace QuotaIndicatorSlots {

std::int64_t filledSlots(double remainingPercent) {
    double fraction = remainingPercent / 100;
    // NaN is treated as no data left; clamp alone would pass it through.
    if (std::isnan(fraction)) {
        return 0;
    }
    // Bounding comes before the cast below: infinite input becomes 0 or 1 here, while converting
    // an out-of-range double to an integer is undefined.
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction <= 0) {
        return 0;
    }
    auto slots = static_cast<std::int64_t>(std::ceil(fraction * static_cast<double>(totalSlots)));
    return std::clamp<std::int64_t>(slots, 1, totalSlots);
}

QuotaIndicatorBand band(double remainingPercent) {
    return quotaIndicatorBand(filledSlots(remainingPercent));
}

}  // namespace QuotaIndicatorSlots
}  // namespace tallyglass

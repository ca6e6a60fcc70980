#pragma once

#include <cstdint>
#include <string_view>

namespace tallyglass {

enum class QuotaIndicatorBand { unknown, healthy, caution, alarm, failed };

// The case name, e.g. "caution".
std::string_view rawName(QuotaIndicatorBand band);
// n <= 1 alarm, n == 2 caution, n >= 3 healthy.
QuotaIndicatorBand quotaIndicatorBand(std::int64_t filledSlots);

namespace QuotaIndicatorSlots {

inline constexpr std::int64_t totalSlots = 9;

// 0 for p <= 0; otherwise ceil(clamp(p / 100, 0, 1) * 9) clamped to 1...9, in that order.
std::int64_t filledSlots(double remainingPercent);
QuotaIndicatorBand band(double remainingPercent);

}  // namespace QuotaIndicatorSlots
}  // namespace tallyglass

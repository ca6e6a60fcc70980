/*
 * Pins the mapping from a percentage to a count of filled slots out of nine, and from that count
 * to an alarm, caution or healthy band.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "limits/QuotaIndicatorSlots.h"

namespace tallyglass {
namespace {

TEST(QuotaIndicatorSlotsTest, SlotsAndBandsAtTheBoundaries) {
    struct Row {
        double percent;
        std::int64_t slots;
        QuotaIndicatorBand band;
    };
    using B = QuotaIndicatorBand;
    // The expected counts follow percent * 9 / 100 rounded up and held between 0 and 9. So 11.11
    // gives 0.9999 and one slot, while 11.12 gives 1.0008 and two, which also moves the band. NaN
    // has no order against other numbers, so it needs a settled result: 0 and alarm.
    const Row rows[] = {
        {0, 0, B::alarm},
        {-5, 0, B::alarm},
        {0.0001, 1, B::alarm},
        {10, 1, B::alarm},
        {11.11, 1, B::alarm},
        {11.12, 2, B::caution},
        {20, 2, B::caution},
        {22.22, 2, B::caution},
        {22.23, 3, B::healthy},
        {100.0 / 3, 4, B::healthy},  // the double nearest 100/3 lies just above 3 slots
        {50, 5, B::healthy},
        {88.88, 8, B::healthy},
        {88.89, 9, B::healthy},
        {100, 9, B::healthy},
        {150, 9, B::healthy},
        {std::numeric_limits<double>::infinity(), 9, B::healthy},
        {-std::numeric_limits<double>::infinity(), 0, B::alarm},
        {std::nan(""), 0, B::alarm},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(QuotaIndicatorSlots::filledSlots(row.percent), row.slots) << row.percent;
        EXPECT_EQ(QuotaIndicatorSlots::band(row.percent), row.band) << row.percent;
    }
}

TEST(QuotaIndicatorSlotsTest, BandFromSlotCount) {
    // One slot or fewer is alarm, two is caution, three or more is healthy; counts outside 0 to 9
    // fall into the nearest end band.
    EXPECT_EQ(quotaIndicatorBand(-1), QuotaIndicatorBand::alarm);
    EXPECT_EQ(quotaIndicatorBand(0), QuotaIndicatorBand::alarm);
    EXPECT_EQ(quotaIndicatorBand(1), QuotaIndicatorBand::alarm);
    EXPECT_EQ(quotaIndicatorBand(2), QuotaIndicatorBand::caution);
    EXPECT_EQ(quotaIndicatorBand(3), QuotaIndicatorBand::healthy);
    EXPECT_EQ(quotaIndicatorBand(9), QuotaIndicatorBand::healthy);
    EXPECT_EQ(quotaIndicatorBand(42), QuotaIndicatorBand::healthy);
    EXPECT_EQ(QuotaIndicatorSlots::totalSlots, 9);
    EXPECT_EQ(rawName(QuotaIndicatorBand::caution), "caution");
}

}  // namespace
}  // namespace tallyglass

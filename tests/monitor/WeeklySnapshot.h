#pragma once

#include "limits/RateLimitSnapshot.h"

namespace tallyglass::testing {

// A weekly snapshot with only what the notification texts read.
inline RateLimitSnapshot weeklySnapshot(double remainingPercent, double checkedAt,
                                        double resetsAt = 0) {
    RateLimitSnapshot s;
    s.limitId = "codex";
    s.remainingPercent = remainingPercent;
    s.usedPercent = 100 - remainingPercent;
    s.checkedAt = instantFromSeconds(checkedAt);
    s.resetsAt = instantFromSeconds(resetsAt);
    return s;
}

}  // namespace tallyglass::testing

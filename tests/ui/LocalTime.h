#pragma once

#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "support/Instant.h"

namespace tallyglass::testing {

// The instant of a wall-clock time in a zone, so tables read as the times they are about.
inline Instant localInstant(const char* zone, int year, int month, int day, int hour, int minute,
                            int second = 0) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone(zone), status);
    calendar.clear();
    calendar.set(year, month - 1, day, hour, minute, second);
    return instantFromSeconds(calendar.getTime(status) / 1000);
}

}  // namespace tallyglass::testing

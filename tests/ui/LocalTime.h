#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/Instant.h"

namespace tallyglass::testing {

// The instant of a wall-clock time in a zone, so tables read as the times they are about. The C
// library converts in the process's zone: TZ is set for the conversion and put back after it, so
// call it from one thread only (as tables and test bodies do).
inline Instant localInstant(const char* zone, int year, int month, int day, int hour, int minute,
                            int second = 0) {
    const char* current = std::getenv("TZ");
    const std::optional<std::string> saved =
        current ? std::optional<std::string>(current) : std::nullopt;
    setenv("TZ", zone, 1);
    tzset();
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    const std::time_t time = std::mktime(&local);
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    return instantFromSeconds(static_cast<double>(time));
}

}  // namespace tallyglass::testing

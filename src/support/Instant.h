#pragma once

#include <chrono>

namespace tallyglass {

// Instants are seconds since 1970-01-01 00:00:00 UTC, fractions allowed, as on the wire.
using Seconds = std::chrono::duration<double>;
using Instant = std::chrono::time_point<std::chrono::system_clock, Seconds>;

constexpr Instant instantFromSeconds(double secondsSinceEpoch) {
    return Instant(Seconds(secondsSinceEpoch));
}

constexpr double secondsSinceEpoch(Instant instant) {
    return instant.time_since_epoch().count();
}

inline Instant currentInstant() {
    return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now());
}

}  // namespace tallyglass

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Instant.h"
#include "support/JsonReading.h"

namespace tallyglass {

// The rate-limit payload of the app-server: the result of "account/rateLimits/read", the params
// of "account/rateLimits/updated", and the content of a fixture file. Members carry everything the
// app-server sends, also what nothing here interprets.

struct RateLimitWindow {
    static constexpr std::int64_t weekMinutes = 10080;

    double usedPercent = 0;
    std::int64_t windowDurationMins = 0;
    double resetsAt = 0;  // seconds since 1970-01-01 00:00:00 UTC

    // 100 - usedPercent, clamped to 0...100.
    double remainingPercent() const;
    Instant resetDate() const { return instantFromSeconds(resetsAt); }

    friend bool operator==(const RateLimitWindow&, const RateLimitWindow&) = default;
};

struct RateLimitCredits {
    std::optional<bool> hasCredits;
    std::optional<bool> unlimited;
    std::optional<std::string> balance;

    friend bool operator==(const RateLimitCredits&, const RateLimitCredits&) = default;
};

struct RateLimitBucket {
    std::string limitId;
    std::optional<std::string> limitName;
    std::optional<RateLimitWindow> primary;
    std::optional<RateLimitWindow> secondary;
    std::optional<RateLimitCredits> credits;
    std::optional<std::string> planType;
    std::optional<std::string> rateLimitReachedType;

    // The secondary window if it lasts a week, else the primary if it does, else the secondary
    // whatever its length (or nothing).
    std::optional<RateLimitWindow> weeklyWindow() const;

    friend bool operator==(const RateLimitBucket&, const RateLimitBucket&) = default;
};

struct RateLimitResetCredit {
    std::optional<std::string> id;
    std::optional<std::string> resetType;
    std::optional<std::string> status;
    std::optional<double> grantedAt;
    std::optional<double> expiresAt;
    std::optional<std::string> title;
    std::optional<std::string> description;

    // Exactly the status "available".
    bool isAvailable() const;
    std::optional<Instant> expiryDate() const;

    friend bool operator==(const RateLimitResetCredit&, const RateLimitResetCredit&) = default;
};

struct RateLimitResetCredits {
    std::int64_t availableCount = 0;  // as sent; absent reads as 0
    std::optional<std::vector<RateLimitResetCredit>> credits;

    // The earliest expiry among available credits that have one.
    std::optional<Instant> earliestAvailableExpiry() const;

    friend bool operator==(const RateLimitResetCredits&, const RateLimitResetCredits&) = default;
};

struct RateLimitsEnvelope {
    std::optional<RateLimitBucket> rateLimits;
    std::optional<std::map<std::string, RateLimitBucket>> rateLimitsByLimitId;
    std::optional<RateLimitResetCredits> rateLimitResetCredits;

    // Reads the payload as a whole or throws DecodingError naming the member's path.
    static RateLimitsEnvelope decode(const json::Value& value);
    static RateLimitsEnvelope decodeText(std::string_view text);

    friend bool operator==(const RateLimitsEnvelope&, const RateLimitsEnvelope&) = default;
};

namespace json {

template <>
struct JsonDecoder<RateLimitWindow> {
    static RateLimitWindow decode(const Value& value, const Path& path);
};
template <>
struct JsonDecoder<RateLimitCredits> {
    static RateLimitCredits decode(const Value& value, const Path& path);
};
template <>
struct JsonDecoder<RateLimitBucket> {
    static RateLimitBucket decode(const Value& value, const Path& path);
};
template <>
struct JsonDecoder<RateLimitResetCredit> {
    static RateLimitResetCredit decode(const Value& value, const Path& path);
};
template <>
struct JsonDecoder<RateLimitResetCredits> {
    static RateLimitResetCredits decode(const Value& value, const Path& path);
};
template <>
struct JsonDecoder<RateLimitsEnvelope> {
    static RateLimitsEnvelope decode(const Value& value, const Path& path);
};

}  // namespace json
}  // namespace tallyglass

/*
 * Turns the JSON rate-limit payload into plain value structs and answers small questions about
 * them, such as which window counts as weekly or when the next usable credit expires. Decoding
 * starts at the envelope and descends through one JsonDecoder specialization per record, handing a
 * path down so that a failure can name the member it arose at. Absent optional members become
 * empty optionals, while a missing required member or a wrong kind throws and fails the whole
 * payload. The structs hold values as decoded; derived figures are computed on request.
 */
#include "limits/RateLimitModels.h"

#include <algorithm>

#include "support/Text.h"

namespace tallyglass {

using namespace json;

double RateLimitWindow::remainingPercent() const {
    // A usedPercent of 120 gives 0 and one of -5 gives 100; usedPercent itself keeps the value as
    // sent.
    return std::clamp(100.0 - usedPercent, 0.0, 100.0);
}

std::optional<RateLimitWindow> RateLimitBucket::weeklyWindow() const {
    // Length is tested before position, so a primary of 10080 minutes beside a secondary of 300 is
    // still found as the weekly window.
    if (secondary && secondary->windowDurationMins == RateLimitWindow::weekMinutes) {
        return secondary;
    }
    if (primary && primary->windowDurationMins == RateLimitWindow::weekMinutes) {
        return primary;
    }
    // A lone primary of 300 minutes gives nothing here. The snapshot code relies on that empty
    // result to recognise a bucket with a short window alone.
    return secondary;
}

bool RateLimitResetCredit::isAvailable() const {
    // A credit sent without a status counts as not available.
    return status && *status == "available";
}

std::optional<Instant> RateLimitResetCredit::expiryDate() const {
    if (!expiresAt) {
        return std::nullopt;
    }
    return instantFromSeconds(*expiresAt);
}

std::optional<Instant> RateLimitResetCredits::earliestAvailableExpiry() const {
    // No list and an empty list give the same answer: no expiry.
    if (!credits) {
        return std::nullopt;
    }
    std::optional<Instant> earliest;
    for (const auto& credit : *credits) {
        if (!credit.isAvailable()) {
            continue;
        }
        // Credits without an expiry are passed over rather than treated as earliest. With
        // available credits expiring at 300 and 200 and a spent one at 100, the result is 200.
        if (auto expiry = credit.expiryDate(); expiry && (!earliest || *expiry < *earliest)) {
            earliest = expiry;
        }
    }
    return earliest;
}

RateLimitsEnvelope RateLimitsEnvelope::decode(const json::Value& value) {
    // The json:: qualifier is needed: a plain decode would find this struct's own member first.
    return json::decode<RateLimitsEnvelope>(value);
}

RateLimitsEnvelope RateLimitsEnvelope::decodeText(std::string_view text) {
    return json::decodeText<RateLimitsEnvelope>(text);
}

namespace json {
namespace {

// Texts of the peer are cleaned as they enter, before any view, notice or store sees them.
std::string cleanedName(std::string_view text) {
    // Identifiers pass through here too, so later comparisons of limit ids and statuses see the
    // cleaned text.
    return cleanedOutsideText(text, kOutsideNameLimit);
}

std::optional<std::string> optionalName(const Value& object, std::string_view key,
                                        const Path& path) {
    auto text = optionalString(object, key, path);
    // Keeps an absent name apart from one that is present but empty.
    return text ? std::optional(cleanedName(*text)) : std::nullopt;
}

std::optional<std::string> optionalDescription(const Value& object, std::string_view key,
                                               const Path& path) {
    auto text = optionalString(object, key, path);
    return text ? std::optional(cleanedOutsideText(*text, kOutsideTextLimit)) : std::nullopt;
}

// Reads a nested record that may be absent. Once present it is decoded in full, so a fault inside
// it throws instead of quietly dropping the record.
template <class T>
std::optional<T> optionalRecord(const Value& object, std::string_view key, const Path& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return JsonDecoder<T>::decode(*member, memberPath(parent, key));
}

// A window whose length or reset instant is missing or null is read as no window at all: the
// real app-server sends {"usedPercent":0,"windowDurationMins":null,"resetsAt":0} for a window it
// cannot size, and that must not fail the weekly window beside it. Wrong kinds still fail.
std::optional<RateLimitWindow> optionalWindow(const Value& object, std::string_view key,
                                              const Path& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    const auto path = memberPath(parent, key);
    const auto& window = requireObject(*member, path);
    const auto usedPath = memberPath(path, "usedPercent");
    // Read before the length and reset are looked at, so a missing usedPercent throws even for a
    // window that would be dropped below.
    double used = readNumber(requiredMember(window, "usedPercent", path), usedPath);
    auto duration = optionalInteger(window, "windowDurationMins", path);
    auto resetsAt = optionalNumber(window, "resetsAt", path);
    // Tests presence, not value: a resetsAt of 0 with a length of 300 still makes a window, while
    // a null length drops it.
    if (!duration || !resetsAt) {
        return std::nullopt;
    }
    return RateLimitWindow{used, *duration, *resetsAt};
}

}  // namespace

// The strict counterpart of optionalWindow: a missing length or reset throws here. Buckets read
// their windows through optionalWindow, so its leniency does not apply to a window decoded
// directly.
RateLimitWindow JsonDecoder<RateLimitWindow>::decode(const Value& value, const Path& path) {
    const auto& object = requireObject(value, path);
    return {
        readNumber(requiredMember(object, "usedPercent", path), memberPath(path, "usedPercent")),
        readInteger(requiredMember(object, "windowDurationMins", path),
                    memberPath(path, "windowDurationMins")),
        readNumber(requiredMember(object, "resetsAt", path), memberPath(path, "resetsAt")),
    };
}

RateLimitCredits JsonDecoder<RateLimitCredits>::decode(const Value& value, const Path& path) {
    const auto& object = requireObject(value, path);
    return {
        optionalBool(object, "hasCredits", path),
        optionalBool(object, "unlimited", path),
        optionalName(object, "balance", path),
    };
}

RateLimitBucket JsonDecoder<RateLimitBucket>::decode(const Value& value, const Path& path) {
    const auto& object = requireObject(value, path);
    RateLimitBucket bucket;
    // The one required member of a bucket; without a limitId the bucket cannot be matched to a
    // limit, and decoding fails.
    bucket.limitId = cleanedName(
        readString(requiredMember(object, "limitId", path), memberPath(path, "limitId")));
    bucket.limitName = optionalName(object, "limitName", path);
    bucket.primary = optionalWindow(object, "primary", path);
    bucket.secondary = optionalWindow(object, "secondary", path);
    bucket.credits = optionalRecord<RateLimitCredits>(object, "credits", path);
    bucket.planType = optionalName(object, "planType", path);
    bucket.rateLimitReachedType = optionalName(object, "rateLimitReachedType", path);
    return bucket;
}

RateLimitResetCredit JsonDecoder<RateLimitResetCredit>::decode(const Value& value,
                                                               const Path& path) {
    const auto& object = requireObject(value, path);
    // Values fill the struct by position. Several neighbours share a type, so swapping two lines
    // here or two members in the struct would compile and mix them up.
    return {
        optionalName(object, "id", path),
        optionalName(object, "resetType", path),
        optionalName(object, "status", path),
        optionalNumber(object, "grantedAt", path),
        optionalNumber(object, "expiresAt", path),
        optionalName(object, "title", path),
        optionalDescription(object, "description", path),
    };
}

RateLimitResetCredits JsonDecoder<RateLimitResetCredits>::decode(const Value& value,
                                                                 const Path& path) {
    const auto& object = requireObject(value, path);
    RateLimitResetCredits summary;
    // Taken as sent and not checked against the length of the list below, which may be absent
    // while the count is not 0.
    summary.availableCount = optionalInteger(object, "availableCount", path).value_or(0);
    if (const auto* list = optionalMember(object, "credits")) {
        const auto listPath = memberPath(path, "credits");
        const auto& items = requireArray(*list, listPath);
        // Built only when the member is present, so an empty array gives an empty list and an
        // absent member gives no list. A single faulty entry throws and fails the payload.
        std::vector<RateLimitResetCredit> credits;
        credits.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            credits.push_back(
                JsonDecoder<RateLimitResetCredit>::decode(items[i], indexPath(listPath, i)));
        }
        summary.credits = std::move(credits);
    }
    return summary;
}

RateLimitsEnvelope JsonDecoder<RateLimitsEnvelope>::decode(const Value& value, const Path& path) {
    const auto& object = requireObject(value, path);
    RateLimitsEnvelope envelope;
    // The single bucket and the map are both kept when both are sent; choosing between them is
    // left to RateLimitSnapshot::mainCodexWeekly.
    envelope.rateLimits = optionalRecord<RateLimitBucket>(object, "rateLimits", path);
    if (const auto* map = optionalMember(object, "rateLimitsByLimitId")) {
        const auto mapPath = memberPath(path, "rateLimitsByLimitId");
        const auto& buckets = requireObject(*map, mapPath);
        // Ordered by key, which gives the snapshot's extra limits their stable order.
        std::map<std::string, RateLimitBucket> byId;
        for (const auto& [key, bucket] : buckets.get_object()) {
            // Map values are required: a null entry fails like any missing required value.
            const auto entryPath = memberPath(mapPath, key);
            if (bucket.is_null()) {
                fail(entryPath, "required member is null");
            }
            // The path carries the raw key, the map the cleaned one. If two raw keys clean to the
            // same text, emplace keeps the first. The key is not compared with the bucket's own
            // limitId.
            byId.emplace(cleanedName(key), JsonDecoder<RateLimitBucket>::decode(bucket, entryPath));
        }
        envelope.rateLimitsByLimitId = std::move(byId);
    }
    envelope.rateLimitResetCredits =
        optionalRecord<RateLimitResetCredits>(object, "rateLimitResetCredits", path);
    return envelope;
}

}  // namespace json
}  // namespace tallyglass

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/Error.h"

namespace tallyglass::json {

// Strict, kind-checked reading of nlohmann values. nlohmann's get<>() converts silently
// (10080.7 becomes 10080, true becomes 1); these helpers never do. Every failure is a
// DecodingError whose text starts with the member's dotted path.
//
// Integers: a JSON integer within the signed 64-bit range, or a number written with a zero
// fraction (10080.0) whose value is a whole number in that range, as the platform JSON readers of
// other front ends accept it. Any other fraction, and anything out of range, is a wrong kind.

// Parses text; malformed JSON and invalid UTF-8 fail with the parser's message.
nlohmann::json parse(std::string_view text);

[[noreturn]] void fail(const std::string& path, const std::string& problem);
std::string kindName(const nlohmann::json& value);
std::string memberPath(const std::string& parent, std::string_view member);

const nlohmann::json& requireObject(const nlohmann::json& value, const std::string& path);

// nullptr when the key is missing or null.
const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key);
const nlohmann::json& requiredMember(const nlohmann::json& object, std::string_view key,
                                     const std::string& path);

std::string readString(const nlohmann::json& value, const std::string& path);
double readNumber(const nlohmann::json& value, const std::string& path);
std::int64_t readInteger(const nlohmann::json& value, const std::string& path);
bool readBool(const nlohmann::json& value, const std::string& path);
// True when the value is an integer by the rule above (no failure).
bool isInteger(const nlohmann::json& value);
std::optional<std::int64_t> integerValue(const nlohmann::json& value);

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key,
                                          const std::string& parent);
std::optional<double> optionalNumber(const nlohmann::json& object, std::string_view key,
                                     const std::string& parent);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view key,
                                            const std::string& parent);
std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key,
                                 const std::string& parent);

// The reader of a record type T: JsonDecoder<T>::decode(value, path) returns T or throws
// DecodingError. Specialised by each record that is read from JSON.
template <class T>
struct JsonDecoder;

template <class T>
T decode(const nlohmann::json& value, const std::string& path = {}) {
    return JsonDecoder<T>::decode(value, path);
}

template <class T>
T decodeText(std::string_view text) {
    return JsonDecoder<T>::decode(parse(text), {});
}

}  // namespace tallyglass::json

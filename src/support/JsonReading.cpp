#include "support/JsonReading.h"

#include <cmath>
#include <limits>

namespace tallyglass::json {

nlohmann::json parse(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError(std::string("The data is not valid JSON: ") + e.what());
    }
}

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw DecodingError((path.empty() ? std::string("(top level)") : path) + ": " + problem);
}

std::string kindName(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::object:
            return "an object";
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::boolean:
            return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "an integer";
        case nlohmann::json::value_t::number_float:
            return "a number with a fraction";
        case nlohmann::json::value_t::binary:
            return "binary data";
        case nlohmann::json::value_t::discarded:
            return "nothing";
    }
    return "an unknown value";
}

std::string memberPath(const std::string& parent, std::string_view member) {
    if (parent.empty()) {
        return std::string(member);
    }
    std::string path;
    path.reserve(parent.size() + 1 + member.size());
    path.append(parent).append(".").append(member);
    return path;
}

const nlohmann::json& requireObject(const nlohmann::json& value, const std::string& path) {
    if (!value.is_object()) {
        fail(path, "expected an object, found " + kindName(value));
    }
    return value;
}

const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

const nlohmann::json& requiredMember(const nlohmann::json& object, std::string_view key,
                                     const std::string& path) {
    auto it = object.find(key);
    if (it == object.end()) {
        fail(memberPath(path, key), "required member is missing");
    }
    if (it->is_null()) {
        fail(memberPath(path, key), "required member is null");
    }
    return *it;
}

std::string readString(const nlohmann::json& value, const std::string& path) {
    if (!value.is_string()) {
        fail(path, "expected a string, found " + kindName(value));
    }
    return value.get<std::string>();
}

double readNumber(const nlohmann::json& value, const std::string& path) {
    if (!value.is_number()) {
        fail(path, "expected a number, found " + kindName(value));
    }
    return value.get<double>();
}

std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            auto unsignedValue = value.get<std::uint64_t>();
            if (unsignedValue >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(unsignedValue);
        }
        case nlohmann::json::value_t::number_float: {
            double d = value.get<double>();
            // -2^63 is exact as a double; 2^63 is the first value past the range.
            constexpr double kLimit = 9223372036854775808.0;
            if (!std::isfinite(d) || d != std::trunc(d) || d < -kLimit || d >= kLimit) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

bool isInteger(const nlohmann::json& value) {
    return integerValue(value).has_value();
}

std::int64_t readInteger(const nlohmann::json& value, const std::string& path) {
    if (auto integer = integerValue(value)) {
        return *integer;
    }
    if (value.is_number()) {
        fail(path, "expected a whole number within 64 bits, found " + value.dump());
    }
    fail(path, "expected an integer, found " + kindName(value));
}

bool readBool(const nlohmann::json& value, const std::string& path) {
    if (!value.is_boolean()) {
        fail(path, "expected a boolean, found " + kindName(value));
    }
    return value.get<bool>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key,
                                          const std::string& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return readString(*member, memberPath(parent, key));
}

std::optional<double> optionalNumber(const nlohmann::json& object, std::string_view key,
                                     const std::string& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return readNumber(*member, memberPath(parent, key));
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view key,
                                            const std::string& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return readInteger(*member, memberPath(parent, key));
}

std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key,
                                 const std::string& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return readBool(*member, memberPath(parent, key));
}

}  // namespace tallyglass::json

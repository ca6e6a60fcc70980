#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appserver/CodexAppServerError.h"
#include "support/JsonReading.h"

namespace tallyglass {

// The result of "initialize": any JSON value, nothing read from it.
struct EmptyDecodable {
    friend bool operator==(const EmptyDecodable&, const EmptyDecodable&) = default;
};

struct AppServerErrorPayload {
    std::int64_t code = 0;
    std::string message;

    friend bool operator==(const AppServerErrorPayload&, const AppServerErrorPayload&) = default;
};

template <class Result>
struct AppServerResponse {
    std::int64_t id = 0;
    std::optional<Result> result;
    std::optional<AppServerErrorPayload> error;

    friend bool operator==(const AppServerResponse&, const AppServerResponse&) = default;
};

namespace json {

template <>
struct JsonDecoder<EmptyDecodable> {
    static EmptyDecodable decode(const Value&, const Path&) { return {}; }
};

template <>
struct JsonDecoder<AppServerErrorPayload> {
    static AppServerErrorPayload decode(const Value& value, const Path& path) {
        const auto& object = requireObject(value, path);
        return {readInteger(requiredMember(object, "code", path), memberPath(path, "code")),
                readString(requiredMember(object, "message", path), memberPath(path, "message"))};
    }
};

template <class Result>
struct JsonDecoder<AppServerResponse<Result>> {
    static AppServerResponse<Result> decode(const Value& value, const Path& path) {
        const auto& object = requireObject(value, path);
        AppServerResponse<Result> response;
        response.id = readInteger(requiredMember(object, "id", path), memberPath(path, "id"));
        if (const auto* result = optionalMember(object, "result")) {
            response.result = JsonDecoder<Result>::decode(*result, memberPath(path, "result"));
        }
        if (const auto* error = optionalMember(object, "error")) {
            response.error =
                JsonDecoder<AppServerErrorPayload>::decode(*error, memberPath(path, "error"));
        }
        return response;
    }
};

}  // namespace json

// Reads one response (a line without its line feed, or a whole document) and returns its result:
// a reader failure throws DecodingError; a present "error" wins and throws rpc(message); an absent
// or null "result" throws missingResult.
template <class Result>
Result resultOf(const AppServerResponse<Result>& response) {
    if (response.error) {
        throw CodexAppServerError::rpc(response.error->message);
    }
    if (!response.result) {
        throw CodexAppServerError::missingResult();
    }
    return *response.result;
}

template <class Result>
Result readResponse(std::string_view bytes) {
    return resultOf(json::decodeText<AppServerResponse<Result>>(bytes));
}

}  // namespace tallyglass

/*
 * Encodes the client's messages as single lines of JSON, sorts received lines by their shape, and
 * keeps the end of the child's stderr in a ring. A received line is parsed first, here in
 * classifyLine or piecewise in LineReader, and both pass the document to classifyMessage, so the
 * two paths agree on its kind. A response carries its document along undecoded, while a rate limit
 * update is decoded at once. Only StderrTail holds state between calls, and it takes no lock.
 */
#include "appserver/AppServerMessages.h"

#include <algorithm>
#include <cstring>

#include "appserver/CodexAppServerError.h"
#include "config/BuildIdentity.h"
#include "support/JsonReading.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <nlohmann/json.hpp>

namespace tallyglass {
namespace {

// ordered_json keeps the members in the order they are written.
std::string finish(const nlohmann::ordered_json& message) {
    // Without an indent dump() writes no line breaks and escapes a line feed inside a string, so
    // the one appended below is the only one in the message. It throws on a string that is not
    // valid UTF-8.
    std::string line = message.dump();
    line.push_back('\n');
    return line;
}

}  // namespace

ClientInfo ClientInfo::current() {
    ClientInfo info;
    info.version = BuildIdentity::current().displayText();
    return info;
}

std::string encodeLine(const InitializeRequest& request) {
    nlohmann::ordered_json clientInfo = nlohmann::ordered_json::object();
    clientInfo["name"] = request.clientInfo.name;
    clientInfo["title"] = request.clientInfo.title;
    clientInfo["version"] = request.clientInfo.version;
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    message["method"] = InitializeRequest::method;
    message["id"] = request.id;
    // A braced list of pairs that start with a string becomes an object, so params is
    // {"clientInfo":{...}} and not an array.
    message["params"] = {{"clientInfo", std::move(clientInfo)}};
    return finish(message);
}

std::string encodeLine(const InitializedNotification&) {
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    message["method"] = InitializedNotification::method;
    // Set explicitly because a default json value would be written as null, not {}.
    message["params"] = nlohmann::ordered_json::object();
    return finish(message);
}

std::string encodeLine(const EmptyParamsRequest& request) {
    // Written on every read, so assembled directly; the bytes are those of the encoder.
    std::string line = R"({"method":)";
    // Serialized for its quotes and escapes; the id is a plain number and needs neither. Method
    // "account/rateLimits/read" with id 7 gives
    // {"method":"account/rateLimits/read","id":7,"params":{}}.
    line += boost::json::serialize(boost::json::string_view(request.method));
    line += R"(,"id":)";
    line += std::to_string(request.id);
    line += R"(,"params":{}})";
    line.push_back('\n');
    return line;
}

std::string encodeMethodNotFound(std::string_view idJson) {
    std::string line = R"({"id":)";
    // Inserted unescaped, so it must already be JSON: a string id keeps its quotes, and 7 and "7"
    // stay different ids. The requestId that classifyMessage fills has this form.
    line += idJson;
    line += R"(,"error":{"code":-32601,"message":"method not found"}})";
    line.push_back('\n');
    return line;
}

std::int64_t extractRequestId(std::string_view encodedLine) {
    // Our own line of some dozens of bytes: parsed on the stack.
    unsigned char arena[1024];
    // Takes memory from the arena first and from the heap once that is used up. The parsed message
    // points into both, so it must stay declared after them and be destroyed before them.
    boost::json::monotonic_resource storage(arena, sizeof arena);
    boost::system::error_code error;
    const auto message = boost::json::parse(encodedLine, error, &storage);
    if (error) {
        json::parse(encodedLine);  // throws the reader's error with its place
    }
    if (const auto* object = message.if_object()) {
        if (const auto* member = object->if_contains("id")) {
            if (auto id = json::integerValue(*member)) {
                return *id;
            }
        }
    }
    throw CodexAppServerError::missingRequestId();
}

ClassifiedLine ClassifiedLine::notJsonLine(const json::ParseFailure& failure) {
    ClassifiedLine classified;
    classified.kind = Kind::notJson;
    // A line holds no line feed: its place is the column alone.
    classified.problem = "column " + std::to_string(failure.column) + ": " + failure.problem;
    return classified;
}

ClassifiedLine classifyLine(std::string_view line) {
    if (!holdsText(line)) {
        // Returned before parsing, since a blank line is no JSON text and would otherwise count as
        // notJson.
        return {};
    }
    json::StreamParser parser;
    parser.write(line);
    json::ParseFailure failure;
    if (auto message = parser.tryFinish(&failure)) {
        return classifyMessage(std::move(*message));
    }
    return ClassifiedLine::notJsonLine(failure);
}

ClassifiedLine classifyMessage(json::Document message) {
    ClassifiedLine classified;
    // The early returns below rely on this kind being set first.
    classified.kind = ClassifiedLine::Kind::withoutIdOrMethod;
    const auto* object = message.value().if_object();
    if (object == nullptr) {
        return classified;
    }
    const auto* method = object->if_contains("method");
    const bool hasMethod = method != nullptr && method->is_string();
    if (const auto* id = object->if_contains("id")) {
        // The server's own requests (approvals, questions to the user) carry ids of its own, which
        // may equal one of ours: a method makes the message a request, never a response.
        if (hasMethod && (id->is_string() || json::isInteger(*id))) {
            classified.kind = ClassifiedLine::Kind::serverRequest;
            classified.method = method->get_string();
            classified.requestId = json::toText(*id);
            return classified;
        }
        // Reached without a string method or with an id that cannot be answered:
        // {"id":5,"method":3} is a response, while a null id beside a string method goes on as a
        // notification.
        if (auto value = json::integerValue(*id)) {
            classified.kind = ClassifiedLine::Kind::response;
            classified.id = *value;
            // object, method and id point into message, so nothing may read them after this move.
            classified.message = std::move(message);
            return classified;
        }
    }
    if (!hasMethod) {
        return classified;
    }
    classified.method = method->get_string();
    classified.kind = ClassifiedLine::Kind::unhandledNotification;
    if (classified.method == rateLimitsUpdatedMethod) {
        try {
            const auto& params = json::requiredMember(message.value(), "params", {});
            json::requireObject(params, "params");
            // Decoded before the kind changes: if this throws, the kind is still
            // unhandledNotification and the envelope still empty.
            classified.envelope = json::decode<RateLimitsEnvelope>(params, "params");
            classified.kind = ClassifiedLine::Kind::rateLimitUpdate;
        } catch (const DecodingError&) {
            // An update that does not read is an ignored notification, not a failure.
        }
    }
    return classified;
}

void StderrTail::append(std::string_view bytes) {
    // Only the last maxBytes of such a chunk can survive, so it replaces the whole ring. Shorter
    // chunks take at most two passes of the loop below.
    if (bytes.size() >= maxBytes) {
        bytes = bytes.substr(bytes.size() - maxBytes);
        std::memcpy(ring_.data(), bytes.data(), maxBytes);
        start_ = 0;
        size_ = maxBytes;
        return;
    }
    while (!bytes.empty()) {
        std::size_t end = (start_ + size_) % maxBytes;
        std::size_t room = size_ < maxBytes ? maxBytes - size_ : 0;
        // Contiguous run from `end`, either into free space or over the oldest bytes.
        std::size_t run = std::min(bytes.size(), maxBytes - end);
        std::memcpy(ring_.data() + end, bytes.data(), run);
        // start_ stays 0 until the ring is full, so run exceeds room only when room is 0. With
        // 8000 bytes held, 500 more first fill the 192 free ones; the other 308 overwrite the
        // oldest from index 0, and start_ becomes 308.
        if (run <= room) {
            size_ += run;
        } else {
            size_ = maxBytes;
            start_ = (end + run) % maxBytes;
        }
        bytes.remove_prefix(run);
    }
}

void StderrTail::clear() {
    start_ = 0;
    size_ = 0;
}

std::string StderrTail::bytes() const {
    std::string out;
    out.reserve(size_);
    // The oldest bytes run from start_ to the array's end, the rest from index 0: a full ring with
    // start_ 308 gives 7884 bytes, then 308.
    std::size_t first = std::min(size_, maxBytes - start_);
    out.append(ring_.data() + start_, first);
    out.append(ring_.data(), size_ - first);
    return out;
}

std::optional<std::string> StderrTail::text() const {
    auto all = bytes();
    if (!isValidUtf8(all)) {
        return std::nullopt;
    }
    return all;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t codePoint;
        // The lead byte's high bits give the length, its low bits the first part of the code
        // point. E2 82 AC starts with 0x02, becomes 0x82, then 0x20AC.
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            codePoint = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            codePoint = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            codePoint = c & 0x07;
        } else {
            // A continuation byte (80 to BF) in lead position, or F8 and above.
            return false;
        }
        // Keeps the loop below from reading past the end; a sequence cut off there is invalid.
        if (n - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        // minimum is indexed by length, from 2 to 4. C0 80 decodes to 0, below the 0x80 that two
        // bytes require, and is refused.
        if (codePoint < minimum[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace tallyglass

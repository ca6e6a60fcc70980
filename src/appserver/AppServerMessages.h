#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "limits/RateLimitModels.h"
#include "support/JsonReading.h"

namespace tallyglass {

// The messages of the app-server exchange and their framing: one compact JSON object per line,
// line-feed terminated, no JSON-RPC version member. Pure functions over bytes; no I/O.

struct ClientInfo {
    std::string name = "tallyglass";
    std::string title = "Tallyglass";
    std::string version;  // BuildIdentity::current().displayText()

    static ClientInfo current();

    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

struct InitializeRequest {
    static constexpr std::string_view method = "initialize";
    std::int64_t id = 0;
    ClientInfo clientInfo;  // written as params.clientInfo
};

struct InitializedNotification {
    static constexpr std::string_view method = "initialized";
};

// A request without parameters; here only "account/rateLimits/read".
struct EmptyParamsRequest {
    std::string method;
    std::int64_t id = 0;
};

inline constexpr std::string_view readRateLimitsMethod = "account/rateLimits/read";
inline constexpr std::string_view rateLimitsUpdatedMethod = "account/rateLimits/updated";
// Asked after a read timed out: any answer, an error for an unknown method included, shows that
// the app-server itself still works and the read waited on Codex's usage service.
inline constexpr std::string_view livenessProbeMethod = "tallyglass/probe";

// The longest line taken from the app-server, without its line feed. A real response is about a
// kilobyte; the cap keeps a child that writes without end from taking the memory with it.
inline constexpr std::size_t maxLineBytes = 16 * 1024 * 1024;

// Each gives the compact JSON text followed by one line feed, members in the order method, id,
// params.
std::string encodeLine(const InitializeRequest& request);
std::string encodeLine(const InitializedNotification& notification);
std::string encodeLine(const EmptyParamsRequest& request);

// The reply to a request of the server that this client does not serve: the JSON-RPC error
// -32601 "method not found" under the request's own id (given as its JSON text), and a line feed.
std::string encodeMethodNotFound(std::string_view idJson);

// The id an encoded request carries on the wire: parses the line and takes its integer "id";
// throws DecodingError when the text does not parse, missingRequestId when there is no such id.
std::int64_t extractRequestId(std::string_view encodedLine);

// What one received line is.
struct ClassifiedLine {
    enum class Kind {
        empty,                  // nothing, or only white space
        notJson,                // the line does not parse: a broken stream
        withoutIdOrMethod,      // not an object, or neither an integer id nor a method
        response,               // an integer "id" and no string "method"
        serverRequest,          // a string "method" with an integer or string "id": the server asks
        rateLimitUpdate,        // "account/rateLimits/updated" whose params read as an envelope
        unhandledNotification,  // any other method, or an update that does not read
    };

    Kind kind = Kind::empty;
    std::int64_t id = 0;                         // response
    std::string requestId;                       // serverRequest: its id as JSON text
    std::string method;                          // serverRequest, rateLimitUpdate, notifications
    std::optional<RateLimitsEnvelope> envelope;  // rateLimitUpdate
    std::optional<json::Document> message;       // response: the parsed line, read by the request
    std::string problem;                         // notJson: "column 5: invalid UTF-8"

    static ClassifiedLine notJsonLine(const json::ParseFailure& failure);
};

ClassifiedLine classifyLine(std::string_view line);
// The same for a line already parsed.
ClassifiedLine classifyMessage(json::Document message);

// Whether a piece of a line holds anything but white space (a line of none is empty).
inline bool holdsText(std::string_view piece) {
    return piece.find_first_not_of(" \t\r") != std::string_view::npos;
}

// Takes lines from chunks (the line feed is the only separator), and classifies each one, parsing
// its bytes as they arrive: a long line is never joined into one copy before it is parsed, so its
// cost stays linear and its memory is the parsed value's (the parser's working memory for long
// lines is given back at the next ordinary one). The cap counts the bytes of a line.
class LineReader {
public:
    explicit LineReader(std::size_t maxLineBytes = tallyglass::maxLineBytes)
        : maxLineBytes_(maxLineBytes) {}

    // Calls onLine(ClassifiedLine) for every completed line, in order, before returning. False
    // when a line grew past the cap: what was read of it is forgotten, its memory given back, and
    // the rest of the chunk is dropped.
    template <class OnLine>
    bool append(std::string_view chunk, OnLine&& onLine);

    void clear() {
        parser_.clear();
        lineBytes_ = 0;
        lineHoldsText_ = false;
        holdsLongLineMemory_ = false;
    }

private:
    // Lines up to this long leave the parser's working memory for the next one.
    static constexpr std::size_t keptLineBytes = 64 * 1024;

    std::size_t maxLineBytes_;
    std::size_t lineBytes_ = 0;
    bool lineHoldsText_ = false;
    bool holdsLongLineMemory_ = false;
    json::StreamParser parser_;
};

template <class OnLine>
bool LineReader::append(std::string_view chunk, OnLine&& onLine) {
    while (!chunk.empty()) {
        const auto feed = chunk.find('\n');
        const auto piece = feed == std::string_view::npos ? chunk.size() : feed;
        if (piece > maxLineBytes_ - lineBytes_) {
            clear();
            return false;
        }
        parser_.write(chunk.substr(0, piece));
        lineHoldsText_ = lineHoldsText_ || holdsText(chunk.substr(0, piece));
        if (feed == std::string_view::npos) {
            lineBytes_ += piece;
            return true;
        }
        const auto bytes = lineBytes_ + piece;
        const bool blank = !std::exchange(lineHoldsText_, false);
        lineBytes_ = 0;
        json::ParseFailure failure;
        auto message = parser_.tryFinish(&failure);
        // The parser keeps the working memory a line made it grow. What long lines took is kept
        // while they follow each other and given back at the first ordinary line, so that one
        // such line does not stay with the program for its lifetime.
        if (bytes > keptLineBytes) {
            holdsLongLineMemory_ = true;
        } else if (holdsLongLineMemory_) {
            parser_.clear();
            holdsLongLineMemory_ = false;
        }
        if (blank) {
            onLine(ClassifiedLine{});
        } else if (message) {
            onLine(classifyMessage(std::move(*message)));
        } else {
            onLine(ClassifiedLine::notJsonLine(failure));
        }
        chunk.remove_prefix(feed + 1);
    }
    return true;
}

// The last maxBytes bytes written to the child's standard error. Constant work per byte.
class StderrTail {
public:
    static constexpr std::size_t maxBytes = 8192;

    void append(std::string_view bytes);
    void clear();
    std::size_t size() const { return size_; }
    // The bytes in the order written.
    std::string bytes() const;
    // The bytes as text, or nothing when they are not valid UTF-8.
    std::optional<std::string> text() const;

private:
    std::array<char, maxBytes> ring_{};
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

bool isValidUtf8(std::string_view bytes);

}  // namespace tallyglass

/*
 * Parses JSON text fed in pieces and reads typed values out of the tree, turning failures into
 * DecodingError. StreamParser::write hands bytes to Boost.JSON and tracks line and column;
 * tryFinish then either moves the finished tree into a Document or reports where the text broke,
 * and resets the parser in both cases. The readers further down take a value with its Path, check
 * the kind and call fail on a mismatch. The optional readers accept a missing or null member but
 * still throw on a wrong kind.
 */
#include "support/JsonReading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

namespace tallyglass::json {
namespace {

// The parsed tree of a typical response (about a kilobyte) fits the first block.
constexpr std::size_t firstBlockBytes = 4096;

}  // namespace

// The tree lives in an arena that does not share ownership, so Boost.JSON frees it with the
// arena instead of walking it node by node.
struct Document::State {
    // The first block is part of the state: a typical document costs one allocation.
    unsigned char firstBlock[firstBlockBytes];
    // Declared after the block it starts in; a tree that outgrows the block continues in memory
    // from the heap.
    boost::json::monotonic_resource arena{firstBlock, sizeof firstBlock};
    std::optional<Value> value;  // made in the arena, moved in (never copied)
};

namespace {

// The problem at the first byte the parser could not take (nothing: the text ended first).
std::string problemAt(const boost::system::error_code& error, std::optional<unsigned char> byte) {
    // The parser's own error codes are tested before the byte, since for extra data or excess
    // depth the byte itself may be perfectly ordinary.
    if (!byte || error == boost::json::error::incomplete) {
        return "unexpected end of input";
    }
    if (error == boost::json::error::extra_data) {
        return "unexpected data after the value";
    }
    if (error == boost::json::error::too_deep) {
        return "nested deeper than " + std::to_string(maxNestingDepth) + " levels";
    }
    if (*byte >= 0x80) {
        return "invalid UTF-8";
    }
    // Judged by the first refused byte alone: a stray x gives "invalid literal", whatever word it
    // begins.
    if ((*byte >= 'a' && *byte <= 'z') || (*byte >= 'A' && *byte <= 'Z')) {
        return "invalid literal";
    }
    // The longer text, with a character in quotes, takes 24 characters and a terminator, so 40
    // bytes hold either.
    char description[40];
    if (*byte >= 0x20 && *byte < 0x7F) {
        std::snprintf(description, sizeof description, "unexpected character '%c'", *byte);
    } else {
        std::snprintf(description, sizeof description, "unexpected byte 0x%02X", *byte);
    }
    return description;
}

// Only the depth differs from the library's defaults, which refuse comments, trailing commas and
// invalid UTF-8.
boost::json::parse_options parseOptions() {
    boost::json::parse_options options;
    options.max_depth = maxNestingDepth;
    return options;
}

}  // namespace

// Goes through one cycle per text: the first non-empty piece creates the document, later pieces
// extend it, and end() hands it out and leaves the state as new.
struct StreamParser::State {
    // Declared before the parser, which uses its arena until it is gone.
    std::unique_ptr<Document::State> document;  // absent until the first byte of a text
    // The parser's working stack starts here; the tree goes into the document's arena.
    unsigned char workspace[1024];
    boost::json::stream_parser parser{{}, parseOptions(), workspace, sizeof workspace};
    boost::system::error_code error;
    std::optional<unsigned char> failedByte;
    // Where the parser stands in the text: line feeds taken, bytes since the last one.
    std::size_t line = 1;
    // Counts bytes, not characters: an é in UTF-8 moves it by two.
    std::size_t column = 1;

    // memrchr: a piece is usually a whole line without a feed, scanned on every read.
    void advance(std::string_view taken) {
        const auto* last = static_cast<const char*>(::memrchr(taken.data(), '\n', taken.size()));
        if (last == nullptr) {
            column += taken.size();
            return;
        }
        line += static_cast<std::size_t>(std::count(taken.begin(), taken.end(), '\n'));
        // Taking "ab\ncd" finds the feed at offset 2 of 5 bytes, so the column becomes 3, the
        // place of the next byte after "cd".
        column = static_cast<std::size_t>(taken.data() + taken.size() - last);
    }

    // Whether the text fed so far is one whole value.
    bool complete() {
        // Only finish can tell that a top-level number such as 12 has ended, and it sets the error
        // when the text is cut short. Without a document no byte was fed, and the parser has no
        // text to finish.
        if (document && !error) {
            parser.finish(error);
        }
        return document && !error;
    }

    // Call only after complete() returned true, as release needs a finished value.
    std::unique_ptr<Document::State> take() {
        document->value.emplace(parser.release());
        return end();
    }

    // Ready for the next text; the parser lets go of the arena before the arena goes.
    std::unique_ptr<Document::State> end() {
        // This must precede handing out the document: the caller may destroy it at once, and the
        // parser would be left pointing into a freed arena.
        parser.reset();
        error = {};
        failedByte.reset();
        line = 1;
        column = 1;
        return std::move(document);
    }
};

StreamParser::StreamParser() : state_(std::make_unique<State>()) {}
StreamParser::StreamParser(StreamParser&&) noexcept = default;
StreamParser& StreamParser::operator=(StreamParser&&) noexcept = default;
StreamParser::~StreamParser() = default;

void StreamParser::write(std::string_view piece) {
    auto& state = *state_;
    // Returning after an error keeps the position and byte of the first failure. An empty piece
    // creates no document, so it counts as no text.
    if (state.error || piece.empty()) {
        return;
    }
    if (!state.document) {
        state.document = std::make_unique<Document::State>();
        // The parser gets a plain pointer and does not keep the arena alive; state.document does
        // that until end().
        state.parser.reset(&state.document->arena);
    }
    const auto consumed = state.parser.write(piece.data(), piece.size(), state.error);
    // Only the bytes taken move the position, so it stops at the refused one: if "[1,x]" stops at
    // the x, three bytes are taken and the column is 4.
    state.advance(piece.substr(0, std::min(consumed, piece.size())));
    if (state.error && consumed < piece.size()) {
        state.failedByte = static_cast<unsigned char>(piece[consumed]);
    }
}

std::optional<Document> StreamParser::tryFinish(ParseFailure* failure) {
    auto& state = *state_;
    if (state.complete()) {
        return Document(state.take());
    }
    if (failure != nullptr) {
        *failure = {state.line, state.column, problemAt(state.error, state.failedByte)};
    }
    // The returned document is dropped here, and the partly built tree goes with it.
    state.end();
    return std::nullopt;
}

// tryFinish has already reset the state when this throws, so the parser can take another text.
Document StreamParser::finish() {
    ParseFailure failure;
    if (auto document = tryFinish(&failure)) {
        return std::move(*document);
    }
    throw DecodingError("The data is not valid JSON (" + failure.place() + ")");
}

std::string ParseFailure::place() const {
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + problem;
}

// A reset parser keeps the buffers it has grown; replacing the whole state releases them. It also
// gives a moved-from parser, whose state_ is null, a state to work with.
void StreamParser::clear() {
    state_ = std::make_unique<State>();
}

Document::Document(std::unique_ptr<State> state) : state_(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// The reference stays valid when the Document is moved, because the state keeps its heap address,
// and ends with the state. A moved-from Document must not be asked.
const Value& Document::value() const {
    return *state_->value;
}

// Recurses to the root and appends on the way back: credits, then index 2, then name gives
// "credits[2].name". A member directly under an unnamed root gets no leading dot.
std::string Path::text() const {
    std::string parentText = parent_ ? parent_->text() : std::string();
    if (index_) {
        return parentText + "[" + std::to_string(*index_) + "]";
    }
    if (parentText.empty()) {
        return std::string(name_);
    }
    return parentText + "." + std::string(name_);
}

Document parse(std::string_view text) {
    StreamParser parser;
    parser.write(text);
    return parser.finish();
}

[[noreturn]] void fail(const Path& path, const std::string& problem) {
    auto text = path.text();
    throw DecodingError((text.empty() ? std::string("(top level)") : text) + ": " + problem);
}

std::string kindName(const Value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::object:
            return "an object";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
            return "an integer";
        // Goes by how the number was parsed, so 10080.0 lands here too although integerValue
        // accepts it.
        case boost::json::kind::double_:
            return "a number with a fraction";
    }
    return "an unknown value";
}

const Value& requireObject(const Value& value, const Path& path) {
    if (!value.is_object()) {
        fail(path, "expected an object, found " + kindName(value));
    }
    return value;
}

const Array& requireArray(const Value& value, const Path& path) {
    if (!value.is_array()) {
        fail(path, "expected an array, found " + kindName(value));
    }
    return value.get_array();
}

// A value that is not an object counts as having no members and gives nullptr; a caller that needs
// an object has to call requireObject first.
const Value* optionalMember(const Value& object, std::string_view key) {
    const auto* fields = object.if_object();
    const auto* member = fields ? fields->if_contains(key) : nullptr;
    if (member == nullptr || member->is_null()) {
        return nullptr;
    }
    return member;
}

// A wrong kind is reported at the object's own path, a missing or null member at the member's
// path.
const Value& requiredMember(const Value& object, std::string_view key, const Path& path) {
    const auto* member = requireObject(object, path).get_object().if_contains(key);
    if (member == nullptr) {
        fail(memberPath(path, key), "required member is missing");
    }
    if (member->is_null()) {
        fail(memberPath(path, key), "required member is null");
    }
    return *member;
}

std::string readString(const Value& value, const Path& path) {
    if (!value.is_string()) {
        fail(path, "expected a string, found " + kindName(value));
    }
    const auto& text = value.get_string();
    return std::string(text.data(), text.size());
}

double readNumber(const Value& value, const Path& path) {
    if (!value.is_number()) {
        fail(path, "expected a number, found " + kindName(value));
    }
    // Integers beyond 2^53 are rounded to a nearby double: 9007199254740993 becomes
    // 9007199254740992.
    const double number = value.to_number<double>();
    if (!std::isfinite(number)) {
        fail(path, "expected a number, found one out of range");
    }
    return number;
}

std::optional<std::int64_t> integerValue(const Value& value) {
    switch (value.kind()) {
        case boost::json::kind::int64:
            return value.get_int64();
        case boost::json::kind::uint64: {
            auto unsignedValue = value.get_uint64();
            // Values above the signed maximum are refused, since the cast below would turn them
            // negative.
            if (unsignedValue >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(unsignedValue);
        }
        case boost::json::kind::double_: {
            double d = value.get_double();
            // -2^63 is exact as a double; 2^63 is the first value past the range.
            constexpr double kLimit = 9223372036854775808.0;
            // The range is tested before the cast, which is undefined for a double that does not
            // fit. Infinity equals its own trunc, so the whole-number test alone would not stop
            // it; 2.5 fails that test.
            if (!std::isfinite(d) || d != std::trunc(d) || d < -kLimit || d >= kLimit) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

bool isInteger(const Value& value) {
    return integerValue(value).has_value();
}

std::string toText(const Value& value) {
    return boost::json::serialize(value);
}

std::int64_t readInteger(const Value& value, const Path& path) {
    if (auto integer = integerValue(value)) {
        return *integer;
    }
    // A number that is fractional or too large is quoted in the message, because its kind alone
    // would not explain the refusal.
    if (value.is_number()) {
        fail(path, "expected a whole number within 64 bits, found " + toText(value));
    }
    fail(path, "expected an integer, found " + kindName(value));
}

bool readBool(const Value& value, const Path& path) {
    if (!value.is_bool()) {
        fail(path, "expected a boolean, found " + kindName(value));
    }
    return value.get_bool();
}

std::optional<std::string> optionalString(const Value& object, std::string_view key,
                                          const Path& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    // The temporary path points to parent and lives until readString returns, long enough for a
    // failure to build its text.
    return readString(*member, memberPath(parent, key));
}

std::optional<double> optionalNumber(const Value& object, std::string_view key,
                                     const Path& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return readNumber(*member, memberPath(parent, key));
}

std::optional<std::int64_t> optionalInteger(const Value& object, std::string_view key,
                                            const Path& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return readInteger(*member, memberPath(parent, key));
}

// Absent and false stay distinct: a missing or null member gives nullopt, and 0 or "true" throws.
std::optional<bool> optionalBool(const Value& object, std::string_view key, const Path& parent) {
    const auto* member = optionalMember(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return readBool(*member, memberPath(parent, key));
}

}  // namespace tallyglass::json

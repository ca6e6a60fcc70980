#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/Error.h"

namespace tallyglass::json {

// Strict, kind-checked reading of parsed JSON. Every failure is a DecodingError whose text starts
// with the member's dotted path.
//
// Integers: a JSON integer within the signed 64-bit range, or a number written with a zero
// fraction (10080.0) whose value is a whole number in that range, as the platform JSON readers of
// other front ends accept it. Any other fraction, and anything out of range, is a wrong kind.
// Numbers: finite ones only (1e999 is out of range).

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Where a value sits in the document, for failure texts: built as the decoders descend, turned
// into text only when something fails. A Path refers to its parent, so it lives no longer than
// the parent does (a decoder's parameter, or a local of the caller).
class Path {
public:
    Path() = default;
    // A named root ("params"); the text must outlive the path (a literal).
    Path(const char* root) : name_(root) {}  // NOLINT: implicit, like the paths it replaces
    Path(const Path& parent, std::string_view member) : parent_(&parent), name_(member) {}
    Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index) {}

    // "rateLimitsByLimitId.codex.secondary", "credits[2]"; empty at the top level.
    std::string text() const;

private:
    const Path* parent_ = nullptr;
    std::string_view name_;
    std::optional<std::size_t> index_;
};

// A parsed text: its value, in an arena of its own that goes with it at once (no walk over the
// tree, however deep it is nested).
class Document {
public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Value& value() const;

private:
    friend class StreamParser;
    struct State;
    explicit Document(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;  // moved as a whole: a value never leaves its arena
};

// The deepest nesting of arrays and objects that parses. The parser recurses once per level, so
// the bound keeps its stack use to some hundred kilobytes on any build (an instrumented parser
// takes over a kilobyte a level); payloads of the app-server nest about six deep.
inline constexpr std::size_t maxNestingDepth = 256;

// Where and why a text is not JSON: "line 1, column 5: unexpected end of input".
struct ParseFailure {
    std::size_t line = 1;
    std::size_t column = 1;
    std::string problem;

    std::string place() const;
};

// Parses one text fed in pieces as they arrive, so that a long text is never joined first; used
// again for the next text once finished. Failures have the texts and places of parse().
class StreamParser {
public:
    StreamParser();
    StreamParser(StreamParser&&) noexcept;
    StreamParser& operator=(StreamParser&&) noexcept;
    ~StreamParser();

    // Takes the next piece of the text; after a failure the rest of the text is skipped.
    void write(std::string_view piece);
    // The text fed since the last finish: its value, or nothing when it is not JSON (and then,
    // when asked for, where and why).
    std::optional<Document> tryFinish(ParseFailure* failure = nullptr);
    // The same, failing as parse() does.
    Document finish();
    // Forgets the text fed so far and gives back the memory of a long one.
    void clear();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Parses text; malformed JSON and invalid UTF-8 fail with
// "The data is not valid JSON (line 1, column 5: unexpected end of input)".
Document parse(std::string_view text);

[[noreturn]] void fail(const Path& path, const std::string& problem);
std::string kindName(const Value& value);
inline Path memberPath(const Path& parent, std::string_view member) {
    return {parent, member};
}
inline Path indexPath(const Path& parent, std::size_t index) {
    return {parent, index};
}

const Value& requireObject(const Value& value, const Path& path);
const Array& requireArray(const Value& value, const Path& path);

// nullptr when the key is missing or null.
const Value* optionalMember(const Value& object, std::string_view key);
const Value& requiredMember(const Value& object, std::string_view key, const Path& path);

std::string readString(const Value& value, const Path& path);
double readNumber(const Value& value, const Path& path);
std::int64_t readInteger(const Value& value, const Path& path);
bool readBool(const Value& value, const Path& path);
// True when the value is an integer by the rule above (no failure).
bool isInteger(const Value& value);
std::optional<std::int64_t> integerValue(const Value& value);
// The value as compact JSON text.
std::string toText(const Value& value);

std::optional<std::string> optionalString(const Value& object, std::string_view key,
                                          const Path& parent);
std::optional<double> optionalNumber(const Value& object, std::string_view key, const Path& parent);
std::optional<std::int64_t> optionalInteger(const Value& object, std::string_view key,
                                            const Path& parent);
std::optional<bool> optionalBool(const Value& object, std::string_view key, const Path& parent);

// The reader of a record type T: JsonDecoder<T>::decode(value, path) returns T or throws
// DecodingError. Specialised by each record that is read from JSON.
template <class T>
struct JsonDecoder;

template <class T>
T decode(const Value& value, const Path& path = {}) {
    return JsonDecoder<T>::decode(value, path);
}

template <class T>
T decodeText(std::string_view text) {
    return JsonDecoder<T>::decode(parse(text).value(), {});
}

}  // namespace tallyglass::json

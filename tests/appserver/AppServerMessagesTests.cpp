/*
 * Pins down the line protocol spoken with the app-server: the exact text of outgoing messages, the
 * sorting of incoming lines, and the bounded tail kept of stderr. Incoming bytes go through
 * LineReader, which joins chunks into lines and hands each finished line to a callback as a
 * ClassifiedLine; the kind then tells which further fields carry something. classifyLine() is also
 * tested alone, on whole lines. LineReader and StderrTail keep state between appends, so several
 * tests vary where the chunks are cut and expect the same outcome. Everything runs on strings in
 * memory, without starting a process.
 */
#include "appserver/AppServerMessages.h"

#include <malloc.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appserver/CodexAppServerError.h"
#include "config/BuildIdentity.h"

namespace tallyglass {
namespace {

using Kind = ClassifiedLine::Kind;

// Whole strings are compared, so the order of the members, the absence of spaces and the closing
// line feed are all part of what is fixed here.
TEST(AppServerMessagesTest, EncodesEachMessageAsOneCompactLineWithExactlyItsMembers) {
    ClientInfo info;
    info.version = "v1.2.3 (45)";
    EXPECT_EQ(
        encodeLine(InitializeRequest{1, info}),
        R"json({"method":"initialize","id":1,"params":{"clientInfo":{"name":"tallyglass",)json"
        R"json("title":"Tallyglass","version":"v1.2.3 (45)"}}})json"
        "\n");
    EXPECT_EQ(encodeLine(InitializedNotification{}),
              "{\"method\":\"initialized\",\"params\":{}}\n");
    EXPECT_EQ(encodeLine(EmptyParamsRequest{"account/rateLimits/read", 2}),
              "{\"method\":\"account/rateLimits/read\",\"id\":2,\"params\":{}}\n");
}

TEST(AppServerMessagesTest, ClientInfoCarriesTheBuildIdentity) {
    auto info = ClientInfo::current();
    EXPECT_EQ(info.name, "tallyglass");
    EXPECT_EQ(info.title, "Tallyglass");
    EXPECT_EQ(info.version, BuildIdentity::current().displayText());
}

TEST(AppServerMessagesTest, EscapingKeepsLineFeedsOutOfTheEncodedText) {
    ClientInfo info;
    info.version = "line\nbreak";
    // A line feed ends a message, so one inside a value must travel as a backslash and an n. The
    // only raw line feed left is the last byte.
    auto line = encodeLine(InitializeRequest{7, info});
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(R"(line\nbreak)"), std::string::npos);
}

TEST(AppServerMessagesTest, ExtractsTheIdOfAnEncodedRequest) {
    // This id is 2^53 + 1, which a double cannot hold: it would come back as 9007199254740992. The
    // test passes only if ids stay 64-bit integers all the way.
    EXPECT_EQ(extractRequestId(encodeLine(EmptyParamsRequest{"x", 9007199254740993})),
              9007199254740993);
    try {
        extractRequestId(encodeLine(InitializedNotification{}));
        FAIL() << "a notification has no id";
    } catch (const CodexAppServerError& error) {
        EXPECT_EQ(error.which(), CodexAppServerError::Case::missingRequestId);
        EXPECT_EQ(error.description(), "Could not prepare the app-server request.");
    }
    // Valid JSON with an unusable id and text that is not JSON at all fail with different
    // exception types.
    EXPECT_THROW(extractRequestId(R"({"id":"3"})"), CodexAppServerError);
    EXPECT_THROW(extractRequestId("not json"), DecodingError);
}

TEST(LineReaderTest, ClassifiesLinesHoweverTheChunksSplitThem) {
    // Four finished lines, one of them empty and one ended by CR LF, then the start of a fifth.
    // Every cut from 0 to the full length is tried, including the one between the carriage return
    // and the line feed.
    const std::string text =
        "{\"id\":2,\"result\":{\"x\":1}}\n\nnot json\r\n{\"method\":\"m\"}\n{\"id\":3,\"res";
    for (std::size_t split = 0; split <= text.size(); ++split) {
        LineReader reader;
        std::vector<Kind> kinds;
        std::vector<std::int64_t> ids;
        auto onLine = [&](ClassifiedLine line) {
            kinds.push_back(line.kind);
            if (line.kind == Kind::response) {
                ids.push_back(line.id);
                EXPECT_EQ(json::toText(line.message->value()),
                          R"({"id":)" + std::to_string(line.id) + R"(,"result":{"x":1}})");
            }
        };
        EXPECT_TRUE(reader.append(text.substr(0, split), onLine));
        EXPECT_TRUE(reader.append(text.substr(split), onLine));
        // The unfinished fifth line must not be reported yet. The next append completes it, and
        // only then does id 3 join id 2.
        EXPECT_EQ(kinds, (std::vector<Kind>{Kind::response, Kind::empty, Kind::notJson,
                                            Kind::unhandledNotification}))
            << split;
        EXPECT_TRUE(reader.append("ult\":{\"x\":1}}\n", onLine));
        EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3})) << split;
    }
}

TEST(LineReaderTest, ALineThatDoesNotParseSaysWhereAndWhy) {
    // Columns count from 1, and the carriage return before the line feed belongs to the line. In
    // the fourth case 19 characters and the carriage return make 20, so the input ends at column
    // 21. In the last, the 257th bracket is the first one beyond 256 levels.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"id\":2,\"result\":\"\xff\"}", "column 19: invalid UTF-8"},
        {R"({"id":2,"result":{"usedPercent":NaN}})", "column 33: invalid literal"},
        {R"({"id":2,"result":{}} {"id":3})", "column 22: unexpected data after the value"},
        {R"({"id":2,"result":{})", "column 21: unexpected end of input"},
        {std::string(200000, '['), "column 257: nested deeper than 256 levels"},
    };
    for (const auto& [text, problem] : cases) {
        LineReader reader;
        std::vector<ClassifiedLine> lines;
        // In pieces, as a pipe delivers a long line, and followed by a line that reads again.
        for (std::size_t offset = 0; offset < text.size(); offset += 4096) {
            EXPECT_TRUE(reader.append(text.substr(offset, 4096), [&](ClassifiedLine line) {
                lines.push_back(std::move(line));
            }));
        }
        // Ends the bad line, then adds a good one and one of blanks, making three in all: a parse
        // failure must not spill over into the lines after it.
        EXPECT_TRUE(reader.append("\r\n{\"id\":4}\r\n \r\n",
                                  [&](ClassifiedLine line) { lines.push_back(std::move(line)); }));
        ASSERT_EQ(lines.size(), 3u) << problem;
        EXPECT_EQ(lines[0].kind, Kind::notJson) << problem;
        EXPECT_EQ(lines[0].problem, problem);
        EXPECT_EQ(lines[1].kind, Kind::response) << problem;
        EXPECT_EQ(lines[2].kind, Kind::empty) << problem;
        // Parsing the line in one go must report the same problem as reading it in pieces. The
        // carriage return is added because the reader's line had one, and it shifts the column
        // where the input ends.
        EXPECT_EQ(classifyLine(text + "\r").problem, problem);
    }
}

TEST(LineReaderTest, TakesLinesUpToTheCapAndStartsAfreshAfterALongerOne) {
    // The cap counts the line without its line feed: {"id":123} is exactly 10 characters and
    // passes. The 6 characters of {"id": and the 5 digits that follow make 11, so that append
    // returns false. The partial line is dropped, and {"id":4} reads as a fresh one.
    LineReader capped(10);
    std::vector<std::int64_t> ids;
    auto onLine = [&](ClassifiedLine line) { ids.push_back(line.id); };
    EXPECT_TRUE(capped.append(R"({"id":123})"
                              "\n"
                              R"({"id":)",
                              onLine));
    EXPECT_FALSE(capped.append("12345", onLine));
    EXPECT_TRUE(capped.append("{\"id\":4}\n", onLine));
    EXPECT_EQ(ids, (std::vector<std::int64_t>{123, 4}));
}

TEST(LineReaderTest, ALongLineLeavesNoMemoryBehindOnceItsValueIsGone) {
    // Heap in use, as the C library counts it (sanitizers replace the heap: nothing to see).
    auto heapInUse = [] {
        // The C library counts large blocks that it maps separately in hblkhd, not in uordblks, so
        // a buffer of several megabytes could be missed without the sum.
        const auto info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    LineReader reader;
    std::size_t lines = 0;
    auto onLine = [&](ClassifiedLine line) { lines += line.kind == Kind::response; };
    // A first short line lets the reader make its lasting allocations before the baseline is
    // taken.
    reader.append("{\"id\":1,\"result\":{}}\n", onLine);
    const auto before = heapInUse();
    const std::string chunk(64 * 1024, 'x');
    reader.append(R"({"id":2,"result":{},"pad":")", onLine);
    for (int i = 0; i < 64; ++i) {  // 4 MiB
        reader.append(chunk, onLine);
    }
    // Closes the 4 MiB line and sends a short one after it; the count of 3 shows that the long
    // line was really read as a response, not refused.
    reader.append("\"}\n{\"id\":3,\"result\":{}}\n", onLine);
    EXPECT_EQ(lines, 3u);
    // The 256 KiB of slack allows for small leftovers, while a retained copy of the 4 MiB line
    // would go far beyond it.
    EXPECT_LT(heapInUse(), before + 256 * 1024);
}

TEST(ClassifyLineTest, FollowsTheOrderIdThenMethod) {
    struct Case {
        const char* line;
        Kind kind;
        std::int64_t id = 0;
        std::string method = {};
    };
    // An integer id without a method makes a response; with a method, an integer or string id
    // makes a server request. An id of null or 1.5 counts as none. The id field is filled for
    // responses alone and stays 0 elsewhere, even for the request with id 4. A rate limit update
    // with missing or ill-typed params falls back to an unhandled notification, while an empty
    // params object is accepted.
    const std::vector<Case> cases = {
        {"", Kind::empty},
        {" \t\r", Kind::empty},
        {"not json", Kind::notJson},
        {"\"text\"", Kind::withoutIdOrMethod},
        {"[1,2]", Kind::withoutIdOrMethod},
        {R"({"result":{}})", Kind::withoutIdOrMethod},
        {R"({"id":null,"result":{}})", Kind::withoutIdOrMethod},
        {R"({"id":1.5})", Kind::withoutIdOrMethod},
        {R"({"id":"4"})", Kind::withoutIdOrMethod},
        {R"({"method":5})", Kind::withoutIdOrMethod},
        {R"({"id":3,"result":{}})", Kind::response, 3},
        {R"({"id":3,"result":{}})"
         "\r",
         Kind::response, 3},
        {R"({"error":{"code":-32600,"message":"m"},"id":2})", Kind::response, 2},
        // A method with an id is a request of the server, whatever the id equals.
        {R"({"id":4,"method":"account/rateLimits/updated","params":{}})", Kind::serverRequest, 0,
         "account/rateLimits/updated"},
        {R"({"id":"4","method":"item/tool/requestUserInput"})", Kind::serverRequest, 0,
         "item/tool/requestUserInput"},
        {R"({"id":null,"method":"configWarning"})", Kind::unhandledNotification, 0,
         "configWarning"},
        {R"({"id":1.5,"method":"configWarning"})", Kind::unhandledNotification, 0, "configWarning"},
        {R"({"method":"remoteControl/status/changed","params":{},"emittedAtMs":1})",
         Kind::unhandledNotification, 0, "remoteControl/status/changed"},
        {R"({"method":"account/rateLimits/updated","params":{}})", Kind::rateLimitUpdate, 0,
         "account/rateLimits/updated"},
        {R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"limitId":7}}})",
         Kind::unhandledNotification, 0, "account/rateLimits/updated"},
        {R"({"method":"account/rateLimits/updated"})", Kind::unhandledNotification, 0,
         "account/rateLimits/updated"},
        {R"({"method":"account/rateLimits/updated","params":[]})", Kind::unhandledNotification, 0,
         "account/rateLimits/updated"},
    };
    for (const auto& c : cases) {
        auto classified = classifyLine(c.line);
        EXPECT_EQ(classified.kind, c.kind) << c.line;
        EXPECT_EQ(classified.id, c.id) << c.line;
        EXPECT_EQ(classified.method, c.method) << c.line;
        // The envelope is there for a rate limit update and for no other kind, so callers must
        // look at the kind before reading it.
        EXPECT_EQ(classified.envelope.has_value(), c.kind == Kind::rateLimitUpdate) << c.line;
    }
}

TEST(ClassifyLineTest, AnUpdateCarriesItsEnvelopeAndAResponseItsParsedLine) {
    auto update = classifyLine(
        R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"limitId":"codex",)"
        R"("secondary":{"usedPercent":40,"windowDurationMins":10080,"resetsAt":1000}}}})");
    ASSERT_EQ(update.kind, Kind::rateLimitUpdate);
    ASSERT_TRUE(update.envelope->rateLimits);
    EXPECT_EQ(update.envelope->rateLimits->secondary->usedPercent, 40);

    // The message holds the whole parsed line, not just the result, hence the step through
    // "result" first.
    auto response = classifyLine(R"({"id":2,"result":{"x":1}})");
    EXPECT_EQ(response.message->value().at("result").at("x"), 1);
}

TEST(ClassifyLineTest, AServerRequestIsAnsweredUnderItsOwnId) {
    // The reply must repeat the id in its own JSON type: the number 2 stays a number, and the
    // string a"b is quoted and escaped again. An answer under another form of the id would not
    // match the server's request.
    for (const auto& [line, reply] : std::vector<std::pair<std::string, std::string>>{
             {R"({"method":"execCommandApproval","id":2,"params":{}})",
              R"({"id":2,"error":{"code":-32601,"message":"method not found"}})"},
             {R"({"id":"a\"b","method":"x"})",
              R"({"id":"a\"b","error":{"code":-32601,"message":"method not found"}})"},
         }) {
        auto classified = classifyLine(line);
        ASSERT_EQ(classified.kind, Kind::serverRequest) << line;
        EXPECT_EQ(encodeMethodNotFound(classified.requestId), reply + "\n");
    }
}

TEST(StderrTailTest, KeepsTheLastBytesWhateverTheChunking) {
    std::string written;
    // The alphabet repeats every 26 bytes and 8192 is not a multiple of 26, so a tail taken from
    // the wrong end shows. The right one drops 1808 bytes and starts with 'o', as 1808 % 26 is 14.
    for (int i = 0; i < 10000; ++i) {
        written.push_back(static_cast<char>('a' + i % 26));
    }
    // The sizes lie below, at and above the 8192 bytes kept, so a single chunk may fill the tail
    // or overflow it. With 9000, the second chunk of 1000 must push out only the oldest bytes of
    // the first.
    for (std::size_t chunk : {1u, 7u, 1000u, 8191u, 8192u, 9000u, 10000u}) {
        StderrTail tail;
        for (std::size_t i = 0; i < written.size(); i += chunk) {
            tail.append(std::string_view(written).substr(i, chunk));
        }
        EXPECT_EQ(tail.size(), 8192u) << chunk;
        EXPECT_EQ(tail.bytes(), written.substr(written.size() - 8192)) << chunk;
    }
    StderrTail shortTail;
    // Less than the limit is kept whole, without padding.
    shortTail.append("a few words\n");
    EXPECT_EQ(shortTail.bytes(), "a few words\n");
    shortTail.clear();
    EXPECT_EQ(shortTail.bytes(), "");
}

TEST(StderrTailTest, TextIsAbsentWhenTrimmingCutACharacter) {
    StderrTail tail;
    tail.append("\xC3\xA9");  // é
    // Two bytes of é and 8190 of filler make exactly 8192, so nothing has been pushed out yet.
    tail.append(std::string(8190, 'y'));
    EXPECT_EQ(tail.text(), "\xC3\xA9" + std::string(8190, 'y'));
    // One more byte pushes out the lead byte of the é and leaves its continuation byte in front.
    tail.append("y");
    EXPECT_EQ(tail.bytes(), "\xA9" + std::string(8191, 'y'));
    // The bytes stay available, but text() gives nothing rather than a string that is not valid
    // UTF-8.
    EXPECT_FALSE(tail.text());
}

TEST(StderrTailTest, Utf8Validation) {
    EXPECT_TRUE(isValidUtf8("plain"));
    // Well-formed sequences of three and four bytes.
    EXPECT_TRUE(isValidUtf8("\xE2\x80\xAF and \xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xFF"));
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xE2\x80"));          // cut short
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace tallyglass

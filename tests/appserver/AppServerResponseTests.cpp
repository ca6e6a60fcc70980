/*
 * Pins how one line of app-server output becomes a typed result or an exception, and which text
 * each failure carries. Several tests go through failureOf, which runs readResponse and turns what
 * it throws into a string, so they can compare wording without naming the exception class.
 * Decoding of the envelope alone is checked through json::decodeText. The last test builds errors
 * from their factories and compares their texts, with no JSON involved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appserver/AppServerResponse.h"
#include "limits/RateLimitModels.h"

namespace tallyglass {
namespace {

using ::testing::HasSubstr;

// R cannot be deduced from the argument, so each call names the type the result is read as.
// Catching std::exception takes in both CodexAppServerError and the decoding errors.
template <class R>
std::string failureOf(std::string_view line) {
    try {
        readResponse<R>(line);
    } catch (const std::exception& e) {
        return describe(e);
    }
    return "<result>";
}

TEST(AppServerResponseTest, ReadsIdResultAndError) {
    // An explicit null error counts as no error, and the unknown member "extra" is passed over.
    auto response = json::decodeText<AppServerResponse<RateLimitsEnvelope>>(
        R"({"id":3,"result":{"rateLimits":{"limitId":"codex"}},"error":null,"extra":true})");
    EXPECT_EQ(response.id, 3);
    ASSERT_TRUE(response.result);
    EXPECT_EQ(response.result->rateLimits->limitId, "codex");
    EXPECT_EQ(response.error, std::nullopt);

    auto failed = json::decodeText<AppServerResponse<EmptyDecodable>>(
        R"({"id":1,"error":{"code":-32600,"message":"nope","data":{}}})");
    // The payload compares equal on code and message; the "data" member of the error leaves no
    // trace.
    EXPECT_EQ(failed.error, (AppServerErrorPayload{-32600, "nope"}));
}

TEST(AppServerResponseTest, ResultOrFailureRule) {
    // Error wins over a result, whatever its code.
    EXPECT_EQ(
        failureOf<EmptyDecodable>(R"({"id":1,"error":{"code":7,"message":"boom"},"result":{}})"),
        "boom");
    // A null result and an absent one end the same way, even for a type that accepts the other
    // kinds of JSON value.
    EXPECT_EQ(failureOf<EmptyDecodable>(R"({"id":1,"result":null})"),
              "Codex app-server returned no result.");
    EXPECT_EQ(failureOf<EmptyDecodable>(R"({"id":1})"), "Codex app-server returned no result.");
    try {
        readResponse<EmptyDecodable>(R"({"id":1,"error":{"code":1,"message":"m"}})");
        // FAIL() returns from the test at once. An exception of another class would pass the
        // handler below and be reported by the framework.
        FAIL();
    } catch (const CodexAppServerError& e) {
        EXPECT_EQ(e.which(), CodexAppServerError::Case::rpc);
        EXPECT_EQ(e.message(), "m");
    }
}

TEST(AppServerResponseTest, EmptyDecodableAcceptsAnyResult) {
    // One value of each JSON kind except null, which counts as a missing result.
    for (const char* line :
         {R"({"id":1,"result":{}})", R"({"id":1,"result":[1,2]})", R"({"id":1,"result":5})",
          R"({"id":1,"result":"x"})", R"({"id":1,"result":false})"}) {
        EXPECT_NO_THROW(readResponse<EmptyDecodable>(line)) << line;
    }
}

TEST(AppServerResponseTest, MalformedResponsesFailWithTheReadersError) {
    // The id has to be present and an integer: absent, "1" and 1.5 are all refused, with the
    // member named in the text.
    EXPECT_THAT(failureOf<EmptyDecodable>(R"({"result":{}})"), HasSubstr("id"));
    EXPECT_THAT(failureOf<EmptyDecodable>(R"({"id":"1","result":{}})"), HasSubstr("id"));
    EXPECT_THAT(failureOf<EmptyDecodable>(R"({"id":1.5,"result":{}})"), HasSubstr("id"));
    EXPECT_THAT(failureOf<EmptyDecodable>(R"({"id":1,"error":{"code":1}})"),
                HasSubstr("error.message"));
    EXPECT_THAT(failureOf<EmptyDecodable>(R"({"id":1,"error":{"code":"1","message":"m"}})"),
                HasSubstr("error.code"));
    EXPECT_THAT(failureOf<EmptyDecodable>(R"({"id":1,"error":"bad"})"), HasSubstr("error"));
    // The path is told from the top of the message down, so an empty rateLimits object is reported
    // at the limitId it lacks.
    EXPECT_THAT(failureOf<RateLimitsEnvelope>(R"({"id":2,"result":{"rateLimits":{}}})"),
                HasSubstr("result.rateLimits.limitId"));
    EXPECT_THAT(failureOf<RateLimitsEnvelope>(R"({"id":2,"result":[]})"), HasSubstr("result"));
    EXPECT_THAT(failureOf<EmptyDecodable>("not json\r"), HasSubstr("not valid JSON"));
    // A carriage return before the line feed is trailing white space.
    EXPECT_NO_THROW(readResponse<EmptyDecodable>("{\"id\":1,\"result\":{}}\r"));
}

TEST(CodexAppServerErrorTest, Texts) {
    struct Row {
        CodexAppServerError error;
        const char* text;
    };
    // The exit rows show the trimming: "  two words\n" becomes ": two words" with its inner space
    // kept, while blank, empty or absent stderr drops the colon and ends in a full stop.
    const Row rows[] = {
        {CodexAppServerError::stopped(), "Codex app-server stopped."},
        {CodexAppServerError::requestTimedOut(), "Codex app-server did not respond."},
        {CodexAppServerError::outputClosed(), "Codex app-server output closed."},
        {CodexAppServerError::missingRequestId(), "Could not prepare the app-server request."},
        {CodexAppServerError::missingResult(), "Codex app-server returned no result."},
        {CodexAppServerError::rpc("as sent"), "as sent"},
        {CodexAppServerError::processExited(1, "oops\n"),
         "Codex app-server exited with status 1: oops"},
        {CodexAppServerError::processExited(2, "  two words\n"),
         "Codex app-server exited with status 2: two words"},
        {CodexAppServerError::processExited(1, " \n\t "), "Codex app-server exited with status 1."},
        // Unicode white space: no-break space, line separator, ideographic space, next line.
        {CodexAppServerError::processExited(1, "\u00A0\u2028panic: no auth\u3000\u0085\n"),
         "Codex app-server exited with status 1: panic: no auth"},
        {CodexAppServerError::processExited(1, "\u00A0\u2029 \u202F"),
         "Codex app-server exited with status 1."},
        {CodexAppServerError::processExited(1, ""), "Codex app-server exited with status 1."},
        {CodexAppServerError::processExited(9, std::nullopt),
         "Codex app-server exited with status 9."},
        {CodexAppServerError::processExited(-3, "x"), "Codex app-server exited with status -3: x"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.description(), row.text);
        // Handlers that know just std::exception see what(), so it has to agree with
        // description().
        EXPECT_STREQ(row.error.what(), row.text);
    }
    auto exited = CodexAppServerError::processExited(2, "tail\n");
    EXPECT_EQ(exited.which(), CodexAppServerError::Case::processExited);
    EXPECT_EQ(exited.status(), 2);
    // Trimming touches the message alone: the stored text keeps its line feed.
    EXPECT_EQ(exited.stderrText(), "tail\n");
}

}  // namespace
}  // namespace tallyglass

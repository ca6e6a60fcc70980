/*
 * Checks how JSON text becomes a RateLimitsEnvelope, and what the decoded windows, buckets and
 * reset credits then derive from their figures. Good payloads are compared as structs or by single
 * members; bad ones go through decodeFailure, whose text has to name the member or the place in
 * the input. Malformed and deeply nested input is also fed to json::StreamParser in pieces,
 * because it has to give the same answers as a parse of the whole text, with one stated exception.
 * The pthread calls serve to run the parser on a stack of a chosen size.
 */
#include <pthread.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "limits/RateLimitModels.h"

namespace tallyglass {
namespace {

using ::testing::HasSubstr;

// Turns the outcome into text, so that a payload that decodes when it should not shows up as
// "<decoded>" in the failed comparison. Only DecodingError is caught; another exception leaves the
// helper and fails the test.
std::string decodeFailure(std::string_view text) {
    try {
        RateLimitsEnvelope::decodeText(text);
    } catch (const DecodingError& e) {
        return e.description();
    }
    return "<decoded>";
}

// The first figure is the share used, not the share left. Tests that do not look at the reset
// leave it at 0.
RateLimitWindow window(double used, std::int64_t minutes, double resetsAt = 0) {
    return {used, minutes, resetsAt};
}

// Compares the whole envelope, so a member that is dropped, or put in its neighbour's place,
// breaks the equality. The unknown key has to be passed over without an error.
TEST(RateLimitDecodingTest, ReadsEveryMember) {
    auto envelope = RateLimitsEnvelope::decodeText(R"({
        "rateLimits": {"limitId": "codex", "limitName": "Codex", "planType": "pro",
                       "rateLimitReachedType": "none",
                       "primary": {"usedPercent": 12.5, "windowDurationMins": 300, "resetsAt": 1.5},
                       "secondary": {"usedPercent": 40, "windowDurationMins": 10080, "resetsAt": 2},
                       "credits": {"hasCredits": true, "unlimited": false, "balance": "12.50"}},
        "rateLimitsByLimitId": {"codex": {"limitId": "codex"}},
        "rateLimitResetCredits": {"availableCount": 3, "credits": [
            {"id": "a", "resetType": "weekly", "status": "available", "grantedAt": 10,
             "expiresAt": 20.25, "title": "T", "description": "D"}]},
        "unknownKey": [1, 2, 3]
    })");
    RateLimitsEnvelope expected;
    // The values go in by position, and that order differs from the JSON above: both windows and
    // the credits come before the plan type and the reached type.
    expected.rateLimits = RateLimitBucket{"codex",
                                          "Codex",
                                          window(12.5, 300, 1.5),
                                          window(40, 10080, 2),
                                          RateLimitCredits{true, false, "12.50"},
                                          "pro",
                                          "none"};
    // A bucket needs nothing but its limitId; the other members stay absent.
    expected.rateLimitsByLimitId = std::map<std::string, RateLimitBucket>{
        {"codex", RateLimitBucket{"codex", {}, {}, {}, {}, {}, {}}}};
    expected.rateLimitResetCredits = RateLimitResetCredits{
        3, std::vector<RateLimitResetCredit>{{"a", "weekly", "available", 10, 20.25, "T", "D"}}};
    EXPECT_EQ(envelope, expected);
}

TEST(RateLimitDecodingTest, OptionalMembersTakeMissingAndNullAlike) {
    EXPECT_EQ(RateLimitsEnvelope::decodeText("{}"), RateLimitsEnvelope{});
    EXPECT_EQ(RateLimitsEnvelope::decodeText(
                  R"({"rateLimits":null,"rateLimitsByLimitId":null,"rateLimitResetCredits":null})"),
              RateLimitsEnvelope{});
    // An empty object is not the same as null: it yields credits with a count of 0 and no list.
    auto credits = RateLimitsEnvelope::decodeText(R"({"rateLimitResetCredits":{}})");
    EXPECT_EQ(credits.rateLimitResetCredits, (RateLimitResetCredits{0, std::nullopt}));
    auto empty = RateLimitsEnvelope::decodeText(R"({"rateLimitResetCredits":{"credits":[]}})");
    EXPECT_EQ(empty.rateLimitResetCredits->credits, std::vector<RateLimitResetCredit>{});
    EXPECT_NE(credits, empty);  // an absent list and an empty list differ
}

// Holds bare pointers, which is enough because the table passes string literals, and those live as
// long as the program.
struct FailureCase {
    const char* name;
    const char* json;
    const char* pathInMessage;
};

class RateLimitDecodingFailureTest : public ::testing::TestWithParam<FailureCase> {};

// One bad member at any depth fails the decode instead of being skipped. Only the path is looked
// for, so the rest of the wording may change without touching most of the table.
TEST_P(RateLimitDecodingFailureTest, FailsTheWholePayloadNamingThePath) {
    EXPECT_THAT(decodeFailure(GetParam().json), HasSubstr(GetParam().pathInMessage));
}

// The name becomes the suffix of the test's name, so it has to be unique and made of letters,
// digits or underscores. Some cases sit just past an edge: 9223372036854775808 is 2^63, one more
// than a signed 64-bit integer holds, and 1e999 is valid JSON but too large for a double, so it
// fails at its member and not as malformed text. In CreditAsText the empty first credit decodes,
// which puts the error at index 1.
INSTANTIATE_TEST_SUITE_P(
    Table, RateLimitDecodingFailureTest,
    ::testing::Values(
        FailureCase{"MissingLimitId", R"({"rateLimits":{}})", "rateLimits.limitId"},
        FailureCase{"NullLimitIdInMap", R"({"rateLimitsByLimitId":{"codex":{"limitId":null}}})",
                    "rateLimitsByLimitId.codex.limitId"},
        FailureCase{"NullMapEntry", R"({"rateLimitsByLimitId":{"codex":null}})",
                    "rateLimitsByLimitId.codex"},
        FailureCase{"ResetsAtAsText",
                    R"({"rateLimitsByLimitId":{"codex":{"limitId":"codex","secondary":
                        {"usedPercent":1,"windowDurationMins":10080,"resetsAt":"soon"}}}})",
                    "rateLimitsByLimitId.codex.secondary.resetsAt"},
        FailureCase{"FractionalDuration",
                    R"({"rateLimits":{"limitId":"codex","primary":
                        {"usedPercent":1,"windowDurationMins":10080.7,"resetsAt":1}}})",
                    "rateLimits.primary.windowDurationMins"},
        FailureCase{"BooleanDuration",
                    R"({"rateLimits":{"limitId":"codex","primary":
                        {"usedPercent":1,"windowDurationMins":true,"resetsAt":1}}})",
                    "rateLimits.primary.windowDurationMins"},
        FailureCase{"DurationPast64Bits",
                    R"({"rateLimits":{"limitId":"codex","primary":
                        {"usedPercent":1,"windowDurationMins":9223372036854775808,"resetsAt":1}}})",
                    "rateLimits.primary.windowDurationMins"},
        FailureCase{"MissingUsedPercent",
                    R"({"rateLimits":{"limitId":"codex","secondary":
                        {"windowDurationMins":10080,"resetsAt":1}}})",
                    "rateLimits.secondary.usedPercent"},
        FailureCase{"UsedPercentAsBoolean",
                    R"({"rateLimits":{"limitId":"codex","secondary":
                        {"usedPercent":false,"windowDurationMins":10080,"resetsAt":1}}})",
                    "rateLimits.secondary.usedPercent"},
        FailureCase{"WindowAsArray", R"({"rateLimits":{"limitId":"codex","primary":[]}})",
                    "rateLimits.primary"},
        FailureCase{"LimitIdAsNumber", R"({"rateLimits":{"limitId":7}})", "rateLimits.limitId"},
        FailureCase{"BalanceAsNumber",
                    R"({"rateLimits":{"limitId":"codex","credits":{"balance":12.5}}})",
                    "rateLimits.credits.balance"},
        FailureCase{"HasCreditsAsNumber",
                    R"({"rateLimits":{"limitId":"codex","credits":{"hasCredits":1}}})",
                    "rateLimits.credits.hasCredits"},
        FailureCase{"CountAsFraction", R"({"rateLimitResetCredits":{"availableCount":1.5}})",
                    "rateLimitResetCredits.availableCount"},
        FailureCase{"CreditsAsObject", R"({"rateLimitResetCredits":{"credits":{}}})",
                    "rateLimitResetCredits.credits"},
        FailureCase{"GrantedAtAsText",
                    R"({"rateLimitResetCredits":{"credits":[{"grantedAt":"2026-01-01"}]}})",
                    "rateLimitResetCredits.credits[0].grantedAt"},
        FailureCase{"CreditAsText", R"({"rateLimitResetCredits":{"credits":[{}, "x"]}})",
                    "rateLimitResetCredits.credits[1]"},
        FailureCase{"MapAsArray", R"({"rateLimitsByLimitId":[]})", "rateLimitsByLimitId"},
        FailureCase{"TopLevelArray", "[]", "top level"},
        FailureCase{"TopLevelNull", "null", "top level"},
        FailureCase{"NotJson", "rate limits", "not valid JSON"},
        FailureCase{"Empty", "", "not valid JSON"},
        FailureCase{"Truncated", R"({"rateLimits":{"limitId":"co)", "not valid JSON"},
        FailureCase{"InvalidUtf8", "{\"rateLimits\":{\"limitId\":\"\xff\"}}", "not valid JSON"},
        FailureCase{"HugeNumberFailsItsMember",
                    R"({"rateLimits":{"limitId":"codex","secondary":
                        {"usedPercent":1e999,"windowDurationMins":10080,"resetsAt":1}}})",
                    "rateLimits.secondary.usedPercent: expected a number, found one out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimitDecodingTest, MalformedJsonIsReportedWithItsPlaceInOurWords) {
    // Columns count from 1, and an unexpected end is placed one past the last byte: the four bytes
    // of {"a" give column 5. The stray \xff follows 26 bytes, hence column 27. A line break starts
    // the columns anew, so tru, after seven bytes of the second line, is at column 8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a")", "line 1, column 5: unexpected end of input"},
        {"", "line 1, column 1: unexpected end of input"},
        {"rate limits", "line 1, column 1: invalid literal"},
        {"{\"rateLimits\":{\"limitId\":\"\xff\"}}", "line 1, column 27: invalid UTF-8"},
        {"{\n  \"a\": tru }", "line 2, column 8: invalid literal"},
        {R"({"a":1} x)", "line 1, column 9: unexpected data after the value"},
        {R"({"a":1,})", "line 1, column 8: unexpected character '}'"},
    };
    for (const auto& [text, place] : cases) {
        EXPECT_EQ(decodeFailure(text), "The data is not valid JSON (" + place + ")") << text;
        // Fed a byte at a time, as lines arrive from a pipe, the place is the same, except that a
        // literal broken across pieces fails at the byte that ends it.
        const std::string piecewisePlace = text.find("tru ") != std::string::npos
                                               ? "line 2, column 11: unexpected character ' '"
                                               : place;
        // The writes stand outside the try, so an error met in the middle of the text has to wait
        // for finish(); thrown earlier, it would escape the test. For the empty text nothing is
        // written and finish() alone must report the end of input.
        json::StreamParser parser;
        // Taken by reference so that the view below points into the text itself.
        for (const char& byte : text) {
            parser.write(std::string_view(&byte, 1));
        }
        try {
            parser.finish();
            // Reached only when finish() accepts the malformed text.
            ADD_FAILURE() << text;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.description(), "The data is not valid JSON (" + piecewisePlace + ")")
                << text;
        }
    }
}

// The value decides, not the spelling: 10080.0 is taken as 10080, while the table above has
// 10080.7 fail.
TEST(RateLimitDecodingTest, WholeNumbersWithAZeroFractionCountAsIntegers) {
    auto envelope = RateLimitsEnvelope::decodeText(
        R"({"rateLimits":{"limitId":"codex","secondary":
            {"usedPercent":1,"windowDurationMins":10080.0,"resetsAt":1}},
            "rateLimitResetCredits":{"availableCount":2.0}})");
    EXPECT_EQ(envelope.rateLimits->secondary->windowDurationMins, 10080);
    EXPECT_EQ(envelope.rateLimitResetCredits->availableCount, 2);
}

// Decoding passes negative figures on as they are; it is remainingPercent() that brings them into
// range.
TEST(RateLimitDecodingTest, ValuesAreNotRangeChecked) {
    auto envelope = RateLimitsEnvelope::decodeText(
        R"({"rateLimits":{"limitId":"codex","secondary":
            {"usedPercent":-12,"windowDurationMins":-1,"resetsAt":-5}},
            "rateLimitResetCredits":{"availableCount":-3}})");
    EXPECT_EQ(envelope.rateLimits->secondary, window(-12, -1, -5));
    EXPECT_EQ(envelope.rateLimitResetCredits->availableCount, -3);
}

// The app-server sends {"usedPercent":0,"windowDurationMins":null,"resetsAt":0} for a window it
// cannot size; that window is absent and the weekly window beside it still reads.
TEST(RateLimitDecodingTest, UnsizedWindowsReadAsAbsent) {
    // The null duration drops only its own window, not the bucket around it.
    auto envelope = RateLimitsEnvelope::decodeText(
        R"({"rateLimits":{"limitId":"codex",
            "primary":{"usedPercent":0,"windowDurationMins":null,"resetsAt":0},
            "secondary":{"usedPercent":30,"windowDurationMins":10080,"resetsAt":1766959200}}})");
    EXPECT_EQ(envelope.rateLimits->primary, std::nullopt);
    EXPECT_EQ(envelope.rateLimits->weeklyWindow(), window(30, 10080, 1766959200));

    // A missing reset time drops the window just as a null duration does, even though its duration
    // is known.
    auto noReset = RateLimitsEnvelope::decodeText(
        R"({"rateLimits":{"limitId":"codex","secondary":{"usedPercent":30,"windowDurationMins":10080}}})");
    EXPECT_EQ(noReset.rateLimits->secondary, std::nullopt);

    // Wrong kinds and a missing usedPercent still fail.
    EXPECT_THAT(decodeFailure(R"({"rateLimits":{"limitId":"codex",
                    "primary":{"usedPercent":0,"windowDurationMins":"300","resetsAt":null}}})"),
                HasSubstr("rateLimits.primary.windowDurationMins"));
    // The null duration would make this window absent, but usedPercent is still required, so
    // absence does not hide the missing member.
    EXPECT_THAT(decodeFailure(R"({"rateLimits":{"limitId":"codex",
                    "primary":{"windowDurationMins":null,"resetsAt":0}}})"),
                HasSubstr("rateLimits.primary.usedPercent"));
}

// Gives balanced arrays with nothing inside: a depth of 3 is [[[]]].
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(RateLimitDecodingTest, NestingUpToTheBoundIsHarmlessInIgnoredMembers) {
    // The envelope's own object is the first level.
    const auto deepest = nested(json::maxNestingDepth - 1);
    auto envelope = RateLimitsEnvelope::decodeText(R"({"ignored":)" + deepest + "}");
    EXPECT_EQ(envelope, RateLimitsEnvelope{});
    // The same depth under a known member fails because an array stands where an object belongs,
    // not because of the nesting: the message names the member.
    EXPECT_THAT(decodeFailure(R"({"rateLimits":)" + deepest + "}"), HasSubstr("rateLimits"));
}

TEST(RateLimitDecodingTest, NestingPastTheBoundFailsNamingItWhereverItStops) {
    const auto limit = json::maxNestingDepth;
    const std::string bound = std::to_string(limit);
    // The open brackets alone (a line of them is what crashed a parser allowed a million levels),
    // and a nesting that would close again.
    for (const auto& text : {std::string(200000, '['), "{\"ignored\":" + nested(limit) + "}"}) {
        // The error falls on the first bracket past the bound. In the bare line that is bracket
        // limit + 1, at the same column. In the object, {"ignored": takes 11 columns and one
        // level, so bracket number limit is already too deep, at column limit + 11.
        EXPECT_EQ(decodeFailure(text), "The data is not valid JSON (line 1, column " +
                                           std::to_string(text[0] == '[' ? limit + 1 : limit + 11) +
                                           ": nested deeper than " + bound + " levels)");
    }
}

// The parser recurses per level: at the bound it needs far less than the stack of any thread
// that parses (8 MiB by default), here a quarter of a mebibyte.
TEST(RateLimitDecodingTest, TheDeepestNestingParsesOnASmallStack) {
    // There is no object around the arrays here, so the brackets may use the full depth.
    const std::string deepest = nested(json::maxNestingDepth);
    bool parsed = false;
    // Runs on the small thread and covers both ways in: the stream parser fed by pieces, then
    // json::parse on the whole text.
    auto run = [&] {
        json::StreamParser parser;
        // Steps of 100 bytes let a nesting deeper than that run across several writes; substr
        // shortens the last piece by itself.
        for (std::size_t offset = 0; offset < deepest.size(); offset += 100) {
            parser.write(std::string_view(deepest).substr(offset, 100));
        }
        parsed = parser.tryFinish().has_value() && json::parse(deepest).value().is_array();
    };
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // The size has to be set before pthread_create, which reads it from the attributes.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    // pthread_create takes a plain function pointer, so the lambda captures nothing and gets run
    // through the void pointer. The thread works on this test's locals, which must therefore
    // outlive it.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* work) -> void* {
                      (*static_cast<decltype(run)*>(work))();
                      return nullptr;
                  },
                  &run),
              0);
    // Waiting here keeps run and deepest alive while the thread uses them, and makes its write to
    // parsed visible to the check below.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(parsed);
}

// 120 used would leave -20 and is held at 0; -5 used would leave 105 and is held at 100. Fractions
// survive, both in the percentage and in the reset time.
TEST(RateLimitWindowTest, RemainingPercentIsClamped) {
    EXPECT_EQ(window(120, 10080).remainingPercent(), 0);
    EXPECT_EQ(window(-5, 10080).remainingPercent(), 100);
    EXPECT_EQ(window(37.5, 10080).remainingPercent(), 62.5);
    EXPECT_EQ(window(0, 10080, 1718000000.5).resetDate(), instantFromSeconds(1718000000.5));
}

// The order of choice is a secondary of exactly 10080 minutes, then a primary of exactly that
// length, then a secondary of any other length. A primary of another length is never taken for the
// weekly window, so 300 alone gives nothing.
TEST(RateLimitBucketTest, WeeklyWindowPrefersAOneWeekSecondary) {
    struct Row {
        std::optional<std::int64_t> primary, secondary, expected;  // minutes; expected = duration
        // Read only when a window is expected, so its value in the rows without one has no effect.
        bool expectSecondary;
    };
    const Row rows[] = {
        {300, 10080, 10080, true},
        {10080, 300, 10080, false},
        {10080, 10080, 10080, true},
        {300, std::nullopt, std::nullopt, false},
        {300, 1440, 1440, true},
        {std::nullopt, std::nullopt, std::nullopt, false},
        {10080, std::nullopt, 10080, false},
    };
    for (const auto& row : rows) {
        // The used percentages, 1 and 2, mark which window came back. Where both last 10080
        // minutes the duration alone could not tell them apart.
        RateLimitBucket bucket{"codex", {}, {}, {}, {}, {}, {}};
        if (row.primary) {
            bucket.primary = window(1, *row.primary);
        }
        if (row.secondary) {
            bucket.secondary = window(2, *row.secondary);
        }
        auto weekly = bucket.weeklyWindow();
        // Guards the dereference of row.expected below.
        ASSERT_EQ(weekly.has_value(), row.expected.has_value());
        if (weekly) {
            EXPECT_EQ(weekly->windowDurationMins, *row.expected);
            EXPECT_EQ(weekly->usedPercent, row.expectSecondary ? 2 : 1);
        }
    }
}

// Sets only the two members that availability and expiry are read from.
RateLimitResetCredit credit(std::optional<std::string> status, std::optional<double> expiresAt) {
    RateLimitResetCredit c;
    c.status = std::move(status);
    c.expiresAt = expiresAt;
    return c;
}

// The status is matched byte for byte: a capital letter or a trailing space makes the credit
// unavailable, and so does a missing status.
TEST(RateLimitResetCreditsTest, AvailabilityIsAnExactStatus) {
    EXPECT_TRUE(credit("available", {}).isAvailable());
    EXPECT_FALSE(credit("Available", {}).isAvailable());
    EXPECT_FALSE(credit("available ", {}).isAvailable());
    EXPECT_FALSE(credit(std::nullopt, {}).isAvailable());
    EXPECT_EQ(credit("available", {}).expiryDate(), std::nullopt);
    EXPECT_EQ(credit("available", 12.5).expiryDate(), instantFromSeconds(12.5));
}

TEST(RateLimitResetCreditsTest, EarliestAvailableExpiry) {
    // The used credit expires first, at 500, but does not count, and the one without an expiry is
    // passed over. That leaves 1000 before 2000, whatever their order in the list. The count of 0
    // has no say in it.
    RateLimitResetCredits credits{
        0, std::vector{credit("available", 2000), credit("available", 1000), credit("used", 500),
                       credit("available", std::nullopt)}};
    EXPECT_EQ(credits.earliestAvailableExpiry(), instantFromSeconds(1000));

    // Here a credit is available but has no expiry, so there is no date to give, even with a count
    // of 2. An empty list and an absent one end the same way.
    RateLimitResetCredits countOnly{2, std::vector{credit("available", std::nullopt)}};
    EXPECT_EQ(countOnly.earliestAvailableExpiry(), std::nullopt);
    EXPECT_EQ(
        (RateLimitResetCredits{2, std::vector<RateLimitResetCredit>{}}).earliestAvailableExpiry(),
        std::nullopt);
    EXPECT_EQ((RateLimitResetCredits{2, std::nullopt}).earliestAvailableExpiry(), std::nullopt);
}

// Two available credits are listed but no count is sent, and the result is 0: the count is not
// worked out from the list.
TEST(RateLimitResetCreditsTest, CountIsTakenAsSent) {
    auto envelope = RateLimitsEnvelope::decodeText(
        R"({"rateLimitResetCredits":{"credits":[{"status":"available"},{"status":"available"}]}})");
    EXPECT_EQ(envelope.rateLimitResetCredits->availableCount, 0);
}

}  // namespace
}  // namespace tallyglass

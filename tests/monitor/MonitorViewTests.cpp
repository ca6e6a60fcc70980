/*
 * Pins the wording of failed reads. The first test feeds error texts from the peer through
 * actionableReadFailure for both kinds of run and checks the category and the sentence. The second
 * copies the description and detail of a MonitorError into a MonitorView and checks which of the
 * two failureLine gives back.
 */
#include <gtest/gtest.h>

#include "monitor/MonitorView.h"

namespace tallyglass {
namespace {

// The closing advice depends on the run: monitoring points to Refresh or the next check, while a
// single run tells the reader to run it again or try later. The undecodable answer reads the same
// in both. A text that fits none of the categories gives no failure at all.
TEST(ReadFailureTest, ThePeersTextsBecomeSentencesWordedForTheRun) {
    using Kind = ActionableReadFailure::Kind;
    // Of this text only "429 Too Many Requests" may reach the sentence; the URL, content type and
    // body must not.
    const std::string http429 =
        "failed to fetch codex rate limits: GET http://127.0.0.1:9/backend-api/wham/usage failed: "
        "429 Too Many Requests; content-type=application/json; body={\"error\":\"slow\"}";
    // The real CLI's words for a reply of its usage service it could not decode.
    const std::string undecodable =
        "failed to fetch codex rate limits: Decode error for "
        "http://127.0.0.1:9/backend-api/wham/usage: invalid type: integer `12`, expected string "
        "or map at line 1 column 39; content-type=application/json; body={\"plan_type\": 12}";
    const struct {
        std::string peer;
        ReadingRun run;
        std::optional<Kind> kind;
        std::string text;
    } cases[] = {
        {"codex account authentication required to read rate limits", ReadingRun::monitoring,
         Kind::signedOut, "Codex is not signed in. Run codex login in a terminal, then Refresh."},
        {"codex account authentication required to read rate limits", ReadingRun::single,
         Kind::signedOut,
         "Codex is not signed in. Run codex login in a terminal, then run this again."},
        {http429, ReadingRun::monitoring, Kind::usageServiceStatus,
         "Codex's usage service answered 429 Too Many Requests; trying again at the next check."},
        {http429, ReadingRun::single, Kind::usageServiceStatus,
         "Codex's usage service answered 429 Too Many Requests; try again later."},
        {undecodable, ReadingRun::monitoring, Kind::usageServiceUnreadable,
         "Codex could not read the answer of its usage service; if this keeps happening, update "
         "Codex."},
        {undecodable, ReadingRun::single, Kind::usageServiceUnreadable,
         "Codex could not read the answer of its usage service; if this keeps happening, update "
         "Codex."},
        {"failed to fetch codex rate limits: no snapshots returned", ReadingRun::monitoring,
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto failure = actionableReadFailure(c.peer, c.run);
        // Compared first, and with ASSERT, so that the kind is dereferenced below only when both
        // sides have one.
        ASSERT_EQ(failure.has_value(), c.kind.has_value()) << c.peer;
        if (failure) {
            EXPECT_EQ(failure->kind, *c.kind) << c.peer;
            EXPECT_EQ(failure->text, c.text) << c.peer;
        }
    }
    // A stall brings no text from the peer, so this function takes the run alone.
    EXPECT_EQ(stalledUsageServiceFailure(ReadingRun::monitoring).text,
              "Codex's usage service did not answer in time; trying again at the next check.");
    EXPECT_EQ(stalledUsageServiceFailure(ReadingRun::single).text,
              "Codex's usage service did not answer in time; try again later.");
}

TEST(ReadFailureTest, TheFailureLineDropsThePrefixOnlyWhereItRewordsThePeer) {
    MonitorView view;
    EXPECT_EQ(view.failureLine(), std::nullopt);
    const auto reworded =
        MonitorError::appServerReadFailed("Codex is not signed in.", "codex account …");
    // Both fields are set together: a detail beside the error marks it as reworded, which lets
    // failureLine drop the prefix.
    view.lastError = reworded.description();
    view.lastErrorDetail = reworded.detail();
    EXPECT_EQ(view.lastError,
              "Codex app-server did not return live limits: Codex is not signed in.");
    EXPECT_EQ(view.failureLine(), "Codex is not signed in.");
    // The peer's own text says too little without what failed.
    view.lastError = MonitorError::appServerReadFailed("stopped").description();
    // Without this the detail from the reworded error would stay behind and the prefix would be
    // dropped here too.
    view.lastErrorDetail.reset();
    EXPECT_EQ(view.failureLine(), "Codex app-server did not return live limits: stopped");
    // With neither the prefix nor a detail, the error passes through unchanged.
    view.lastError = "Codex was not found. Install the Codex CLI or add codex to PATH.";
    EXPECT_EQ(view.failureLine(), view.lastError);
}

}  // namespace
}  // namespace tallyglass

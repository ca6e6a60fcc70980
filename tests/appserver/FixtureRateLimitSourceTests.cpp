/*
 * Checks how FixtureRateLimitSource turns a file or a text into a rate-limit snapshot, and what it
 * throws when it cannot. The tests on files go through snapshot() with a path, while those on
 * times build JSON in memory with envelopeWith and go through snapshotFromContents(). Failures are
 * mostly compared as text: failureOf runs a call and gives back what describe() says of the
 * exception. Moments are passed in wherever a result depends on the clock, so the expected times
 * hold on whatever day the tests run. The file tests need the fixtures under
 * TALLYGLASS_TEST_DATA_DIR, and some write to the temporary directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appserver/CodexAppServerError.h"
#include "appserver/FixtureRateLimitSource.h"

namespace tallyglass {
namespace {

using ::testing::HasSubstr;

// Earlier than the resets expected from the saved fixtures. With the real clock, a reset that had
// passed would be moved on by whole window lengths and the expected times would no longer match.
const Instant kChecked = instantFromSeconds(1766570000.75);

// Only joins text and does not look at the disk, so tests can also name a missing file, or "." for
// the folder itself.
std::string fixture(const std::string& name) {
    return std::string(TALLYGLASS_TEST_DATA_DIR) + "/limits/fixtures/" + name;
}

// Catches what derives from std::exception; anything else thrown leaves the test body and fails
// the test there. A call that succeeds gives "<no failure>", which matches none of the expected
// texts, so a missing exception cannot pass unnoticed.
template <class F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return describe(e);
    }
    return "<no failure>";
}

TEST(FixtureRateLimitSourceTest, ReadsSavedResponsesAndBareEnvelopes) {
    auto live = FixtureRateLimitSource::snapshot(fixture("live-signed-in.json"), kChecked);
    EXPECT_EQ(live.limitId, "codex");
    EXPECT_EQ(live.usedPercent, 37.5);
    // Derived from the used share: 100 - 37.5 = 62.5.
    EXPECT_EQ(live.remainingPercent, 62.5);
    EXPECT_EQ(live.planType, "plus");
    EXPECT_EQ(live.sourcePath, "Fixture: " + fixture("live-signed-in.json"));
    EXPECT_EQ(live.resetCredits->availableCount, 2);
    EXPECT_EQ(live.resetCredits->earliestAvailableExpiry(), instantFromSeconds(1767000000));

    auto bare = FixtureRateLimitSource::snapshot(fixture("bare-envelope.json"), kChecked);
    EXPECT_EQ(bare.usedPercent, 62);  // the one-week primary
    // An absolute time keeps its fraction of a second, unlike the relative times further down,
    // which count from a whole second.
    EXPECT_EQ(bare.resetsAt, instantFromSeconds(1766959200.25));
    // Credits that were not reported stay nullopt, which differs from a count of zero.
    EXPECT_EQ(bare.resetCredits, std::nullopt);
}

TEST(FixtureRateLimitSourceTest, FailureTable) {
    struct Row {
        const char* file;
        const char* text;
    };
    // These files can be read, but hold no usable main limit. Their texts carry no path, unlike
    // the read and decode failures below.
    const Row rows[] = {
        {"rpc-error.json", "codex account authentication required to read rate limits"},
        {"id-only.json", "Codex app-server returned no result."},
        {"id-zero.json", "The main Codex limit bucket was not returned."},
        {"invalid-result.json", "The main Codex limit bucket was not returned."},
        {"other-bucket-only.json", "The main Codex limit bucket was not returned."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failureOf([&] { FixtureRateLimitSource::snapshot(fixture(row.file), kChecked); }),
                  row.text)
            << row.file;
    }
    // The system's and the decoder's texts say which file they are about.
    const auto named = [](const std::string& path, const std::string& text) {
        // Compares the whole message, including the quotes around the path. The result is a bool,
        // so a failing check shows only false and not the two texts.
        return failureOf([&] { FixtureRateLimitSource::snapshot(path, kChecked); }) ==
               "Could not read the fixture file \"" + path + "\": " + text;
    };
    EXPECT_TRUE(named(fixture("does-not-exist.json"), "No such file or directory"));
    EXPECT_TRUE(named("", "No such file or directory"));
    // A directory has its own text, apart from the "Not a regular file" that a FIFO or a device
    // gets.
    EXPECT_TRUE(named(fixture("."), "Is a directory"));
    EXPECT_THAT(failureOf([] { FixtureRateLimitSource::snapshot(fixture("invalid-utf8.json")); }),
                HasSubstr("not valid JSON"));
    // A decoding failure starts differently from a reading failure. Line and column come from the
    // content of truncated.json, so editing that fixture changes the expected text.
    EXPECT_EQ(failureOf([] { FixtureRateLimitSource::snapshot(fixture("truncated.json")); }),
              "The fixture file \"" + fixture("truncated.json") +
                  "\" is not a rate-limit payload: The data is not valid JSON (line 1, column 15: "
                  "unexpected end of input)");
}

TEST(FixtureRateLimitSourceTest, FailureKindsAreTyped) {
    // FAIL() returns from the test when nothing was thrown. An exception of another type is not
    // caught here and fails the test as well, so the type is checked along with the value.
    try {
        FixtureRateLimitSource::snapshot(fixture("rpc-error.json"));
        FAIL();
    } catch (const CodexAppServerError& e) {
        EXPECT_EQ(e.which(), CodexAppServerError::Case::rpc);
    }
    try {
        FixtureRateLimitSource::snapshot(fixture("missing.json"));
        FAIL();
    } catch (const SystemError& e) {
        // SystemError keeps the errno value, so callers can tell a missing file from other
        // failures without reading the text.
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// On Linux this path counts as a regular file of size zero, so checks of type and size let it
// through. The read at offset 0 then hits an unmapped address and gives EIO.
TEST(FixtureRateLimitSourceTest, AReadErrorAfterOpeningFailsWithTheSystemText) {
    // Opens for anyone, root included, and fails on the first read.
    EXPECT_EQ(failureOf([] { FixtureRateLimitSource::snapshot("/proc/self/mem"); }),
              "Could not read the fixture file \"/proc/self/mem\": Input/output error");
}

TEST(FixtureRateLimitSourceTest, UnreadableFileFailsWithTheSystemText) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their mode";
    }
    auto path = std::filesystem::temp_directory_path() / "tallyglass-unreadable.json";
    // The temporary stream is closed at the end of the statement, so the content is written before
    // the next line takes the permissions away.
    std::ofstream(path) << "{}";
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_THAT(failureOf([&] { FixtureRateLimitSource::snapshot(path.string()); }),
                ::testing::EndsWith(path.string() + "\": Permission denied"));
    // Works although the file has mode 0, because removing a file needs write permission on its
    // folder, not on the file.
    std::filesystem::remove(path);
}

TEST(FixtureRateLimitSourceTest, OnlyARegularFileWithinTheCapIsRead) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("tallyglass-fixture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // A FIFO without a writer would block open(2); /dev/zero would never end.
    const auto fifo = (folder / "fifo").string();
    // An assertion, since without the FIFO its row below would only test a missing file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sparse: one byte past the cap costs no disk.
    const auto large = (folder / "large.json").string();
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(large).close();
    std::filesystem::resize_file(large, FixtureRateLimitSource::maxFixtureBytes + 1);
    const auto atCap = (folder / "at-cap.json").string();
    std::ofstream(atCap).close();
    // Together with the file one byte larger, this pins the limit as inclusive: exactly
    // maxFixtureBytes is accepted.
    std::filesystem::resize_file(atCap, FixtureRateLimitSource::maxFixtureBytes);

    struct Row {
        std::string path;
        std::string text;
    };
    // The last text spells the cap out, so a change of maxFixtureBytes has to be carried over to
    // it by hand.
    const Row rows[] = {
        {fifo, "Not a regular file"},
        {"/dev/zero", "Not a regular file"},
        {"/dev/null", "Not a regular file"},
        {large, "Larger than 16 MiB"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failureOf([&] { FixtureRateLimitSource::snapshot(row.path, kChecked); }),
                  "Could not read the fixture file \"" + row.path + "\": " + row.text)
            << row.path;
    }
    // At the cap the file is read; its zero bytes are no JSON.
    EXPECT_THAT(failureOf([&] { FixtureRateLimitSource::snapshot(atCap, kChecked); }),
                HasSubstr("not valid JSON"));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tallyglass

namespace tallyglass {
namespace {

// A bare envelope with the main bucket's two windows and one more limit, times as given.
std::string envelopeWith(const std::string& shortReset, const std::string& weekReset,
                         const std::string& reached = "null") {
    // The arguments are spliced in as raw JSON, so a string must bring its own quotes. weekReset
    // is used twice, for the main bucket's secondary window and for spark's primary one. Both
    // windows given as 100 percent used have nothing left, so a window that has reset stands out
    // by showing 100 left.
    return R"({"rateLimitsByLimitId":{"codex":{"limitId":"codex","primary":{"usedPercent":100,)"
           R"("windowDurationMins":300,"resetsAt":)" +
           shortReset +
           R"(},"secondary":{"usedPercent":37.5,"windowDurationMins":10080,)"
           R"("resetsAt":)" +
           weekReset + R"(},"rateLimitReachedType":)" + reached +
           R"(},"spark":{"limitId":"spark","primary":{"usedPercent":100,)"
           R"("windowDurationMins":10080,"resetsAt":)" +
           weekReset +
           R"(}}},"rateLimitResetCredits":{"availableCount":1,"credits":[)"
           R"({"status":"available","expiresAt":{"secondsFromNow":-90.5}}]}})";
}

TEST(FixtureTimesTest, RelativeTimesAreReadFromTheMomentOfReading) {
    const Instant now = instantFromSeconds(1798192800.75);
    const auto snapshot = FixtureRateLimitSource::snapshotFromContents(
        envelopeWith(R"({"secondsFromNow":7200})", R"({"secondsFromNow":277200})"), "f", now);
    // Whole seconds from the moment's whole second.
    EXPECT_EQ(snapshot.shortWindow->resetsAt, instantFromSeconds(1798192800 + 7200));
    // The snapshot's own resetsAt is that of the weekly window, here the secondary: 1798192800 +
    // 277200 = 1798470000. The .75 of the moment is dropped.
    EXPECT_EQ(snapshot.resetsAt, instantFromSeconds(1798192800 + 277200));
    // Spark's one-week window arrives as its primary and is still expected under weekly.
    EXPECT_EQ(snapshot.extraLimits.at(0).weekly->resetsAt, snapshot.resetsAt);
    // The offset keeps its own fraction, giving 1798192709.5. The credit has already expired, yet
    // its time is left as it is.
    EXPECT_EQ(snapshot.resetCredits->credits->at(0).expiresAt, 1798192800 - 90.5);
    EXPECT_EQ(snapshot.shortWindow->remainingPercent, 0);

    // Counted from an earlier first reading, the reset is that much closer.
    const auto later = FixtureRateLimitSource::snapshotFromContents(
        envelopeWith(R"({"secondsFromNow":7200})", R"({"secondsFromNow":277200})"), "f",
        now + Seconds(600), now);
    // The fourth argument is the moment that relative times count from, the third the moment of
    // this reading. Ten minutes on, the reset is still at 1798200000, now 6600 seconds away
    // instead of 7200. Without a fixed base it would move ahead with each reading and never
    // arrive.
    EXPECT_EQ(later.shortWindow->resetsAt, snapshot.shortWindow->resetsAt);
    EXPECT_EQ(later.checkedAt, now + Seconds(600));

    // The same text in a saved response, and a marker that is no number fails where it sits.
    const auto saved = FixtureRateLimitSource::snapshotFromContents(
        R"({"id":2,"result":)" +
            envelopeWith(R"({"secondsFromNow":60})", R"({"secondsFromNow":120})") + "}",
        "f", now);
    // Relative times are resolved inside the "result" of a saved response just as in a bare
    // envelope.
    EXPECT_EQ(saved.resetsAt, instantFromSeconds(1798192800 + 120));
    EXPECT_THAT(failureOf([&] {
                    FixtureRateLimitSource::snapshotFromContents(
                        envelopeWith(R"({"secondsFromNow":"soon"})", "1"), "f", now);
                }),
                HasSubstr("primary.resetsAt"));
}

TEST(FixtureTimesTest, AWindowWhoseResetHasPassedReadsAsReset) {
    const double start = 1798192800;
    const Instant now = instantFromSeconds(start);
    // The two resets and reached are JSON texts for envelopeWith; the members from shortLeft on
    // are the expected values.
    struct Row {
        std::string name;
        std::string shortReset;
        std::string weekReset;
        std::string reached;
        double shortLeft;
        double shortResetsAt;
        double weekResetsAt;
        std::optional<std::string> reachedAfter;
    };
    const std::string hit = R"("rate_limit_reached")";
    // A passed reset moves on by whole window lengths until it lies ahead, and the window is then
    // full. For -18060 and 18000 seconds: start - 18060, then start - 60, then start + 17940. A
    // reset due exactly now counts as passed. Once the short window has reset, the hit is cleared,
    // as the main weekly window still has 62.5 percent left. A reset of 0 means unknown and is not
    // rolled forward from 1970.
    const Row rows[] = {
        {"both ahead", "{\"secondsFromNow\":60}", "{\"secondsFromNow\":120}", "null", 0, start + 60,
         start + 120, std::nullopt},
        // Five hours and one minute ago, for a 5-hour window: it reset once and again a minute
        // ago; the next reset is one length after that.
        {"the short one passed twice", "{\"secondsFromNow\":-18060}", "{\"secondsFromNow\":120}",
         hit, 100, start - 60 + 18000, start + 120, std::nullopt},
        {"passed at this very moment", "{\"secondsFromNow\":0}", "{\"secondsFromNow\":120}", hit,
         100, start + 18000, start + 120, std::nullopt},
        // The hit still has a window behind it: the weekly one of another bucket does not count.
        {"the hit stays while its window has not reset", "{\"secondsFromNow\":60}",
         "{\"secondsFromNow\":-1}", hit, 0, start + 60, start - 1 + 604800, "rate_limit_reached"},
        {"an unknown reset stays unknown", "0", "{\"secondsFromNow\":120}", "null", 0, 0,
         start + 120, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto snapshot = FixtureRateLimitSource::snapshotFromContents(
            envelopeWith(row.shortReset, row.weekReset, row.reached), "f", now);
        EXPECT_EQ(snapshot.shortWindow->remainingPercent, row.shortLeft) << row.name;
        EXPECT_EQ(snapshot.shortWindow->resetsAt, instantFromSeconds(row.shortResetsAt))
            << row.name;
        EXPECT_EQ(snapshot.resetsAt, instantFromSeconds(row.weekResetsAt)) << row.name;
        EXPECT_EQ(snapshot.rateLimitReachedType, row.reachedAfter) << row.name;
        // The other bucket's week follows the same rule.
        const auto& spark = *snapshot.extraLimits.at(0).weekly;
        // start + 120 marks the rows whose week is still ahead, where spark stays used up.
        // Comparing doubles with == works here because both sides come from the same sum.
        EXPECT_EQ(spark.remainingPercent, row.weekResetsAt == start + 120 ? 0 : 100) << row.name;
    }
}

}  // namespace
}  // namespace tallyglass

/*
 * Checks how a saved rate-limit response on disk becomes a snapshot, and how failures on the way
 * are reported. Good files are compared member by member; bad ones mostly go through failureOf,
 * which turns the exception into its described text. Texts from the system and the decoder are
 * wrapped with the file's path, while errors that come from the content of the response stand
 * without it. The last tests make their own files or use kernel devices for conditions a saved
 * fixture cannot hold.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appserver/CodexAppServerError.h"
#include "limits/FixtureRateLimitSource.h"

namespace tallyglass {
namespace {

using ::testing::HasSubstr;

const Instant kChecked = instantFromSeconds(1766570000.75);

std::string fixture(const std::string& name) {
    return std::string(TALLYGLASS_TEST_DATA_DIR) + "/limits/fixtures/" + name;
}

// Returning a marker when nothing is thrown makes an unexpected success show up as a plain text
// mismatch.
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
    EXPECT_EQ(live.remainingPercent, 62.5);
    EXPECT_EQ(live.planType, "plus");
    EXPECT_EQ(live.sourcePath, "Fixture: " + fixture("live-signed-in.json"));
    EXPECT_EQ(live.resetCredits->availableCount, 2);
    EXPECT_EQ(live.resetCredits->earliestAvailableExpiry(), instantFromSeconds(1767000000));

    auto bare = FixtureRateLimitSource::snapshot(fixture("bare-envelope.json"), kChecked);
    EXPECT_EQ(bare.usedPercent, 62);  // the one-week primary
    EXPECT_EQ(bare.resetsAt, instantFromSeconds(1766959200.25));
    EXPECT_EQ(bare.resetCredits, std::nullopt);
}

TEST(FixtureRateLimitSourceTest, FailureTable) {
    struct Row {
        const char* file;
        const char* text;
    };
    // Exact texts without a file path: these files could be read and parsed, but their content
    // gives no usable codex limit.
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
        // Compares the whole text, so an empty path has to appear as an empty pair of quotes, and
        // a directory has to fail as a read error and not as bad JSON.
        return failureOf([&] { FixtureRateLimitSource::snapshot(path, kChecked); }) ==
               "Could not read the fixture file \"" + path + "\": " + text;
    };
    EXPECT_TRUE(named(fixture("does-not-exist.json"), "No such file or directory"));
    EXPECT_TRUE(named("", "No such file or directory"));
    EXPECT_TRUE(named(fixture("."), "Is a directory"));
    EXPECT_THAT(failureOf([] { FixtureRateLimitSource::snapshot(fixture("invalid-utf8.json")); }),
                HasSubstr("not valid JSON"));
    EXPECT_EQ(failureOf([] { FixtureRateLimitSource::snapshot(fixture("truncated.json")); }),
              "The fixture file \"" + fixture("truncated.json") +
                  "\" is not a rate-limit payload: The data is not valid JSON (line 1, column 15: "
                  "unexpected end of input)");
}

TEST(FixtureRateLimitSourceTest, FailureKindsAreTyped) {
    try {
        FixtureRateLimitSource::snapshot(fixture("rpc-error.json"));
        // Reached when nothing was thrown. An exception of another type is not caught here and
        // fails the test too, so the type is checked along with the case.
        FAIL();
    } catch (const CodexAppServerError& e) {
        EXPECT_EQ(e.which(), CodexAppServerError::Case::rpc);
    }
    try {
        FixtureRateLimitSource::snapshot(fixture("missing.json"));
        FAIL();
    } catch (const SystemError& e) {
        // Adding the path to the text must keep the errno, so a caller can tell a missing file
        // from other failures.
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// The kernel presents this path as a regular file, so it gets past the file type check. Reading
// starts at address 0, which is not mapped, and that gives EIO.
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
    std::ofstream(path) << "{}";
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_THAT(failureOf([&] { FixtureRateLimitSource::snapshot(path.string()); }),
                ::testing::EndsWith(path.string() + "\": Permission denied"));
    // Removing needs write permission on the folder, not on the file, so the empty mode is no
    // obstacle.
    std::filesystem::remove(path);
}

TEST(FixtureRateLimitSourceTest, OnlyARegularFileWithinTheCapIsRead) {
    // The process id keeps test runs at the same time out of one another's folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("tallyglass-fixture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // A FIFO without a writer would block open(2); /dev/zero would never end.
    const auto fifo = (folder / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sparse: one byte past the cap costs no disk.
    const auto large = (folder / "large.json").string();
    std::ofstream(large).close();
    // resize_file needs an existing file, hence the empty one made first. The bound is inclusive:
    // a file of exactly the cap is read, and one byte more is refused.
    std::filesystem::resize_file(large, FixtureRateLimitSource::maxFixtureBytes + 1);
    const auto atCap = (folder / "at-cap.json").string();
    std::ofstream(atCap).close();
    std::filesystem::resize_file(atCap, FixtureRateLimitSource::maxFixtureBytes);

    struct Row {
        std::string path;
        std::string text;
    };
    // /dev/null would end at once as an empty file, yet it is refused for its type and not for its
    // content.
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

// The tray program's side of the fetcher program: what it passes, what it accepts back, and that
// no fetch leaves a process or a descriptor behind. Stand-in programs are small shell scripts.
#include "update/FeedFetcherProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "UpdateTestSupport.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using testing::processEventsUntil;

// Runs the fetcher that programFeedFetcher() builds against shell scripts and compares the
// FeedFetchResult it hands back. program() writes a script into a temporary directory and returns
// its path. That path goes into the settings given to fetch(), which starts one fetch and turns
// the event loop until the callback has stored a result. The directory belongs to the fixture, so
// scripts and marker files last for one test only.
class FeedFetcherProgramTest : public ::testing::Test {
protected:
    // A stand-in fetcher program with this shell body.
    std::string program(const std::string& name, const std::string& body) {
        const QString path = work_.filePath(QString::fromStdString(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString("#!/bin/sh\n" + body + "\n"));
        // Closed before anyone runs it: the buffered text has to reach the disk, and Linux refuses
        // to execute a file that is still open for writing.
        file.close();
        ::chmod(path.toLocal8Bit().constData(), 0700);
        return path.toStdString();
    }

    static FeedFetchResult fetch(FeedFetcher& fetcher) {
        std::optional<FeedFetchResult> result;
        fetcher.fetch([&](FeedFetchResult outcome) { result = std::move(outcome); });
        EXPECT_FALSE(result) << "done must not run inside fetch";
        EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }));
        // The fallback lets a fetch that never answers fail the caller's comparisons instead of
        // reading an empty optional.
        return result.value_or(FeedFetchResult{{}, "no result"});
    }

    static FeedFetchResult fetch(FeedFetcherProgram settings) {
        auto fetcher = programFeedFetcher(request(), std::move(settings));
        return fetch(*fetcher);
    }

    // The ampersand, the percent escape, the spaces and the parentheses would all be changed or
    // split if the values passed through a shell or were decoded on the way.
    static FeedFetcherRequest request() {
        return {QUrl("https://feed.tallyglass.test/feed.xml?a=1&b=%20"),
                "Tallyglass/1.2 (build 120)"};
    }

    QTemporaryDir work_;
};

// The exit status decides what the output means. With 0 it is the body, with 1 it is the reason,
// and any other status drops the output and names the status. In a reason, a zero byte separates
// the English text from the one for the user.
TEST_F(FeedFetcherProgramTest, WhatTheProgramAnswersIsTheOutcome) {
    struct Row {
        const char* name;
        std::string body;
        FeedFetchResult expected;
        qint64 maximumOutput = FeedFetcherProgram{}.maximumOutput;
    } rows[] = {
        {"the request as arguments, input empty",
         "cat; printf '%s|%s' \"$1\" \"$2\"",
         {"https://feed.tallyglass.test/feed.xml?a=1&b=%20|Tallyglass/1.2 (build 120)", {}}},
        {"bytes kept as they are", "printf 'a\\000b\\n'", {QByteArray("a\0b\n", 4), {}}},
        {"a reason",
         "printf 'Could not read the update feed: Host not found'; exit 1",
         {{}, "Could not read the update feed: Host not found"}},
        {"a reason in English and in the user's language",
         "printf 'Could not read the update feed: Host not found\\000Le flux : h\\303\\264te "
         "introuvable'; exit 1",
         {{}, "Could not read the update feed: Host not found", "Le flux : h\u00f4te introuvable"}},
        {"no reason", "exit 1", {{}, "The update fetcher failed (exit status 1)"}},
        {"another status",
         "printf '<rss/>'; exit 5",
         {{}, "The update fetcher failed (exit status 5)"}},
        {"killed", "printf '<rss'; kill -9 $$", {{}, "The update fetcher ended abnormally"}},
        {"too much",
         "head -c 5000 /dev/zero; exec sleep 10",
         {{}, "The update fetcher wrote more than 1000 bytes"},
         1000},
    };
    for (const auto& row : rows) {
        const auto result =
            fetch({.path = program("fetcher", row.body), .maximumOutput = row.maximumOutput});
        EXPECT_EQ(result.error, row.expected.error) << row.name;
        // The shown text falls back to the error, so a row without its own translation accepts a
        // result that leaves shownError empty as well as one that repeats the error there.
        EXPECT_EQ(result.shownError.value_or(result.error.value_or("")),
                  row.expected.shownError.value_or(row.expected.error.value_or("")))
            << row.name;
        // Failing rows expect an empty body, so partial output such as "<rss" before the kill must
        // not be passed on.
        EXPECT_EQ(result.body, row.expected.body) << row.name;
    }
}

TEST_F(FeedFetcherProgramTest, AProgramThatCannotRunOrNeverEndsFails) {
    const std::string missing = work_.filePath("none").toStdString();
    auto result = fetch({.path = missing});
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->starts_with("Could not start the update fetcher " + missing + ": "))
        << *result.error;

    QElapsedTimer clock;
    clock.start();
    // exec puts sleep in the place of the shell, so ending the program's process ends the sleep
    // too. The 300 ms deadline appears in the text as 0.3 seconds.
    result = fetch({.path = program("slow", "exec sleep 30"), .deadline = 300ms});
    EXPECT_EQ(result.error, "The update fetcher did not finish within 0.3 seconds");
    // Ten seconds lies well between the 0.3 second deadline and the 30 second sleep, so a slow
    // machine passes but waiting for the script does not.
    EXPECT_LT(clock.elapsed(), 10000) << "the program was waited for, not killed";
}

TEST_F(FeedFetcherProgramTest, TheProgramInheritsNoDescriptorBeyondItsStandardOnes) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // without close-on-exec, as a careless library might leave it
    // The script looks for the pipe's two descriptor numbers among its own open ones and names
    // those it finds. The closing echo shows that it ran to the end, and makes its exit status 0
    // whatever the last test returned.
    const auto result =
        fetch({.path = program("fds", "for fd in " + std::to_string(ends[0]) + " " +
                                          std::to_string(ends[1]) +
                                          "; do [ -e /proc/self/fd/$fd ] && echo open $fd; done; "
                                          "echo checked")});
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.body, "checked\n");
}

TEST_F(FeedFetcherProgramTest, AFetcherDestroyedMidwayEndsItsProgramAndNeverCallsBack) {
    const QString marker = work_.filePath("ran");
    bool called = false;
    {
        // The shell writes its own process id and then becomes sleep under that same id, so the
        // marker names the process that must be gone later.
        auto fetcher = programFeedFetcher(
            request(),
            {.path = program("slow", "echo $$ > '" + marker.toStdString() + "'; exec sleep 30")});
        fetcher->fetch([&](FeedFetchResult) { called = true; });
        ASSERT_TRUE(processEventsUntil([&] { return QFile::exists(marker); }));
        // The redirection creates the marker before echo fills it, so its existence alone does not
        // mean the id is there yet. The pause gives the write time to finish.
        processEventsUntil([] { return false; }, 100ms);
    }
    processEventsUntil([] { return false; }, 100ms);
    EXPECT_FALSE(called);
    QFile file(marker);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString pid = QString::fromLatin1(file.readAll()).trimmed();
    // A process that was killed but not yet reaped still has its /proc entry, so this asks for
    // both.
    EXPECT_FALSE(QDir("/proc/" + pid).exists()) << "the program " << pid.toStdString() << " lives";
}

}  // namespace
}  // namespace tallyglass

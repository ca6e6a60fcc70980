/*
 * Drives AppServerChild against a scripted fake app-server, a real process with real pipes. The
 * child lives on a strand served by an IoThread, while the test body runs on its own thread. Calls
 * therefore go through onStrand or runOn, and the child's events come back as text that the body
 * polls with eventually(). The tests cover the order of output, end of stdout and exit, stopping,
 * and writes that are queued or fail. A test that leaves its child running must stop it and wait
 * until it has finished.
 */
#include "appserver/AppServerChild.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "appserver/AppServerTestSupport.h"
#include "support/LogCapture.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using tallyglass::testing::eventually;
using tallyglass::testing::FakeAppServer;
using tallyglass::testing::processExists;
using tallyglass::testing::runOn;
using ::testing::ElementsAre;

// Holds what both threads touch. The output is changed and read on the strand only, and the
// recorded events are guarded by the mutex.
class ChildTest : public ::testing::Test {
protected:
    template <class Function>
    auto onStrand(Function function) {
        // Blocks until the function has run and hands back its result or exception. Called from
        // the strand itself it would wait forever.
        return asio::post(strand, asio::use_future(std::move(function))).get();
    }

    // Starts the fake app-server with the script; its events are recorded as text.
    std::shared_ptr<AppServerChild> spawn(const FakeAppServer& fake) {
        ChildProcess::Options options;
        options.executable = fake.executable();
        options.arguments = {"app-server"};
        options.ownProcessGroup = true;
        // Without this a write to a child that has gone would kill the test program with SIGPIPE;
        // with it the write fails with EPIPE, which the last test expects.
        ChildProcess::ignoreSigpipe();
        AppServerChild::Events events;
        events.output = [this](std::string_view chunk) { output += chunk; };
        events.outputClosed = [this] { record("output closed"); };
        events.exited = [this](int status) { record("exited " + std::to_string(status)); };
        // An id is given only for a line that was written as a request; others are recorded as "a
        // line".
        events.writeFailed = [this](std::optional<std::int64_t> id, const auto& error) {
            record("write of " + (id ? std::to_string(*id) : std::string("a line")) +
                   " failed: " + error.message());
        };
        return onStrand([&] { return AppServerChild::spawn(strand, options, events); });
    }

    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::string outputSoFar() {
        return onStrand([this] { return output; });
    }

    tallyglass::testing::LogCapture logs;
    tallyglass::testing::IoThread io;
    // Declared after io, whose executor it is built on.
    AppServerChild::Strand strand = asio::make_strand(io.executor());
    std::string output;  // on the strand
    std::mutex mutex;
    std::vector<std::string> events;
};

// The script writes to stderr just before it exits, so the tail holds "last" only if the exit is
// held back until stderr has been read to its end.
TEST_F(ChildTest, ReportsItsOutputAndOneExitOnceStderrHasEnded) {
    FakeAppServer fake("send hello\nstderr first\\n\nsend-split world\nstderr last\\n\nexit 3\n");
    auto child = spawn(fake);
    ASSERT_TRUE(eventually([&] { return !recorded().empty(); }));
    EXPECT_TRUE(eventually([&] { return outputSoFar() == "hello\nworld\n"; })) << outputSoFar();
    // The exit came with stdout's end: no "output closed", and the tail is whole.
    EXPECT_THAT(recorded(), ElementsAre("exited 3"));
    EXPECT_EQ(onStrand([&] { return child->stderrTail().bytes(); }), "first\nlast\n");
    EXPECT_EQ(onStrand([&] { return child->status(); }), 3);
    EXPECT_TRUE(logs.contains("CodexAppServerClient error: Codex app-server exited with status 3"));
    runOn(io.executor(), child->waitUntilFinished());
}

// The script closes stdout and stays alive, so no exit comes to take the place of "output closed".
// awaitExitOrGrace then gives false, its answer for a child that is still running.
TEST_F(ChildTest, AnEndOfStdoutWithoutAnExitIsReportedAfterTheGrace) {
    FakeAppServer fake("close-stdout\nhang\n");
    auto child = spawn(fake);
    ASSERT_TRUE(eventually([&] { return !recorded().empty(); }));
    EXPECT_THAT(recorded(), ElementsAre("output closed"));
    EXPECT_FALSE(runOn(strand, child->awaitExitOrGrace()));

    // Stopped, it reports nothing more; it is reaped all the same.
    const auto pid = child->pid();
    onStrand([&] { child->stop(); });
    runOn(io.executor(), child->waitUntilFinished());
    EXPECT_THAT(recorded(), ElementsAre("output closed"));
    EXPECT_TRUE(eventually([&] { return !processExists(pid); }));
    EXPECT_TRUE(logs.contains(
        "CodexAppServerClient info: Codex app-server exited with status 15 after it was stopped"));
}

// The counterpart of the test above: the exit comes first, so the wait gives true and the status
// can be read. A second wait has nothing left to wait for and gives true as well.
TEST_F(ChildTest, AwaitingTheExitEndsWithTheExitWhenItComesWithinTheGrace) {
    FakeAppServer fake("sleep 50\nexit 0\n");
    auto child = spawn(fake);
    EXPECT_TRUE(runOn(strand, child->awaitExitOrGrace()));
    EXPECT_EQ(onStrand([&] { return child->status(); }), 0);
    // Already exited: at once.
    EXPECT_TRUE(runOn(strand, child->awaitExitOrGrace()));
}

TEST_F(ChildTest, LinesBehindAFullPipeAreWrittenWholeAndInOrder) {
    FakeAppServer fake("shrink-stdin\n");
    // recordCommand() belongs to the fake, so the fake is made first and its script is replaced
    // before the spawn.
    fake.setScript("shrink-stdin\n" + fake.recordCommand());
    const auto path = fake.file("received.log");
    auto child = spawn(fake);
    std::vector<std::string> lines;
    for (char c : {'a', 'b', 'c'}) {
        // Each line is 200,001 bytes, more than three times the 64 KiB a Linux pipe holds by
        // default, and the script shrinks the pipe besides. One letter for each line makes mixed
        // or swapped pieces visible.
        lines.push_back(std::string(200'000, c) + "\n");
    }
    // All three writes happen in one strand handler, so nothing else on the strand can drain the
    // queue between them. That makes the outcome of the second and third certain: they wait behind
    // the first.
    const auto outcomes = onStrand([&] {
        std::vector<AppServerChild::WriteOutcome> written;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            written.push_back(child->write(lines[i], static_cast<std::int64_t>(i + 1)).first);
        }
        return written;
    });
    EXPECT_EQ(outcomes[1], AppServerChild::WriteOutcome::queued);
    EXPECT_EQ(outcomes[2], AppServerChild::WriteOutcome::queued);
    ASSERT_TRUE(eventually(
        [&] { return tallyglass::testing::readFile(path) == lines[0] + lines[1] + lines[2]; }));
    // Ids are the index plus one, so id 3 is the last line; its log entry shows that the queue was
    // worked off to the end.
    EXPECT_TRUE(eventually(
        [&] { return logs.contains("CodexAppServerClient info: Wrote app-server request id 3"); }));
    onStrand([&] { child->stop(); });
    runOn(io.executor(), child->waitUntilFinished());
    // An exit that was asked for with stop() is not reported as an event, and no write failed.
    EXPECT_TRUE(recorded().empty());
}

TEST_F(ChildTest, WritingToAChildThatHasGoneFailsWithItsErrorAtOnce) {
    FakeAppServer fake("exit 0\n");
    auto child = spawn(fake);
    // Waits for the recorded exit first, so the write is sure to meet a child that has gone.
    ASSERT_TRUE(eventually([&] { return !recorded().empty(); }));
    // The failure comes back from write() itself, as the outcome and its error.
    const auto [outcome, error] = onStrand([&] { return child->write("{}\n", 1); });
    EXPECT_EQ(outcome, AppServerChild::WriteOutcome::failed);
    EXPECT_EQ(error.value(), EPIPE);
}

}  // namespace
}  // namespace tallyglass

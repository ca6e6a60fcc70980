/*
 * Runs the client against scripted fake app-server programs and checks what a caller gets, what
 * the child was sent and what was logged. The fixture keeps the client on the executor of a
 * background io object while the test thread blocks on each operation's result. The captured log
 * serves twice: as output to compare, and as the signal that the client has reached some point,
 * which orders the two sides without sleeps. Request ids run on for the life of a client, from 1
 * and across replaced children, and each successful handshake takes one. So the first read of a
 * fresh client has id 2, and many scripts and expected texts rest on that.
 */
#include "appserver/CodexAppServerClient.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appserver/AppServerMessages.h"
#include "appserver/AppServerTestSupport.h"
#include "appserver/CodexAppServerError.h"
#include "appserver/CodexExecutableResolver.h"
#include "support/Error.h"
#include "support/LogCapture.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;

using tallyglass::testing::eventually;
using tallyglass::testing::FakeAppServer;
using tallyglass::testing::IoThread;
using tallyglass::testing::processExists;
using tallyglass::testing::processRuns;
using tallyglass::testing::readFile;
using tallyglass::testing::runOn;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// "initialize" is a request and needs the reply, while "initialized" is a notification and gets
// none. Each command ends in a newline, so a test can append its own commands directly.
const std::string handshake = "expect initialize\nreply {}\nexpect initialized\n";
// Leaves the script at the point where a read has arrived and is not answered: the commands
// appended here run while the client waits for its response.
const std::string untilRead = handshake + "expect account/rateLimits/read\n";

// Builds a log entry as the capture shows it, for example "CodexAppServerClient info: Wrote
// app-server request id 1". Tests compare whole entries, so a changed word in the client's log
// text fails them.
std::string line(const std::string& category, const std::string& level, const std::string& text) {
    return category + " " + level + ": " + text;
}
std::string info(const std::string& text) {
    return line("CodexAppServerClient", "info", text);
}
std::string error(const std::string& text) {
    return line("CodexAppServerClient", "error", text);
}

// Shared ground for the client tests. Each test gets a new log capture and a new io object, so no
// log entry or client carries over from one test to the next.
class ClientTest : public ::testing::Test {
protected:
    // The time-out is in seconds. Tests that expect a time-out pass a short one. The default of 8
    // leaves slow machines room where an answer, an exit or a stop should end the wait first.
    std::shared_ptr<CodexAppServerClient> makeClient(const std::string& path, double timeout = 8) {
        return CodexAppServerClient::create(io.executor(), path, timeout);
    }

    // Blocks the test thread until the operation has ended on io's executor, then returns its
    // result or rethrows its exception. failureOf and the try blocks in the tests depend on that
    // rethrow.
    template <class T>
    T run(asio::awaitable<T> operation) {
        return runOn(io.executor(), std::move(operation));
    }

    // The failure's text, or "no failure".
    template <class T>
    std::string failureOf(asio::awaitable<T> operation) {
        try {
            run(std::move(operation));
            // A text rather than a test failure here, so that the caller's comparison prints it
            // next to the error it expected.
            return "no failure";
        } catch (const std::exception& failure) {
            return describe(failure);
        }
    }

    // Polls, because the client logs from another thread. It is for entries that may come after
    // the awaited result. Where the entry must precede the result, the tests ask logs.contains
    // directly, which also checks that order.
    bool logged(const std::string& text) {
        return eventually([&] { return logs.contains(text); });
    }

    // The pids of the children started so far, from the client's log.
    std::vector<pid_t> startedPids() {
        const std::string prefix = info("Started codex app-server pid ");
        std::vector<pid_t> pids;
        // Entries are in log order, so the first pid is the oldest child and back() the newest.
        // Only children started since the last logs.clear() are found, which matters in tests that
        // clear the log between cases.
        for (const auto& entry : logs.lines()) {
            if (entry.rfind(prefix, 0) == 0) {
                pids.push_back(std::stoi(entry.substr(prefix.size())));
            }
        }
        return pids;
    }

    // Declared before io and so destroyed after it: the capture still exists while io is being
    // taken down.
    tallyglass::testing::LogCapture logs;
    IoThread io;
};

TEST_F(ClientTest, ReadsAfterTheHandshakeAndReusesTheChild) {
    FakeAppServer fake("");
    // Set in a second step, because the record command comes from the fake itself. The script has
    // to be in place before the client launches the child.
    fake.setScript(fake.recordCommand() + "serve\n");
    auto client = makeClient(fake.executable());

    auto first = run(client->readRateLimits());
    auto second = run(client->readRateLimits());

    ASSERT_TRUE(first.rateLimits);
    EXPECT_EQ(first.rateLimits->limitId, "codex");
    EXPECT_EQ(first.rateLimits->secondary->usedPercent, 37.5);
    EXPECT_EQ(first.rateLimitsByLimitId->at("codex").planType, "plus");
    EXPECT_EQ(first.rateLimitResetCredits->availableCount, 1);
    // Both reads were answered from the same envelope, so any difference would come from state the
    // client kept between them.
    EXPECT_EQ(first, second);

    // The expected line is encoded by the same code the client uses, since the client info need
    // not be the same in each build. encodeLine ends the line with a newline, which the recorded
    // lines do not have.
    auto initialize = encodeLine(InitializeRequest{1, ClientInfo::current()});
    initialize.pop_back();
    // The handshake appears once for two reads. "initialize" took id 1, the notification has no
    // id, and the reads took 2 and 3.
    EXPECT_THAT(fake.received(),
                ElementsAre(initialize, R"({"method":"initialized","params":{}})",
                            R"({"method":"account/rateLimits/read","id":2,"params":{}})",
                            R"({"method":"account/rateLimits/read","id":3,"params":{}})"));
    auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         info("Starting codex app-server at " + fake.executable())),
              1);
    EXPECT_EQ(startedPids().size(), 1u);
    for (const char* id : {"1", "2", "3"}) {
        EXPECT_THAT(lines, Contains(info(std::string("Writing app-server request id ") + id)));
        EXPECT_THAT(lines, Contains(info(std::string("Wrote app-server request id ") + id)));
        EXPECT_THAT(lines, Contains(info(std::string("Received app-server response id ") + id)));
    }
    run(client->stop());
}

TEST_F(ClientTest, ResumesTheCallerOnItsOwnExecutor) {
    FakeAppServer fake("serve\n");
    auto client = makeClient(fake.executable());
    IoThread caller;
    // The client works on io's executor while this coroutine runs on the caller's, so co_await has
    // to hop back before it resumes. The client is passed as a parameter, not captured: parameters
    // are copied into the coroutine frame, while captures live in the lambda object, here a
    // temporary.
    auto threads = runOn(caller.executor(),
                         [](std::shared_ptr<CodexAppServerClient> client)
                             -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
                             auto before = std::this_thread::get_id();
                             co_await client->readRateLimits();
                             auto after = std::this_thread::get_id();
                             co_await client->stop();
                             co_return std::pair{before, after};
                         }(client));
    EXPECT_EQ(threads.first, threads.second);
}

TEST_F(ClientTest, StartingTwiceLaunchesOneChild) {
    FakeAppServer fake("");
    // The sleep is in milliseconds: it holds the handshake open for a second, the window in which
    // the second start() has to come and return.
    fake.setScript(fake.recordCommand() + "expect initialize\nsleep 1000\nreply {}\nserve\n");
    auto client = makeClient(fake.executable());

    // The second start() comes while the first is still in its handshake: it returns at once.
    auto first = asio::co_spawn(io.executor(), client->start(), asio::use_future);
    // Without this wait the second start() could run before the first has launched anything, and
    // the test would not reach the case it is for.
    ASSERT_TRUE(logged(info("Wrote app-server request id 1")));
    run(client->start());
    // A zero wait only asks for the state: the first start() is still pending, so the second did
    // not wait for the handshake to end.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    first.get();
    run(client->start());
    // The fake records what it read before it answers: after this read it has read everything.
    run(client->readRateLimits());

    auto received = fake.received();
    // The three lines are one "initialize", one "initialized" and the read, so neither of the two
    // extra start() calls sent a handshake of its own.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1], R"({"method":"initialized","params":{}})");
    EXPECT_EQ(received[2], R"({"method":"account/rateLimits/read","id":2,"params":{}})");
    auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Started codex") != l.npos; }),
              1);
    run(client->stop());
}

TEST_F(ClientTest, AChildThatExitedIsReplacedWithTheNextIds) {
    FakeAppServer fake("");
    fake.setScript(fake.recordCommand() + untilRead + "reply $ENVELOPE\nexit 0\n");
    auto client = makeClient(fake.executable());

    run(client->readRateLimits());
    // The exit has to be noticed first. A read sent earlier could still go to the dying child and
    // fail instead of starting a new one.
    ASSERT_TRUE(logged(error("Codex app-server exited with status 0")));
    fake.setScript(fake.recordCommand() + "serve\n");
    run(client->readRateLimits());

    const auto pids = startedPids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    auto received = fake.received();
    // Both children record to the same place, three lines each, so index 3 is where the second
    // child begins. The first used ids 1 and 2. The second goes on with 3 for its handshake and 4
    // for its read, so an id is not used twice by one client.
    ASSERT_EQ(received.size(), 6u);
    EXPECT_THAT(received[3], HasSubstr(R"("method":"initialize","id":3,)"));
    EXPECT_EQ(received[4], R"({"method":"initialized","params":{}})");
    EXPECT_EQ(received[5], R"({"method":"account/rateLimits/read","id":4,"params":{}})");
    run(client->stop());
}

// Tells which of the catch clauses in the test below has to receive the failure, since the same
// text under another exception type would be wrong too.
enum class FailureKind { appServer, system, decoding };

// One row of the table below. The defaults let a row name just its script and text; the time-out,
// in seconds, is given where running out of time is the expected end.
struct FailureCase {
    const char* name;
    std::string script;
    std::string text;
    FailureKind kind = FailureKind::appServer;
    double timeout = 8;
};

TEST_F(ClientTest, EveryWayAReadFailsHasItsOwnError) {
    // Commands after untilRead run while the read waits. "hang" keeps the child alive, so the read
    // can't end by an exit. In the probe row even an error reply counts as a sign of life and
    // changes the time-out's text. Stderr is trimmed at both ends before it is added: "  first
    // line\nlast line \n" loses its outer blanks, and a blank one leaves the sentence with a full
    // stop. A death by signal is told by the signal's number, as in status 9.
    const std::vector<FailureCase> cases = {
        {"rpc error wins over a result",
         untilRead + R"(send {"id":$ID,"result":{},"error":{"code":7,"message":"codex account )"
                     R"(authentication required to read rate limits"}})",
         "codex account authentication required to read rate limits"},
        {"null result", untilRead + R"(send {"id":$ID,"result":null})",
         "Codex app-server returned no result."},
        {"neither result nor error", untilRead + R"(send {"id":$ID})",
         "Codex app-server returned no result."},
        {"result that does not read", untilRead + R"(reply {"rateLimits":{"limitId":5}})",
         "result.rateLimits.limitId: expected a string, found an integer", FailureKind::decoding},
        {"error without message", untilRead + R"(send {"id":$ID,"error":{"code":1}})",
         "error.message: required member is missing", FailureKind::decoding},
        {"no response in time", untilRead + "hang", "Codex app-server did not respond.",
         FailureKind::appServer, 1.5},
        // The CLI waits minutes for a usage service that accepts and never answers, while it
        // answers anything else at once.
        {"no response in time, while the app-server answers",
         untilRead + "expect tallyglass/probe\nreply-error -32600 unknown variant\nhang",
         "Codex app-server got no answer in time from Codex's usage service (the app-server "
         "itself answered).",
         FailureKind::appServer, 1.0},
        {"stdout closed", untilRead + "close-stdout\nhang", "Codex app-server output closed."},
        {"exit with stderr, stdout still open",
         untilRead + "stderr some words\\n\nexit-keep-stdout 2",
         "Codex app-server exited with status 2: some words"},
        {"exit with stderr", untilRead + "stderr  first line\\nlast line \\n\nexit 2",
         "Codex app-server exited with status 2: first line\nlast line"},
        {"exit with blank stderr", untilRead + "stderr  \\n\\t\nexit 1",
         "Codex app-server exited with status 1."},
        {"killed by a signal", untilRead + "kill-self 9", "Codex app-server exited with status 9."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake and client for each row, so ids start at 1 again and a child that has closed
        // or ended in one row does not affect the next.
        FakeAppServer fake(c.script);
        auto client = makeClient(fake.executable(), c.timeout);
        try {
            run(client->readRateLimits());
            // Records the failure and goes on, so the client is still stopped and the remaining
            // rows still run.
            ADD_FAILURE() << "no failure";
        } catch (const CodexAppServerError& failure) {
            EXPECT_EQ(c.kind, FailureKind::appServer);
            EXPECT_EQ(failure.description(), c.text);
        } catch (const SystemError& failure) {
            EXPECT_EQ(c.kind, FailureKind::system);
            EXPECT_EQ(failure.description(), c.text);
        } catch (const DecodingError& failure) {
            EXPECT_EQ(c.kind, FailureKind::decoding);
            EXPECT_EQ(failure.description(), c.text);
        }
        run(client->stop());
    }
}

TEST_F(ClientTest, AWriteErrorFailsTheRequestAndItsLateResponseIsIgnored) {
    // The notification is sent after stdin was closed, so its log entry proves that the next write
    // meets a pipe without a reader. The child then lives on, so there is no exit to report
    // instead, and the answer to id 2 comes 300 ms later, when the read must already have failed.
    FakeAppServer fake(handshake + "close-stdin\n" + R"(send {"method":"stdin/closed"})" +
                       "\nsleep 300\nsend {\"id\":2,\"result\":$ENVELOPE}\nhang\n");
    auto client = makeClient(fake.executable());
    run(client->start());
    ASSERT_TRUE(logged(info("Ignored app-server notification stdin/closed")));
    try {
        run(client->readRateLimits());
        ADD_FAILURE() << "no failure";
    } catch (const SystemError& failure) {
        EXPECT_EQ(failure.description(), "Broken pipe");
        EXPECT_EQ(failure.code(), EPIPE);
    }
    // This entry is written before the read fails, so it is checked without waiting. The one about
    // the late response can come only after the child's sleep, so that check polls.
    EXPECT_TRUE(logs.contains(error("Failed writing app-server request id 2: Broken pipe")));
    EXPECT_TRUE(logged(info("Ignored app-server response id 2 without pending request")));
    run(client->stop());
}

TEST_F(ClientTest, AReadAfterTheChildExitedStartsAFreshOne) {
    FakeAppServer fake(handshake + "exit 0\n");
    auto client = makeClient(fake.executable());
    run(client->start());
    // Waits until the client knows of the exit; only then is the next read bound to start a new
    // child.
    ASSERT_TRUE(logged(error("Codex app-server exited with status 0")));
    // No write to the dead child's stale stdin (the child's own tests hold that it fails).
    fake.setScript("serve\n");
    EXPECT_EQ(run(client->readRateLimits()).rateLimits->limitId, "codex");
    EXPECT_EQ(startedPids().size(), 2u);
    // The first child used only id 1, so the next request is number 2 whichever child it goes to.
    // Had it gone to the old pipe, this entry would be there; in fact it is the new child's
    // "initialize".
    EXPECT_FALSE(logs.contains(error("Failed writing app-server request id 2: Broken pipe")));
    run(client->stop());
}

TEST_F(ClientTest, ATimedOutRequestIgnoresItsLateResponse) {
    // The answer comes 2.5 s after the read arrived, about a second past the 1.5 s time-out. That
    // it is still received and logged as ignored shows that a time-out leaves the child running.
    FakeAppServer fake(untilRead + "sleep 2500\nreply $ENVELOPE\nhang\n");
    auto client = makeClient(fake.executable(), 1.5);
    EXPECT_EQ(failureOf(client->readRateLimits()), "Codex app-server did not respond.");
    EXPECT_TRUE(
        logs.contains(error("Failing app-server request id 2: Codex app-server did not respond.")));
    EXPECT_TRUE(logged(info("Ignored app-server response id 2 without pending request")));
    run(client->stop());
}

TEST_F(ClientTest, EachRequestTimesOutAtItsOwnDeadline) {
    FakeAppServer fake(handshake + "hang\n");
    auto client = makeClient(fake.executable(), 1.0);
    run(client->start());
    auto first = asio::co_spawn(io.executor(), client->readRateLimits(), asio::use_future);
    // With a time-out of 1 s the first read is due at 1.0 s and the second at 1.6 s. One timer
    // shared by both would end the second together with the first. A timer restarted by each new
    // request would hold the first until 1.6 s. Either way the second would not be pending when
    // the first has failed.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto second = asio::co_spawn(io.executor(), client->readRateLimits(), asio::use_future);
    EXPECT_THROW(first.get(), CodexAppServerError);
    // The second was registered 600 ms later: it still waits when the first has timed out.
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // A bounded wait, so a second read that never ends fails the test instead of hanging it.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    try {
        second.get();
        ADD_FAILURE() << "the second request did not fail";
    } catch (const CodexAppServerError& failure) {
        EXPECT_EQ(failure.which(), CodexAppServerError::Case::requestTimedOut);
    }
    run(client->stop());
}

TEST(ClientIoContextTest, AStoppedClientLeavesNoWorkOnItsContext) {
    // A time-out far longer than the test: only work left behind would keep run() going.
    FakeAppServer fake(untilRead + "reply $ENVELOPE\nhang\n");
    // A bare context instead of the fixture's io object: run() returns by itself once no work is
    // left, and that return is what the test measures.
    asio::io_context io;
    auto client = CodexAppServerClient::create(io.get_executor(), fake.executable(), 600);
    // Spawned before run() is called, because run() on a context without work returns at once. The
    // client is a parameter again: here the lambda is gone at the end of this statement, long
    // before the coroutine ends, so a capture would dangle.
    auto read = asio::co_spawn(
        io,
        [](std::shared_ptr<CodexAppServerClient> client) -> asio::awaitable<std::string> {
            auto envelope = co_await client->readRateLimits();
            // The test function holds its own reference to the client throughout, so the work has
            // to end through this call and not through the client's destruction.
            co_await client->stopAndWait();
            co_return envelope.rateLimits->limitId;
        }(client),
        asio::use_future);
    auto ran = std::async(std::launch::async, [&] { io.run(); });
    if (ran.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Has to come before FAIL, which returns from the function: the destructor of a future
        // from std::async waits for its thread, and run() would not end on its own while work is
        // left.
        io.stop();
        FAIL() << "work was left on the context after the client was stopped";
    }
    EXPECT_EQ(read.get(), "codex");
}

TEST_F(ClientTest, ATimeoutOfZeroOrLessStillWaitsATenthOfASecond) {
    FakeAppServer fake("hang\n");  // not even "initialize" is answered
    for (double timeout : {0.0, -5.0}) {
        auto client = makeClient(fake.executable(), timeout);
        // Taken before start(), so the launch counts as well. Only a lower bound is checked, which
        // a slow machine cannot break.
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(failureOf(client->start()), "Codex app-server did not respond.");
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
        run(client->stop());
    }
}

TEST_F(ClientTest, ResponsesInTheOppositeOrderReachTheirOwnRequests) {
    // Both reads must have arrived before anything is answered; then id 3 is answered ahead of id
    // 2. A client that matched answers by order of arrival would give each read the other's limit.
    FakeAppServer fake(handshake +
                       "expect account/rateLimits/read\nexpect account/rateLimits/read\n"
                       R"(send {"id":$3,"result":{"rateLimits":{"limitId":"second"}}})"
                       "\n"
                       R"(send {"id":$2,"result":{"rateLimits":{"limitId":"first"}}})"
                       "\nhang\n");
    auto client = makeClient(fake.executable());
    run(client->start());
    auto first = asio::co_spawn(io.executor(), client->readRateLimits(), asio::use_future);
    // Fixes the order of the ids: the first read has taken 2 before the second is spawned and
    // takes 3.
    ASSERT_TRUE(logged(info("Wrote app-server request id 2")));
    auto second = asio::co_spawn(io.executor(), client->readRateLimits(), asio::use_future);
    EXPECT_EQ(second.get().rateLimits->limitId, "second");
    EXPECT_EQ(first.get().rateLimits->limitId, "first");
    run(client->stop());
}

TEST_F(ClientTest, PushedUpdatesReachTheHandlerOnlyWhenTheyRead) {
    // Before the first answer come one readable update and one whose limitId is a number, which is
    // logged as an ignored notification. Before the second answer comes one with empty params,
    // which does read, since the envelope's members may be absent.
    FakeAppServer fake(
        untilRead +
        R"(send {"method":"account/rateLimits/updated","params":{"rateLimits":{"limitId":"pushed"}}})"
        "\n"
        R"(send {"method":"account/rateLimits/updated","params":{"rateLimits":{"limitId":1}}})"
        "\nreply $ENVELOPE\nexpect account/rateLimits/read\n"
        R"(send {"method":"account/rateLimits/updated","params":{}})"
        "\nreply $ENVELOPE\nhang\n");
    auto client = makeClient(fake.executable());
    // The handler can run on another thread than the test, so the vector is shared between the
    // two.
    std::mutex mutex;
    std::vector<RateLimitsEnvelope> pushed;
    run(client->setRateLimitUpdateHandler([&](RateLimitsEnvelope envelope) {
        std::lock_guard lock(mutex);
        pushed.push_back(std::move(envelope));
    }));

    run(client->readRateLimits());
    {
        std::lock_guard lock(mutex);
        // No waiting is needed: both updates were sent ahead of the response on the same stream,
        // so they have been handled by the time the read returns.
        ASSERT_EQ(pushed.size(), 1u);
        EXPECT_EQ(pushed[0].rateLimits->limitId, "pushed");
    }
    auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), info("Received app-server rate limit update")),
              1);
    EXPECT_THAT(lines,
                Contains(info("Ignored app-server notification account/rateLimits/updated")));

    // Without a handler an update is still logged, and nothing else happens.
    run(client->setRateLimitUpdateHandler({}));
    // Emptied so that the exact list below covers just the second read.
    logs.clear();
    run(client->readRateLimits());
    EXPECT_THAT(logs.lines(), ElementsAre(info("Writing app-server request id 3"),
                                          info("Wrote app-server request id 3"),
                                          info("Received app-server rate limit update"),
                                          info("Received app-server response id 3")));
    EXPECT_EQ(pushed.size(), 1u);
    run(client->stop());
}

TEST_F(ClientTest, OtherOutputIsLoggedAndSkipped) {
    // The lines take different paths. Valid JSON that is no object (a string, an array) is logged
    // as having no id or method. A line with only a CR and an empty line are skipped without an
    // entry. A notification with an extra member is still known by its method. An id without a
    // request is ignored. The split write and the double one check that lines are found by their
    // newline, not by how the bytes arrive.
    FakeAppServer fake(untilRead +
                       "send \"text\"\n"
                       "send [1]\n"
                       "send \\r\n"
                       "send \n"
                       R"(send {"method":"configWarning","params":{},"emittedAtMs":1})"
                       "\n"
                       R"(send {"id":99,"result":{}})"
                       "\n"
                       // One response over three writes, ending in CR LF.
                       "send-split {\"id\":$ID,\"result\":$ENVELOPE}\\r\n"
                       "expect account/rateLimits/read\n"
                       // A notification and the response in one write.
                       R"(send {"method":"x/y","params":{}}\n{"id":$ID,"result":$ENVELOPE})"
                       "\nhang\n");
    auto client = makeClient(fake.executable());
    run(client->start());
    // The handshake's entries are dropped here. The fake sends its odd lines only after a read has
    // arrived, so none of them can be lost with this.
    logs.clear();
    auto first = run(client->readRateLimits());
    auto second = run(client->readRateLimits());
    EXPECT_EQ(first, second);
    EXPECT_THAT(
        logs.lines(),
        ElementsAre(info("Writing app-server request id 2"), info("Wrote app-server request id 2"),
                    info("Ignored app-server message without id or method"),
                    info("Ignored app-server message without id or method"),
                    info("Ignored app-server notification configWarning"),
                    info("Ignored app-server response id 99 without pending request"),
                    info("Received app-server response id 2"),
                    info("Writing app-server request id 3"), info("Wrote app-server request id 3"),
                    info("Ignored app-server notification x/y"),
                    info("Received app-server response id 3")));
    run(client->stop());
}

// Such a line may have been the response: the read fails at once, not at its time-out, and the
// next read goes on with the same child.
TEST_F(ClientTest, ALineThatIsNotJsonFailsTheReadAtOnceWithWhereAndWhy) {
    // Columns count bytes from 1, with the id being the single digit 2. In the first line the text
    // before the bad byte, from the brace to the opening quote of the value, takes 18 bytes, so it
    // stands at 19. In the second, NaN begins after 32 bytes, at 33. In the third each bracket
    // opens a level, so the 257th is the first beyond 256.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"send {\"id\":$ID,\"result\":\"\\xff\"}", "column 19: invalid UTF-8"},
        {R"(send {"id":$ID,"result":{"usedPercent":NaN}})", "column 33: invalid literal"},
        {"send-repeat 200000 [", "column 257: nested deeper than 256 levels"},
    };
    for (const auto& [command, problem] : cases) {
        FakeAppServer fake(untilRead + command +
                           "\nexpect account/rateLimits/read\nreply $ENVELOPE\nhang\n");
        // Were the line dropped, the read would fail only as "did not respond".
        auto client = makeClient(fake.executable(), 120);
        const std::string failure =
            "Codex app-server sent a line that is not JSON (" + problem + ").";
        EXPECT_EQ(failureOf(client->readRateLimits()), failure);
        EXPECT_TRUE(run(client->readRateLimits()).rateLimits) << problem;
        EXPECT_THAT(logs.lines(), Contains(error(failure)));
        // Still one child after both reads: the bad line cost the request but not the process.
        EXPECT_EQ(startedPids().size(), 1u);
        run(client->stop());
        // startedPids() counts from the log, so the next case would otherwise see this case's
        // child as well.
        logs.clear();
    }
}

TEST_F(ClientTest, ReadsALineAtTheCapAndStopsAChildWhoseLineGoesPastIt) {
    // The envelope and the frame around the pad take about a kilobyte: this line is just under
    // the cap (the line buffer's own tests hold its exact edge).
    const std::size_t pad = maxLineBytes - 4096;
    FakeAppServer fake(untilRead + "send-huge " + std::to_string(pad) +
                       " {\"id\":$ID,\"result\":$ENVELOPE,\"pad\":\"$PAD\"}\nhang\n");
    auto client = makeClient(fake.executable(), 120);
    EXPECT_EQ(run(client->readRateLimits()).rateLimits->limitId, "codex");
    run(client->stop());

    // The flood opens a line and is meant to run past the cap before any newline comes. The client
    // can't tell where the next message would begin, so it ends the child rather than just failing
    // the read.
    FakeAppServer flood(untilRead + "flood {\"id\":$ID,\"result\":\"\n");
    auto flooded = makeClient(flood.executable(), 120);
    EXPECT_EQ(failureOf(flooded->readRateLimits()),
              "Codex app-server sent a line longer than 16 MiB; it was stopped.");
    EXPECT_TRUE(logs.contains(
        error("Stopping codex app-server: Codex app-server sent a line longer than 16 MiB; it was "
              "stopped.")));
    // The read fails as soon as the cap is passed, while the child may still be ending. After this
    // wait its exit, status 15 for SIGTERM, is logged and the process is reaped, so the checks
    // that follow need no polling.
    run(flooded->stopAndWait());
    EXPECT_TRUE(logs.contains(info("Codex app-server exited with status 15 after it was stopped")));
    // The log was not cleared, so it holds the pids of both children; the flooding one was started
    // last.
    EXPECT_FALSE(processExists(startedPids().back()));
}

TEST_F(ClientTest, AnExitTellsTheLast8192BytesOfStderr) {
    FakeAppServer fake("stderr-flood 10000\n" + untilRead + "exit 3\n");
    auto client = makeClient(fake.executable());
    std::string expected;
    // The fake's byte number i is the digit i % 10. Of 10000 bytes the first 1808 are dropped, so
    // the expected text starts with '8' (1808 % 10) and ends with '9'. Keeping the first 8192
    // bytes instead would start with '0' and fail.
    for (int i = 10000 - 8192; i < 10000; ++i) {
        expected.push_back(static_cast<char>('0' + i % 10));
    }
    EXPECT_EQ(failureOf(client->readRateLimits()),
              "Codex app-server exited with status 3: " + expected);
    run(client->stop());
}

// setenv/unsetenv for one test, undone afterwards.
class ScopedEnvironment {
public:
    // A null value removes the variable. May be called more than once for the same name.
    void set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        // Copied before the change, since the pointer from getenv may not outlive a setenv. An
        // empty optional means the variable was not set, which differs from one set to an empty
        // text.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        // Undone from the last change to the first, so a name set twice ends with its original
        // value: 0 changed to 1 and then to 2 has saved 0 and 1, and restores 1, then 0.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ClientTest, TheChildGetsTheSanitizedEnvironmentHomeAndOnlyThreeDescriptors) {
    tallyglass::testing::TemporaryDirectory home;
    // Declared after home, so HOME is restored before the temporary directory is destroyed.
    ScopedEnvironment environment;
    environment.set("HOME", home.path().c_str());
    environment.set("TALLYGLASS_SECRET", "do not pass");
    environment.set("PATH", "");
    environment.set("TERM", nullptr);
    environment.set("NO_COLOR", nullptr);
    environment.set("LANG", "C.UTF-8");
    environment.set("CODEX_HOME", "/somewhere/codex");

    FakeAppServer fake("");
    // The dump comes before the handshake, so the file is complete once start() has returned.
    fake.setScript("dump " + fake.file("state.json") + "\n" + handshake + "hang\n");
    auto client = makeClient(fake.executable());
    run(client->start());
    auto state = nlohmann::json::parse(readFile(fake.file("state.json")));

    // TALLYGLASS_SECRET is set above but not listed here, so passing it on fails the comparison.
    // The empty PATH and the removed TERM have to come back as defaults, while the removed
    // NO_COLOR has to stay away.
    nlohmann::json expectedEnvironment = {
        {"CODEX_HOME", "/somewhere/codex"},
        {"HOME", home.path().string()},
        {"LANG", "C.UTF-8"},
        {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"TERM", "dumb"},
    };
    // These depend on the machine the test runs on, so they are expected just when they are set
    // and not empty here.
    for (const char* name :
         {"LC_ALL", "LC_CTYPE", "LOGNAME", "SHELL", "SSH_AUTH_SOCK", "TMPDIR", "USER"}) {
        if (const char* value = std::getenv(name); value && *value) {
            expectedEnvironment[name] = value;
        }
    }
    // The mark that keeps what Codex starts ours: this process's id and the child's number.
    auto environmentSent = state["env"];
    ASSERT_TRUE(environmentSent.contains("TALLYGLASS_CODEX_OF"));
    // The whole value must match, for example "4321.7." for process 4321 and child 7. The number
    // is not fixed in advance, so the variable is checked alone and then erased before the exact
    // comparison.
    EXPECT_THAT(environmentSent["TALLYGLASS_CODEX_OF"].get<std::string>(),
                ::testing::MatchesRegex(std::to_string(::getpid()) + "\\.[0-9]+\\."));
    environmentSent.erase("TALLYGLASS_CODEX_OF");
    EXPECT_EQ(environmentSent, expectedEnvironment);
    // The child reports its directory with symbolic links resolved, and the temporary directory
    // may lie behind one. The comparison also shows that the child runs in HOME, not in the test's
    // directory.
    EXPECT_EQ(state["cwd"], std::filesystem::canonical(home.path()).string());
    // Any descriptor of the test process that leaked into the child would show up here as a
    // further number.
    EXPECT_EQ(state["fds"], nlohmann::json::array({0, 1, 2}));
    EXPECT_EQ(state["sigpipeDefault"], true);
    EXPECT_EQ(state["argv"], nlohmann::json::array({fake.executable(), "app-server"}));
    run(client->stop());
}

TEST(SanitizedEnvironmentTest, KeepsTheThirteenVariablesAndFillsDefaults) {
    std::map<std::string, std::string> given = {
        {"CODEX_HOME", "/c"},    {"HOME", ""},
        {"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"},
        {"LC_CTYPE", "UTF-8"},   {"LOGNAME", "me"},
        {"NO_COLOR", "1"},       {"PATH", ""},
        {"SHELL", "/bin/zsh"},   {"SSH_AUTH_SOCK", "/s"},
        {"TMPDIR", "/t"},        {"USER", "me"},
        {"DISPLAY", ":0"},       {"OPENAI_API_KEY", "secret"},
    };
    std::map<std::string, std::string> expected = {
        {"CODEX_HOME", "/c"},
        {"HOME", "/home/me"},
        {"LANG", "de_DE.UTF-8"},
        {"LC_ALL", "C"},
        {"LC_CTYPE", "UTF-8"},
        {"LOGNAME", "me"},
        {"NO_COLOR", "1"},
        {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"SHELL", "/bin/zsh"},
        {"SSH_AUTH_SOCK", "/s"},
        {"TERM", "dumb"},
        {"TMPDIR", "/t"},
        {"USER", "me"},
    };
    // The empty HOME takes the second argument, the empty PATH and the absent TERM take their
    // defaults, and DISPLAY and the API key are dropped because they are not on the list of names
    // to keep.
    EXPECT_EQ(CodexAppServerClient::sanitizedEnvironment(given, "/home/me"), expected);

    // The other direction: values that are set win over "/other" and the defaults, and names that
    // were not given, such as LANG, are not added.
    auto minimal = CodexAppServerClient::sanitizedEnvironment(
        {{"HOME", "/h"}, {"PATH", "/bin"}, {"TERM", "xterm"}}, "/other");
    EXPECT_EQ(minimal, (std::map<std::string, std::string>{
                           {"HOME", "/h"}, {"PATH", "/bin"}, {"TERM", "xterm"}}));
}

TEST_F(ClientTest, StopFailsTheWaitingReadAndReapsTheChild) {
    FakeAppServer fake(untilRead + "hang\n");
    auto client = makeClient(fake.executable());
    auto read = asio::co_spawn(io.executor(), client->readRateLimits(), asio::use_future);
    // Makes sure the read is waiting for its response; a stop during the handshake is another case
    // with its own test.
    ASSERT_TRUE(logged(info("Wrote app-server request id 2")));
    auto pid = startedPids().at(0);

    // stop() does not promise that the child has gone when it returns, unlike stopAndWait(), so
    // its exit entry and its pid are polled for below.
    run(client->stop());
    try {
        read.get();
        ADD_FAILURE() << "no failure";
    } catch (const CodexAppServerError& failure) {
        EXPECT_EQ(failure.description(), "Codex app-server stopped.");
    }
    // We ended it: no error.
    EXPECT_TRUE(logged(info("Codex app-server exited with status 15 after it was stopped")));
    EXPECT_FALSE(logs.contains(error("Codex app-server exited with status 15")));
    EXPECT_TRUE(eventually([&] { return !processExists(pid); }));

    // Stopping again is harmless, and the client starts afresh.
    run(client->stop());
    // The running child had the old script; the new one counts for the child that the next read
    // starts.
    fake.setScript("serve\n");
    EXPECT_EQ(run(client->readRateLimits()).rateLimits->limitId, "codex");
    run(client->stop());
}

TEST_F(ClientTest, AChildThatIgnoresSigtermIsKilledWithItsOwnChildTwoSecondsLater) {
    FakeAppServer fake("");
    // Ignoring SIGTERM and starting the grandchild both come before the handshake, so both are in
    // effect when start() returns.
    fake.setScript("ignore-sigterm\ngrandchild " + fake.file("grandchild.pid") + "\n" + handshake +
                   "hang\n");
    auto client = makeClient(fake.executable());
    run(client->start());
    auto pid = startedPids().at(0);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(fake.file("grandchild.pid")); }));
    const pid_t grandchild = std::stoi(readFile(fake.file("grandchild.pid")));
    auto begin = std::chrono::steady_clock::now();
    run(client->stopAndWait());
    // The two seconds between SIGTERM and SIGKILL have to pass in full, since this child does not
    // end on the first signal. Its exit is then logged as status 9, not 15.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    // stopAndWait returned: the child is reaped, its own child killed.
    EXPECT_FALSE(processExists(pid));
    // Asks whether it runs, not whether it exists: a killed grandchild can remain as a zombie for
    // a moment, until the process that adopted it reaps it.
    EXPECT_TRUE(eventually([&] { return !processRuns(grandchild); }, std::chrono::seconds(1)));
    EXPECT_TRUE(logs.contains(info("Killing codex app-server pid " + std::to_string(pid) +
                                   ", still running after the termination request")));
    EXPECT_TRUE(logs.contains(info("Codex app-server exited with status 9 after it was stopped")));
}

TEST_F(ClientTest, StopAndWaitEndsWhenTheGroupHasGone) {
    FakeAppServer fake("");
    fake.setScript("grandchild " + fake.file("grandchild.pid") + "\n" + handshake + "hang\n");
    auto client = makeClient(fake.executable());
    run(client->start());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(fake.file("grandchild.pid")); }));
    const pid_t grandchild = std::stoi(readFile(fake.file("grandchild.pid")));
    auto begin = std::chrono::steady_clock::now();
    run(client->stopAndWait());
    // The two seconds are a limit, not a fixed delay: when the whole group ends on SIGTERM, the
    // wait ends with it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_FALSE(processRuns(grandchild));  // the group's SIGTERM reached it
}

TEST_F(ClientTest, AServerRequestIsDeclinedAndDoesNotTakeThePendingRead) {
    FakeAppServer fake("");
    // The server asks something under the id of our waiting read, and answers only once it has
    // our reply.
    fake.setScript(fake.recordCommand() + untilRead +
                   R"(send {"id":$ID,"method":"item/tool/requestUserInput","params":{}})"
                   "\nexpect-reply\nreply $ENVELOPE\nhang\n");
    auto client = makeClient(fake.executable());
    // Taken for a response, the server's request would have ended this read with "returned no
    // result", as it has neither a result nor an error. A message with a method is therefore no
    // answer, whatever its id.
    EXPECT_EQ(run(client->readRateLimits()).rateLimits->limitId, "codex");
    EXPECT_THAT(fake.received(),
                Contains(R"({"id":2,"error":{"code":-32601,"message":"method not found"}})"));
    EXPECT_TRUE(logs.contains(info("Declined app-server request item/tool/requestUserInput id 2")));
    run(client->stop());
}

TEST_F(ClientTest, AWriteThatCannotCompleteStillTimesOut) {
    // The child stops reading with a pipe of one page: the requests fill it, the last ones wait.
    FakeAppServer fake("shrink-stdin\n" + handshake + "hang\n");
    auto client = makeClient(fake.executable(), 0.5);
    run(client->start());
    std::vector<std::future<RateLimitsEnvelope>> reads;
    // Each request is 56 to 58 bytes with its newline, so 200 of them come to about 11 KB. A page
    // of 4096 bytes holds some 70; the rest can't be written while the child does not read.
    for (int i = 0; i < 200; ++i) {
        reads.push_back(asio::co_spawn(io.executor(), client->readRateLimits(), asio::use_future));
    }
    int timedOut = 0;
    for (auto& read : reads) {
        ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        try {
            read.get();
        } catch (const CodexAppServerError& failure) {
            // Adds one for the expected kind of failure only, so the sum of 200 shows that
            // requests still stuck before the pipe timed out just like those already written.
            timedOut += failure.which() == CodexAppServerError::Case::requestTimedOut;
        }
    }
    EXPECT_EQ(timedOut, 200);
    run(client->stop());
}

TEST_F(ClientTest, AChildThatEndsRightAfterTheHandshakeReportsItsExitNotTheBrokenPipe) {
    // Begins like the write error test above, but here the child exits 100 ms after closing stdin.
    // The client logs the broken pipe at once, yet holds the read's failure back long enough for
    // the exit to arrive, because the status and stderr say more about the cause.
    FakeAppServer fake(handshake + "close-stdin\n" + R"(send {"method":"stdin/closed"})" +
                       "\nsleep 100\nstderr fatal: no session\\n\nexit 1\n");
    auto client = makeClient(fake.executable());
    run(client->start());
    ASSERT_TRUE(logged(info("Ignored app-server notification stdin/closed")));
    // The write fails at once (nobody reads); the exit follows 100 ms later.
    EXPECT_EQ(failureOf(client->readRateLimits()),
              "Codex app-server exited with status 1: fatal: no session");
    EXPECT_TRUE(logs.contains(error("Failed writing app-server request id 2: Broken pipe")));
    run(client->stop());
}

TEST_F(ClientTest, DestroyingAClientFailsItsWaitingReadAndEndsItsChild) {
    FakeAppServer fake(untilRead + "hang\n");
    auto client = makeClient(fake.executable());
    run(client->start());
    auto pid = startedPids().at(0);
    // The waiting read holds no reference to the client.
    auto read = asio::co_spawn(io.executor(), client->readRateLimits(), asio::use_future);
    ASSERT_TRUE(logged(info("Wrote app-server request id 2")));
    // Drops the test's reference while the read waits. The 5 s allowed below are less than the
    // client's time-out of 8 s, so a read that merely timed out could not pass for one that was
    // failed by the destruction.
    client.reset();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the read still waits after its client has gone";
    try {
        read.get();
        ADD_FAILURE() << "no failure";
    } catch (const CodexAppServerError& failure) {
        EXPECT_EQ(failure.description(), "Codex app-server stopped.");
    }
    EXPECT_TRUE(eventually([&] { return !processExists(pid); }));
}

TEST_F(ClientTest, StopWithoutAChildDoesNothingVisible) {
    // A path that can't be launched: if stop() tried to start a child, the attempt would leave an
    // entry in the log.
    auto client = makeClient("/nonexistent/codex");
    run(client->stop());
    run(client->stop());
    EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
}

TEST_F(ClientTest, AReadWhoseChildIsStoppedInTheHandshakeFailsWithStopped) {
    FakeAppServer fake("expect initialize\nhang\n");
    auto client = makeClient(fake.executable());
    auto read = asio::co_spawn(io.executor(), client->readRateLimits(), asio::use_future);
    // The read has started the child itself and now waits for the answer to "initialize", which
    // the script does not give.
    ASSERT_TRUE(logged(info("Wrote app-server request id 1")));
    run(client->stop());
    try {
        read.get();
        ADD_FAILURE() << "no failure";
    } catch (const CodexAppServerError& failure) {
        EXPECT_EQ(failure.description(), "Codex app-server stopped.");
    }
    // Once the handshake has failed, the read has to end there and not go on to send its own
    // request.
    EXPECT_FALSE(logs.contains(info("Writing app-server request id 2")));
}

TEST_F(ClientTest, ALaunchFailureCarriesTheSystemTextAndChangesNothing) {
    FakeAppServer fake("serve\n");
    // The file exists but is given no execute bit, so the launch fails for another reason than
    // with the path that does not exist.
    auto notExecutable = fake.file("plain-file");
    tallyglass::testing::writeFile(notExecutable, "#!/bin/sh\n");
    ::chmod(notExecutable.c_str(), 0644);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/nonexistent/codex", "No such file or directory"},
        {notExecutable, "Permission denied"},
    };
    for (const auto& [path, text] : cases) {
        logs.clear();
        auto client = makeClient(path);
        try {
            run(client->readRateLimits());
            ADD_FAILURE() << path;
        } catch (const SystemError& failure) {
            EXPECT_EQ(failure.description(), text);
        }
        // Just the attempt is logged. A "Started" entry or an exit would mean that the client had
        // taken over a child that never ran.
        EXPECT_THAT(logs.lines(), ElementsAre(info("Starting codex app-server at " + path)));
    }
}

TEST_F(ClientTest, AFailedHandshakeLeavesTheChildRunning) {
    FakeAppServer fake("");
    // The child answers "initialize" with an error and then serves as usual, so whether the client
    // can still use it depends only on the client keeping it.
    fake.setScript(fake.recordCommand() + "expect initialize\nreply-error 1 not now\nserve\n");
    auto client = makeClient(fake.executable());
    EXPECT_EQ(failureOf(client->start()), "not now");
    run(client->start());  // the child runs: no second handshake
    EXPECT_EQ(run(client->readRateLimits()).rateLimits->limitId, "codex");
    auto received = fake.received();
    // Just "initialize" and the read: "initialized" was not sent after the refused handshake, nor
    // was a second "initialize" by the later start() or the read.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], R"({"method":"account/rateLimits/read","id":2,"params":{}})");
    run(client->stop());
}

TEST_F(ClientTest, EventsOfAReplacedChildDoNotFailTheNewOne) {
    // The child exits but something it started keeps its stdout open, so the client sees the exit
    // first and the end of the output some time later, when a new child has taken its place.
    FakeAppServer fake(untilRead + "reply $ENVELOPE\nexit-keep-stdout 0\n");
    auto client = makeClient(fake.executable());
    run(client->readRateLimits());
    ASSERT_TRUE(logged(error("Codex app-server exited with status 0")));

    // The first child's stdout closes (its grandchild lets go) while the second child's read
    // waits.
    fake.setScript(untilRead + "sleep 2500\nreply $ENVELOPE\nhang\n");
    EXPECT_EQ(run(client->readRateLimits()).rateLimits->limitId, "codex");
    // The end of the old output must be tied to the child it came from. Applied to the current
    // one, it would log this error and fail the waiting read.
    EXPECT_THAT(logs.lines(), Not(Contains(error("Codex app-server stdout closed"))));
    run(client->stop());
}

}  // namespace
}  // namespace tallyglass

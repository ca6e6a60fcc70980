#include "appserver/PendingRequests.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "appserver/CodexAppServerError.h"
#include "support/Error.h"
#include "support/LogCapture.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class PendingRequestsTest : public ::testing::Test {
protected:
    std::shared_ptr<PendingRequests> make(std::chrono::milliseconds timeout) {
        return PendingRequests::create(asio::make_strand(io.get_executor()), timeout);
    }

    // Records "id: outcome" as the request ends: the response's "id" member or the failure text.
    PendingRequests::Completion recorder(std::int64_t id) {
        return [this, id](std::exception_ptr error, std::optional<json::Document> response) {
            outcomes.push_back(
                std::to_string(id) + ": " +
                (error ? describe(error)
                       : std::to_string(response->value().as_object().at("id").as_int64())));
        };
    }

    static json::Document response(std::int64_t id) {
        return json::parse(R"({"id":)" + std::to_string(id) + R"(,"result":{}})");
    }

    asio::io_context io;
    std::vector<std::string> outcomes;
};

TEST_F(PendingRequestsTest, ResponsesReachTheirOwnRequestsOnceAndOthersAreRefused) {
    auto pending = make(1h);
    for (std::int64_t id : {1, 2, 3}) {
        pending->add(id, recorder(id));
    }
    EXPECT_TRUE(pending->complete(2, response(2)));
    EXPECT_FALSE(pending->complete(2, response(2)));  // completed already
    EXPECT_FALSE(pending->complete(9, response(9)));  // never sent
    // A request whose line could not be written takes no response under its id.
    EXPECT_TRUE(pending->hold(3, std::make_exception_ptr(SystemError(EPIPE))));
    EXPECT_FALSE(pending->complete(3, response(3)));
    EXPECT_EQ(pending->size(), 2u);
    pending->failHeld(3);
    pending->failHeld(1);  // not held: left alone
    EXPECT_TRUE(pending->complete(1, response(1)));
    EXPECT_FALSE(pending->hold(1, std::make_exception_ptr(SystemError(EPIPE))));
    EXPECT_THAT(outcomes, ElementsAre("2: 2", "3: Broken pipe", "1: 1"));
    EXPECT_EQ(pending->size(), 0u);
    pending->stopDeadlines();
    io.run();
}

TEST_F(PendingRequestsTest, EachRequestTimesOutAtItsOwnDeadlineAndTheWatcherThenEnds) {
    tallyglass::testing::LogCapture logs;
    auto pending = make(100ms);
    pending->add(1, recorder(1));
    io.run_for(50ms);
    pending->add(2, recorder(2));
    pending->add(3, recorder(3));
    EXPECT_TRUE(pending->complete(3, response(3)));
    // Returns once the last deadline has passed: the watcher holds no work then.
    io.run();
    EXPECT_THAT(outcomes, ElementsAre("3: 3", "1: Codex app-server did not respond.",
                                      "2: Codex app-server did not respond."));
    EXPECT_TRUE(
        logs.contains("CodexAppServerClient error: Failing app-server request id 1: "
                      "Codex app-server did not respond."));
    EXPECT_EQ(pending->size(), 0u);

    // A later request is watched again.
    io.restart();
    pending->add(4, recorder(4));
    io.run();
    EXPECT_EQ(outcomes.back(), "4: Codex app-server did not respond.");
}

TEST_F(PendingRequestsTest, FailingAllAndStoppingTheDeadlinesLeavesNoWork) {
    auto pending = make(1h);
    pending->add(1, recorder(1));
    pending->add(2, recorder(2));
    pending->failAll(std::make_exception_ptr(CodexAppServerError::stopped()));
    pending->stopDeadlines();
    io.run();  // would wait an hour for a deadline still watched
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_THAT(outcomes[0], ::testing::StartsWith("1: "));
    EXPECT_THAT(outcomes[1], ::testing::StartsWith("2: "));
    EXPECT_EQ(pending->size(), 0u);
}

TEST_F(PendingRequestsTest, WaitersRunOnTheirExecutorNeverInsideTheHandOverAndABatchHoldsThem) {
    auto pending = make(1h);
    std::vector<std::string> ran;
    auto waiter = [&](std::string name) {
        return asio::bind_executor(io.get_executor(), [&ran, name](int value) {
            ran.push_back(name + " " + std::to_string(value));
        });
    };

    pending->resume(waiter("posted"), 1);
    EXPECT_TRUE(ran.empty());
    io.poll();
    EXPECT_THAT(ran, ElementsAre("posted 1"));

    // In a batch nothing runs, even when the context runs, until the batch is resumed; then on
    // this thread at once where the waiter's executor allows.
    pending->beginBatch();
    pending->resume(waiter("first"), 2);
    pending->resume(waiter("second"), 3);
    pending->endBatch();
    io.restart();
    io.poll();
    EXPECT_THAT(ran, ElementsAre("posted 1"));
    std::size_t ranInline = 0;
    asio::post(io, [&] {
        pending->resumeBatch();
        ranInline = ran.size();
    });
    io.restart();
    io.poll();
    EXPECT_EQ(ranInline, 3u);
    EXPECT_THAT(ran, ElementsAre("posted 1", "first 2", "second 3"));
}

}  // namespace
}  // namespace tallyglass

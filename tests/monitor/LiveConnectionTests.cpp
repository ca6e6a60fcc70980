/*
 * Checks when a LiveConnection plans its next read and whether it keeps its client between reads.
 * The planning test hands fixed instants to the static nextReadAt; the fixture runs whole reads
 * against scripted clients on an io_context driven by a virtual clock. A test fills outcomes, then
 * calls make and read. The fixture holds on to the clients the connection creates, so their stops
 * can be counted afterwards.
 */
#include "monitor/LiveConnection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "MonitorTestSupport.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;

constexpr double kNow = 1'800'000'000;

// A reading at kNow with the weekly window, a five-hour one beside it and another limit's.
RateLimitSnapshot reading(double weeklyReset, double shortReset, double otherReset) {
    RateLimitSnapshot s;
    s.limitId = "codex";
    // 10080 minutes is 7 × 24 × 60, one week; the 300 in the short windows is five hours.
    s.windowDurationMins = 10080;
    s.resetsAt = instantFromSeconds(weeklyReset);
    s.checkedAt = instantFromSeconds(kNow);
    s.shortWindow = RateLimitShortWindow{10, 90, 300, instantFromSeconds(shortReset)};
    RateLimitExtraLimit other;
    other.limitId = "spark";
    other.shortWindow = RateLimitShortWindow{10, 90, 300, instantFromSeconds(otherReset)};
    s.extraLimits.push_back(other);
    return s;
}

// A reset still ahead asks for a read 5 seconds after it, and the earliest such read wins if it
// comes before the poll. With the poll at +300, a reset at +299 would give +304, so the poll
// stands. Past resets and a time of 0 also leave the poll in place.
TEST(LiveConnectionTest, TheNextReadIsThePollOrJustAfterAResetBeforeIt) {
    const double poll = kNow + 300;
    const double far = kNow + 86400;
    const struct {
        const char* name;
        std::optional<RateLimitSnapshot> latest;
        double expected;
    } cases[] = {
        {"nothing read yet", std::nullopt, poll},
        {"every reset after the poll", reading(far, far, far), poll},
        {"the 5-hour window resets first", reading(far, kNow + 100, far), kNow + 105},
        {"the weekly window resets first", reading(kNow + 60, kNow + 200, far), kNow + 65},
        {"another limit's window resets first", reading(far, far, kNow + 10), kNow + 15},
        {"a reset already passed", reading(far, kNow - 10, far), poll},
        {"a reset just before the poll reads after it", reading(far, poll - 1, far), poll},
        {"no reset time known", reading(0, 0, 0), poll},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LiveConnection::nextReadAt(c.latest, instantFromSeconds(kNow),
                                             instantFromSeconds(poll)),
                  instantFromSeconds(c.expected))
            << c.name;
    }
}

class LiveConnectionReadTest : public ::testing::Test {
protected:
    std::shared_ptr<LiveConnection> make(bool keep) {
        LiveConnection::Dependencies dependencies;
        dependencies.resolver = []() -> asio::awaitable<std::optional<std::string>> {
            co_return "/opt/codex/bin/codex";
        };
        // Copies the script instead of moving it, so outcomes assigned after this point reach only
        // clients created later.
        dependencies.clientFactory = [this](const std::string& path, double) {
            auto client = std::make_shared<testing::FakeClient>(io, path);
            client->outcomes.assign(outcomes.begin(), outcomes.end());
            clients.push_back(client);
            return client;
        };
        dependencies.clock = clock;
        dependencies.keepCodexRunning = keep;
        return std::make_shared<LiveConnection>(asio::make_strand(io.get_executor()),
                                                std::move(dependencies));
    }

    // One read with the next poll `pollIn` seconds away.
    std::optional<RateLimitSnapshot> read(LiveConnection& connection, double pollIn) {
        // Stays empty both for a failed read and for one still waiting. The completion handler
        // writes to this local by reference, so the read has to finish inside advance(0), which
        // polls the io_context without moving virtual time.
        std::optional<RateLimitSnapshot> result;
        asio::co_spawn(io, connection.read("/opt/codex/bin/codex", clock->now() + Seconds(pollIn)),
                       [&](std::exception_ptr error, RateLimitSnapshot snapshot) {
                           if (!error) {
                               result = std::move(snapshot);
                           }
                       });
        clock->advance(Seconds(0));
        return result;
    }

    static testing::FakeClient::Outcome shortResetIn(double seconds) {
        auto envelope = testing::envelopeWithUsed(40, kNow + 300'000);
        envelope.rateLimitsByLimitId->at("codex").primary =
            RateLimitWindow{10, 300, kNow + seconds};
        return {envelope, {}};
    }

    // Declared first because the clock's initialiser uses it, and so destroyed last, after the
    // clock and clients that refer to it.
    asio::io_context io;
    std::shared_ptr<testing::VirtualClock> clock =
        std::make_shared<testing::VirtualClock>(io, instantFromSeconds(kNow));
    std::vector<testing::FakeClient::Outcome> outcomes;
    std::vector<std::shared_ptr<testing::FakeClient>> clients;
};

// A reset at +86400 leaves the poll to decide. One at +30 brings the read forward to +35 and the
// client stays, while one at +120 gives +125 and it is stopped. The last case has keepCodexRunning
// override a far read.
TEST_F(LiveConnectionReadTest, TheChildStaysOnlyForAReadDueSoon) {
    const struct {
        const char* name;
        double pollIn;
        double resetIn;
        bool keepConfigured;
        bool stopped;
    } cases[] = {
        {"the poll is far", 300, 86400, false, true},
        {"the poll is near", 59, 86400, false, false},
        {"a reset read is near", 300, 30, false, false},
        {"a reset read is far too", 300, 120, false, true},
        {"kept as configured", 300, 86400, true, false},
    };
    for (const auto& c : cases) {
        clients.clear();
        outcomes = {shortResetIn(c.resetIn)};
        auto connection = make(c.keepConfigured);
        ASSERT_TRUE(read(*connection, c.pollIn)) << c.name;
        ASSERT_EQ(clients.size(), 1u);
        EXPECT_EQ(clients[0]->stops > 0, c.stopped) << c.name;
    }
}

TEST_F(LiveConnectionReadTest, AFailedReadDropsTheClientAndTheNextOneStartsAfresh) {
    // keepCodexRunning is on in this test, so the stop counted below comes from the failure and
    // not from a distant next read.
    outcomes = {{std::nullopt, "Codex app-server stopped."}};
    auto connection = make(true);
    EXPECT_FALSE(read(*connection, 300));
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->stops, 1);
    outcomes = {shortResetIn(86400)};
    EXPECT_TRUE(read(*connection, 300));
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[1]->stops, 0);
}

}  // namespace
}  // namespace tallyglass

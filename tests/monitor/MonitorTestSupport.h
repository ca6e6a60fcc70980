#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "monitor/LimitMonitor.h"

namespace tallyglass::testing {

// Virtual wall clock and sleeps. Sleepers wake only when advance() passes their deadline; the
// io_context is run in between, so each woken coroutine finishes its work before the next wakes.
class VirtualClock final : public MonitorClock {
public:
    VirtualClock(boost::asio::io_context& io, Instant start) : io_(io), now_(start) {}

    Instant now() const override { return now_; }
    boost::asio::awaitable<void> sleep(Seconds duration) override;

    void advance(Seconds duration);
    std::size_t sleeperCount() const { return sleepers_.size(); }
    // The requested durations, in the order the sleeps began.
    const std::vector<Seconds>& requestedSleeps() const { return requested_; }

private:
    struct Sleeper;

    boost::asio::io_context& io_;
    Instant now_;
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
    std::vector<Seconds> requested_;
};

// Records every call; the tests pick the permission answers and which posts fail.
class FakeNotifier final : public UserNotificationManaging {
public:
    NotificationPermissionState status = NotificationPermissionState::authorized;
    NotificationPermissionState afterRequest = NotificationPermissionState::authorized;
    // Identifier prefix -> how many of the next posts so named fail (a negative count: all).
    std::map<std::string, int> failingPosts;
    // Called inside requestAuthorization before it answers, and inside each post.
    std::function<void()> onRequest;
    std::function<void()> onNotify;

    int statusCalls = 0;
    int requestCalls = 0;
    std::vector<Notice> notices;                        // every post, failed ones included
    std::vector<std::vector<std::string>> withdrawals;  // the prefixes of each withdraw call

    // The posts whose identifiers begin with prefix.
    std::vector<Notice> posted(const std::string& prefix) const;
    std::vector<std::string> identifiers() const;

    boost::asio::awaitable<NotificationPermissionState> authorizationStatus() override;
    boost::asio::awaitable<NotificationPermissionState> requestAuthorization() override;
    boost::asio::awaitable<void> post(Notice notice) override;
    boost::asio::awaitable<void> withdraw(std::vector<std::string> identifierPrefixes) override;
};

class FakeApplication final : public Application {
public:
    ActivationPolicy policy = ActivationPolicy::accessory;
    std::vector<std::string> calls;  // "policy regular", "activate", "terminate"

    ActivationPolicy activationPolicy() const override { return policy; }
    void setActivationPolicy(ActivationPolicy value) override;
    void activate() override { calls.push_back("activate"); }
    void terminate() override { calls.push_back("terminate"); }
};

// A scripted app-server client. Each read takes the next outcome: an envelope, or an error text;
// with none scripted, the read waits until script() hands it one.
class FakeClient final : public RateLimitClient {
public:
    struct Outcome {
        std::optional<RateLimitsEnvelope> envelope;
        std::string error;
        bool peerError = false;  // the app-server's own error answer, else any other failure
    };

    FakeClient(boost::asio::io_context& io, std::string path) : path(std::move(path)), io_(io) {}

    boost::asio::awaitable<void> setRateLimitUpdateHandler(UpdateHandler handler) override;
    boost::asio::awaitable<RateLimitsEnvelope> readRateLimits() override;
    boost::asio::awaitable<void> stop() override;

    void script(Outcome outcome);
    // Delivers a push as the real client would: from its own executor, outside the monitor strand.
    void push(RateLimitsEnvelope envelope);

    std::string path;
    std::deque<Outcome> outcomes;
    UpdateHandler handler;
    int reads = 0;
    int stops = 0;
    bool handlerSetBeforeFirstRead = false;

private:
    boost::asio::io_context& io_;
    std::shared_ptr<boost::asio::steady_timer> gate_;
};

// Payload builders.
RateLimitsEnvelope envelopeWithUsed(double usedPercent, double resetsAt = 1'800'000'000,
                                    std::optional<RateLimitResetCredits> credits = std::nullopt);
RateLimitResetCredits creditsExpiringAt(double expiresAt, std::int64_t availableCount = 2);

}  // namespace tallyglass::testing

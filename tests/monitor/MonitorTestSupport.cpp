/*
 * Test doubles that let coroutines run without real waiting. The clock and the fake client both
 * park a coroutine on a timer that never expires by itself and resume it by cancelling that timer,
 * so a cancelled wait is the normal wake-up here. The resumed work runs when the io_context is
 * next polled, which advance does. The notifier and application record calls and answer from
 * values a test can set.
 */
#include "MonitorTestSupport.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/Error.h"

namespace tallyglass::testing {
namespace asio = boost::asio;

// Shared by the waiting coroutine and the clock's list. The deadline is in virtual time.
struct VirtualClock::Sleeper {
    Instant deadline;
    asio::steady_timer timer;
    bool woken = false;
};

asio::awaitable<void> VirtualClock::sleep(Seconds duration) {
    requested_.push_back(duration);
    // GCC 12 miscompiles co_await inside a braced initializer: take the executor first.
    auto executor = co_await asio::this_coro::executor;
    auto sleeper = std::make_shared<Sleeper>(
        Sleeper{now_ + duration,
                asio::steady_timer(executor, asio::steady_timer::time_point::max()), false});
    sleepers_.push_back(sleeper);
    try {
        co_await sleeper->timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // Cancelling the timer makes the wait throw. With woken set, that is the normal end of the
        // sleep; a cancellation from elsewhere goes on to the caller.
        if (!sleeper->woken) {
            throw;
        }
    }
}

// Wakes sleepers in deadline order, polling before each search so that a woken coroutine can
// register its next sleep. From 0, advance(10) over a loop of 4-second sleeps wakes it at 4 and 8,
// leaves the sleep until 12 and ends with the clock at 10.
void VirtualClock::advance(Seconds duration) {
    const Instant target = now_ + duration;
    for (;;) {
        io_.poll();
        // A poll that runs out of work stops the context; without the restart, later polls would
        // return at once.
        io_.restart();
        auto next = std::min_element(
            sleepers_.begin(), sleepers_.end(),
            [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
        if (next == sleepers_.end() || (*next)->deadline > target) {
            break;
        }
        auto sleeper = *next;
        sleepers_.erase(next);
        // Set before the coroutine resumes, so it sees its own deadline as now. The max keeps a
        // deadline already past from turning the clock back.
        now_ = std::max(now_, sleeper->deadline);
        sleeper->woken = true;
        sleeper->timer.cancel();
    }
    now_ = target;
    io_.poll();
    io_.restart();
}

asio::awaitable<NotificationPermissionState> FakeNotifier::authorizationStatus() {
    ++statusCalls;
    co_return status;
}

asio::awaitable<NotificationPermissionState> FakeNotifier::requestAuthorization() {
    ++requestCalls;
    if (onRequest) {
        onRequest();
    }
    // Changed after the callback, which therefore still sees the old status and can still alter
    // the answer.
    status = afterRequest;
    co_return status;
}

std::vector<Notice> FakeNotifier::posted(const std::string& prefix) const {
    std::vector<Notice> found;
    for (const auto& notice : notices) {
        if (notice.identifier.starts_with(prefix)) {
            found.push_back(notice);
        }
    }
    return found;
}

std::vector<std::string> FakeNotifier::identifiers() const {
    std::vector<std::string> found;
    for (const auto& notice : notices) {
        found.push_back(notice.identifier);
    }
    return found;
}

asio::awaitable<void> FakeNotifier::post(Notice notice) {
    notices.push_back(notice);
    if (onNotify) {
        onNotify();
    }
    // The first matching prefix with a nonzero count decides. A count of 2 fails two posts and
    // then stays at 0.
    for (auto& [prefix, count] : failingPosts) {
        if (count != 0 && notice.identifier.starts_with(prefix)) {
            if (count > 0) {
                --count;
            }
            throw Error("notice failed");
        }
    }
    co_return;
}

asio::awaitable<void> FakeNotifier::withdraw(std::vector<std::string> identifierPrefixes) {
    withdrawals.push_back(std::move(identifierPrefixes));
    co_return;
}

void FakeApplication::setActivationPolicy(ActivationPolicy value) {
    policy = value;
    calls.push_back(value == ActivationPolicy::regular ? "policy regular" : "policy accessory");
}

asio::awaitable<void> FakeClient::setRateLimitUpdateHandler(UpdateHandler value) {
    handler = std::move(value);
    if (reads == 0) {
        handlerSetBeforeFirstRead = true;
    }
    co_return;
}

asio::awaitable<RateLimitsEnvelope> FakeClient::readRateLimits() {
    ++reads;
    if (outcomes.empty()) {
        gate_ = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
        // The local copy keeps this timer alive if gate_ is replaced during the wait. The error is
        // dropped because script() and stop() both wake the read by cancelling; a queue still
        // empty afterwards ends the read with an error.
        auto gate = gate_;
        boost::system::error_code ignored;
        co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (outcomes.empty()) {
        throw Error("stopped while reading");
    }
    auto outcome = std::move(outcomes.front());
    outcomes.pop_front();
    if (!outcome.envelope) {
        if (outcome.peerError) {
            throw RateLimitReadError(RateLimitReadError::Case::refused, outcome.error);
        }
        throw Error(outcome.error);
    }
    co_return *outcome.envelope;
}

asio::awaitable<void> FakeClient::stop() {
    ++stops;
    if (gate_) {
        gate_->cancel();
    }
    co_return;
}

void FakeClient::script(Outcome outcome) {
    // Queued before the cancel so that the woken read finds it.
    outcomes.push_back(std::move(outcome));
    if (gate_) {
        gate_->cancel();
    }
}

void FakeClient::push(RateLimitsEnvelope envelope) {
    // Captures a bare this and looks up handler when run, so the client must outlive the posted
    // call and have a handler set by then.
    asio::post(io_, [this, envelope = std::move(envelope)] { handler(envelope); });
}

RateLimitsEnvelope envelopeWithUsed(double usedPercent, double resetsAt,
                                    std::optional<RateLimitResetCredits> credits) {
    RateLimitBucket bucket;
    bucket.limitId = "codex";
    bucket.limitName = "Codex";
    bucket.planType = "plus";
    bucket.primary = RateLimitWindow{10, 300, resetsAt - 3600};
    bucket.secondary = RateLimitWindow{usedPercent, RateLimitWindow::weekMinutes, resetsAt};
    RateLimitsEnvelope envelope;
    envelope.rateLimitsByLimitId = std::map<std::string, RateLimitBucket>{{"codex", bucket}};
    envelope.rateLimitResetCredits = std::move(credits);
    return envelope;
}

RateLimitResetCredits creditsExpiringAt(double expiresAt, std::int64_t availableCount) {
    // availableCount is passed through as given, so the default of 2 still comes with one listed
    // credit.
    RateLimitResetCredit credit;
    credit.id = "credit-1";
    credit.status = "available";
    credit.expiresAt = expiresAt;
    return RateLimitResetCredits{availableCount, std::vector<RateLimitResetCredit>{credit}};
}

}  // namespace tallyglass::testing

#include "appserver/PendingRequests.h"

#include <boost/asio/dispatch.hpp>

#include "appserver/CodexAppServerError.h"
#include "support/Error.h"
#include "support/Logging.h"

namespace tallyglass {

namespace asio = boost::asio;

// The deadline watcher uses weak_from_this(), which works only for an object owned by a
// shared_ptr.
std::shared_ptr<PendingRequests> PendingRequests::create(Strand strand, Clock::duration timeout) {
    return std::shared_ptr<PendingRequests>(new PendingRequests(std::move(strand), timeout));
}

PendingRequests::PendingRequests(Strand strand, Clock::duration timeout)
    : strand_(std::move(strand)), timeout_(timeout), logger_(logger("CodexAppServerClient")) {}

void PendingRequests::add(std::int64_t id, Completion done) {
    const auto deadline = Clock::now() + timeout_;
    // An id must not be reused while it waits: the new entry replaces the old one, whose
    // completion is then dropped without being called.
    requests_.insert_or_assign(id, Request{deadline, std::move(done), nullptr});
    watchDeadline(deadline);
}

std::optional<PendingRequests::Request> PendingRequests::take(std::int64_t id) {
    auto entry = requests_.find(id);
    if (entry == requests_.end()) {
        return std::nullopt;
    }
    auto request = std::move(entry->second);
    requests_.erase(entry);
    return request;
}

bool PendingRequests::complete(std::int64_t id, json::Document response) {
    auto entry = requests_.find(id);
    // A held request has its outcome settled as a write failure, so a response for it is turned
    // away like one for an unknown id.
    if (entry == requests_.end() || entry->second.writeFailure) {
        return false;
    }
    auto request = take(id);
    std::move(request->done)(nullptr, std::move(response));
    return true;
}

void PendingRequests::fail(std::int64_t id, std::exception_ptr error) {
    if (auto request = take(id)) {
        logger_->error("Failing app-server request id {}: {}", id, describe(error));
        std::move(request->done)(std::move(error), std::nullopt);
    }
}

void PendingRequests::failAll(std::exception_ptr error) {
    // The table is emptied before the first completion runs, so one that adds a request neither
    // disturbs this loop nor has the new request failed by it.
    for (auto& [id, request] : std::exchange(requests_, {})) {
        std::move(request.done)(error, std::nullopt);
    }
}

// The request stays in the table until failHeld() reports the stored failure. Its deadline still
// counts, and fail() or failAll() may end it first with their own error.
bool PendingRequests::hold(std::int64_t id, std::exception_ptr writeFailure) {
    auto entry = requests_.find(id);
    if (entry == requests_.end()) {
        return false;
    }
    entry->second.writeFailure = std::move(writeFailure);
    return true;
}

void PendingRequests::failHeld(std::int64_t id) {
    auto entry = requests_.find(id);
    if (entry == requests_.end() || !entry->second.writeFailure) {
        return;
    }
    auto request = take(id);
    auto failure = request->writeFailure;
    std::move(request->done)(std::move(failure), std::nullopt);
}

void PendingRequests::stopDeadlines() {
    // Cancelling cannot stop a handler that is already queued; clearing the member first makes
    // that handler's comparison fail. The requests themselves stay in the table.
    if (auto timer = std::exchange(deadlineTimer_, nullptr)) {
        timer->cancel();
    }
}

void PendingRequests::resumeBatch() {
    // dispatch may run the function at once, so the list is taken first; what is added meanwhile
    // waits for the next call.
    for (auto& [executor, run] : std::exchange(resumable_, {})) {
        asio::dispatch(executor, [run = std::move(run)]() mutable { std::move(run)(); });
    }
}

// Every request has the same time-out, so a new deadline never comes before one already
// watched: a running watcher reaches it in turn.
void PendingRequests::watchDeadline(Clock::time_point deadline) {
    if (deadlineTimer_) {
        return;
    }
    deadlineTimer_ = std::make_shared<asio::steady_timer>(strand_, deadline);
    awaitDeadline(weak_from_this(), deadlineTimer_);
}

// The watcher holds the table weakly: one that is gone, or that let go of this timer (stop,
// destruction), ends it.
void PendingRequests::awaitDeadline(std::weak_ptr<PendingRequests> weak,
                                    std::shared_ptr<asio::steady_timer> timer) {
    // The reference is taken first because the pointer is moved into the handler in the same call.
    // The handler then keeps the timer alive.
    auto& waiting = *timer;
    waiting.async_wait([weak = std::move(weak), timer = std::move(timer)](const auto&) {
        if (auto self = weak.lock(); self && self->deadlineTimer_ == timer) {
            self->expire(timer);
        }
    });
}

// Fails each request whose deadline has come with requestTimedOut, then waits for the earliest
// deadline left; ends when no request waits.
void PendingRequests::expire(const std::shared_ptr<asio::steady_timer>& timer) {
    const auto now = Clock::now();
    std::vector<std::int64_t> expired;
    for (const auto& [id, request] : requests_) {
        if (request.deadline <= now) {
            expired.push_back(id);
        }
    }
    for (auto id : expired) {
        fail(id, std::make_exception_ptr(CodexAppServerError::requestTimedOut()));
    }
    // Read after the failures: a failed request's completion may have added one (the client's
    // probe after a timed-out read), which this watcher must watch too.
    auto next = Clock::time_point::max();
    for (const auto& [id, request] : requests_) {
        next = std::min(next, request.deadline);
    }
    if (next == Clock::time_point::max()) {
        deadlineTimer_.reset();
        return;
    }
    timer->expires_at(next);
    awaitDeadline(weak_from_this(), timer);
}

}  // namespace tallyglass

#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "support/JsonReading.h"

namespace spdlog {
class logger;
}

namespace tallyglass {

// The requests of one client that wait for their responses: id -> waiter, one deadline timer for
// all of them, and the hand-over of outcomes to the waiters. Lives on the client's strand; a
// request is completed exactly once, by whoever takes it out of the table.
class PendingRequests : public std::enable_shared_from_this<PendingRequests> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Clock = boost::asio::steady_timer::clock_type;
    // Called once, on the strand, with the response line or the failure; it hands the outcome
    // on (resume), never running the waiter itself.
    using Completion = boost::asio::any_completion_handler<void(std::exception_ptr,
                                                                std::optional<json::Document>)>;

    // timeout: how long each request may wait, from its registration.
    static std::shared_ptr<PendingRequests> create(Strand strand, Clock::duration timeout);

    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;

    void add(std::int64_t id, Completion done);
    // Completes the request waiting under id with its response. False when none waits there, or
    // only one whose line could not be written (a response under its id is not its own).
    bool complete(std::int64_t id, json::Document response);
    // Fails the request waiting under id, if any, and logs it.
    void fail(std::int64_t id, std::exception_ptr error);
    void failAll(std::exception_ptr error);
    // A request whose line could not be written waits a moment for the child's exit, which says
    // more. False when it no longer waits.
    bool hold(std::int64_t id, std::exception_ptr writeFailure);
    // Ends a held request that still waits with its write failure.
    void failHeld(std::int64_t id);
    std::size_t size() const { return requests_.size(); }
    // Stops watching deadlines; the watcher then holds no work on the I/O context.
    void stopDeadlines();

    // Hands an outcome to its waiter through the waiter's own executor, never inside the line
    // handling, stop or time-out that ended the request: in a batch, when the batch ends;
    // otherwise posted.
    template <class Waiter, class... Outcome>
    void resume(Waiter waiter, Outcome... outcome);

    // Outcomes that come while a piece of stdout is handled wait for the end of that piece: then
    // resumeBatch() runs their waiters on this thread where their executor allows, so a caller
    // on the client's own I/O thread writes its next request before the reactor is polled again.
    void beginBatch() { batching_ = true; }
    void endBatch() { batching_ = false; }
    void resumeBatch();

private:
    struct Request {
        Clock::time_point deadline;
        Completion done;
        std::exception_ptr writeFailure;  // set while held for the child's exit
    };

    PendingRequests(Strand strand, Clock::duration timeout);

    std::optional<Request> take(std::int64_t id);
    void watchDeadline(Clock::time_point deadline);
    static void awaitDeadline(std::weak_ptr<PendingRequests> weak,
                              std::shared_ptr<boost::asio::steady_timer> timer);
    void expire(const std::shared_ptr<boost::asio::steady_timer>& timer);

    Strand strand_;
    const Clock::duration timeout_;
    std::shared_ptr<spdlog::logger> logger_;
    std::map<std::int64_t, Request> requests_;
    // Waits for the earliest deadline and is set again only when it fires, so back-to-back
    // reads do not each re-arm a timer. Absent while no deadline is watched.
    std::shared_ptr<boost::asio::steady_timer> deadlineTimer_;
    bool batching_ = false;
    std::vector<
        std::pair<boost::asio::any_io_executor, boost::asio::any_completion_handler<void()>>>
        resumable_;
};

template <class Waiter, class... Outcome>
void PendingRequests::resume(Waiter waiter, Outcome... outcome) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(waiter);
    auto run = [waiter = std::move(waiter), ... outcome = std::move(outcome)]() mutable {
        std::move(waiter)(std::move(outcome)...);
    };
    if (batching_) {
        resumable_.emplace_back(std::move(executor), std::move(run));
    } else {
        boost::asio::post(executor, std::move(run));
    }
}

}  // namespace tallyglass

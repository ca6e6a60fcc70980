/*
 * Runs one codex app-server process and turns its output and its end into events for the owner.
 * spawn() starts three coroutines, for stdout, stderr and the exit; write() starts another when
 * the pipe is full, and stop() one that ends the process group. They share their state without
 * locks, so the methods must run on the strand they were given. Timers serve as signals between
 * them: cancelling one wakes whoever waits on it, and the waiter then reads the state to learn
 * what happened. Both detach() and stop() clear attached_, which silences the events.
 */
#include "appserver/AppServerChild.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/Error.h"
#include "support/Logging.h"

namespace tallyglass {

namespace asio = boost::asio;

namespace {

using Clock = asio::steady_timer::clock_type;
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t readChunkBytes = 64 * 1024;
// While the kill grace runs, how often the rest of the group is looked at once the child is gone.
constexpr auto groupPoll = std::chrono::milliseconds(50);

// A stream_descriptor closes what it wraps, so the exit watch gets a descriptor of its own and the
// one in process_ stays open.
int duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw SystemError(errno);
    }
    return copy;
}

}  // namespace

std::shared_ptr<AppServerChild> AppServerChild::spawn(const Strand& strand,
                                                      const ChildProcess::Options& options,
                                                      Events events) {
    std::shared_ptr<AppServerChild> child(
        new AppServerChild(strand, ChildProcess::spawn(options), std::move(events)));
    asio::co_spawn(strand, readOutput(child), asio::detached);
    asio::co_spawn(strand, readErrors(child), asio::detached);
    asio::co_spawn(strand, watchExit(child), asio::detached);
    return child;
}

AppServerChild::AppServerChild(const Strand& strand, ChildProcess&& process, Events events)
    : strand_(strand),
      process_(std::move(process)),
      input_(strand, process_.takeInput().release()),
      output_(strand, process_.takeOutput().release()),
      errors_(strand, process_.takeError().release()),
      exitWatch_(strand, duplicate(process_.pidfd())),
      killTimer_(strand),
      stderrGrace_(strand),
      finishedTimer_(strand),
      events_(std::move(events)) {
    ErrorCode ignored;
    // A full pipe now makes write_some() in write() return would_block; otherwise the call would
    // hold up the strand until the child reads.
    input_.non_blocking(true, ignored);
    finishedTimer_.expires_at(Clock::time_point::max());
}

std::pair<AppServerChild::WriteOutcome, AppServerChild::ErrorCode> AppServerChild::write(
    std::string line, std::optional<std::int64_t> requestId) {
    // A non-empty outbox means drainOutbox() is running, perhaps halfway through a line, so a
    // direct write here could land inside that line.
    if (!outbox_.empty()) {
        outbox_.push_back({std::move(line), 0, requestId});
        return {WriteOutcome::queued, {}};
    }
    ErrorCode error;
    std::size_t written = input_.write_some(asio::buffer(line), error);
    if (error == asio::error::would_block) {
        error = {};
        written = 0;
    }
    if (error) {
        return {WriteOutcome::failed, error};
    }
    if (written == line.size()) {
        return {WriteOutcome::written, {}};
    }
    // The count is the offset to go on from: of a 100000-byte line with 65536 bytes taken,
    // drainOutbox() sends the last 34464.
    outbox_.push_back({std::move(line), written, requestId});
    asio::co_spawn(strand_, drainOutbox(shared_from_this()), asio::detached);
    return {WriteOutcome::queued, {}};
}

asio::awaitable<void> AppServerChild::drainOutbox(std::shared_ptr<AppServerChild> self) {
    while (!self->outbox_.empty()) {
        // The reference lives through the await because push_back() on a deque leaves references
        // to its elements valid.
        auto& next = self->outbox_.front();
        auto [error, count] = co_await asio::async_write(
            self->input_,
            asio::buffer(next.line.data() + next.written, next.line.size() - next.written), tupled);
        if (error) {
            // One failure fails the whole queue. It is emptied before the events run, so a handler
            // that calls write() starts afresh.
            auto unwritten = std::exchange(self->outbox_, {});
            // Aborted: the streams were closed by a stop, which failed what was waiting.
            if (self->attached_ && error != asio::error::operation_aborted) {
                for (const auto& entry : unwritten) {
                    if (self->attached_ && self->events_.writeFailed) {
                        self->events_.writeFailed(entry.requestId, error);
                    }
                }
            }
            co_return;
        }
        const auto id = next.requestId;
        self->outbox_.pop_front();
        if (self->attached_ && id) {
            logger("CodexAppServerClient")->info("Wrote app-server request id {}", *id);
        }
    }
}

// Takes no shared pointer, so the caller must hold the child until this returns. Each call waits
// on a timer of its own, which watchExit() cancels; the answer comes from the status, not from how
// the timer ended.
asio::awaitable<bool> AppServerChild::awaitExitOrGrace() {
    if (!process_.status()) {
        auto grace = std::make_shared<asio::steady_timer>(strand_, endGrace);
        exitWaiters_.push_back(grace);
        co_await grace->async_wait(tupled);
        std::erase(exitWaiters_, grace);
    }
    co_return process_.status().has_value();
}

bool AppServerChild::reapIfExited() {
    return process_.tryReap().has_value();
}

// Pending reads and writes end with operation_aborted, which makes their coroutines return.
// exitWatch_ stays open, so the child is still reaped.
void AppServerChild::closeStreams() {
    ErrorCode ignored;
    input_.close(ignored);
    output_.close(ignored);
    errors_.close(ignored);
}

void AppServerChild::detach() {
    attached_ = false;
    closeStreams();
}

void AppServerChild::stop() {
    detach();
    stopRequested_ = true;
    // A repeated stop sends no second SIGTERM while the first is at work. A child that has exited
    // may have left others in its group, and they are signalled too.
    if (ending_ || (process_.status() && !process_.groupHasMembers())) {
        return;
    }
    process_.signalGroup(SIGTERM);
    // Set before the coroutine runs, so an exit seen first cannot finish the child while its group
    // is still being ended.
    ending_ = true;
    asio::co_spawn(strand_, endGroup(shared_from_this()), asio::detached);
}

asio::awaitable<void> AppServerChild::waitUntilFinished() {
    if (!finished_) {
        co_await finishedTimer_.async_wait(tupled);
    }
}

void AppServerChild::finishIfDone() {
    // Called by watchExit() and endGroup(), which may come in either order: the first finds the
    // other's condition unmet, the second finishes.
    if (!finished_ && process_.status() && !ending_) {
        finished_ = true;
        finishedTimer_.cancel();
    }
}

asio::awaitable<void> AppServerChild::endGroup(std::shared_ptr<AppServerChild> self) {
    // Fixed once, outside the loop. If the child exits after 300 ms and a grandchild stays, the
    // group is looked at every 50 ms from then on and gets SIGKILL at 2 s.
    const auto deadline = Clock::now() + killGrace;
    auto& process = self->process_;
    for (;;) {
        // Until the child has gone, only its exit (which cancels the timer) or the deadline
        // wakes this; then the rest of the group is looked at now and then.
        self->killTimer_.expires_at(process.status() ? std::min(deadline, Clock::now() + groupPoll)
                                                     : deadline);
        co_await self->killTimer_.async_wait(tupled);
        if (process.status() && !process.groupHasMembers()) {
            break;
        }
        if (Clock::now() >= deadline) {
            auto log = logger("CodexAppServerClient");
            if (process.status()) {
                log->info(
                    "Killing what codex app-server pid {} started, still running after the "
                    "termination request",
                    process.pid());
            } else {
                log->info(
                    "Killing codex app-server pid {}, still running after the termination "
                    "request",
                    process.pid());
            }
            process.signalGroup(SIGKILL);
            break;
        }
    }
    self->ending_ = false;
    self->finishIfDone();
}

asio::awaitable<void> AppServerChild::readOutput(std::shared_ptr<AppServerChild> self) {
    auto buffer = std::make_unique<char[]>(readChunkBytes);
    for (;;) {
        auto [error, count] = co_await self->output_.async_read_some(
            asio::buffer(buffer.get(), readChunkBytes), tupled);
        // The view points into a buffer the next read overwrites, so the handler must copy what it
        // keeps. Data is passed on before the error is looked at.
        if (count > 0 && self->attached_ && self->events_.output) {
            self->events_.output({buffer.get(), count});
        }
        if (error) {
            if (error == asio::error::operation_aborted || !self->attached_) {
                co_return;
            }
            logger("CodexAppServerClient")->error("Codex app-server stdout closed");
            // An exit reports itself, with the status and the stderr tail. Awaited into a local:
            // GCC 12 miscompiles co_await inside a condition.
            const bool exited = co_await self->awaitExitOrGrace();
            if (!exited && self->attached_ && self->events_.outputClosed) {
                self->events_.outputClosed();
            }
            co_return;
        }
    }
}

asio::awaitable<void> AppServerChild::readErrors(std::shared_ptr<AppServerChild> self) {
    auto buffer = std::make_unique<char[]>(readChunkBytes);
    for (;;) {
        auto [error, count] = co_await self->errors_.async_read_some(
            asio::buffer(buffer.get(), readChunkBytes), tupled);
        if (count > 0) {
            self->stderrTail_.append({buffer.get(), count});
        }
        if (error) {
            // The flag serves an exit that comes later, the cancel one that is already waiting.
            self->stderrEnded_ = true;
            self->stderrGrace_.cancel();
            co_return;
        }
    }
}

asio::awaitable<void> AppServerChild::watchExit(std::shared_ptr<AppServerChild> self) {
    auto [error] =
        co_await self->exitWatch_.async_wait(asio::posix::stream_descriptor::wait_read, tupled);
    if (error) {
        co_return;  // the I/O context is going away; ~ChildProcess reaps
    }
    auto& process = self->process_;
    auto status = process.tryReap();
    if (!status) {
        status = process.wait();
    }
    self->killTimer_.cancel();  // a stop's kill grace looks at the rest of the group now
    for (auto& waiter : std::exchange(self->exitWaiters_, {})) {
        waiter->cancel();
    }
    // Done before the wait for stderr, so waitUntilFinished() is not held up by it.
    self->finishIfDone();
    auto log = logger("CodexAppServerClient");
    if (self->stopRequested_) {
        log->info("Codex app-server exited with status {} after it was stopped", *status);
    } else {
        log->error("Codex app-server exited with status {}", *status);
    }

    // If stderr ends 30 ms after the exit, the event goes out then; if a grandchild keeps the pipe
    // open, it goes out after 200 ms.
    if (!self->stderrEnded_ && self->attached_) {
        self->stderrGrace_.expires_after(endGrace);
        co_await self->stderrGrace_.async_wait(tupled);
    }
    if (self->attached_ && self->events_.exited) {
        self->events_.exited(*status);
    }
}

}  // namespace tallyglass

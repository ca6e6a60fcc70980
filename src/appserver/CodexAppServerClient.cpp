#include "appserver/CodexAppServerClient.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "appserver/AppServerMessages.h"
#include "appserver/AppServerResponse.h"
#include "appserver/ChildProcess.h"
#include "appserver/CodexAppServerError.h"
#include "appserver/CodexExecutableResolver.h"
#include "appserver/CodexLaunch.h"
#include "appserver/PendingRequests.h"
#include "support/Error.h"
#include "support/Logging.h"

extern char** environ;

namespace tallyglass {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Descriptor = asio::posix::stream_descriptor;
using ErrorCode = boost::system::error_code;
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t readChunkBytes = 64 * 1024;
// Whatever of a stopped child's process group has not ended this long after SIGTERM gets SIGKILL.
constexpr auto killGrace = std::chrono::seconds(2);
// While the kill grace runs, how often the rest of the group is looked at once the child is gone.
constexpr auto groupPoll = std::chrono::milliseconds(50);
// A child's end shows as three events in no fixed order: end of stdout, end of stderr, exit.
// The exit is reported once stderr has ended too, so the tail in its text is complete, and the
// end of stdout waits for a possible exit, whose text says more than "output closed"; so does a
// write that fails because the child has gone (EPIPE). Each waits this long at most (a grandchild
// may hold a pipe open, or the child may close stdout and live).
constexpr auto endGrace = std::chrono::milliseconds(200);

const char* const passedVariables[] = {
    "CODEX_HOME", "HOME",  "LANG",          "LC_ALL", "LC_CTYPE", "LOGNAME", "NO_COLOR",
    "PATH",       "SHELL", "SSH_AUTH_SOCK", "TERM",   "TMPDIR",   "USER",
};

std::map<std::string, std::string> currentEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals != std::string_view::npos) {
            environment.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return environment;
}

int duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw SystemError(errno);
    }
    return copy;
}

std::chrono::steady_clock::duration timeoutDuration(double seconds) {
    // The floor also catches NaN; the ceiling keeps the nanosecond count in range.
    if (!(seconds > 0.1)) {
        seconds = 0.1;
    }
    constexpr double ceiling = 100.0 * 365 * 24 * 3600;
    if (seconds > ceiling) {
        seconds = ceiling;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// resultOf, moving the result out instead of copying it.
template <class Result>
Result takeResult(AppServerResponse<Result>&& response) {
    if (response.error || !response.result) {
        resultOf(response);  // throws rpc or missingResult
    }
    return std::move(*response.result);
}

using Clock = asio::steady_timer::clock_type;

using ResponseHandler = PendingRequests::Completion;

// A line waiting for room in the child's stdin pipe.
struct Outgoing {
    std::string line;
    std::size_t written = 0;
    std::optional<std::int64_t> requestId;  // absent for notifications and replies
};

std::exception_ptr writeError(const ErrorCode& error) {
    return std::make_exception_ptr(SystemError(error.value(), error.message()));
}

}  // namespace

// One launched child with its streams. Shared by the client (while it is the current child) and
// by the coroutines that read its streams, watch its exit and kill it after a stop, so a child is
// always reaped, even after the client is gone. Touched only on the client's strand.
struct ChildSession {
    ChildSession(const Strand& strand, ChildProcess&& child)
        : process(std::move(child)),
          input(strand, process.takeInput().release()),
          output(strand, process.takeOutput().release()),
          errors(strand, process.takeError().release()),
          exitWatch(strand, duplicate(process.pidfd())),
          killTimer(strand),
          stderrGrace(strand),
          ended(strand) {
        ErrorCode ignored;
        input.non_blocking(true, ignored);
        ended.expires_at(asio::steady_timer::time_point::max());
    }

    // The child's exit, once the exit watch has reaped it.
    void exited() {
        for (auto& waiter : std::exchange(exitWaiters, {})) {
            waiter->cancel();
        }
    }

    // Finished: reaped, and after a stop its process group has ended or has been killed.
    void finishIfDone() {
        if (!finished && process.status() && !ending) {
            finished = true;
            ended.cancel();
        }
    }

    void closeStreams() {
        ErrorCode ignored;
        input.close(ignored);
        output.close(ignored);
        errors.close(ignored);
    }

    ChildProcess process;
    Descriptor input;
    Descriptor output;
    Descriptor errors;
    Descriptor exitWatch;  // a duplicate of the pidfd: readable once the child has ended
    asio::steady_timer killTimer;
    asio::steady_timer stderrGrace;  // an exit waiting for the end of stderr
    asio::steady_timer ended;        // never expires; cancelled when the session has finished
    // The graces of awaitExitOrGrace; the exit cancels them.
    std::vector<std::shared_ptr<asio::steady_timer>> exitWaiters;
    std::deque<Outgoing> outbox;  // lines after one the pipe had no room for, in order
    bool stderrEnded = false;
    bool exitHandled = false;    // waiting requests were failed for this child's exit
    bool stopRequested = false;  // we asked it to end: its exit is no error
    bool ending = false;         // stopped, and its process group not yet seen to end
    bool finished = false;
};

class CodexAppServerClient::Impl {
public:
    Impl(asio::any_io_executor ioExecutor, std::string path, double timeout)
        : strand(asio::make_strand(std::move(ioExecutor))),
          executablePath(std::move(path)),
          requestTimeout(timeout),
          logger_(logger("CodexAppServerClient")),
          clientInfo(ClientInfo::current()),
          pending(PendingRequests::create(strand, timeoutDuration(timeout))) {}

    Strand strand;
    const std::string executablePath;
    const double requestTimeout;
    std::shared_ptr<spdlog::logger> logger_;
    const ClientInfo clientInfo;
    std::weak_ptr<CodexAppServerClient> owner;

    std::shared_ptr<ChildSession> session;  // absent: not started, or stopped
    // Every child launched that may not have finished yet, the current one included.
    std::vector<std::weak_ptr<ChildSession>> children;
    std::shared_ptr<PendingRequests> pending;
    std::int64_t nextId = 1;
    std::function<void(RateLimitsEnvelope)> updateHandler;
    LineReader stdoutReader;
    StderrTail stderrTail;

    std::int64_t nextRequestId() { return nextId++; }

    // Running until the exit watch has reaped it; no system call on the path of every read.
    bool childRunning() const { return session && !session->process.status(); }

    asio::awaitable<void> start() {
        if (childRunning()) {
            co_return;
        }
        ChildProcess::Options options;
        options.executable = executablePath;
        options.arguments = {"app-server"};
        const std::string home = currentHomeDirectory();
        options.workingDirectory = home;
        options.environment = sanitizedEnvironment(currentEnvironment(), home);
        // The npm wrapper starts the native program as a child of its own: signalled together.
        options.ownProcessGroup = true;

        logger_->info("Starting codex app-server at {}", executablePath);
        // Looked for at each start: an update of the package shows at the next read.
        if (auto platform = currentCodexPlatform()) {
            if (auto native =
                    nativeCodexLaunch(executablePath, *platform, CodexPackageFiles::system())) {
                logger_->info("Running the native program of the npm package: {}", native->program);
                options.executable = std::move(native->program);
                for (auto& [name, value] : native->environment) {
                    options.environment->insert_or_assign(name, std::move(value));
                }
            }
        }
        ChildProcess::ignoreSigpipe();
        auto child = ChildProcess::spawn(options);
        logger_->info("Started codex app-server pid {}", child.pid());

        if (session) {
            retire(std::move(session));
        }
        session = std::make_shared<ChildSession>(strand, std::move(child));
        std::erase_if(children, [](const auto& weak) { return weak.expired(); });
        children.push_back(session);
        stdoutReader.clear();
        stderrTail.clear();
        installReaders(session);

        InitializeRequest initialize{nextRequestId(), clientInfo};
        auto response = co_await sendRequest(encodeLine(initialize));
        resultOf(json::decode<AppServerResponse<EmptyDecodable>>(response.value()));
        if (auto failure = sendNotification(encodeLine(InitializedNotification{}))) {
            std::rethrow_exception(co_await preferExit(session, failure));
        }
    }

    // On the strand. With a child running, the read goes out at once and its waiter is resumed
    // from the response handling: no coroutine of the client's runs on this path. Otherwise a
    // launch and its handshake come first.
    template <class Waiter>
    static void readRateLimits(std::shared_ptr<CodexAppServerClient> self, Waiter waiter) {
        auto& impl = *self->impl_;
        if (impl.childRunning()) {
            impl.sendReadRequest(std::move(waiter));
            return;
        }
        auto strand = impl.strand;
        asio::co_spawn(strand, startThenRead(std::move(self)), std::move(waiter));
    }

    static asio::awaitable<RateLimitsEnvelope> startThenRead(
        std::shared_ptr<CodexAppServerClient> self) {
        co_await self->impl_->start();
        co_return co_await self->impl_->sendReadRequest();
    }

    asio::awaitable<RateLimitsEnvelope> sendReadRequest() {
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::exception_ptr, RateLimitsEnvelope)>(
            [this](auto waiter) { sendReadRequest(std::move(waiter)); }, asio::use_awaitable);
    }

    // Sends "account/rateLimits/read"; its response is read here, on the strand, and the result
    // or the failure goes to the waiter.
    template <class Waiter>
    void sendReadRequest(Waiter waiter) {
        std::string line;
        try {
            line =
                encodeLine(EmptyParamsRequest{std::string(readRateLimitsMethod), nextRequestId()});
        } catch (...) {
            pending->resume(std::move(waiter), std::current_exception(), RateLimitsEnvelope{});
            return;
        }
        sendRequest(std::move(line), [this, waiter = std::move(waiter)](
                                         std::exception_ptr error,
                                         std::optional<json::Document> response) mutable {
            RateLimitsEnvelope envelope;
            if (!error) {
                try {
                    envelope = takeResult(
                        json::decode<AppServerResponse<RateLimitsEnvelope>>(response->value()));
                } catch (...) {
                    error = std::current_exception();
                }
            }
            pending->resume(std::move(waiter), std::move(error), std::move(envelope));
        });
    }

    void stop() {
        if (session) {
            terminate(std::move(session));
        }
        pending->failAll(std::make_exception_ptr(CodexAppServerError::stopped()));
        pending->stopDeadlines();
    }

    // stop(), then until every child of this client has been reaped and its process group has
    // ended (or been killed, two seconds after the termination request).
    asio::awaitable<void> stopAndWait() {
        stop();
        auto waiting = children;
        for (const auto& weak : waiting) {
            if (auto child = weak.lock(); child && !child->finished) {
                co_await child->ended.async_wait(tupled);
            }
        }
    }

    // Writes one request line and waits for its outcome: the parsed response line, or a failure.
    asio::awaitable<json::Document> sendRequest(std::string line) {
        auto response = co_await asio::async_initiate<
            decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<json::Document>)>(
            [this](auto waiter, std::string line) {
                sendRequest(std::move(line), [this, waiter = std::move(waiter)](
                                                 std::exception_ptr error,
                                                 std::optional<json::Document> response) mutable {
                    pending->resume(std::move(waiter), std::move(error), std::move(response));
                });
            },
            asio::use_awaitable, std::move(line));
        co_return std::move(*response);
    }

    // Writes one request line; `done` gets the parsed response line or the failure, on the
    // strand, possibly before this returns.
    void sendRequest(std::string line, ResponseHandler done) {
        std::int64_t id = 0;
        try {
            id = extractRequestId(line);
        } catch (...) {
            std::move(done)(std::current_exception(), std::nullopt);
            return;
        }
        if (!session) {
            std::move(done)(std::make_exception_ptr(CodexAppServerError::stopped()), std::nullopt);
            return;
        }
        auto child = session;
        // The time-out runs from the registration, whatever the write is doing meanwhile.
        pending->add(id, std::move(done));
        logger_->info("Writing app-server request id {}", id);

        // Registration and the first write happen without a suspension in between, so no line can
        // be handled before the request is on its way.
        switch (auto [outcome, error] = write(child, std::move(line), id); outcome) {
            case WriteOutcome::written:
                logger_->info("Wrote app-server request id {}", id);
                break;
            case WriteOutcome::queued:
                break;
            case WriteOutcome::failed:
                requestWriteFailed(child, id, error);
                break;
        }
    }

    // Writes at once, without suspending; a write error is returned (nothing when the line is
    // written or queued behind a full pipe). Without a child nothing is written.
    std::exception_ptr sendNotification(std::string line) {
        if (!session) {
            return nullptr;
        }
        auto [outcome, error] = write(session, std::move(line), std::nullopt);
        return outcome == WriteOutcome::failed ? writeError(error) : nullptr;
    }

    enum class WriteOutcome { written, queued, failed };

    // The whole line in one write when nothing waits before it and the pipe has room, which is
    // the usual case and does not suspend; otherwise the rest of it waits in the outbox, whose
    // writer keeps the lines in order and whole.
    std::pair<WriteOutcome, ErrorCode> write(const std::shared_ptr<ChildSession>& child,
                                             std::string line,
                                             std::optional<std::int64_t> requestId) {
        if (!child->outbox.empty()) {
            child->outbox.push_back({std::move(line), 0, requestId});
            return {WriteOutcome::queued, {}};
        }
        ErrorCode error;
        std::size_t written = child->input.write_some(asio::buffer(line), error);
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
        child->outbox.push_back({std::move(line), written, requestId});
        asio::co_spawn(strand, drainOutbox(owner, child), asio::detached);
        return {WriteOutcome::queued, {}};
    }

    static asio::awaitable<void> drainOutbox(std::weak_ptr<CodexAppServerClient> weak,
                                             std::shared_ptr<ChildSession> child) {
        while (!child->outbox.empty()) {
            auto& next = child->outbox.front();
            auto [error, count] = co_await asio::async_write(
                child->input,
                asio::buffer(next.line.data() + next.written, next.line.size() - next.written),
                tupled);
            auto client = weak.lock();
            if (error) {
                auto unwritten = std::exchange(child->outbox, {});
                // Aborted: the streams were closed by a stop, which failed what was waiting.
                if (client && error != asio::error::operation_aborted) {
                    for (const auto& entry : unwritten) {
                        if (entry.requestId) {
                            client->impl_->requestWriteFailed(child, *entry.requestId, error);
                        } else {
                            client->impl_->logger_->error("Failed writing to codex app-server: {}",
                                                          error.message());
                        }
                    }
                }
                co_return;
            }
            const auto id = next.requestId;
            child->outbox.pop_front();
            if (client && id) {
                client->impl_->logger_->info("Wrote app-server request id {}", *id);
            }
        }
    }

    void requestWriteFailed(const std::shared_ptr<ChildSession>& child, std::int64_t id,
                            const ErrorCode& error) {
        // A child that has just ended makes the write fail (EPIPE) before its exit is seen; the
        // exit, with its status and stderr tail, says what happened. The request stays pending
        // for a moment so that the exit handling fails it.
        if (!pending->hold(id, writeError(error))) {
            return;  // already ended: timed out, stopped, or failed for the child's end
        }
        logger_->error("Failed writing app-server request id {}: {}", id, error.message());
        if (child->exitHandled || !isCurrent(*child)) {
            pending->failHeld(id);
            return;
        }
        asio::co_spawn(strand, writeGraceEnd(owner, child, id), asio::detached);
    }

    static asio::awaitable<void> writeGraceEnd(std::weak_ptr<CodexAppServerClient> weak,
                                               std::shared_ptr<ChildSession> child,
                                               std::int64_t id) {
        const bool exited = co_await awaitExitOrGrace(child);
        auto client = weak.lock();
        if (!client) {
            co_return;
        }
        auto& impl = *client->impl_;
        if (exited && impl.isCurrent(*child)) {
            co_return;  // the exit watch fails it with the exit, once stderr has ended
        }
        impl.pending->failHeld(id);
    }

    // The one rule for an end that may be the child's exit showing first (EPIPE, end of
    // stdout): wait for the exit, the grace at most. True when the child has exited.
    static asio::awaitable<bool> awaitExitOrGrace(std::shared_ptr<ChildSession> child) {
        if (!child->process.status()) {
            auto grace =
                std::make_shared<asio::steady_timer>(child->killTimer.get_executor(), endGrace);
            child->exitWaiters.push_back(grace);
            co_await grace->async_wait(tupled);
            std::erase(child->exitWaiters, grace);
        }
        co_return child->process.status().has_value();
    }

    // The failure to report for a write error: the child's exit when it comes within the grace.
    asio::awaitable<std::exception_ptr> preferExit(std::shared_ptr<ChildSession> child,
                                                   std::exception_ptr failure) {
        if (co_await awaitExitOrGrace(child)) {
            co_return std::make_exception_ptr(CodexAppServerError::processExited(
                child->process.status().value_or(-1), stderrTail.text()));
        }
        co_return failure;
    }

    void handleLine(std::string_view line) { handleLine(classifyLine(line)); }

    void handleLine(ClassifiedLine classified) {
        switch (classified.kind) {
            case ClassifiedLine::Kind::empty:
                return;
            case ClassifiedLine::Kind::withoutIdOrMethod:
                logger_->info("Ignored app-server message without id or method");
                return;
            case ClassifiedLine::Kind::response: {
                // The outcome is only handed on here: its waiter runs after this is logged.
                if (pending->complete(classified.id, std::move(*classified.message))) {
                    logger_->info("Received app-server response id {}", classified.id);
                } else {
                    logger_->info("Ignored app-server response id {} without pending request",
                                  classified.id);
                }
                return;
            }
            case ClassifiedLine::Kind::serverRequest:
                // Nothing here serves the server's requests; an error answer keeps it from
                // waiting for one.
                logger_->info("Declined app-server request {} id {}", classified.method,
                              classified.requestId);
                if (session) {
                    auto reply = encodeMethodNotFound(classified.requestId);
                    if (write(session, std::move(reply), std::nullopt).first ==
                        WriteOutcome::failed) {
                        logger_->error(
                            "Failed writing to codex app-server: could not decline "
                            "request id {}",
                            classified.requestId);
                    }
                }
                return;
            case ClassifiedLine::Kind::rateLimitUpdate: {
                logger_->info("Received app-server rate limit update");
                if (updateHandler) {
                    try {
                        updateHandler(std::move(*classified.envelope));
                    } catch (const std::exception& error) {
                        logger_->error("Rate limit update handler failed: {}", describe(error));
                    }
                }
                return;
            }
            case ClassifiedLine::Kind::unhandledNotification:
                logger_->info("Ignored app-server notification {}", classified.method);
                return;
        }
    }

    // Events of a child that is no longer the current one are ignored: they must not fail the
    // requests of its successor.
    bool isCurrent(const ChildSession& child) const { return session.get() == &child; }

    void consumeStdout(const ChildSession& child, std::string_view chunk) {
        if (!isCurrent(child)) {
            return;
        }
        struct Handling {
            explicit Handling(PendingRequests& pending) : pending(pending) { pending.beginBatch(); }
            ~Handling() { pending.endBatch(); }
            PendingRequests& pending;
        };
        bool fits = false;
        {
            Handling handling(*pending);
            fits = stdoutReader.append(
                chunk, [this](ClassifiedLine line) { handleLine(std::move(line)); });
        }
        pending->resumeBatch();
        if (!fits) {
            // A line without end: stop before it takes the memory.
            auto failure = CodexAppServerError::lineTooLong(maxLineBytes);
            logger_->error("Stopping codex app-server: {}", failure.description());
            terminate(std::move(session));
            pending->failAll(std::make_exception_ptr(std::move(failure)));
        }
    }

    // Whether the end of stdout is this client's to report, after a moment's wait for an exit.
    bool stdoutEnded(const ChildSession& child) {
        if (!isCurrent(child)) {
            return false;
        }
        logger_->error("Codex app-server stdout closed");
        return true;
    }

    void stdoutEndedWithoutExit(const ChildSession& child) {
        if (isCurrent(child)) {
            pending->failAll(std::make_exception_ptr(CodexAppServerError::outputClosed()));
        }
    }

    void consumeStderr(const ChildSession& child, std::string_view chunk) {
        if (isCurrent(child)) {
            stderrTail.append(chunk);
        }
    }

    void failForExit(ChildSession& child) {
        if (child.exitHandled) {
            return;
        }
        child.exitHandled = true;
        auto status = child.process.tryReap().value_or(-1);
        pending->failAll(
            std::make_exception_ptr(CodexAppServerError::processExited(status, stderrTail.text())));
    }

    void childExited(ChildSession& child) {
        if (isCurrent(child)) {
            failForExit(child);
        }
    }

    // The current child has ended on its own and a new one replaces it: its exit counts as
    // handled now, before anything of the new child happens.
    void retire(std::shared_ptr<ChildSession> child) {
        if (child->process.tryReap()) {
            failForExit(*child);
        }
        child->closeStreams();
    }

    // Closes the streams and ends the child's process group: SIGTERM now, SIGKILL to whatever of
    // it still runs two seconds later. The exit watch reaps the child.
    static void terminate(std::shared_ptr<ChildSession> child) {
        child->closeStreams();
        child->stopRequested = true;
        if (child->process.status() && !child->process.groupHasMembers()) {
            return;
        }
        child->process.signalGroup(SIGTERM);
        child->ending = true;
        auto executor = child->killTimer.get_executor();
        asio::co_spawn(executor, endGroup(std::move(child)), asio::detached);
    }

    static asio::awaitable<void> endGroup(std::shared_ptr<ChildSession> child) {
        const auto deadline = Clock::now() + killGrace;
        for (;;) {
            // Until the child has gone, only its exit (which cancels the timer) or the deadline
            // wakes this; then the rest of the group is looked at now and then.
            child->killTimer.expires_at(
                child->process.status() ? std::min(deadline, Clock::now() + groupPoll) : deadline);
            co_await child->killTimer.async_wait(tupled);
            if (child->process.status() && !child->process.groupHasMembers()) {
                break;
            }
            if (Clock::now() >= deadline) {
                auto log = logger("CodexAppServerClient");
                if (child->process.status()) {
                    log->info(
                        "Killing what codex app-server pid {} started, still running after the "
                        "termination request",
                        child->process.pid());
                } else {
                    log->info(
                        "Killing codex app-server pid {}, still running after the termination "
                        "request",
                        child->process.pid());
                }
                child->process.signalGroup(SIGKILL);
                break;
            }
        }
        child->ending = false;
        child->finishIfDone();
    }

    void installReaders(const std::shared_ptr<ChildSession>& child) {
        asio::co_spawn(strand, readOutput(owner, child), asio::detached);
        asio::co_spawn(strand, readErrors(owner, child), asio::detached);
        asio::co_spawn(strand, watchExit(owner, child), asio::detached);
    }

    // The stream coroutines hold the child, never the client: a client that is gone makes them
    // stop at their next event. No strong reference to the client is kept across a suspension.
    static asio::awaitable<void> readOutput(std::weak_ptr<CodexAppServerClient> weak,
                                            std::shared_ptr<ChildSession> child) {
        auto buffer = std::make_unique<char[]>(readChunkBytes);
        for (;;) {
            auto [error, count] = co_await child->output.async_read_some(
                asio::buffer(buffer.get(), readChunkBytes), tupled);
            auto client = weak.lock();
            if (!client) {
                co_return;
            }
            if (count > 0) {
                client->impl_->consumeStdout(*child, {buffer.get(), count});
            }
            if (error) {
                if (error == asio::error::operation_aborted ||
                    !client->impl_->stdoutEnded(*child)) {
                    co_return;
                }
                client.reset();
                // An exit reports itself, with the status and the stderr tail.
                if (co_await awaitExitOrGrace(child)) {
                    co_return;
                }
                if (auto still = weak.lock()) {
                    still->impl_->stdoutEndedWithoutExit(*child);
                }
                co_return;
            }
        }
    }

    static asio::awaitable<void> readErrors(std::weak_ptr<CodexAppServerClient> weak,
                                            std::shared_ptr<ChildSession> child) {
        auto buffer = std::make_unique<char[]>(readChunkBytes);
        for (;;) {
            auto [error, count] = co_await child->errors.async_read_some(
                asio::buffer(buffer.get(), readChunkBytes), tupled);
            if (count > 0) {
                if (auto client = weak.lock()) {
                    client->impl_->consumeStderr(*child, {buffer.get(), count});
                }
            }
            if (error) {
                child->stderrEnded = true;
                child->stderrGrace.cancel();
                co_return;
            }
        }
    }

    static asio::awaitable<void> watchExit(std::weak_ptr<CodexAppServerClient> weak,
                                           std::shared_ptr<ChildSession> child) {
        auto [error] = co_await child->exitWatch.async_wait(Descriptor::wait_read, tupled);
        if (error) {
            co_return;  // the I/O context is going away; ~ChildProcess reaps
        }
        auto status = child->process.tryReap();
        if (!status) {
            status = child->process.wait();
        }
        child->killTimer.cancel();  // a stop's kill grace looks at the rest of the group now
        child->exited();
        child->finishIfDone();
        auto log = logger("CodexAppServerClient");
        if (child->stopRequested) {
            log->info("Codex app-server exited with status {} after it was stopped", *status);
        } else {
            log->error("Codex app-server exited with status {}", *status);
        }

        if (!child->stderrEnded) {
            bool current = false;
            if (auto client = weak.lock()) {
                current = client->impl_->isCurrent(*child);
            }
            if (current) {
                child->stderrGrace.expires_after(endGrace);
                co_await child->stderrGrace.async_wait(tupled);
            }
        }
        if (auto client = weak.lock()) {
            client->impl_->childExited(*child);
        }
    }
};

std::shared_ptr<CodexAppServerClient> CodexAppServerClient::create(asio::any_io_executor ioExecutor,
                                                                   std::string executablePath,
                                                                   double requestTimeout) {
    std::shared_ptr<CodexAppServerClient> client(
        new CodexAppServerClient(std::move(ioExecutor), std::move(executablePath), requestTimeout));
    client->impl_->owner = client;
    return client;
}

CodexAppServerClient::CodexAppServerClient(asio::any_io_executor ioExecutor,
                                           std::string executablePath, double requestTimeout)
    : impl_(std::make_unique<Impl>(std::move(ioExecutor), std::move(executablePath),
                                   requestTimeout)) {}

CodexAppServerClient::~CodexAppServerClient() {
    // What still waits hears of it through its own executor.
    impl_->pending->failAll(std::make_exception_ptr(CodexAppServerError::stopped()));
    // Nothing else can reach the client now, but its child's streams and its timers belong to
    // the strand.
    asio::post(impl_->strand, [pending = impl_->pending] { pending->stopDeadlines(); });
    if (auto child = std::move(impl_->session)) {
        asio::post(impl_->strand,
                   [child = std::move(child)]() mutable { Impl::terminate(std::move(child)); });
    }
}

// The hops onto the strand are plain coroutine functions with by-value parameters: GCC 12
// destroys the captures of a coroutine lambda handed to co_spawn twice.
struct CodexAppServerClient::Hops {
    using Self = std::shared_ptr<CodexAppServerClient>;

    static asio::awaitable<void> start(Self self) { co_await self->impl_->start(); }
    static asio::awaitable<void> stop(Self self) {
        self->impl_->stop();
        co_return;
    }
    static asio::awaitable<void> stopAndWait(Self self) { co_await self->impl_->stopAndWait(); }
    static asio::awaitable<void> setHandler(Self self,
                                            std::function<void(RateLimitsEnvelope)> handler) {
        self->impl_->updateHandler = std::move(handler);
        co_return;
    }
    static asio::awaitable<std::optional<pid_t>> childProcessId(Self self) {
        if (!self->impl_->session) {
            co_return std::nullopt;
        }
        co_return self->impl_->session->process.pid();
    }
    static asio::awaitable<std::size_t> pendingRequestCount(Self self) {
        co_return self->impl_->pending->size();
    }
    static asio::awaitable<std::string> stderrTail(Self self) {
        co_return self->impl_->stderrTail.bytes();
    }
    static asio::awaitable<void> handleLine(Self self, std::string line) {
        self->impl_->handleLine(line);
        co_return;
    }
    static asio::awaitable<RateLimitsEnvelope> sendReadRequest(Self self) {
        co_return co_await self->impl_->sendReadRequest();
    }
};

asio::awaitable<void> CodexAppServerClient::start() {
    co_await asio::co_spawn(impl_->strand, Hops::start(shared_from_this()), asio::use_awaitable);
}

// Not a coroutine hop like the other operations: a steady read costs one dispatch onto the strand
// and one hand-over of its outcome back to the caller.
asio::awaitable<RateLimitsEnvelope> CodexAppServerClient::readRateLimits() {
    return asio::async_initiate<decltype(asio::use_awaitable),
                                void(std::exception_ptr, RateLimitsEnvelope)>(
        [](auto waiter, std::shared_ptr<CodexAppServerClient> self) {
            auto strand = self->impl_->strand;
            asio::dispatch(strand, [self = std::move(self), waiter = std::move(waiter)]() mutable {
                Impl::readRateLimits(std::move(self), std::move(waiter));
            });
        },
        asio::use_awaitable, shared_from_this());
}

asio::awaitable<void> CodexAppServerClient::stop() {
    co_await asio::co_spawn(impl_->strand, Hops::stop(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> CodexAppServerClient::stopAndWait() {
    co_await asio::co_spawn(impl_->strand, Hops::stopAndWait(shared_from_this()),
                            asio::use_awaitable);
}

asio::awaitable<void> CodexAppServerClient::setRateLimitUpdateHandler(
    std::function<void(RateLimitsEnvelope)> handler) {
    co_await asio::co_spawn(impl_->strand, Hops::setHandler(shared_from_this(), std::move(handler)),
                            asio::use_awaitable);
}

const std::string& CodexAppServerClient::executablePath() const {
    return impl_->executablePath;
}

double CodexAppServerClient::requestTimeout() const {
    return impl_->requestTimeout;
}

std::map<std::string, std::string> CodexAppServerClient::sanitizedEnvironment(
    const std::map<std::string, std::string>& environment, const std::string& homeDirectory) {
    std::map<std::string, std::string> sanitized;
    for (const char* name : passedVariables) {
        if (auto entry = environment.find(name);
            entry != environment.end() && !entry->second.empty()) {
            sanitized.emplace(name, entry->second);
        }
    }
    sanitized.emplace("HOME", homeDirectory);
    sanitized.emplace("PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    sanitized.emplace("TERM", "dumb");
    return sanitized;
}

asio::awaitable<std::optional<pid_t>> CodexAppServerClient::childProcessIdForTesting() {
    co_return co_await asio::co_spawn(impl_->strand, Hops::childProcessId(shared_from_this()),
                                      asio::use_awaitable);
}

asio::awaitable<std::size_t> CodexAppServerClient::pendingRequestCountForTesting() {
    co_return co_await asio::co_spawn(impl_->strand, Hops::pendingRequestCount(shared_from_this()),
                                      asio::use_awaitable);
}

asio::awaitable<std::string> CodexAppServerClient::stderrTailForTesting() {
    co_return co_await asio::co_spawn(impl_->strand, Hops::stderrTail(shared_from_this()),
                                      asio::use_awaitable);
}

asio::awaitable<void> CodexAppServerClient::handleLineForTesting(std::string line) {
    co_await asio::co_spawn(impl_->strand, Hops::handleLine(shared_from_this(), std::move(line)),
                            asio::use_awaitable);
}

asio::awaitable<RateLimitsEnvelope> CodexAppServerClient::sendReadRequestForTesting() {
    co_return co_await asio::co_spawn(impl_->strand, Hops::sendReadRequest(shared_from_this()),
                                      asio::use_awaitable);
}

}  // namespace tallyglass

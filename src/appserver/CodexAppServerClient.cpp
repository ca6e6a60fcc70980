#include "appserver/CodexAppServerClient.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
// A child that has not ended this long after SIGTERM gets SIGKILL.
constexpr auto killGrace = std::chrono::seconds(2);
// A child's end shows as three events in no fixed order: end of stdout, end of stderr, exit.
// The exit is reported once stderr has ended too, so the tail in its text is complete, and the
// end of stdout waits for a possible exit, whose text says more than "output closed". Each waits
// this long at most (a grandchild may hold a pipe open, or the child may close stdout and live).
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

// One request waiting for its response. Completed exactly once: whoever takes it out of `pending`
// completes it. The timer is both the time-out and the wake-up of the waiting coroutine.
struct PendingRequest {
    explicit PendingRequest(const Strand& strand) : timer(strand) {}

    void complete(nlohmann::json message) {
        response = std::move(message);
        completed = true;
        timer.cancel();
    }
    void fail(std::exception_ptr failure) {
        error = std::move(failure);
        completed = true;
        timer.cancel();
    }

    asio::steady_timer timer;
    std::optional<nlohmann::json> response;
    std::exception_ptr error;
    bool completed = false;
};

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
          outputGrace(strand) {
        ErrorCode ignored;
        input.non_blocking(true, ignored);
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
    asio::steady_timer outputGrace;  // an end of stdout waiting for a possible exit
    bool stderrEnded = false;
    bool exitHandled = false;  // waiting requests were failed for this child's exit
};

class CodexAppServerClient::Impl {
public:
    Impl(asio::any_io_executor ioExecutor, std::string path, double timeout)
        : strand(asio::make_strand(std::move(ioExecutor))),
          executablePath(std::move(path)),
          requestTimeout(timeout),
          logger_(logger("CodexAppServerClient")),
          clientInfo(ClientInfo::current()) {}

    Strand strand;
    const std::string executablePath;
    const double requestTimeout;
    std::shared_ptr<spdlog::logger> logger_;
    const ClientInfo clientInfo;
    std::weak_ptr<CodexAppServerClient> owner;

    std::shared_ptr<ChildSession> session;  // absent: not started, or stopped
    std::map<std::int64_t, std::shared_ptr<PendingRequest>> pending;
    std::int64_t nextId = 1;
    std::function<void(RateLimitsEnvelope)> updateHandler;
    LineBuffer stdoutBuffer;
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

        logger_->info("Starting codex app-server at {}", executablePath);
        ChildProcess::ignoreSigpipe();
        auto child = ChildProcess::spawn(options);
        logger_->info("Started codex app-server pid {}", child.pid());

        if (session) {
            retire(std::move(session));
        }
        session = std::make_shared<ChildSession>(strand, std::move(child));
        stdoutBuffer.clear();
        stderrTail.clear();
        installReaders(session);

        InitializeRequest initialize{nextRequestId(), clientInfo};
        auto response = co_await sendRequest(encodeLine(initialize));
        resultOf(json::decode<AppServerResponse<EmptyDecodable>>(response));
        co_await sendNotification(encodeLine(InitializedNotification{}));
    }

    asio::awaitable<RateLimitsEnvelope> readRateLimits() {
        co_await start();
        co_return co_await sendReadRequest();
    }

    asio::awaitable<RateLimitsEnvelope> sendReadRequest() {
        EmptyParamsRequest request{std::string(readRateLimitsMethod), nextRequestId()};
        auto response = co_await sendRequest(encodeLine(request));
        co_return takeResult(json::decode<AppServerResponse<RateLimitsEnvelope>>(response));
    }

    void stop() {
        if (session) {
            terminate(std::move(session));
        }
        failPending(std::make_exception_ptr(CodexAppServerError::stopped()));
    }

    // Writes one request line and waits for its outcome: the parsed response line, or a failure.
    asio::awaitable<nlohmann::json> sendRequest(std::string line) {
        const std::int64_t id = extractRequestId(line);
        if (!session) {
            throw CodexAppServerError::stopped();
        }
        auto child = session;
        auto request = std::make_shared<PendingRequest>(strand);
        request->timer.expires_after(timeoutDuration(requestTimeout));
        pending.emplace(id, request);
        logger_->info("Writing app-server request id {}", id);

        // Registration and the first write happen without a suspension in between, so no line can
        // be handled before the request is on its way.
        auto error = co_await writeLine(child, line);
        if (!error) {
            logger_->info("Wrote app-server request id {}", id);
        } else if (auto entry = pending.find(id); entry != pending.end()) {
            pending.erase(entry);
            logger_->error("Failed writing app-server request id {}: {}", id, error.message());
            request->fail(std::make_exception_ptr(SystemError(error.value(), error.message())));
        }

        if (!request->completed) {
            co_await request->timer.async_wait(tupled);
            if (!request->completed) {
                failRequest(id, std::make_exception_ptr(CodexAppServerError::requestTimedOut()));
            }
        }
        request->timer.cancel();
        if (request->error) {
            std::rethrow_exception(request->error);
        }
        co_return std::move(*request->response);
    }

    asio::awaitable<void> sendNotification(std::string line) {
        if (!session) {
            co_return;
        }
        if (auto error = co_await writeLine(session, line)) {
            throw SystemError(error.value(), error.message());
        }
    }

    // Writes the whole line: in one write when the pipe has room, which is the usual case and
    // does not suspend; the rest of it as the child reads when the pipe is full.
    static asio::awaitable<ErrorCode> writeLine(std::shared_ptr<ChildSession> child,
                                                const std::string& line) {
        ErrorCode error;
        std::size_t written = child->input.write_some(asio::buffer(line), error);
        if (error == asio::error::would_block) {
            error = {};
            written = 0;
        }
        if (!error && written < line.size()) {
            auto [asyncError, more] = co_await asio::async_write(
                child->input, asio::buffer(line.data() + written, line.size() - written), tupled);
            error = asyncError;
        }
        co_return error;
    }

    void failRequest(std::int64_t id, std::exception_ptr error) {
        auto entry = pending.find(id);
        if (entry == pending.end()) {
            return;
        }
        auto request = std::move(entry->second);
        pending.erase(entry);
        logger_->error("Failing app-server request id {}: {}", id, describe(error));
        request->fail(std::move(error));
    }

    void failPending(std::exception_ptr error) {
        auto taken = std::exchange(pending, {});
        for (auto& [id, request] : taken) {
            request->fail(error);
        }
    }

    void handleLine(std::string_view line) {
        auto classified = classifyLine(line);
        switch (classified.kind) {
            case ClassifiedLine::Kind::empty:
                return;
            case ClassifiedLine::Kind::withoutIdOrMethod:
                logger_->info("Ignored app-server message without id or method");
                return;
            case ClassifiedLine::Kind::response: {
                auto entry = pending.find(classified.id);
                if (entry == pending.end()) {
                    logger_->info("Ignored app-server response id {} without pending request",
                                  classified.id);
                    return;
                }
                auto request = std::move(entry->second);
                pending.erase(entry);
                logger_->info("Received app-server response id {}", classified.id);
                request->complete(std::move(classified.message));
                return;
            }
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
        stdoutBuffer.append(chunk, [this](std::string_view line) { handleLine(line); });
    }

    // Whether the end of stdout still has to be reported, after a moment's wait for an exit.
    bool stdoutEnded(const ChildSession& child) {
        if (!isCurrent(child)) {
            return false;
        }
        logger_->error("Codex app-server stdout closed");
        return !child.process.hasExited();
    }

    void stdoutEndedWithoutExit(const ChildSession& child) {
        // An exit that came meanwhile reports itself, with the status and the stderr tail.
        if (isCurrent(child) && !child.process.hasExited()) {
            failPending(std::make_exception_ptr(CodexAppServerError::outputClosed()));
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
        auto status = child.process.status().value_or(-1);
        failPending(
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

    // Closes the streams and ends the child: SIGTERM now, SIGKILL if it lingers. The exit watch
    // reaps it.
    static void terminate(std::shared_ptr<ChildSession> child) {
        child->closeStreams();
        if (child->process.status()) {
            return;
        }
        child->process.signal(SIGTERM);
        auto executor = child->killTimer.get_executor();
        asio::co_spawn(executor, killIfLingering(std::move(child)), asio::detached);
    }

    static asio::awaitable<void> killIfLingering(std::shared_ptr<ChildSession> child) {
        child->killTimer.expires_after(killGrace);
        auto [error] = co_await child->killTimer.async_wait(tupled);
        if (!error && !child->process.status()) {
            logger("CodexAppServerClient")
                ->info(
                    "Killing codex app-server pid {}, still running after the termination "
                    "request",
                    child->process.pid());
            child->process.signal(SIGKILL);
        }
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
                child->outputGrace.expires_after(endGrace);
                co_await child->outputGrace.async_wait(tupled);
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
        child->killTimer.cancel();
        child->outputGrace.cancel();
        logger("CodexAppServerClient")->error("Codex app-server exited with status {}", *status);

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
    // Nothing else can reach the client now, but its child's streams belong to the strand.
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
    static asio::awaitable<RateLimitsEnvelope> readRateLimits(Self self) {
        co_return co_await self->impl_->readRateLimits();
    }
    static asio::awaitable<void> stop(Self self) {
        self->impl_->stop();
        co_return;
    }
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
        co_return self->impl_->pending.size();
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

asio::awaitable<RateLimitsEnvelope> CodexAppServerClient::readRateLimits() {
    co_return co_await asio::co_spawn(impl_->strand, Hops::readRateLimits(shared_from_this()),
                                      asio::use_awaitable);
}

asio::awaitable<void> CodexAppServerClient::stop() {
    co_await asio::co_spawn(impl_->strand, Hops::stop(shared_from_this()), asio::use_awaitable);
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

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

#include "appserver/AppServerChild.h"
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

std::exception_ptr writeError(const ErrorCode& error) {
    return std::make_exception_ptr(SystemError(error.value(), error.message()));
}

}  // namespace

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

    std::shared_ptr<AppServerChild> session;  // absent: not started, or stopped
    // Every child launched that may not have finished yet, the current one included.
    std::vector<std::weak_ptr<AppServerChild>> children;
    std::shared_ptr<PendingRequests> pending;
    std::int64_t nextId = 1;
    std::function<void(RateLimitsEnvelope)> updateHandler;
    LineReader stdoutReader;

    std::int64_t nextRequestId() { return nextId++; }

    // Running until the exit watch has reaped it; no system call on the path of every read.
    bool childRunning() const { return session && !session->status(); }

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
        // Nor may what it starts outlive the read, even when it leaves that group.
        options.keepDescendants = true;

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
        auto child = AppServerChild::spawn(strand, options, childEvents());
        logger_->info("Started codex app-server pid {}", child->pid());

        if (session) {
            retire(std::move(session));
        }
        session = std::move(child);
        std::erase_if(children, [](const auto& weak) { return weak.expired(); });
        children.push_back(session);
        stdoutReader.clear();

        InitializeRequest initialize{nextRequestId(), clientInfo};
        auto response = co_await sendRequest(encodeLine(initialize));
        resultOf(json::decode<AppServerResponse<EmptyDecodable>>(response.value()));
        if (auto failure = sendNotification(encodeLine(InitializedNotification{}))) {
            std::rethrow_exception(co_await preferExit(session, failure));
        }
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
            if (error && session && isTimeOut(error)) {
                probeAfterTimeOut(std::move(waiter), std::move(error));
                return;
            }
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

    static bool isTimeOut(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const CodexAppServerError& failure) {
            return failure.which() == CodexAppServerError::Case::requestTimedOut;
        } catch (...) {
        }
        return false;
    }

    // A read that timed out: the app-server may be stuck, or only waiting on the usage service
    // (which the CLI does for minutes). One more request, answered at once by a working
    // app-server, tells them apart; the read fails either way.
    template <class Waiter>
    void probeAfterTimeOut(Waiter waiter, std::exception_ptr timedOut) {
        std::string line;
        try {
            line =
                encodeLine(EmptyParamsRequest{std::string(livenessProbeMethod), nextRequestId()});
        } catch (...) {
            pending->resume(std::move(waiter), std::move(timedOut), RateLimitsEnvelope{});
            return;
        }
        sendRequest(
            std::move(line), [this, waiter = std::move(waiter), timedOut = std::move(timedOut)](
                                 std::exception_ptr error, std::optional<json::Document>) mutable {
                if (!error) {
                    logger_->warn(
                        "The app-server answered after its rate-limit read timed out: "
                        "Codex's usage service is slow to answer");
                    error = std::make_exception_ptr(CodexAppServerError::usageServiceTimedOut());
                } else if (isTimeOut(error)) {
                    error = std::move(timedOut);
                }
                pending->resume(std::move(waiter), std::move(error), RateLimitsEnvelope{});
            });
    }

    void stop() {
        if (session) {
            std::exchange(session, nullptr)->stop();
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
            if (auto child = weak.lock()) {
                co_await child->waitUntilFinished();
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
        switch (auto [outcome, error] = child->write(std::move(line), id); outcome) {
            case AppServerChild::WriteOutcome::written:
                logger_->info("Wrote app-server request id {}", id);
                break;
            case AppServerChild::WriteOutcome::queued:
                break;
            case AppServerChild::WriteOutcome::failed:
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
        auto [outcome, error] = session->write(std::move(line), std::nullopt);
        return outcome == AppServerChild::WriteOutcome::failed ? writeError(error) : nullptr;
    }

    // The child's events, while it is the current one.
    AppServerChild::Events childEvents() {
        AppServerChild::Events events;
        events.output = [weak = owner](std::string_view chunk) {
            if (auto client = weak.lock()) {
                client->impl_->consumeStdout(chunk);
            }
        };
        events.outputClosed = [weak = owner] {
            if (auto client = weak.lock()) {
                client->impl_->pending->failAll(
                    std::make_exception_ptr(CodexAppServerError::outputClosed()));
            }
        };
        events.exited = [weak = owner](int) {
            if (auto client = weak.lock(); client && client->impl_->session) {
                client->impl_->failForExit(*client->impl_->session);
            }
        };
        events.writeFailed = [weak = owner](std::optional<std::int64_t> id,
                                            const ErrorCode& error) {
            auto client = weak.lock();
            if (!client || !client->impl_->session) {
                return;
            }
            if (id) {
                client->impl_->requestWriteFailed(client->impl_->session, *id, error);
            } else {
                client->impl_->logger_->error("Failed writing to codex app-server: {}",
                                              error.message());
            }
        };
        return events;
    }

    void requestWriteFailed(const std::shared_ptr<AppServerChild>& child, std::int64_t id,
                            const ErrorCode& error) {
        // A child that has just ended makes the write fail (EPIPE) before its exit is seen; the
        // exit, with its status and stderr tail, says what happened. The request stays pending
        // for a moment so that the exit handling fails it.
        if (!pending->hold(id, writeError(error))) {
            return;  // already ended: timed out, stopped, or failed for the child's end
        }
        logger_->error("Failed writing app-server request id {}: {}", id, error.message());
        if (child->exitHandled || child != session) {
            pending->failHeld(id);
            return;
        }
        asio::co_spawn(strand, writeGraceEnd(owner, child, id), asio::detached);
    }

    static asio::awaitable<void> writeGraceEnd(std::weak_ptr<CodexAppServerClient> weak,
                                               std::shared_ptr<AppServerChild> child,
                                               std::int64_t id) {
        const bool exited = co_await child->awaitExitOrGrace();
        auto client = weak.lock();
        if (!client) {
            co_return;
        }
        auto& impl = *client->impl_;
        if (exited && impl.session == child) {
            co_return;  // the exit watch fails it with the exit, once stderr has ended
        }
        impl.pending->failHeld(id);
    }

    // The failure to report for a write error: the child's exit when it comes within the grace.
    static asio::awaitable<std::exception_ptr> preferExit(std::shared_ptr<AppServerChild> child,
                                                          std::exception_ptr failure) {
        // Into a local: GCC 12 miscompiles co_await inside a condition.
        const bool exited = co_await child->awaitExitOrGrace();
        if (exited) {
            co_return std::make_exception_ptr(CodexAppServerError::processExited(
                child->status().value_or(-1), child->stderrTail().text()));
        }
        co_return failure;
    }

    void handleLine(ClassifiedLine classified) {
        switch (classified.kind) {
            case ClassifiedLine::Kind::empty:
                return;
            case ClassifiedLine::Kind::notJson: {
                // It may have been the response a request waits for: each fails now instead of
                // at its time-out. The stream goes on; the next line may be whole again.
                auto failure = CodexAppServerError::notJson(classified.problem);
                logger_->error("{}", failure.description());
                pending->failAll(std::make_exception_ptr(std::move(failure)));
                return;
            }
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
                    if (session->write(std::move(reply), std::nullopt).first ==
                        AppServerChild::WriteOutcome::failed) {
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

    // Only the current child reports events (a replaced one is detached): they never fail the
    // requests of its successor.
    void consumeStdout(std::string_view chunk) {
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
        if (!fits && session) {
            // A line without end: stop before it takes the memory.
            auto failure = CodexAppServerError::lineTooLong(maxLineBytes);
            logger_->error("Stopping codex app-server: {}", failure.description());
            std::exchange(session, nullptr)->stop();
            pending->failAll(std::make_exception_ptr(std::move(failure)));
        }
    }

    void failForExit(AppServerChild& child) {
        if (child.exitHandled) {
            return;
        }
        child.exitHandled = true;
        pending->failAll(std::make_exception_ptr(CodexAppServerError::processExited(
            child.status().value_or(-1), child.stderrTail().text())));
    }

    // The current child has ended on its own and a new one replaces it: its exit counts as
    // handled now, before anything of the new child happens. Stopped, not only detached: what
    // it started and left running ends with it.
    void retire(std::shared_ptr<AppServerChild> child) {
        if (child->reapIfExited()) {
            failForExit(*child);
        }
        child->stop();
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
        asio::post(impl_->strand, [child = std::move(child)] { child->stop(); });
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
    // Holds the client only while it starts a child: a read that waits for its response holds
    // none, so a client let go of fails it with `stopped` instead of living on for it.
    static asio::awaitable<RateLimitsEnvelope> readRateLimits(
        std::weak_ptr<CodexAppServerClient> weak) {
        auto self = weak.lock();
        if (self && !self->impl_->childRunning()) {
            co_await self->impl_->start();
        }
        self.reset();
        // The initiation captures a plain pointer to the parameter: GCC 12 destroys the
        // temporaries of a co_await expression twice, which a captured weak_ptr does not survive.
        const auto* client = &weak;
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::exception_ptr, RateLimitsEnvelope)>(
            [client](auto waiter) {
                if (auto self = client->lock()) {
                    self->impl_->sendReadRequest(std::move(waiter));
                    return;
                }
                auto executor = asio::get_associated_executor(waiter);
                asio::post(executor, [waiter = std::move(waiter)]() mutable {
                    std::move(waiter)(std::make_exception_ptr(CodexAppServerError::stopped()),
                                      RateLimitsEnvelope{});
                });
            },
            asio::use_awaitable);
    }
};

asio::awaitable<void> CodexAppServerClient::start() {
    co_await asio::co_spawn(impl_->strand, Hops::start(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<RateLimitsEnvelope> CodexAppServerClient::readRateLimits() {
    co_return co_await asio::co_spawn(impl_->strand, Hops::readRateLimits(weak_from_this()),
                                      asio::use_awaitable);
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

}  // namespace tallyglass

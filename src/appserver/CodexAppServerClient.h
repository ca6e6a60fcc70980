#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "limits/RateLimitModels.h"

namespace tallyglass {

// Runs `codex app-server` as a child process and reads rate limits from it over newline-delimited
// JSON-RPC on the child's stdin/stdout: the handshake, the reads and the dispatch of received
// lines. The child's life is an AppServerChild's, the waiting requests a PendingRequests'. Where
// the configured path is the npm package's node launcher, its native program runs instead
// (CodexLaunch.h).
//
// Threads: all state lives on the client's own strand over the given I/O executor; pipe reads, the
// exit watch (pidfd) and the request deadlines complete there. Every public operation may be
// awaited from any executor: it hops onto the strand and resumes the caller on the caller's own
// executor. Failures are thrown as CodexAppServerError, SystemError (launch and write errors, with
// the OS's text) or DecodingError (a response that does not read).
//
// The child leads a process group of its own (the npm wrapper starts the native program as its
// child); stopping signals the group. Owners call stop() before letting go of a client, and
// stopAndWait() before the program ends. A client destroyed with a child still running stops it
// the same way (terminate, reap, SIGKILL after two seconds) and fails a read still waiting with
// `stopped`; like every Asio object it must go before its I/O context does. The first launch sets
// SIGPIPE to ignored in this process, so a write to a dead child is an EPIPE error.
//
// Received lines are capped at maxLineBytes (AppServerMessages.h): a longer one fails what waits
// with lineTooLong and stops the child. Requests of the server (a method and an id) are answered
// with the JSON-RPC error "method not found".
class CodexAppServerClient : public std::enable_shared_from_this<CodexAppServerClient> {
public:
    static constexpr std::size_t maxStderrTailBytes = 8192;

    // ioExecutor: the I/O io_context the client's strand, pipes, pidfd and timers live on.
    // requestTimeout: seconds a request may wait for its response (never less than 0.1).
    static std::shared_ptr<CodexAppServerClient> create(boost::asio::any_io_executor ioExecutor,
                                                        std::string executablePath,
                                                        double requestTimeout = 8);
    ~CodexAppServerClient();

    CodexAppServerClient(const CodexAppServerClient&) = delete;
    CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

    // Makes sure a child runs; when it launches one, performs the initialize handshake. Returns at
    // once when a child is already running (also while another start() is still in its handshake).
    boost::asio::awaitable<void> start();
    // start(), then one "account/rateLimits/read" request.
    boost::asio::awaitable<RateLimitsEnvelope> readRateLimits();
    // Closes the pipes, asks the child's process group to terminate (SIGKILL to what still runs
    // two seconds later), reaps the child, and fails every waiting request with `stopped`.
    // Harmless when nothing runs; the client may be started again afterwards. Does not wait for
    // the child to end.
    boost::asio::awaitable<void> stop();
    // stop(), then waits until every child this client launched has been reaped and its process
    // group has ended or been killed: two seconds and a little at most.
    boost::asio::awaitable<void> stopAndWait();
    // Stores (or, given an empty function, clears) the callback for pushed rate-limit updates. The
    // callback runs on the client's strand: it must return quickly and must not wait for the
    // client.
    boost::asio::awaitable<void> setRateLimitUpdateHandler(
        std::function<void(RateLimitsEnvelope)> handler);

    const std::string& executablePath() const;
    double requestTimeout() const;

    // The child's environment: the 13 passed-on variables when set and not empty, with defaults for
    // HOME (homeDirectory), PATH and TERM.
    static std::map<std::string, std::string> sanitizedEnvironment(
        const std::map<std::string, std::string>& environment, const std::string& homeDirectory);

    class Impl;

private:
    struct Hops;

    CodexAppServerClient(boost::asio::any_io_executor ioExecutor, std::string executablePath,
                         double requestTimeout);

    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyglass

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "limits/RateLimitModels.h"
#include "support/Error.h"

namespace tallyglass {

// A read the peer answered with a failure that the monitor words for the user; any other failure
// of a read is passed on as it was thrown. The description is the client's own text.
class RateLimitReadError : public Error {
public:
    enum class Case {
        refused,               // the app-server answered the request with an error
        usageServiceTimedOut,  // the app-server stayed busy with Codex's usage service
    };

    RateLimitReadError(Case which, std::string description)
        : Error(std::move(description)), which_(which) {}

    Case which() const noexcept { return which_; }

private:
    Case which_;
};

// The app-server client of the live connection, as the monitor uses it. Every operation resumes
// on the caller's executor.
class RateLimitClient {
public:
    // Invoked on the client's own executor for every pushed rate-limit update.
    using UpdateHandler = std::function<void(RateLimitsEnvelope)>;

    virtual ~RateLimitClient() = default;

    virtual boost::asio::awaitable<void> setRateLimitUpdateHandler(UpdateHandler handler) = 0;
    // Starts the child and performs the handshake when none runs, then reads the limits. Throws
    // RateLimitReadError for the failures that the monitor tells apart.
    virtual boost::asio::awaitable<RateLimitsEnvelope> readRateLimits() = 0;
    // Ends the child and fails its pending requests; harmless without a child. Does not wait for
    // the child to end.
    virtual boost::asio::awaitable<void> stop() = 0;
    // After stop(): waits until what the client started has ended (bounded by its kill grace),
    // so that the program does not leave it behind.
    virtual boost::asio::awaitable<void> waitUntilEnded() { co_return; }
};

// Makes a client for an executable path and a request time-out in seconds; starts nothing.
// Nothing (a null pointer) counts as a client that could not be made.
using RateLimitClientFactory = std::function<std::shared_ptr<RateLimitClient>(
    const std::string& executablePath, double requestTimeout)>;

// The path of the Codex executable to run, or nothing when Codex cannot be found. Suspends while
// it looks (the login-shell lookup is a child process); only the refresh that asked waits.
using CodexExecutableLookup = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

}  // namespace tallyglass

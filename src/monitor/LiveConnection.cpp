#include "monitor/LiveConnection.h"

#include <algorithm>

#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>

#include "limits/LimitBlock.h"
#include "monitor/MonitorView.h"
#include "support/Logging.h"
#include "support/Text.h"

namespace tallyglass {
namespace asio = boost::asio;

LiveConnection::LiveConnection(asio::strand<asio::any_io_executor> strand,
                               Dependencies dependencies)
    : strand_(std::move(strand)),
      resolver_(std::move(dependencies.resolver)),
      clientFactory_(std::move(dependencies.clientFactory)),
      clock_(std::move(dependencies.clock)),
      keepCodexRunning_(dependencies.keepCodexRunning),
      // The monitor's category: these lines have always been the monitor's.
      logger_(logger("LimitMonitor")) {}

Instant LiveConnection::nextReadAt(const std::optional<RateLimitSnapshot>& latest, Instant now,
                                   Instant nextPoll) {
    if (!latest) {
        return nextPoll;
    }
    const auto reset = nextResetAfter(*latest, now);
    if (!reset) {
        return nextPoll;
    }
    return std::min(nextPoll, *reset + Seconds(resetReadDelay));
}

void LiveConnection::setUpdateHandler(RateLimitClient::UpdateHandler handler) {
    updateHandler_ = std::move(handler);
}

asio::awaitable<std::optional<std::string>> LiveConnection::resolve() {
    if (!resolver_) {
        co_return std::nullopt;
    }
    co_return co_await resolver_();
}

asio::awaitable<RateLimitSnapshot> LiveConnection::read(std::string path, Instant nextPoll,
                                                        ReadingRun run) {
    if (!client_ || clientPath_ != path) {
        if (client_) {
            auto old = std::move(client_);
            clientPath_.reset();
            co_await old->stop();
            keepUntilEnded(std::move(old));
        }
        if (auto fresh = clientFactory_ ? clientFactory_(path, clientRequestTimeout) : nullptr) {
            // Registered before the first request, so no push of the new child is missed.
            co_await fresh->setRateLimitUpdateHandler(updateHandler_);
            client_ = std::move(fresh);
            clientPath_ = path;
        }
    }
    if (!client_) {
        throw MonitorError::clientUnavailable();
    }

    auto client = client_;
    std::optional<RateLimitSnapshot> snapshot;
    std::exception_ptr failure;
    try {
        auto envelope = co_await client->readRateLimits();
        snapshot = RateLimitSnapshot::mainCodexWeekly(envelope, clock_->now(), path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (snapshot) {
        const auto now = clock_->now();
        if (!keepCodexRunning_ &&
            nextReadAt(snapshot, now, nextPoll) - now >= Seconds(childKeptBelowSeconds)) {
            // Kept, Codex would hold its memory and wake now and then until the next read,
            // for pushes that only its own model turns cause.
            logger_->info("Stopping codex app-server until the next reading");
            co_await drop(client);
        }
        co_return std::move(*snapshot);
    }

    // The peer's text, cleaned as it enters: the views, notices and history show it as it is here.
    const auto text = cleanedOutsideText(describe(failure), kOutsideTextLimit);
    logger_->error("Codex app-server read failed: {}", text);
    std::optional<ActionableReadFailure> actionable;
    std::optional<Catalogue::Worded> ours;  // a text of our own about the peer's answer
    try {
        std::rethrow_exception(failure);
    } catch (const RateLimitSelectionError& error) {
        ours = wordedFailure(error);
    } catch (const RateLimitReadError& error) {
        switch (error.which()) {
            case RateLimitReadError::Case::refused:
                actionable = actionableReadFailure(text, run);
                break;
            case RateLimitReadError::Case::usageServiceTimedOut:
                actionable = stalledUsageServiceFailure(run);
                break;
        }
    } catch (...) {
    }
    if (actionable && actionable->httpStatus) {
        logger_->warn("Codex usage service answered HTTP {}: {}", *actionable->httpStatus, text);
    }
    // Dropped, so the next refresh resolves again and starts a fresh child.
    co_await drop(client);
    if (actionable) {
        throw MonitorError::appServerReadFailed(
            Catalogue::Worded{actionable->englishText, actionable->text}, text);
    }
    if (ours) {
        throw MonitorError::appServerReadFailed(*ours, std::nullopt);
    }
    throw MonitorError::appServerReadFailed(text);
}

asio::awaitable<void> LiveConnection::drop(std::shared_ptr<RateLimitClient> client) {
    co_await client->stop();
    keepUntilEnded(client);
    if (client_ == client) {
        client_.reset();
        clientPath_.reset();
    }
}

asio::awaitable<void> LiveConnection::end() {
    if (auto client = client_) {
        co_await client->stop();
        co_await client->waitUntilEnded();
    }
    auto ending = endingClients_;
    for (const auto& client : ending) {
        co_await client->waitUntilEnded();
    }
}

asio::awaitable<void> LiveConnection::awaitEnd(std::shared_ptr<LiveConnection> self,
                                               std::shared_ptr<RateLimitClient> client) {
    co_await client->waitUntilEnded();
    std::erase(self->endingClients_, client);
}

void LiveConnection::keepUntilEnded(std::shared_ptr<RateLimitClient> client) {
    // A stopped client's child may take a moment to end; kept until then, so that quitting can
    // wait for it.
    endingClients_.push_back(client);
    asio::co_spawn(strand_, awaitEnd(shared_from_this(), std::move(client)),
                   [logger = logger_](const std::exception_ptr& error) {
                       if (error) {
                           logger->error("Monitor job failed: {}", describe(error));
                       }
                   });
}

}  // namespace tallyglass

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "limits/RateLimitSnapshot.h"
#include "monitor/MonitorClock.h"
#include "monitor/MonitorView.h"
#include "monitor/RateLimitClient.h"

namespace spdlog {
class logger;
}

namespace tallyglass {

// The live connection to Codex: the app-server client of the resolved path, the life of its child
// between reads, and when the next read is due (a poll, or just after a window's reset).
//
// Lives on the monitor's strand, like the monitor that owns it.
class LiveConnection : public std::enable_shared_from_this<LiveConnection> {
public:
    static constexpr double clientRequestTimeout = 8;
    // With the next read at least this many seconds away, the child is stopped after a read
    // (unless configured to be kept) and the next read starts a fresh one.
    static constexpr double childKeptBelowSeconds = 60;
    // How long after a window's reset it is read again: the usage service turns the window over
    // at about that instant, not before.
    static constexpr double resetReadDelay = 5;

    struct Dependencies {
        CodexExecutableLookup resolver;
        RateLimitClientFactory clientFactory;
        std::shared_ptr<MonitorClock> clock;
        bool keepCodexRunning = false;
    };

    LiveConnection(boost::asio::strand<boost::asio::any_io_executor> strand,
                   Dependencies dependencies);

    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

    // When the next read is due after a reading: the poll at nextPoll, or resetReadDelay after
    // the earliest reset of the reading that comes before it.
    static Instant nextReadAt(const std::optional<RateLimitSnapshot>& latest, Instant now,
                              Instant nextPoll);

    // Every client made from now on gets it before its first request.
    void setUpdateHandler(RateLimitClient::UpdateHandler handler);

    // The path of the Codex to run, looked up afresh; nothing when Codex cannot be found.
    boost::asio::awaitable<std::optional<std::string>> resolve();
    // Reads the limits through the client of path (made, or made afresh for a new path). With the
    // next read (nextPoll, or a reset before it) far off, the child is stopped after the read.
    // A failed read drops the client, so the next read starts a fresh child. Throws MonitorError.
    boost::asio::awaitable<RateLimitSnapshot> read(std::string path, Instant nextPoll,
                                                   ReadingRun run = ReadingRun::monitoring);
    // Stops the client and waits until every child it started has ended.
    boost::asio::awaitable<void> end();

private:
    boost::asio::awaitable<void> drop(std::shared_ptr<RateLimitClient> client);
    void keepUntilEnded(std::shared_ptr<RateLimitClient> client);
    static boost::asio::awaitable<void> awaitEnd(std::shared_ptr<LiveConnection> self,
                                                 std::shared_ptr<RateLimitClient> client);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    CodexExecutableLookup resolver_;
    RateLimitClientFactory clientFactory_;
    std::shared_ptr<MonitorClock> clock_;
    bool keepCodexRunning_;
    std::shared_ptr<spdlog::logger> logger_;
    RateLimitClient::UpdateHandler updateHandler_;
    std::shared_ptr<RateLimitClient> client_;
    std::optional<std::string> clientPath_;
    // Stopped clients whose children may still be ending; end() waits for them.
    std::vector<std::shared_ptr<RateLimitClient>> endingClients_;
};

}  // namespace tallyglass

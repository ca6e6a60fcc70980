#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "config/AppConfiguration.h"
#include "config/BuildIdentity.h"
#include "history/ReadingHistory.h"
#include "limits/RateLimitModels.h"
#include "monitor/Application.h"
#include "monitor/LimitNotificationPolicy.h"
#include "monitor/LiveConnection.h"
#include "monitor/MonitorClock.h"
#include "monitor/MonitorView.h"
#include "monitor/NotificationService.h"
#include "monitor/RateLimitClient.h"
#include "monitor/ResetCreditExpiryPolicy.h"
#include "monitor/WeekRecord.h"

namespace spdlog {
class logger;
}

namespace tallyglass {

// The process's monitor: runs the refresh cycle (at start-up, on request, at each poll and just
// after a window's reset), decides which notices a reading calls for, and publishes a
// MonitorView on every assignment of an observable property. The week's record (WeekRecord) and
// the live connection (LiveConnection) are its parts.
//
// All state lives on one strand of the monitor executor and changes only there; start, refreshNow
// and quit may be called from any thread and only queue work on it. Everything else is for the
// strand (or for before start, when nothing runs yet).
class LimitMonitor : public std::enable_shared_from_this<LimitMonitor> {
public:
    using Observer = std::function<void(const MonitorView&)>;

    static constexpr double clientRequestTimeout = LiveConnection::clientRequestTimeout;
    static constexpr double childKeptBelowSeconds = LiveConnection::childKeptBelowSeconds;

    struct Dependencies {
        std::shared_ptr<UserNotificationManaging> notifier;
        CodexExecutableLookup resolver;
        RateLimitClientFactory clientFactory;
        std::shared_ptr<Application> application;
        std::shared_ptr<MonitorClock> clock = std::make_shared<SystemMonitorClock>();
        // Where applied readings and told notices are kept across runs; none keeps them for the
        // run only.
        std::shared_ptr<ReadingHistory> history;
        // Names this run in the identifiers of its reset-expiry notices.
        std::string launchIdentifier = randomUuid();
    };

    // The store's mark of a weekly window whose pace alert was posted.
    static constexpr std::string_view paceAlertMark = "paceAlert";

    static std::shared_ptr<LimitMonitor> create(
        boost::asio::any_io_executor executor, AppConfiguration configuration,
        Dependencies dependencies, BuildIdentity buildIdentity = BuildIdentity::current());

    LimitMonitor(const LimitMonitor&) = delete;
    LimitMonitor& operator=(const LimitMonitor&) = delete;
    ~LimitMonitor();

    // Permission step, start-up refresh, then the poll loop; only the first call does anything.
    void start();
    // A manual refresh; dropped while another refresh runs.
    void refreshNow();
    // Stops the live connection, then terminates the application.
    void quit();

    // The headless single reading: the permission as it stands (never asked for), one refresh,
    // then the live connection stopped. From then on the monitor makes no notifier calls.
    boost::asio::awaitable<MonitorView> checkOnce();

    // Called with the current view at once and then on every published change.
    void addObserver(Observer observer);
    // Called with the view only where it settles, without the passing states in between: when
    // the first refresh begins, when a refresh ends, and when a pushed update has been applied
    // or rejected. A status bar prints these.
    void addSettledObserver(Observer observer);
    const MonitorView& view() const { return view_; }
    bool shouldShowLastCheck(Instant now) const { return view_.shouldShowLastCheck(now); }
    const AppConfiguration& configuration() const { return configuration_; }
    const boost::asio::strand<boost::asio::any_io_executor>& executor() const { return strand_; }

private:
    LimitMonitor(boost::asio::any_io_executor executor, AppConfiguration configuration,
                 Dependencies dependencies, BuildIdentity buildIdentity);

    boost::asio::awaitable<void> startupJob();
    boost::asio::awaitable<void> updateNotificationAuthorization();
    class RefreshingScope;
    boost::asio::awaitable<void> refresh(RefreshTrigger trigger);
    boost::asio::awaitable<void> refreshSteps();
    boost::asio::awaitable<RateLimitSnapshot> readSnapshot();
    boost::asio::awaitable<RateLimitSnapshot> readLive();
    void apply(RateLimitSnapshot snapshot);
    void applyUpdatedEnvelope(const RateLimitsEnvelope& envelope);
    RateLimitClient::UpdateHandler makeUpdateHandler();
    void startPolling();
    static boost::asio::awaitable<void> pollLoop(std::weak_ptr<LimitMonitor> weak);

    // The decisions: each queues the notices a reading calls for.
    void decideNotices(const RateLimitSnapshot& snapshot);
    // Whether it told Codex usable again.
    bool decideBlock(const RateLimitSnapshot& snapshot);
    // Posts notice (when present) and calls told with its failure (none when it was shown), then
    // withdraws the notices it made stale and reads the permission again.
    boost::asio::awaitable<void> tell(std::optional<Notice> notice,
                                      std::function<void(const std::exception_ptr& failure)> told,
                                      std::vector<std::string> stalePrefixes);
    void queueNotice(std::optional<Notice> notice,
                     std::function<void(const std::exception_ptr& failure)> told,
                     std::vector<std::string> stalePrefixes = {});
    boost::asio::awaitable<void> rereadNotificationState();

    // A separate job on the strand that runs after the current one yields or returns.
    template <class Job>
    void queue(Job job);

    void setState(MonitorState state);
    void setIsRefreshing(bool value);
    void setNotificationState(NotificationPermissionState state);
    void setSourcePath(std::string path);
    void setLastError(std::optional<std::string> text);
    void publish();
    void settle();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    MonitorView view_;
    AppConfiguration configuration_;
    std::shared_ptr<UserNotificationManaging> notifier_;
    std::shared_ptr<Application> application_;
    std::shared_ptr<MonitorClock> clock_;
    std::shared_ptr<spdlog::logger> logger_;
    std::string launchIdentifier_;
    std::shared_ptr<LiveConnection> connection_;
    WeekRecord record_;
    std::optional<RateLimitSnapshot> previousSnapshot_;
    // When the poll loop's sleep ends; absent while it does not sleep.
    std::optional<Instant> nextPollAt_;
    Instant runStartedAt_;
    std::set<LimitNotificationEvent> loggedDroppedQuotaAlerts_;  // kinds whose failure was logged
    // The block told (here or elsewhere) and not yet followed by its end.
    std::optional<BlockAlert> standingBlock_;
    std::unordered_set<ResetCreditExpiryAlert, ResetCreditExpiryAlertHash>
        handledResetExpiryAlerts_;
    std::vector<Observer> observers_;
    std::vector<Observer> settledObservers_;
    bool hasStarted_ = false;
    bool isPolling_ = false;
    bool notificationsMuted_ = false;
    // checkOnce: a single reading, whose failures advise running it again.
    bool singleRun_ = false;
};

}  // namespace tallyglass

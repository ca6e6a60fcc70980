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
#include "monitor/MonitorClock.h"
#include "monitor/MonitorView.h"
#include "monitor/NotificationService.h"
#include "monitor/PaceEstimator.h"
#include "monitor/RateLimitClient.h"
#include "monitor/ResetCreditExpiryPolicy.h"

namespace spdlog {
class logger;
}

namespace tallyglass {

// The process's monitor: decides when the weekly quota is read, keeps the result, raises alerts
// and publishes a MonitorView on every assignment of an observable property.
//
// All state lives on one strand of the monitor executor and changes only there; start, refreshNow
// and quit may be called from any thread and only queue work on it. Everything else is for the
// strand (or for before start, when nothing runs yet).
class LimitMonitor : public std::enable_shared_from_this<LimitMonitor> {
public:
    using Observer = std::function<void(const MonitorView&)>;

    static constexpr double clientRequestTimeout = 8;
    // With the next read at least this many seconds away, the child is stopped after a read
    // (unless configured to be kept) and the next read starts a fresh one.
    static constexpr double childKeptBelowSeconds = 60;

    struct Dependencies {
        std::shared_ptr<UserNotificationManaging> notifier;
        CodexExecutableLookup resolver;
        RateLimitClientFactory clientFactory;
        std::shared_ptr<Application> application;
        std::shared_ptr<MonitorClock> clock = std::make_shared<SystemMonitorClock>();
        // Where applied readings are kept across runs; none keeps them for the run only.
        std::shared_ptr<ReadingHistory> history;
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
    boost::asio::awaitable<void> refreshSteps(RefreshTrigger trigger);
    boost::asio::awaitable<RateLimitSnapshot> readSnapshot();
    boost::asio::awaitable<RateLimitSnapshot> readLive();
    bool nextReadIsFar() const;
    boost::asio::awaitable<void> dropClient(std::shared_ptr<RateLimitClient> client);
    boost::asio::awaitable<void> endClients();
    void keepUntilEnded(std::shared_ptr<RateLimitClient> client);
    boost::asio::awaitable<void> awaitClientEnd(std::shared_ptr<RateLimitClient> client);
    void apply(RateLimitSnapshot snapshot);
    // Stores the reading and adds it to the window's history; a new window is first loaded
    // from the store, and the pace goes on from its stored readings.
    void keepReading(const RateLimitSnapshot& snapshot);
    void loadWindow(const RateLimitSnapshot& snapshot);
    void removeExpiredReadings();
    bool paceAlertPosted(const PaceAlert& alert) const;
    void setPaceAlertPosted(const PaceAlert& alert, bool posted);
    void applyUpdatedEnvelope(const RateLimitsEnvelope& envelope);
    void startPolling();
    static boost::asio::awaitable<void> pollLoop(std::weak_ptr<LimitMonitor> weak);
    // Whether the notifier took it; its failure goes no further.
    static boost::asio::awaitable<bool> posted(boost::asio::awaitable<void> notification);
    boost::asio::awaitable<void> notifyQuota(LimitNotificationEvent event,
                                             RateLimitSnapshot previous, RateLimitSnapshot current,
                                             std::vector<std::string> stalePrefixes);
    boost::asio::awaitable<void> notifyExpiry(ResetCreditExpiryAlert alert,
                                              std::int64_t availableCount);
    boost::asio::awaitable<void> notifyPace(PaceAlert alert);
    // Posts alert (when present), then withdraws the notices it made stale.
    boost::asio::awaitable<void> notifyShortLimit(std::optional<ShortLimitAlert> alert,
                                                  std::vector<std::string> stalePrefixes);
    void decideShortLimit(const RateLimitSnapshot& snapshot);
    boost::asio::awaitable<void> rereadNotificationState();
    RateLimitClient::UpdateHandler makeUpdateHandler();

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
    CodexExecutableLookup resolver_;
    RateLimitClientFactory clientFactory_;
    std::shared_ptr<UserNotificationManaging> notifier_;
    std::shared_ptr<Application> application_;
    std::shared_ptr<MonitorClock> clock_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<RateLimitClient> client_;
    std::optional<std::string> clientPath_;
    // Stopped clients whose children may still be ending; quitting waits for them.
    std::vector<std::shared_ptr<RateLimitClient>> endingClients_;
    std::optional<RateLimitSnapshot> previousSnapshot_;
    // When the poll loop's sleep ends; absent while it does not sleep.
    std::optional<Instant> nextPollAt_;
    PaceEstimator pace_;
    Instant runStartedAt_;
    std::shared_ptr<ReadingHistory> history_;
    std::optional<Instant> lastRemovalAt_;
    std::shared_ptr<const WeekHistory> week_;
    std::set<Instant> handledPaceWindows_;  // weekly windows (by reset) told of their pace
    std::set<LimitNotificationEvent> loggedDroppedQuotaAlerts_;  // kinds whose failure was logged
    // The short window's reached notice of this run, until its window has refilled.
    std::optional<ShortLimitAlert> standingShortLimit_;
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

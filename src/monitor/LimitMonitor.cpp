#include "monitor/LimitMonitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "appserver/CodexAppServerError.h"
#include "limits/FixtureRateLimitSource.h"
#include "monitor/LimitNotificationPolicy.h"
#include "support/Logging.h"

namespace tallyglass {
namespace asio = boost::asio;

namespace {

// Keeps the monitor alive for as long as one of its jobs runs.
asio::awaitable<void> keepingAlive(std::shared_ptr<LimitMonitor> owner, asio::awaitable<void> job) {
    (void)owner;
    co_await std::move(job);
}

auto loggingFailures(std::shared_ptr<spdlog::logger> logger) {
    return [logger = std::move(logger)](const std::exception_ptr& error) {
        if (error) {
            logger->error("Monitor job failed: {}", describe(error));
        }
    };
}

}  // namespace

Instant SystemMonitorClock::now() const {
    return currentInstant();
}

asio::awaitable<void> SystemMonitorClock::sleep(Seconds duration) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    using Clock = asio::steady_timer::clock_type;
    // The timer holds a signed 64-bit count of nanoseconds; an interval beyond what it can reach
    // from now (about 292 years, infinity included) is a wait that never ends, not an overflow.
    const double nanoseconds = duration.count() * 1e9;
    const auto reachable = std::chrono::duration_cast<std::chrono::nanoseconds>(
        Clock::time_point::max() - Clock::now());
    if (std::isfinite(nanoseconds) && nanoseconds < static_cast<double>(reachable.count())) {
        timer.expires_after(
            std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, nanoseconds))));
    } else {
        timer.expires_at(Clock::time_point::max());
    }
    co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<LimitMonitor> LimitMonitor::create(asio::any_io_executor executor,
                                                   AppConfiguration configuration,
                                                   Dependencies dependencies,
                                                   BuildIdentity buildIdentity) {
    return std::shared_ptr<LimitMonitor>(
        new LimitMonitor(std::move(executor), std::move(configuration), std::move(dependencies),
                         std::move(buildIdentity)));
}

LimitMonitor::LimitMonitor(asio::any_io_executor executor, AppConfiguration configuration,
                           Dependencies dependencies, BuildIdentity buildIdentity)
    : strand_(asio::make_strand(std::move(executor))),
      configuration_(std::move(configuration)),
      resolver_(std::move(dependencies.resolver)),
      clientFactory_(std::move(dependencies.clientFactory)),
      notifier_(std::move(dependencies.notifier)),
      application_(std::move(dependencies.application)),
      clock_(std::move(dependencies.clock)),
      logger_(logger("LimitMonitor")),
      history_(std::move(dependencies.history)) {
    view_.buildIdentity = std::move(buildIdentity);
    view_.pollInterval = configuration_.pollInterval;
}

LimitMonitor::~LimitMonitor() = default;

template <class Job>
void LimitMonitor::queue(Job job) {
    asio::post(strand_, [self = shared_from_this(), job = std::move(job)]() mutable {
        asio::co_spawn(self->strand_, keepingAlive(self, job(self)),
                       loggingFailures(self->logger_));
    });
}

void LimitMonitor::start() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->hasStarted_) {
            return;
        }
        self->hasStarted_ = true;
        self->runStartedAt_ = self->clock_->now();
        self->queue(
            [](const std::shared_ptr<LimitMonitor>& monitor) { return monitor->startupJob(); });
    });
}

void LimitMonitor::refreshNow() {
    queue([](const std::shared_ptr<LimitMonitor>& monitor) {
        return monitor->refresh(RefreshTrigger::manual);
    });
}

void LimitMonitor::quit() {
    queue([](std::shared_ptr<LimitMonitor> monitor) -> asio::awaitable<void> {
        // The poll loop is left alone: terminating ends the process, once no child is left.
        co_await monitor->endClients();
        monitor->application_->terminate();
    });
}

asio::awaitable<MonitorView> LimitMonitor::checkOnce() {
    notificationsMuted_ = true;
    singleRun_ = true;
    removeExpiredReadings();
    setNotificationState(co_await notifier_->authorizationStatus());
    logger_->info("Notification authorization status {}", rawName(view_.notificationState));
    co_await refresh(RefreshTrigger::startup);
    co_await endClients();
    co_return view_;
}

void LimitMonitor::addObserver(Observer observer) {
    observer(view_);
    observers_.push_back(std::move(observer));
}

void LimitMonitor::addSettledObserver(Observer observer) {
    settledObservers_.push_back(std::move(observer));
}

asio::awaitable<void> LimitMonitor::startupJob() {
    removeExpiredReadings();
    // Each step waits for the one before: on a first launch the start-up refresh follows the
    // user's answer to the permission prompt.
    co_await updateNotificationAuthorization();
    co_await refresh(RefreshTrigger::startup);
    startPolling();
}

asio::awaitable<void> LimitMonitor::updateNotificationAuthorization() {
    setNotificationState(co_await notifier_->authorizationStatus());
    logger_->info("Notification authorization status {}", rawName(view_.notificationState));
    if (view_.notificationState != NotificationPermissionState::notDetermined) {
        co_return;
    }
    const auto remembered = application_->activationPolicy();
    application_->setActivationPolicy(Application::ActivationPolicy::regular);
    application_->activate();
    setNotificationState(co_await notifier_->requestAuthorization());
    if (remembered != Application::ActivationPolicy::regular) {
        application_->setActivationPolicy(remembered);
    }
    logger_->info("Notification authorization request completed with {}",
                  rawName(view_.notificationState));
}

// Sets isRefreshing back to false when the refresh's frame goes, also when it is destroyed
// while suspended (the program ends): then without telling observers, which may be gone.
class LimitMonitor::RefreshingScope {
public:
    explicit RefreshingScope(LimitMonitor& monitor) : monitor_(monitor) {}
    RefreshingScope(const RefreshingScope&) = delete;
    RefreshingScope& operator=(const RefreshingScope&) = delete;
    ~RefreshingScope() { monitor_.view_.isRefreshing = false; }

private:
    LimitMonitor& monitor_;
};

asio::awaitable<void> LimitMonitor::refresh(RefreshTrigger trigger) {
    // The only mutual exclusion: checked and set with no suspension in between.
    if (view_.isRefreshing) {
        co_return;
    }
    // Whatever happens inside (a throwing apply or observer included), isRefreshing returns to
    // false and the next refresh can run; the poll loop goes on.
    RefreshingScope scope(*this);
    std::exception_ptr failure;
    try {
        setIsRefreshing(true);
        co_await refreshSteps(trigger);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        setIsRefreshing(false);
    } catch (...) {
        failure = failure ? failure : std::current_exception();
    }
    if (failure) {
        logger_->error("Refresh ended with an unexpected failure: {}", describe(failure));
    }
}

asio::awaitable<void> LimitMonitor::refreshSteps([[maybe_unused]] RefreshTrigger trigger) {
    if (view_.state.kind() == MonitorState::Kind::idle) {
        setState(MonitorState::loading());
    }

    std::optional<RateLimitSnapshot> snapshot;
    std::string failure;
    std::optional<std::string> detail;
    try {
        snapshot = co_await readSnapshot();
    } catch (const MonitorError& error) {
        failure = error.description();
        detail = error.detail();
    } catch (...) {
        failure = describe(std::current_exception());
    }

    if (snapshot) {
        const double remaining = snapshot->remainingPercent;
        apply(std::move(*snapshot));
        view_.lastErrorDetail.reset();
        view_.failingSince.reset();
        setLastError(std::nullopt);
        logger_->info("Updated weekly remaining {:f}", remaining);
    } else {
        // Stale from the first failure after the reading on display (a push may be newer).
        const auto& shown = view_.state.snapshot();
        if (!view_.failingSince || (shown && *view_.failingSince < shown->checkedAt)) {
            view_.failingSince = clock_->now();
        }
        view_.lastErrorDetail = std::move(detail);
        setLastError(failure);
        logger_->error("Refresh failed: {}", failure);
        // A pushed update may have put a snapshot on display meanwhile; it stays.
        if (!view_.state.snapshot()) {
            setState(MonitorState::failed(failure));
        }
    }
}

asio::awaitable<RateLimitSnapshot> LimitMonitor::readSnapshot() {
    if (configuration_.fixturePath) {
        setSourcePath(std::string(MonitorView::fixtureSourcePath));
        co_return FixtureRateLimitSource::snapshot(*configuration_.fixturePath, clock_->now());
    }
    co_return co_await readLive();
}

asio::awaitable<RateLimitSnapshot> LimitMonitor::readLive() {
    // Resolved at every live read, so an installation added, moved or removed shows at once.
    std::optional<std::string> path;
    if (resolver_) {
        try {
            path = co_await resolver_();
        } catch (const MonitorError&) {
            // A configured path that cannot be run, named with the reason.
            setSourcePath(std::string(MonitorView::notFoundSourcePath));
            throw;
        }
    }
    if (!path) {
        setSourcePath(std::string(MonitorView::notFoundSourcePath));
        throw MonitorError::codexNotFound();
    }
    setSourcePath(*path);

    if (!client_ || clientPath_ != *path) {
        if (client_) {
            auto old = std::move(client_);
            clientPath_.reset();
            co_await old->stop();
            keepUntilEnded(std::move(old));
        }
        if (auto fresh = clientFactory_ ? clientFactory_(*path, clientRequestTimeout) : nullptr) {
            // Registered before the first request, so no push of the new child is missed.
            co_await fresh->setRateLimitUpdateHandler(makeUpdateHandler());
            client_ = std::move(fresh);
            clientPath_ = *path;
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
        snapshot = RateLimitSnapshot::mainCodexWeekly(envelope, clock_->now(), *path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (snapshot) {
        if (!configuration_.keepCodexRunning && nextReadIsFar()) {
            // Kept, Codex would hold its memory and wake now and then until the next read,
            // for pushes that only its own model turns cause.
            logger_->info("Stopping codex app-server until the next reading");
            co_await dropClient(client);
        }
        co_return std::move(*snapshot);
    }

    const auto text = describe(failure);
    logger_->error("Codex app-server read failed: {}", text);
    std::optional<ActionableReadFailure> actionable;
    const auto run = singleRun_ ? ReadingRun::single : ReadingRun::monitoring;
    try {
        std::rethrow_exception(failure);
    } catch (const CodexAppServerError& error) {
        if (error.which() == CodexAppServerError::Case::rpc) {
            actionable = actionableReadFailure(text, run);
        } else if (error.which() == CodexAppServerError::Case::usageServiceTimedOut) {
            actionable = stalledUsageServiceFailure(run);
        }
    } catch (...) {
    }
    if (actionable && actionable->httpStatus) {
        logger_->warn("Codex usage service answered HTTP {}: {}", *actionable->httpStatus, text);
    }
    // Dropped, so the next refresh resolves again and starts a fresh child.
    co_await dropClient(client);
    if (actionable) {
        throw MonitorError::appServerReadFailed(actionable->text, text);
    }
    throw MonitorError::appServerReadFailed(text);
}

bool LimitMonitor::nextReadIsFar() const {
    const auto now = clock_->now();
    // Outside the poll loop's sleep (start-up, a scheduled refresh) the next read is a whole
    // interval after this one ends.
    const auto next = nextPollAt_.value_or(now + Seconds(configuration_.pollInterval));
    return next - now >= Seconds(childKeptBelowSeconds);
}

asio::awaitable<void> LimitMonitor::dropClient(std::shared_ptr<RateLimitClient> client) {
    co_await client->stop();
    keepUntilEnded(client);
    if (client_ == client) {
        client_.reset();
        clientPath_.reset();
    }
}

asio::awaitable<void> LimitMonitor::endClients() {
    if (auto client = client_) {
        co_await client->stop();
        co_await client->waitUntilEnded();
    }
    auto ending = endingClients_;
    for (const auto& client : ending) {
        co_await client->waitUntilEnded();
    }
}

void LimitMonitor::keepUntilEnded(std::shared_ptr<RateLimitClient> client) {
    // A stopped client's child may take a moment to end; kept until then, so that quitting can
    // wait for it.
    endingClients_.push_back(client);
    queue([client](const std::shared_ptr<LimitMonitor>& monitor) {
        return monitor->awaitClientEnd(client);
    });
}

asio::awaitable<void> LimitMonitor::awaitClientEnd(std::shared_ptr<RateLimitClient> client) {
    co_await client->waitUntilEnded();
    std::erase(endingClients_, client);
}

RateLimitClient::UpdateHandler LimitMonitor::makeUpdateHandler() {
    // Runs on the client's executor: hand the envelope to the strand, and only while the monitor
    // still exists.
    return [weak = weak_from_this(), strand = strand_](RateLimitsEnvelope envelope) {
        asio::post(strand, [weak, envelope = std::move(envelope)] {
            if (auto self = weak.lock()) {
                self->applyUpdatedEnvelope(envelope);
            }
        });
    };
}

void LimitMonitor::applyUpdatedEnvelope(const RateLimitsEnvelope& envelope) {
    RateLimitSnapshot snapshot;
    try {
        snapshot = RateLimitSnapshot::mainCodexWeekly(envelope, clock_->now(), view_.sourcePath);
    } catch (const std::exception& error) {
        view_.lastErrorDetail.reset();
        setLastError(describe(error));
        settle();
        return;
    }
    // Pushes that leave the summary out keep the last known credits on display.
    if (!envelope.rateLimitResetCredits && previousSnapshot_ && previousSnapshot_->resetCredits) {
        snapshot = snapshot.withResetCredits(previousSnapshot_->resetCredits);
    }
    apply(std::move(snapshot));
    settle();
}

void LimitMonitor::keepReading(const RateLimitSnapshot& snapshot) {
    if (!week_ || week_->resetsAt != snapshot.resetsAt || week_->limitId != snapshot.limitId) {
        loadWindow(snapshot);
    }
    if (history_) {
        if (lastRemovalAt_ &&
            (clock_->now() - *lastRemovalAt_).count() >= HistoryRules::pruneInterval) {
            removeExpiredReadings();
        }
        history_->record(historyReadings(snapshot));
    }
    // The chart's copy follows the store's plateau rule, so a long run does not grow it.
    auto week = std::make_shared<WeekHistory>(*week_);
    week->windowMinutes = snapshot.windowDurationMins;
    auto reading = [](Instant at, double used) {
        HistoryReading row;
        row.at = at;
        row.usedPercent = used;
        return row;
    };
    auto append = [&](std::vector<WeekHistory::Point>& points, double used) {
        std::optional<HistoryReading> last;
        if (!points.empty()) {
            last = reading(points.back().at, points.back().usedPercent);
        }
        if (HistoryRules::shouldStore(last, reading(snapshot.checkedAt, used))) {
            points.push_back({snapshot.checkedAt, used});
        }
    };
    append(week->weekly, snapshot.usedPercent);
    if (snapshot.shortWindow) {
        append(week->shortWindow, snapshot.shortWindow->usedPercent);
    }
    week_ = std::move(week);
    view_.weekHistory = week_;
}

void LimitMonitor::loadWindow(const RateLimitSnapshot& snapshot) {
    auto week = std::make_shared<WeekHistory>();
    week->limitId = snapshot.limitId;
    week->resetsAt = snapshot.resetsAt;
    week->windowMinutes = snapshot.windowDurationMins;
    std::vector<PaceEstimator::Reading> recent;
    if (history_) {
        HistoryQuery query;
        query.limitId = snapshot.limitId;
        query.since = week->startsAt();
        query.until = snapshot.checkedAt;
        // Without a weekly window the short one is the reading, and it is stored as such.
        query.window = snapshot.isWeekly ? HistoryWindow::weekly : HistoryWindow::shortWindow;
        const Instant paceFrom = snapshot.checkedAt - Seconds(PaceEstimator::window);
        for (const auto& row : history_->readings(query)) {
            if (row.resetsAt != snapshot.resetsAt) {
                continue;
            }
            week->weekly.push_back({row.at, row.usedPercent});
            if (row.at >= paceFrom) {
                recent.push_back({row.at, row.usedPercent});
            }
        }
        if (snapshot.isWeekly) {
            query.window = HistoryWindow::shortWindow;
            for (const auto& row : history_->readings(query)) {
                week->shortWindow.push_back({row.at, row.usedPercent});
            }
        }
    }
    if (!recent.empty()) {
        pace_.restore(std::move(recent), snapshot.resetsAt);
    }
    week_ = std::move(week);
}

void LimitMonitor::removeExpiredReadings() {
    if (!history_) {
        return;
    }
    const Instant now = clock_->now();
    history_->removeReadingsBefore(now - Seconds(HistoryRules::retention));
    lastRemovalAt_ = now;
}

bool LimitMonitor::paceAlertPosted(const PaceAlert& alert) const {
    if (handledPaceWindows_.contains(alert.resetsAt)) {
        return true;
    }
    // Another run (or the other process) may have told this window already.
    return history_ && week_ && history_->hasMark(paceAlertMark, week_->limitId, alert.resetsAt);
}

void LimitMonitor::setPaceAlertPosted(const PaceAlert& alert, bool posted) {
    if (posted) {
        handledPaceWindows_.insert(alert.resetsAt);
    } else {
        handledPaceWindows_.erase(alert.resetsAt);
    }
    if (history_ && week_) {
        history_->setMark(paceAlertMark, week_->limitId, alert.resetsAt, posted);
    }
}

void LimitMonitor::apply(RateLimitSnapshot snapshot) {
    keepReading(snapshot);
    // Every applied reading, pushed or read, feeds the pace; published with the state it goes with.
    pace_.add(snapshot);
    view_.pace = pace_.estimate();

    // Notifier calls are separate jobs that run after this returns, so observers see the new
    // state before anything is posted.
    if (!notificationsMuted_) {
        if (previousSnapshot_) {
            if (auto event = LimitNotificationPolicy::event(previousSnapshot_, snapshot)) {
                std::vector<std::string> stale;
                for (auto kind : LimitNotificationPolicy::staleEvents(*event, snapshot)) {
                    stale.push_back(notificationIdentifierPrefix(kind));
                }
                queue([event = *event, previous = *previousSnapshot_, current = snapshot,
                       stale = std::move(stale)](const std::shared_ptr<LimitMonitor>& monitor) {
                    return monitor->notifyQuota(event, previous, current, stale);
                });
            }
        }
        // Judged at the reading's own check time, not the wall clock.
        if (auto alert = ResetCreditExpiryPolicy::alert(snapshot.resetCredits, snapshot.checkedAt);
            alert && handledResetExpiryAlerts_.insert(*alert).second) {
            queue([alert = *alert, count = snapshot.resetCredits->availableCount](
                      const std::shared_ptr<LimitMonitor>& monitor) {
                return monitor->notifyExpiry(alert, count);
            });
        }
        decideShortLimit(snapshot);
        // The quiet first hour belongs to the window: it counts from the window's first known
        // reading, which a restart does not move.
        Instant quietFrom = runStartedAt_;
        if (!week_->weekly.empty()) {
            quietFrom = std::min(quietFrom, week_->weekly.front().at);
        }
        if (auto alert = LimitNotificationPolicy::paceAlert(view_.pace, quietFrom);
            alert && !paceAlertPosted(*alert)) {
            setPaceAlertPosted(*alert, true);
            queue([alert = *alert](const std::shared_ptr<LimitMonitor>& monitor) {
                return monitor->notifyPace(alert);
            });
        }
    }
    previousSnapshot_ = snapshot;
    setState(MonitorState::ready(std::move(snapshot)));
}

void LimitMonitor::decideShortLimit(const RateLimitSnapshot& snapshot) {
    const auto decision =
        LimitNotificationPolicy::shortLimitDecision(snapshot, standingShortLimit_);
    std::vector<std::string> stale;
    if (decision.withdrawStanding) {
        stale.push_back(standingShortLimit_->notificationIdentifier());
        standingShortLimit_.reset();
    }
    if (decision.post && decision.post->kind == ShortLimitAlert::Kind::reached) {
        standingShortLimit_ = decision.post;
    }
    if (decision.post || !stale.empty()) {
        queue([alert = decision.post,
               stale = std::move(stale)](const std::shared_ptr<LimitMonitor>& monitor) {
            return monitor->notifyShortLimit(alert, stale);
        });
    }
}

asio::awaitable<bool> LimitMonitor::posted(asio::awaitable<void> notification) {
    bool delivered = true;
    try {
        co_await std::move(notification);
    } catch (...) {
        delivered = false;
    }
    co_return delivered;
}

asio::awaitable<void> LimitMonitor::notifyQuota(LimitNotificationEvent event,
                                                RateLimitSnapshot previous,
                                                RateLimitSnapshot current,
                                                std::vector<std::string> stalePrefixes) {
    // A quota alert is not retried; the next crossing raises its own.
    std::exception_ptr failure;
    try {
        co_await notifier_->notify(event, std::move(previous), std::move(current));
    } catch (...) {
        failure = std::current_exception();
    }
    // Said once per kind: without a notification service every crossing would repeat it.
    if (failure && loggedDroppedQuotaAlerts_.insert(event).second) {
        logger_->warn("Quota alert {} was not shown: {}", rawValue(event), describe(failure));
    }
    if (!stalePrefixes.empty()) {
        co_await notifier_->withdraw(std::move(stalePrefixes));
    }
    co_await rereadNotificationState();
}

asio::awaitable<void> LimitMonitor::notifyExpiry(ResetCreditExpiryAlert alert,
                                                 std::int64_t availableCount) {
    // Not folded into the condition: GCC 12 crashes on co_await inside an if condition here.
    const bool delivered = co_await posted(notifier_->notify(alert, availableCount));
    if (!delivered) {
        // Forgotten, so that a later apply can try it again.
        handledResetExpiryAlerts_.erase(alert);
    }
    co_await rereadNotificationState();
}

asio::awaitable<void> LimitMonitor::notifyPace(PaceAlert alert) {
    const bool delivered = co_await posted(notifier_->notify(alert));
    if (!delivered) {
        // Not posted, so this window has not been told yet: a later reading may try again.
        setPaceAlertPosted(alert, false);
    }
    co_await rereadNotificationState();
}

asio::awaitable<void> LimitMonitor::notifyShortLimit(std::optional<ShortLimitAlert> alert,
                                                     std::vector<std::string> stalePrefixes) {
    if (alert) {
        const bool delivered = co_await posted(notifier_->notify(*alert));
        if (!delivered && standingShortLimit_ == alert) {
            // Not told, so a later reading of the same window may try again, and its refill
            // has nothing to follow.
            standingShortLimit_.reset();
        }
    }
    if (!stalePrefixes.empty()) {
        co_await notifier_->withdraw(std::move(stalePrefixes));
    }
    co_await rereadNotificationState();
}

asio::awaitable<void> LimitMonitor::rereadNotificationState() {
    setNotificationState(co_await notifier_->authorizationStatus());
}

void LimitMonitor::startPolling() {
    // start() runs once, so there is never an earlier loop to cancel; the loop ends with the
    // process.
    if (isPolling_) {
        return;
    }
    isPolling_ = true;
    asio::co_spawn(strand_, pollLoop(weak_from_this()), loggingFailures(logger_));
}

asio::awaitable<void> LimitMonitor::pollLoop(std::weak_ptr<LimitMonitor> weak) {
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    // The interval counts from the end of one refresh to the start of the next.
    for (;;) {
        const Seconds interval(self->configuration_.pollInterval);
        self->nextPollAt_ = self->clock_->now() + interval;
        co_await self->clock_->sleep(interval);
        self->nextPollAt_.reset();
        co_await self->refresh(RefreshTrigger::scheduled);
    }
}

void LimitMonitor::setState(MonitorState state) {
    view_.state = std::move(state);
    publish();
    // Only the first refresh passes through loading.
    if (view_.state.kind() == MonitorState::Kind::loading) {
        settle();
    }
}

void LimitMonitor::setIsRefreshing(bool value) {
    view_.isRefreshing = value;
    publish();
    // Set back when a refresh ends, however it ends: its outcome is on display.
    if (!value) {
        settle();
    }
}

void LimitMonitor::setNotificationState(NotificationPermissionState state) {
    view_.notificationState = state;
    publish();
}

void LimitMonitor::setSourcePath(std::string path) {
    view_.sourcePath = std::move(path);
    publish();
}

void LimitMonitor::setLastError(std::optional<std::string> text) {
    view_.lastError = std::move(text);
    publish();
}

void LimitMonitor::publish() {
    for (const auto& observer : observers_) {
        observer(view_);
    }
}

void LimitMonitor::settle() {
    for (const auto& observer : settledObservers_) {
        observer(view_);
    }
}

}  // namespace tallyglass

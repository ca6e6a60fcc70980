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

#include "appserver/FixtureRateLimitSource.h"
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
    auto monitor = std::shared_ptr<LimitMonitor>(
        new LimitMonitor(std::move(executor), std::move(configuration), std::move(dependencies),
                         std::move(buildIdentity)));
    monitor->connection_->setUpdateHandler(monitor->makeUpdateHandler());
    return monitor;
}

LimitMonitor::LimitMonitor(asio::any_io_executor executor, AppConfiguration configuration,
                           Dependencies dependencies, BuildIdentity buildIdentity)
    : strand_(asio::make_strand(std::move(executor))),
      configuration_(std::move(configuration)),
      notifier_(std::move(dependencies.notifier)),
      application_(std::move(dependencies.application)),
      clock_(std::move(dependencies.clock)),
      logger_(logger("LimitMonitor")),
      launchIdentifier_(std::move(dependencies.launchIdentifier)),
      connection_(std::make_shared<LiveConnection>(
          strand_, LiveConnection::Dependencies{std::move(dependencies.resolver),
                                                std::move(dependencies.clientFactory), clock_,
                                                configuration_.keepCodexRunning})),
      record_(std::move(dependencies.history)) {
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
        co_await monitor->connection_->end();
        monitor->record_.close();
        monitor->application_->terminate();
    });
}

asio::awaitable<MonitorView> LimitMonitor::checkOnce() {
    notificationsMuted_ = true;
    singleRun_ = true;
    record_.keepOnlyPaceReadings();
    record_.removeExpired(clock_->now());
    setNotificationState(co_await notifier_->authorizationStatus());
    logger_->info("Notification authorization status {}", rawName(view_.notificationState));
    co_await refresh(RefreshTrigger::startup);
    co_await connection_->end();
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
    record_.removeExpired(clock_->now());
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
        logger_->debug("Refresh ({}) dropped: one is running", rawName(trigger));
        co_return;
    }
    logger_->debug("Refresh ({})", rawName(trigger));
    // Whatever happens inside (a throwing apply or observer included), isRefreshing returns to
    // false and the next refresh can run; the poll loop goes on.
    RefreshingScope scope(*this);
    std::exception_ptr failure;
    try {
        setIsRefreshing(true);
        co_await refreshSteps();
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

asio::awaitable<void> LimitMonitor::refreshSteps() {
    if (view_.state.kind() == MonitorState::Kind::idle) {
        setState(MonitorState::loading());
    }

    std::optional<RateLimitSnapshot> snapshot;
    std::string failure;  // as the views show it
    std::string logged;   // as the log keeps it: in English where it is worded twice
    std::optional<std::string> detail;
    try {
        snapshot = co_await readSnapshot();
    } catch (const MonitorError& error) {
        failure = error.shownText();
        logged = error.description();
        detail = error.detail();
    } catch (const std::exception& error) {
        auto worded = wordedFailure(error);
        failure = std::move(worded.translated);
        logged = std::move(worded.english);
    } catch (...) {
        failure = logged = describe(std::current_exception());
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
        logger_->error("Refresh failed: {}", logged);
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
    try {
        path = co_await connection_->resolve();
    } catch (const MonitorError&) {
        // A configured path that cannot be run, named with the reason.
        setSourcePath(std::string(MonitorView::notFoundSourcePath));
        throw;
    }
    if (!path) {
        setSourcePath(std::string(MonitorView::notFoundSourcePath));
        throw MonitorError::codexNotFound();
    }
    setSourcePath(*path);
    // Outside the poll loop's sleep (start-up, a scheduled refresh) the next poll is a whole
    // interval after this read.
    const auto nextPoll =
        nextPollAt_.value_or(clock_->now() + Seconds(configuration_.pollInterval));
    co_return co_await connection_->read(*path, nextPoll,
                                         singleRun_ ? ReadingRun::single : ReadingRun::monitoring);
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
        setLastError(wordedFailure(error).translated);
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

void LimitMonitor::apply(RateLimitSnapshot snapshot) {
    record_.keep(snapshot, clock_->now());
    // Published with the state it goes with.
    view_.weekHistory = record_.week();
    view_.pace = record_.pace();
    // Notifier calls are separate jobs that run after this returns, so observers see the new
    // state before anything is posted.
    if (!notificationsMuted_) {
        decideNotices(snapshot);
    }
    previousSnapshot_ = snapshot;
    setState(MonitorState::ready(std::move(snapshot)));
}

void LimitMonitor::decideNotices(const RateLimitSnapshot& snapshot) {
    const Instant now = clock_->now();
    // Decided first: "usable again" stands in for the rise that comes with it.
    std::optional<LimitNotificationEvent> event;
    if (previousSnapshot_) {
        event = LimitNotificationPolicy::event(previousSnapshot_, snapshot);
    }
    std::vector<std::string> stale;
    if (event) {
        for (auto kind : LimitNotificationPolicy::staleEvents(*event, snapshot)) {
            stale.push_back(notificationIdentifierPrefix(kind));
        }
    }
    const bool toldUsable = decideBlock(snapshot);
    if (event) {
        std::optional<Notice> notice;
        if (!(toldUsable && *event == LimitNotificationEvent::quotaIncreased)) {
            notice = quotaNotice(*event, snapshot);
        }
        // A quota alert is not retried; the next crossing raises its own. Said once per kind:
        // without a notification service every crossing would repeat it.
        queueNotice(
            std::move(notice),
            [this, kind = *event](const std::exception_ptr& failure) {
                if (failure && loggedDroppedQuotaAlerts_.insert(kind).second) {
                    logger_->warn("Quota alert {} was not shown: {}", rawValue(kind),
                                  describe(failure));
                }
            },
            std::move(stale));
    }

    // Judged at the reading's own check time, not the wall clock.
    if (auto alert = ResetCreditExpiryPolicy::alert(snapshot.resetCredits, snapshot.checkedAt);
        alert && handledResetExpiryAlerts_.insert(*alert).second) {
        queueNotice(resetExpiryNotice(*alert, snapshot.resetCredits->availableCount,
                                      launchIdentifier_, now),
                    [this, alert = *alert](const std::exception_ptr& failure) {
                        if (!failure) {
                            logger_->info("Submitted reset-expiry alert {} for this launch",
                                          rawValue(alert.level));
                        } else {
                            // Forgotten, so that a later reading can try it again.
                            handledResetExpiryAlerts_.erase(alert);
                        }
                    });
    }

    // The quiet first hour belongs to the window: it counts from the window's first known
    // reading, which a restart does not move.
    Instant quietFrom = runStartedAt_;
    const auto& week = record_.week();
    if (!week->weekly.empty()) {
        quietFrom = std::min(quietFrom, week->weekly.front().at);
    }
    if (auto alert = LimitNotificationPolicy::paceAlert(view_.pace, quietFrom);
        alert && !record_.isMarked(paceAlertMark, week->limitId, alert->resetsAt)) {
        record_.setMark(paceAlertMark, week->limitId, alert->resetsAt, true);
        queueNotice(paceNotice(*alert, now),
                    [this, limitId = week->limitId,
                     resetsAt = alert->resetsAt](const std::exception_ptr& failure) {
                        if (failure) {
                            // Not posted, so this window has not been told yet: a later reading
                            // may try again.
                            record_.setMark(paceAlertMark, limitId, resetsAt, false);
                        }
                    });
    }
}

bool LimitMonitor::decideBlock(const RateLimitSnapshot& snapshot) {
    const auto decision = LimitNotificationPolicy::blockDecision(snapshot, standingBlock_);
    std::vector<std::string> stale;
    if (decision.withdrawStanding) {
        stale.push_back(standingBlock_->notificationIdentifier());
        standingBlock_.reset();
    }
    std::optional<BlockAlert> post = decision.post;
    if (post && post->kind == BlockAlert::Kind::blocked) {
        standingBlock_ = post;
    }
    // Told already, by this run, an earlier one or the other process: not again.
    if (post && record_.isMarked(post->markName(), post->block.limitId, post->window)) {
        post.reset();
    }
    if (post) {
        record_.setMark(post->markName(), post->block.limitId, post->window, true);
    }
    if (!post && stale.empty()) {
        return false;
    }
    std::optional<Notice> notice;
    if (post) {
        notice = blockNotice(*post, clock_->now());
    }
    queueNotice(
        std::move(notice),
        [this, post](const std::exception_ptr& failure) {
            if (!failure || !post) {
                return;
            }
            // Not told, so a later reading of the same window may try again, and its end has
            // nothing to follow.
            record_.setMark(post->markName(), post->block.limitId, post->window, false);
            if (standingBlock_ == post) {
                standingBlock_.reset();
            }
        },
        std::move(stale));
    return post && post->kind == BlockAlert::Kind::usable;
}

void LimitMonitor::queueNotice(std::optional<Notice> notice,
                               std::function<void(const std::exception_ptr& failure)> told,
                               std::vector<std::string> stalePrefixes) {
    queue([notice = std::move(notice), told = std::move(told),
           stale = std::move(stalePrefixes)](const std::shared_ptr<LimitMonitor>& monitor) {
        return monitor->tell(notice, told, stale);
    });
}

asio::awaitable<void> LimitMonitor::tell(
    std::optional<Notice> notice, std::function<void(const std::exception_ptr& failure)> told,
    std::vector<std::string> stalePrefixes) {
    if (notice) {
        std::exception_ptr failure;
        try {
            co_await notifier_->post(*notice);
        } catch (...) {
            failure = std::current_exception();
        }
        if (told) {
            told(failure);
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
    // The interval counts from the end of one refresh to the start of the next; a window that
    // resets before then is read again just after its reset, so that what it blocked clears and
    // its figure turns over on time. That refresh republishes the view even when its read fails,
    // so every surface rewords the reset as passed.
    for (;;) {
        const auto now = self->clock_->now();
        const auto next = LiveConnection::nextReadAt(
            self->view_.state.snapshot(), now, now + Seconds(self->configuration_.pollInterval));
        self->nextPollAt_ = next;
        co_await self->clock_->sleep(next - now);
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

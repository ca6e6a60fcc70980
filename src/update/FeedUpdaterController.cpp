/*
 * Runs update checks, started by a timer or by the user, and turns each outcome into a window, a
 * call to the delegate or a log line. Both kinds pass through startCheck, the asynchronous fetch
 * and finishCheck, which hands a newer version to announce. One check runs at a time: checking_
 * marks it and canCheck_ tells observers whether another may start. sessionOpen_ outlives the
 * check, so that the delegate hears of the end once, when the window closes or a later check
 * supersedes the result.
 */
#include "update/FeedUpdaterController.h"

#include "support/Logging.h"
#include "text/Catalogue.h"
#include "update/UpdateFeed.h"

namespace tallyglass {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto instance = logger("Updates");
    return instance;
}

constexpr bool kImmediateFocus = false;  // scheduled checks run in the background

}  // namespace

FeedUpdaterController::FeedUpdaterController(Parts parts, bool startingUpdater,
                                             std::weak_ptr<UpdaterDelegate> updaterDelegate,
                                             std::weak_ptr<UserDriverDelegate> userDriverDelegate)
    : parts_(std::move(parts)),
      updaterDelegate_(std::move(updaterDelegate)),
      userDriverDelegate_(std::move(userDriverDelegate)) {
    scheduleTimer_.setSingleShot(true);
    scheduleTimer_.setTimerType(Qt::VeryCoarseTimer);
    // The first firing comes after firstCheck, later ones after interval. Re-arming before the
    // check keeps the schedule going whether the check starts, waits or is turned away.
    QObject::connect(&scheduleTimer_, &QTimer::timeout, [this] {
        scheduleTimer_.start(parts_.schedule.interval);
        startCheck(false);
    });
    if (startingUpdater) {
        startUpdater();
    }
}

FeedUpdaterController::~FeedUpdaterController() = default;

void FeedUpdaterController::startUpdater() {
    if (started_) {
        return;
    }
    started_ = true;
    // canCheck_ stays false here, which is what keeps startCheck from reaching the null fetcher.
    if (!parts_.fetcher) {
        log()->info("Update checks are off: no update feed address");
        return;
    }
    scheduleTimer_.start(parts_.schedule.firstCheck);
    setCanCheck(true);
}

void FeedUpdaterController::checkForUpdates() {
    startCheck(true);
}

ObservationHandle FeedUpdaterController::observeCanCheckForUpdates(
    std::function<void(bool)> observer) {
    // The caller's handle owns the observer and the list holds only a weak pointer, so releasing
    // the handle ends the observation.
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(observer));
    observers_.push_back(shared);
    (*shared)(canCheck_);
    return shared;
}

void FeedUpdaterController::showUpdateInFocus() {
    if (alertShown_) {
        parts_.alert->bringToFront();
    }
}

void FeedUpdaterController::startCheck(bool userInitiated) {
    if (checking_ && !userInitiated) {
        // The timer has moved on by a whole interval: dropped here, this check would wait for it.
        if (!std::exchange(scheduledCheckWaiting_, true)) {
            log()->info("Scheduled update check waits for the running check");
        }
        return;
    }
    // Turns away a check before startUpdater has run, without a fetcher, or on a user's click
    // while another check is running.
    if (!canCheck_ || checking_) {
        return;
    }
    if (userInitiated) {
        // The user's check replaces whatever an earlier check left open.
        finishSession();
    }
    checking_ = true;
    setCanCheck(false);
    log()->info("Checking for updates ({})", userInitiated ? "user-initiated" : "scheduled");
    if (userInitiated) {
        // A fetch may take its whole time-out: the window answers the click at once.
        showAlert({Catalogue::tr(kCheckingText), std::nullopt});
    }
    // Capturing this is sound because parts_ owns the fetcher: destroying the controller destroys
    // it too, and an abandoned fetch does not call done.
    parts_.fetcher->fetch([this, userInitiated](FeedFetchResult result) {
        checking_ = false;
        // canCheck_ is still false while the outcome is handled, so a check requested from a
        // delegate call in there is turned away. The waiting scheduled check comes last, since
        // startCheck would refuse it before setCanCheck(true). If an observer has started a check
        // by then, it simply waits again.
        finishCheck(result, userInitiated);
        setCanCheck(true);
        if (std::exchange(scheduledCheckWaiting_, false)) {
            startCheck(false);
        }
    });
}

void FeedUpdaterController::finishCheck(const FeedFetchResult& result, bool userInitiated) {
    std::optional<UpdateItem> update;
    std::optional<std::string> error = result.error;
    std::optional<std::string> shownError = result.shownError;
    if (!error) {
        try {
            // A body that cannot be read as a feed joins the failed fetches below, with its own
            // texts for the log and the window.
            update = newestUpdate(parseUpdateFeed(result.body), parts_.running);
        } catch (const UpdateFeedError& failure) {
            error = failure.description();
            shownError = failure.shownText();
        }
    }
    if (error) {
        log()->error("Update check failed: {}", *error);
        // A failed scheduled check leaves an earlier notice standing.
        if (userInitiated) {
            sessionOpen_ = true;
            showAlert({shownError.value_or(*error), std::nullopt, true});
        }
        return;
    }
    if (!update) {
        log()->info("No update available; running {}", installedText(nullptr));
        // A scheduled check ends the session as well: an update announced earlier is no longer on
        // offer, so its notice should go.
        finishSession();
        if (userInitiated) {
            sessionOpen_ = true;
            showAlert({Catalogue::format(
                           Catalogue::tr("You're up to date: Tallyglass {installed} is the newest "
                                         "version."),
                           {{"installed", installedText(nullptr)}}),
                       std::nullopt});
        }
        return;
    }
    announce(*update, userInitiated);
}

void FeedUpdaterController::announce(const UpdateItem& update, bool userInitiated) {
    log()->info("Update {} available; running {}",
                update.displayVersion + " (" + update.version + ")", installedText(&update));
    auto delegate = userDriverDelegate_.lock();
    // A scheduled find is shown in a window unless the program announces it itself.
    const bool handleShowing =
        userInitiated || !delegate || !delegate->supportsGentleScheduledUpdateReminders() ||
        delegate->shouldHandleShowingScheduledUpdate(update, kImmediateFocus);
    sessionOpen_ = true;
    // The delegate is told even when no window follows; this call is its cue to show its own
    // notice.
    if (delegate) {
        delegate->willHandleShowingUpdate(handleShowing, update, UpdateState{userInitiated});
    }
    if (!handleShowing) {
        return;
    }
    VersionDisplayer* displayer = delegate ? delegate->versionDisplayerForUserDriver() : nullptr;
    // The displayer takes this by reference and may rewrite it, so offered has to be worked out
    // before the message uses installed.
    std::string installed = parts_.running.version;
    const std::string offered =
        displayer ? displayer->formatUpdateDisplayVersion(update, installed, parts_.running.build)
                  : update.displayVersion;
    showAlert({Catalogue::format(
                   Catalogue::tr("Tallyglass {offered} is available (you have {installed})"),
                   {{"offered", offered}, {"installed", installed}}),
               update.releasePage});
    // Reached only when the window was shown; an update left to the delegate's notice does not
    // count as seen.
    if (auto attentive = userDriverDelegate_.lock()) {
        attentive->didReceiveUserAttention(update);
    }
}

std::string FeedUpdaterController::installedText(const UpdateItem* update) const {
    auto delegate = updaterDelegate_.lock();
    VersionDisplayer* displayer = delegate ? delegate->versionDisplayerForUpdater() : nullptr;
    return displayer ? displayer->formatBundleDisplayVersion(parts_.running.version,
                                                             parts_.running.build, update)
                     : parts_.running.version;
}

void FeedUpdaterController::showAlert(UpdateAlertContent content) {
    alertShown_ = true;
    // The closed callback does not run when new content replaces the old, so going from the
    // checking text to the outcome leaves the session open. Closing the window during the check
    // ends no session, as none is open yet, and the outcome shows it again.
    parts_.alert->show(content, [this] {
        alertShown_ = false;
        finishSession();
    });
}

void FeedUpdaterController::finishSession() {
    if (!sessionOpen_) {
        return;
    }
    // Cleared before the delegate is called, so a call back into finishSession returns at once.
    sessionOpen_ = false;
    if (auto delegate = userDriverDelegate_.lock()) {
        delegate->willFinishUpdateSession();
    }
}

void FeedUpdaterController::setCanCheck(bool value) {
    canCheck_ = value;
    std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
    // Copies: an observer may release its own handle or add another.
    auto current = observers_;
    // lock keeps an observer alive during its own call and skips one released by an observer
    // before it. One added meanwhile is not in the copy, but observeCanCheckForUpdates has already
    // given it the current value.
    for (const auto& weak : current) {
        if (auto observer = weak.lock()) {
            (*observer)(value);
        }
    }
}

}  // namespace tallyglass

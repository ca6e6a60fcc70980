/*
 * Links an update controller to the app: events come in from the controller, and observers receive
 * a view of the updater's state. The delegate decides whether the controller shows an update
 * itself or a scheduled one becomes a notice. Its handlers, like the can-check observation, post
 * jobs to the main-thread queue, where a setter stores the value and publishes. An updater has to
 * come from create(), because the handlers are installed only after construction.
 */
#include "update/AppUpdater.h"
#include "text/Catalogue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tallyglass {

// Each job waits for the event loop even when posted from the main thread, so a handler returns
// before its job runs. The application object must exist by the time a job is posted.
MainThreadQueue qtMainThreadQueue() {
    return [](std::function<void()> job) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job),
                                  Qt::QueuedConnection);
    };
}

std::string BuildAwareVersionDisplayer::formatted(const std::string& displayVersion,
                                                  const std::string& buildVersion) {
    return displayVersion + " build " + buildVersion;
}

std::string BuildAwareVersionDisplayer::formatUpdateDisplayVersion(
    const UpdateItem& update, std::string& installedDisplayVersion,
    const std::string& installedBundleVersion) {
    // The installed version is rewritten in place and the new one returned, so both carry their
    // build: "1.2" with "34" becomes "1.2 build 34". Passing the same string through twice would
    // append the build twice.
    installedDisplayVersion = formatted(installedDisplayVersion, installedBundleVersion);
    return formatted(update.displayVersion, update.version);
}

std::string BuildAwareVersionDisplayer::formatBundleDisplayVersion(
    const std::string& displayVersion, const std::string& bundleVersion, const UpdateItem*) {
    return formatted(displayVersion, bundleVersion);
}

bool AppUpdaterControllerDelegate::shouldAllowScheduledUpdateWindow(bool) {
    return false;
}

bool AppUpdaterControllerDelegate::shouldRefocusUserInitiatedUpdateWindow(bool handleShowingUpdate,
                                                                          bool userInitiated) {
    return handleShowingUpdate && userInitiated;
}

bool AppUpdaterControllerDelegate::shouldHandleShowingScheduledUpdate(const UpdateItem&,
                                                                      bool immediateFocus) {
    // Follows the refusal above, so the answer is no with or without immediate focus.
    return shouldAllowScheduledUpdateWindow(immediateFocus);
}

void AppUpdaterControllerDelegate::willHandleShowingUpdate(bool handleShowingUpdate,
                                                           const UpdateItem& update,
                                                           const UpdateState& state) {
    // Both flags true brings the update into focus, both false raises the notice, and a mixed pair
    // does nothing.
    if (shouldRefocusUserInitiatedUpdateWindow(handleShowingUpdate, state.userInitiated)) {
        if (userInitiatedUpdateHandler) {
            userInitiatedUpdateHandler();
        }
    } else if (!handleShowingUpdate && !state.userInitiated) {
        if (scheduledUpdateHandler) {
            scheduledUpdateHandler(update.displayVersion, update.version);
        }
    }
}

void AppUpdaterControllerDelegate::didReceiveUserAttention(const UpdateItem&) {
    if (clearScheduledUpdateHandler) {
        clearScheduledUpdateHandler();
    }
}

// May follow didReceiveUserAttention in the same session; clearing an already empty notice merely
// publishes again.
void AppUpdaterControllerDelegate::willFinishUpdateSession() {
    if (clearScheduledUpdateHandler) {
        clearScheduledUpdateHandler();
    }
}

std::shared_ptr<AppUpdater> AppUpdater::create(Platform platform, bool startingUpdater) {
    // Steps up to the first read of the flag run in the constructor; the callbacks need a weak
    // reference, which exists only once the updater is owned.
    std::shared_ptr<AppUpdater> updater(new AppUpdater(std::move(platform), startingUpdater));
    updater->installCallbacks(updater);
    return updater;
}

AppUpdater::AppUpdater(Platform platform, bool startingUpdater)
    : mainThread_(std::move(platform.mainThread)),
      activateApplication_(std::move(platform.activateApplication)) {
    auto delegate = std::make_shared<AppUpdaterControllerDelegate>();
    // One delegate fills both roles. Its handlers are still empty here, so an event raised while
    // the controller is being made is dropped by the delegate's null checks.
    auto controller = platform.makeController(startingUpdater, delegate, delegate);
    updaterDelegate_ = std::move(delegate);
    updaterController_ = std::move(controller);
    canCheckForUpdates_ = updaterController_->updater().canCheckForUpdates();
}

void AppUpdater::installCallbacks(const std::weak_ptr<AppUpdater>& self) {
    updaterDelegate_->scheduledUpdateHandler =
        [self, queue = mainThread_](const std::string& displayVersion, const std::string& version) {
            // The notice is formatted before posting because the two strings are references that
            // may be gone when the job runs. The weak reference makes a job that outlives the
            // updater do nothing.
            queue([self,
                   notice = Catalogue::format(Catalogue::tr("Update {version} ({build}) available"),
                                              {{"version", displayVersion}, {"build", version}})] {
                if (auto updater = self.lock()) {
                    updater->setAvailableUpdate(notice);
                }
            });
        };
    updaterDelegate_->clearScheduledUpdateHandler = [self, queue = mainThread_] {
        queue([self] {
            if (auto updater = self.lock()) {
                updater->setAvailableUpdate(std::nullopt);
            }
        });
    };
    // Held weakly so that the handler doesn't keep the controller alive; a job that finds it gone
    // skips the activation too.
    std::weak_ptr<UpdaterController> controller = updaterController_;
    updaterDelegate_->userInitiatedUpdateHandler = [controller, queue = mainThread_,
                                                    activate = activateApplication_] {
        queue([controller, activate] {
            if (auto live = controller.lock()) {
                if (activate) {
                    activate();
                }
                live->userDriver().showUpdateInFocus();
            }
        });
    };
    canCheckObservation_ = updaterController_->updater().observeCanCheckForUpdates(
        [self, queue = mainThread_](bool value) {
            queue([self, value] {
                if (auto updater = self.lock()) {
                    updater->setCanCheckForUpdates(value);
                }
            });
        });
}

void AppUpdater::checkForUpdates() {
    // Runs directly rather than through the queue, so observers see the notice cleared before the
    // check starts. Call this on the main thread.
    setAvailableUpdate(std::nullopt);
    updaterController_->checkForUpdates();
}

ObservationHandle AppUpdater::observe(std::function<void(const UpdaterView&)> observer) {
    // The observer gets the current view before it is registered. The list holds only a weak
    // reference, so the caller must keep the returned handle: dropping it ends the observation.
    auto shared = std::make_shared<std::function<void(const UpdaterView&)>>(std::move(observer));
    (*shared)(view());
    observers_.push_back(shared);
    return shared;
}

void AppUpdater::setCanCheckForUpdates(bool value) {
    canCheckForUpdates_ = value;
    publish();
}

void AppUpdater::setAvailableUpdate(std::optional<std::string> value) {
    availableUpdate_ = std::move(value);
    publish();
}

void AppUpdater::publish() {
    std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
    const UpdaterView current = view();
    // A copy: an observer may release its handle or add another.
    auto observers = observers_;
    for (const auto& weak : observers) {
        // Locking keeps the observer alive through its own call, even if it releases its handle
        // there. One released earlier in the round is skipped, and one added during it waits for
        // the next publish.
        if (auto observer = weak.lock()) {
            (*observer)(current);
        }
    }
}

}  // namespace tallyglass

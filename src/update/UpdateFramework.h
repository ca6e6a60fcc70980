#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tallyglass {

// The update machinery the updater layer sits on: a standard updater controller with its updater
// and its user interface, the questions they ask their delegates, and the version displayer. The
// layer (AppUpdater) sees only these interfaces; FeedUpdaterController is the Linux
// implementation, fakes stand in for it in tests. Everything here runs on the GUI thread.

// One release offered by the update feed.
struct UpdateItem {
    std::string displayVersion;  // "1.3"
    std::string version;         // the build version, "130"
    std::chrono::sys_seconds publishedAt{};
    std::string releasePage;  // an https address

    friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// What is known about the check that found an update.
struct UpdateState {
    bool userInitiated = false;
};

// Turns versions into the texts the user sees.
class VersionDisplayer {
public:
    virtual ~VersionDisplayer() = default;

    // The text for update; replaces installedDisplayVersion (read and written back) with the text
    // for the installed program.
    virtual std::string formatUpdateDisplayVersion(const UpdateItem& update,
                                                   std::string& installedDisplayVersion,
                                                   const std::string& installedBundleVersion) = 0;
    // The text for the installed program alone; matchingUpdate may be null.
    virtual std::string formatBundleDisplayVersion(const std::string& displayVersion,
                                                   const std::string& bundleVersion,
                                                   const UpdateItem* matchingUpdate) = 0;
};

// Questions the updater asks its delegate.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual VersionDisplayer* versionDisplayerForUpdater() = 0;
};

// Questions the standard user interface asks its delegate.
class UserDriverDelegate {
public:
    virtual ~UserDriverDelegate() = default;

    // True when the program announces updates found by scheduled checks in its own quiet way.
    virtual bool supportsGentleScheduledUpdateReminders() = 0;
    // Whether the standard interface shows a window for an update found by a scheduled check.
    virtual bool shouldHandleShowingScheduledUpdate(const UpdateItem& update,
                                                    bool immediateFocus) = 0;
    // Called before the standard interface handles an update; handleShowingUpdate tells whether
    // it will show it itself.
    virtual void willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& update,
                                         const UpdateState& state) = 0;
    virtual void didReceiveUserAttention(const UpdateItem& update) = 0;
    virtual void willFinishUpdateSession() = 0;
    virtual VersionDisplayer* versionDisplayerForUserDriver() = 0;
};

// Keeps an observation alive; releasing it ends the observation.
using ObservationHandle = std::shared_ptr<void>;

class Updater {
public:
    virtual ~Updater() = default;

    // Whether a check may start now: false before the updater starts and while a check runs.
    virtual bool canCheckForUpdates() const = 0;
    // Calls observer with the current value at once, then with every change.
    virtual ObservationHandle observeCanCheckForUpdates(std::function<void(bool)> observer) = 0;
};

class UserDriver {
public:
    virtual ~UserDriver() = default;

    // Brings the window showing an update to the front, if one is shown.
    virtual void showUpdateInFocus() = 0;
};

class UpdaterController {
public:
    virtual ~UpdaterController() = default;

    virtual Updater& updater() = 0;
    virtual UserDriver& userDriver() = 0;
    // The user-initiated check: its result is shown by the standard user interface.
    virtual void checkForUpdates() = 0;
};

// Creates the standard updater controller. The controller holds its delegates weakly.
using UpdaterControllerFactory = std::function<std::shared_ptr<UpdaterController>(
    bool startingUpdater, std::weak_ptr<UpdaterDelegate> updaterDelegate,
    std::weak_ptr<UserDriverDelegate> userDriverDelegate)>;

}  // namespace tallyglass

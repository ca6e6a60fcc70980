#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/UpdateFramework.h"
#include "update/UpdaterView.h"

namespace tallyglass {

// Queues a job to run later on the GUI thread.
using MainThreadQueue = std::function<void(std::function<void()>)>;

// Posts to the Qt application's event loop; needs a QCoreApplication.
MainThreadQueue qtMainThreadQueue();

// Version texts that carry the build: "1.3 build 130".
class BuildAwareVersionDisplayer final : public VersionDisplayer {
public:
    static std::string formatted(const std::string& displayVersion,
                                 const std::string& buildVersion);

    std::string formatUpdateDisplayVersion(const UpdateItem& update,
                                           std::string& installedDisplayVersion,
                                           const std::string& installedBundleVersion) override;
    std::string formatBundleDisplayVersion(const std::string& displayVersion,
                                           const std::string& bundleVersion,
                                           const UpdateItem* matchingUpdate) override;
};

// Answers the update machinery's questions so that updates found by scheduled checks become a
// quiet notice instead of a window, and a window the user asked for comes to the front.
class AppUpdaterControllerDelegate final : public UpdaterDelegate, public UserDriverDelegate {
public:
    std::function<void(const std::string& displayVersion, const std::string& version)>
        scheduledUpdateHandler;
    std::function<void()> clearScheduledUpdateHandler;
    std::function<void()> userInitiatedUpdateHandler;
    BuildAwareVersionDisplayer versionDisplayer;

    static bool shouldAllowScheduledUpdateWindow(bool immediateFocus);
    static bool shouldRefocusUserInitiatedUpdateWindow(bool handleShowingUpdate,
                                                       bool userInitiated);

    VersionDisplayer* versionDisplayerForUpdater() override { return &versionDisplayer; }

    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool shouldHandleShowingScheduledUpdate(const UpdateItem& update, bool immediateFocus) override;
    void willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& update,
                                 const UpdateState& state) override;
    void didReceiveUserAttention(const UpdateItem& update) override;
    void willFinishUpdateSession() override;
    VersionDisplayer* versionDisplayerForUserDriver() override { return &versionDisplayer; }
};

// The observable updater the popover binds to: whether a check may start, and the notice of an
// update found by a scheduled check. One per process; lives on the GUI thread.
class AppUpdater {
public:
    struct Platform {
        UpdaterControllerFactory makeController;
        MainThreadQueue mainThread;
        // Brings the program in front of the others before an update window is focused.
        std::function<void()> activateApplication;
    };

    static std::shared_ptr<AppUpdater> create(Platform platform, bool startingUpdater = true);

    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // "Update 1.3 (130) available", or absent.
    const std::optional<std::string>& availableUpdate() const { return availableUpdate_; }
    UpdaterView view() const { return {canCheckForUpdates_, availableUpdate_}; }

    // The "Check for Updates" control: clears the notice, then starts a user-initiated check.
    void checkForUpdates();

    // Calls observer with the current view, then after every assignment of a property, until the
    // handle is released.
    [[nodiscard]] ObservationHandle observe(std::function<void(const UpdaterView&)> observer);

private:
    explicit AppUpdater(Platform platform, bool startingUpdater);
    void installCallbacks(const std::weak_ptr<AppUpdater>& self);
    void setCanCheckForUpdates(bool value);
    void setAvailableUpdate(std::optional<std::string> value);
    void publish();

    bool canCheckForUpdates_ = false;
    std::optional<std::string> availableUpdate_;
    std::shared_ptr<UpdaterController> updaterController_;
    std::shared_ptr<AppUpdaterControllerDelegate> updaterDelegate_;
    ObservationHandle canCheckObservation_;

    MainThreadQueue mainThread_;
    std::function<void()> activateApplication_;
    std::vector<std::weak_ptr<std::function<void(const UpdaterView&)>>> observers_;
};

}  // namespace tallyglass

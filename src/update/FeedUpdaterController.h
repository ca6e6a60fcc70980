#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QTimer>

#include "config/BuildIdentity.h"
#include "text/Catalogue.h"
#include "update/UpdateFramework.h"

namespace tallyglass {

// The outcome of one fetch: the body, or the reason there is none.
struct FeedFetchResult {
    QByteArray body;
    std::optional<std::string> error;  // in English, for the log
    // The error in the user's language, for the window; the English one where it is not set.
    std::optional<std::string> shownError = std::nullopt;

    static FeedFetchResult failure(Catalogue::Worded error) {
        return {{}, std::move(error.english), std::move(error.translated)};
    }
};

// Fetches the update feed. One fetch at a time; done runs exactly once, later on the GUI thread
// (never inside fetch). Destroying the fetcher abandons a fetch without calling done.
class FeedFetcher {
public:
    virtual ~FeedFetcher() = default;
    virtual void fetch(std::function<void(FeedFetchResult)> done) = 0;
};

// What the update window says, and the release page its button opens.
struct UpdateAlertContent {
    std::string message;
    std::optional<std::string> releasePage;
    bool failed = false;  // the check could not be done

    friend bool operator==(const UpdateAlertContent&, const UpdateAlertContent&) = default;
};

// The small window that shows the result of a check the user asked for.
class UpdateAlert {
public:
    virtual ~UpdateAlert() = default;

    // Shows content, replacing whatever is on display; closed runs once when the user closes this
    // content (not when later content replaces it).
    virtual void show(const UpdateAlertContent& content, std::function<void()> closed) = 0;
    // Raises and activates the window, if it is shown.
    virtual void bringToFront() = 0;
};

struct UpdateSchedule {
    std::chrono::milliseconds firstCheck = std::chrono::seconds(60);
    std::chrono::milliseconds interval = std::chrono::hours(24);
};

// The Linux update machinery: reads an RSS feed, checks on a schedule kept in memory, and shows
// user-initiated checks in its own window, opened at once with kCheckingText and filled in with
// the outcome. A scheduled check that falls due while another check runs follows it. It offers
// updates; it never downloads or installs anything. Without a fetcher (a build that names no feed)
// no check can ever start.
class FeedUpdaterController final : public UpdaterController, Updater, UserDriver {
public:
    // English; the window shows the catalogue's translation.
    static constexpr const char* kCheckingText = Catalogue::marked("Checking for updates\u2026");

    struct Parts {
        std::unique_ptr<FeedFetcher> fetcher;  // null: update checks are off
        std::unique_ptr<UpdateAlert> alert;
        BuildIdentity running;
        UpdateSchedule schedule;
    };

    FeedUpdaterController(Parts parts, bool startingUpdater,
                          std::weak_ptr<UpdaterDelegate> updaterDelegate,
                          std::weak_ptr<UserDriverDelegate> userDriverDelegate);
    ~FeedUpdaterController() override;

    // Arms the scheduled checks and allows checks; once only.
    void startUpdater();

    Updater& updater() override { return *this; }
    UserDriver& userDriver() override { return *this; }
    void checkForUpdates() override;

    bool canCheckForUpdates() const override { return canCheck_; }
    ObservationHandle observeCanCheckForUpdates(std::function<void(bool)> observer) override;

    void showUpdateInFocus() override;

private:
    void startCheck(bool userInitiated);
    void finishCheck(const FeedFetchResult& result, bool userInitiated);
    void announce(const UpdateItem& update, bool userInitiated);
    std::string installedText(const UpdateItem* update) const;
    void showAlert(UpdateAlertContent content);
    void finishSession();
    void setCanCheck(bool value);

    Parts parts_;
    std::weak_ptr<UpdaterDelegate> updaterDelegate_;
    std::weak_ptr<UserDriverDelegate> userDriverDelegate_;
    QTimer scheduleTimer_;
    bool started_ = false;
    bool checking_ = false;
    bool scheduledCheckWaiting_ = false;  // fell due during another check
    bool canCheck_ = false;
    // A session runs from a check until the user closes its window, or, for an update found by
    // a scheduled check and left unshown, until the next check.
    bool sessionOpen_ = false;
    bool alertShown_ = false;
    std::vector<std::weak_ptr<std::function<void(bool)>>> observers_;
};

}  // namespace tallyglass

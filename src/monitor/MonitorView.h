#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/BuildIdentity.h"
#include "config/NotificationPermissionState.h"
#include "history/ReadingHistory.h"
#include "limits/RateLimitSnapshot.h"
#include "monitor/PaceEstimator.h"
#include "support/Error.h"
#include "support/Instant.h"
#include "text/Catalogue.h"

namespace tallyglass {

// What the monitor shows: nothing read yet, the first read under way, the latest applied
// snapshot, or the failure of a read while no snapshot was on display.
class MonitorState {
public:
    enum class Kind { idle, loading, ready, failed };

    static MonitorState idle() { return MonitorState(Kind::idle); }
    static MonitorState loading() { return MonitorState(Kind::loading); }
    static MonitorState ready(RateLimitSnapshot snapshot);
    static MonitorState failed(std::string message);

    Kind kind() const { return kind_; }
    // Present in ready only.
    const std::optional<RateLimitSnapshot>& snapshot() const { return snapshot_; }
    // The failure's description in failed, empty otherwise.
    const std::string& message() const { return message_; }

    friend bool operator==(const MonitorState&, const MonitorState&) = default;

private:
    explicit MonitorState(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<RateLimitSnapshot> snapshot_;
    std::string message_;
};

// "idle", "loading", "ready", "failed".
std::string_view rawName(MonitorState::Kind kind);

// Who asked for a refresh; every trigger runs the same steps.
enum class RefreshTrigger { startup, manual, scheduled };

std::string_view rawName(RefreshTrigger trigger);

// The live read's failures, each with its fixed text.
class MonitorError : public Error {
public:
    enum class Case { appServerReadFailed, codexNotFound, codexPathUnusable, clientUnavailable };

    // Kept in the whole text, which callers of the json output may match; displays show what
    // follows it where it rewords the peer's text.
    static constexpr std::string_view readFailedPrefix =
        "Codex app-server did not return live limits: ";

    // readFailedPrefix + text; detail is the peer's own text when text rewords it.
    static MonitorError appServerReadFailed(const std::string& text,
                                            std::optional<std::string> detail = std::nullopt);
    // The same with a text of ours, logged in English and shown in the user's language.
    static MonitorError appServerReadFailed(const Catalogue::Worded& text,
                                            std::optional<std::string> detail);
    static MonitorError codexNotFound();
    // The configured Codex path, with why it cannot be run ("it is a directory").
    static MonitorError codexPathUnusable(const std::string& path, const Catalogue::Worded& reason);
    static MonitorError clientUnavailable();

    Case which() const noexcept { return which_; }
    const std::optional<std::string>& detail() const noexcept { return detail_; }

private:
    MonitorError(Case which, std::string description,
                 std::optional<std::string> detail = std::nullopt)
        : Error(std::move(description)), which_(which), detail_(std::move(detail)) {}
    MonitorError(Case which, Catalogue::Worded text,
                 std::optional<std::string> detail = std::nullopt)
        : Error(std::move(text.english), std::move(text.translated)),
          which_(which),
          detail_(std::move(detail)) {}

    Case which_;
    std::optional<std::string> detail_;
};

// A failure in English for the log and in the user's language for the views: an Error's two
// texts (the limit selection's English ones translated here), what() of anything else.
Catalogue::Worded wordedFailure(const std::exception& failure);

// A failed read as the user can act on it, from the peer's error text.
struct ActionableReadFailure {
    enum class Kind { signedOut, usageServiceStatus, usageServiceUnreadable, usageServiceStalled };

    Kind kind;
    std::string text;
    std::optional<int> httpStatus;  // usageServiceStatus only
    std::string englishText;        // text as the log keeps it

    friend bool operator==(const ActionableReadFailure&, const ActionableReadFailure&) = default;
};

// Whom the advice of a failure is for: a monitor that reads again (the tray, --watch), or a
// single reading (--once) whose user runs it again.
enum class ReadingRun { monitoring, single };

// Rewords the peer's texts for a signed-out account, for an HTTP error of its usage service and
// for a reply of it that Codex could not decode (which spell out the backend's address, content
// type and body); nothing for any other text.
std::optional<ActionableReadFailure> actionableReadFailure(std::string_view peerText,
                                                           ReadingRun run = ReadingRun::monitoring);
// The same for a usage service that did not answer in time while the app-server did.
ActionableReadFailure stalledUsageServiceFailure(ReadingRun run = ReadingRun::monitoring);

// The monitor's observable properties at one moment, published as one immutable value on every
// assignment of any of them. Views are pure functions of it.
struct MonitorView {
    static constexpr std::string_view resolvingSourcePath = "Resolving";
    static constexpr std::string_view notFoundSourcePath = "Not found";
    static constexpr std::string_view fixtureSourcePath = "Fixture";

    MonitorState state = MonitorState::idle();
    bool isRefreshing = false;
    NotificationPermissionState notificationState = NotificationPermissionState::notDetermined;
    std::string sourcePath{resolvingSourcePath};
    std::optional<std::string> lastError;
    // The peer's full text behind a reworded lastError.
    std::optional<std::string> lastErrorDetail;
    // The first failed refresh after the snapshot on display was read; absent once one succeeds.
    std::optional<Instant> failingSince;
    BuildIdentity buildIdentity;
    double pollInterval = 300;  // seconds, from the configuration; read by the last-check rule
    // The pace through this run's readings of the weekly window on display, as of the latest
    // one; absent before the first reading.
    std::optional<PaceEstimate> pace;
    // The weekly window on display, stored readings included; absent before the first reading.
    // Shared and never changed once published, so views copy it for free.
    std::shared_ptr<const WeekHistory> weekHistory;

    // True when a snapshot is on display and was checked at least two poll intervals before now.
    bool shouldShowLastCheck(Instant now) const;
    // The last error as a user acts on it: a reworded read failure without readFailedPrefix,
    // any other one whole; nothing without an error.
    std::optional<std::string> failureLine() const;

    friend bool operator==(const MonitorView&, const MonitorView&) = default;
};

}  // namespace tallyglass

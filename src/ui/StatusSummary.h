#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/BuildIdentity.h"
#include "config/NotificationPermissionState.h"
#include "limits/LimitBlock.h"
#include "monitor/MonitorView.h"
#include "ui/MenuBarLimitPresentation.h"
#include "ui/StatusPopoverModel.h"
#include "update/UpdaterView.h"

namespace tallyglass {

// One limit bucket with its windows: the main limit or one beside it.
struct LimitSummary {
    std::string limitId;
    std::optional<std::string> limitName;
    std::optional<RateLimitShortWindow> weekly;
    std::optional<RateLimitShortWindow> shortWindow;
    // The blocking rule at the summary's moment: codexBlock for the main limit, limitBlock for
    // the others.
    bool limitReached = false;
    std::optional<std::string> limitReachedType;
    std::optional<std::string> text;  // the popover row of a limit beside the main one

    friend bool operator==(const LimitSummary&, const LimitSummary&) = default;
};

// Everything the headless outputs say about one moment, as typed data with the display texts
// beside it. Made from the same views and texts as the popover, so they never disagree.
struct StatusSummary {
    MonitorState::Kind state = MonitorState::Kind::idle;
    bool refreshing = false;
    // The reading on display, ready only.
    std::optional<RateLimitSnapshot> reading;
    std::optional<std::string> remainingText;  // "63%"
    std::string barText;                       // "63%", "--" without a reading
    std::optional<std::string> resetText;      // "Resets Tuesday at 3:05 PM"
    std::optional<std::string> shortWindowText;
    // The main limit first, then the others in the peer's key order.
    std::vector<LimitSummary> limits;
    std::optional<std::string> creditsText;
    std::optional<std::string> planText;
    std::optional<ResetCreditPresentation> resetCredits;
    std::optional<PaceEstimate> pace;
    std::optional<std::string> paceText;
    // What blocks Codex now, by the one rule, and its line ("Blocked by the weekly limit until
    // Monday at 9:00 AM"); nothing while Codex can be used.
    std::optional<LimitBlock> blocked;
    std::optional<std::string> blockedText;
    bool limited = false;  // blocked has a value
    // The failure of the last refresh as the user acts on it (MonitorView::failureLine).
    std::optional<std::string> failureText;
    // The first line of the text output and the tooltip: the failure, else the blocking line.
    std::optional<std::string> leadText;
    bool stale = false;
    std::optional<Instant> staleSince;
    std::optional<std::string> lastSuccessfulCheckText;
    // The Codex executable in use; nothing while resolving, when not found, or for a fixture.
    std::optional<std::string> sourcePath;
    std::string sourceText;
    NotificationPermissionState notificationState = NotificationPermissionState::notDetermined;
    std::string notificationsText;
    BuildIdentity build;
    std::string buildText;
    std::optional<std::string> lastCheckText;
    std::optional<std::string> lastError;
    std::optional<std::string> lastErrorDetail;
    MenuBarLimitPresentation menuBar{MonitorView{}, Instant{}};
    // The failure line and the blocking line, then the popover's visible texts from top to
    // bottom without the two (its error row is the failure line's whole text).
    std::vector<std::string> lines;

    StatusSummary(const MonitorView& monitor, const UpdaterView& updater, Instant now);
};

}  // namespace tallyglass

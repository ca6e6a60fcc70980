#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/NotificationPermissionState.h"
#include "limits/LimitBlock.h"
#include "limits/QuotaIndicatorSlots.h"
#include "limits/RateLimitModels.h"
#include "monitor/MonitorView.h"
#include "monitor/ResetCreditExpiryPolicy.h"
#include "support/Instant.h"
#include "update/UpdaterView.h"

namespace tallyglass {

// Named colours of the popover; the tray maps them to its palette.
enum class PopoverColor { primary, secondary, green, purple, orange, red, blue };
enum class PopoverFontWeight { regular, medium, semibold };

std::string_view rawName(PopoverColor color);

// The main limit's weekly reset, when its reading is the weekly window.
std::optional<Instant> mainWeeklyReset(const RateLimitSnapshot& snapshot);

// One status row: a symbol (freedesktop icon name resolved by the view) beside one line of text.
struct StatusRow {
    std::string symbol;
    PopoverColor tint = PopoverColor::primary;
    std::string title;
    std::string identifier;
    std::string accessibilityValue;  // the title unless the row says otherwise
    double minimumScaleFactor = 1;
    int mostLines = 2;  // wrapped at full size onto at most this many, the last one cut
    PopoverColor textColor = PopoverColor::primary;
    double fontSize = 15;
    PopoverFontWeight fontWeight = PopoverFontWeight::regular;

    friend bool operator==(const StatusRow&, const StatusRow&) = default;
};

// The banked-credit rows for a set of reset credits at a moment.
struct ResetCreditPresentation {
    std::string countText;                  // "2 banked resets available"
    std::optional<std::string> expiryText;  // "Next reset expires Friday at 3:05 PM"
    std::optional<ResetCreditExpiryAlert> expiryAlert;

    ResetCreditPresentation(const RateLimitResetCredits& credits, Instant now = currentInstant());

    friend bool operator==(const ResetCreditPresentation&,
                           const ResetCreditPresentation&) = default;
};

// The large-type header beside (or instead of) the ring.
struct PopoverHeader {
    enum class Kind { ready, failed, checking };

    Kind kind = Kind::checking;
    bool showsRing = true;  // ready and checking; failed shows the symbol instead
    // Ready only: the remaining percentage; 100 once the window's reset has passed.
    std::optional<double> ringPercent;
    // The arc's colour: the band's, red while Codex is blocked whatever is left.
    PopoverColor ringTint = PopoverColor::secondary;
    bool blocked = false;  // the track takes the tint too, so that an empty ring shows it
    PopoverColor titleColor = PopoverColor::primary;  // red while blocked
    std::optional<std::string> symbol;                // failed only
    PopoverColor symbolTint = PopoverColor::orange;
    std::string title;                           // "63%", "Unavailable", "Checking"
    std::optional<std::string> titleIdentifier;  // "weeklyRemainingValue" when ready
    std::string subtitle;

    friend bool operator==(const PopoverHeader&, const PopoverHeader&) = default;
};

struct PopoverButton {
    std::string title;   // empty for a symbol-only button
    std::string symbol;  // empty for a text-only button
    std::string identifier;
    std::string accessibilityLabel;
    std::string help;  // hover help, or empty
    bool enabled = true;

    friend bool operator==(const PopoverButton&, const PopoverButton&) = default;
};

// Everything the popover shows, in its order, as a value of the monitor's and the updater's views
// and the current time (for the overdue last-check row).
struct StatusPopoverModel {
    static constexpr std::string_view lastErrorIdentifier = "lastErrorValue";
    static constexpr std::string_view blockedIdentifier = "blockedValue";
    static constexpr std::string_view moreLimitsIdentifier = "moreLimitsValue";
    // Rows for the limits beside the main one; the rest are counted in one more row.
    static constexpr std::size_t maximumExtraLimitRows = 4;

    PopoverHeader header;
    // What blocks Codex first, in the alarm style, while something does; reset time; the short
    // window when there is one and the lead line does not already name it; the other limits,
    // most urgent first; the pace once a reading is on display; the banked-reset rows, the
    // credits and the plan when present.
    std::vector<StatusRow> quotaRows;
    // What blocks Codex at now, by the one rule.
    std::optional<LimitBlock> block;
    // The first quota row's title while Codex is blocked: the line that leads the headless
    // outputs.
    std::optional<std::string> limitAlarm;
    // The other limits behind the "+N more limits" row, in their order; they take its place
    // when it is opened.
    std::vector<StatusRow> moreLimitRows;
    // Source, notifications, build, then the last successful check of a stale reading or the
    // overdue last check.
    std::vector<StatusRow> appRows;
    std::optional<StatusRow> availableUpdateRow;
    std::optional<std::string> lastError;  // caption, red, wrapping
    PopoverButton refreshButton;
    PopoverButton checkForUpdatesButton;
    PopoverButton quitButton;
    PopoverButton infoButton;
    // The presentation behind the credit rows, present exactly when they are shown.
    std::optional<ResetCreditPresentation> resetCredits;

    StatusPopoverModel(const MonitorView& monitor, const UpdaterView& updater, Instant now);

    // The three controls alone, without the texts that need the date formatters (the tray's
    // context menu shows them while the popover has never been opened).
    struct Controls {
        PopoverButton refresh;
        PopoverButton checkForUpdates;
        PopoverButton quit;
    };
    static Controls controls(const MonitorView& monitor, const UpdaterView& updater);

    // The visible status texts from top to bottom: header, rows, update, last error.
    std::vector<std::string> statusTexts() const;
    const StatusRow* row(std::string_view identifier) const;

    friend bool operator==(const StatusPopoverModel&, const StatusPopoverModel&) = default;
};

namespace StatusPopoverTexts {

// "Resets Friday at 3:05 PM"; for a short window alone relative to now like its row, "Resets
// today at 3:24 PM"; "Reset today at 9:02 AM" once it has passed; "--" without a snapshot.
std::string resetText(const MonitorState& state, Instant now);
// The header's subtitle: "weekly remaining", or "5-hour remaining" for a short window alone.
std::string remainingSubtitle(const RateLimitSnapshot& snapshot);
// "5-hour limit: 42% left, resets today at 3:24 PM": the reset relative to now; "5-hour limit has
// reset" once it has passed.
std::string shortWindowText(const RateLimitShortWindow& window, Instant now);
// The limit's name, else its id.
std::string limitDisplayName(const RateLimitExtraLimit& limit);
// "GPT-5.3-Codex-Spark: 5% left, resets Friday at 3:05 PM · 5-hour 60%"; without the reset
// when it is the main limit's weekly reset; a window whose reset passed reads as reset. A reached
// limit says so and until when (LimitTexts::limitReachedText).
std::string extraLimitText(const RateLimitExtraLimit& limit, std::optional<Instant> mainReset,
                           Instant now);
// Red while the limit is reached; else the band's tint of its weekly (else its short) window;
// secondary without one.
PopoverColor extraLimitTint(const RateLimitExtraLimit& limit, Instant now);
// "+2 more limits", "+1 more limit".
std::string moreLimitsText(std::size_t count);
// "Unlimited credits", "Credits: 12.50"; nothing when the account has none.
std::optional<std::string> creditsText(const RateLimitCredits& credits);
// "plus" -> "Plus", "team_plus" -> "Team Plus"; nothing for an empty or "unknown" plan.
std::optional<std::string> planText(std::string_view planType);
// "Last successful check today at 10:00 AM".
std::string lastSuccessfulCheckText(const RateLimitSnapshot& snapshot, Instant now);
// Green, orange and red for healthy, caution and alarm; secondary otherwise.
PopoverColor bandTint(QuotaIndicatorBand band);
// The check time in the short time style, or "--" without a snapshot.
std::string lastCheckText(const MonitorState& state);
// "Codex.app" inside an application bundle, else the source label of the path.
// "Last checked 3:05 PM", "Last checked --".
std::string lastCheckedText(const MonitorState& state);
// "Notifications Allowed".
std::string notificationsText(NotificationPermissionState state);
std::string sourceText(std::string_view sourcePath);
PopoverColor notificationTint(NotificationPermissionState state);
std::string resetExpirySymbol(std::optional<ResetCreditExpiryAlert::Level> level);
PopoverColor resetExpiryTint(std::optional<ResetCreditExpiryAlert::Level> level);
// "Pace: not enough readings yet", "Pace: idle", "At this pace the quota lasts until the reset",
// "At this pace it runs out " + the relative day and time of the projection from now, or "At
// this pace it is used up by now" once that has passed.
std::string paceText(const PaceEstimate& pace, Instant now);
// Orange when the quota runs out before the reset, secondary otherwise.
PopoverColor paceTint(const PaceEstimate& pace);

}  // namespace StatusPopoverTexts

// The judgements every view of the status shares.
namespace StatusRules {

// A snapshot is on display and a refresh has failed since it was read.
bool isStale(const MonitorView& monitor);
// The limits beside the main one, most urgent first: the reached ones, then by the least left in
// any window (a window whose reset passed counts as full), those without figures last; key
// order among equals.
std::vector<const RateLimitExtraLimit*> byUrgency(const std::vector<RateLimitExtraLimit>& limits,
                                                  Instant now);

}  // namespace StatusRules
}  // namespace tallyglass

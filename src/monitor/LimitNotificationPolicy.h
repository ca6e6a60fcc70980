#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "limits/LimitBlock.h"
#include "limits/RateLimitSnapshot.h"
#include "monitor/Notice.h"
#include "monitor/PaceEstimator.h"
#include "support/Instant.h"

namespace tallyglass {

// The main window's level crossings. Used up is not one of them: what blocks Codex is the
// blocking rule's to say (BlockAlert).
enum class LimitNotificationEvent { lowQuota, redQuota, quotaIncreased };

std::string_view rawValue(LimitNotificationEvent event);
std::optional<LimitNotificationEvent> limitNotificationEventFromRawValue(std::string_view text);
// "Codex weekly quota is low", "Codex 5-hour quota increased": the window of the reading, the
// short one for an account that has no weekly window.
std::string title(LimitNotificationEvent event, const RateLimitSnapshot& current);
std::string body(LimitNotificationEvent event, const RateLimitSnapshot& current);
// "tallyglass-<event>-<whole seconds of current.checkedAt>", the title and body; normal urgency.
Notice quotaNotice(LimitNotificationEvent event, const RateLimitSnapshot& current);

// At the pace of use the weekly quota runs out before its reset. One per weekly window, which
// its reset instant names.
struct PaceAlert {
    static constexpr std::string_view rawValue = "quotaRunningFast";

    Instant projectedExhaustion;
    Instant resetsAt;

    // "tallyglass-quotaRunningFast-<whole seconds of resetsAt>".
    std::string notificationIdentifier() const;
    std::string title() const;  // "Codex weekly quota is running fast"
    // "At this pace it runs out Thursday at 3:05 PM."
    std::string body(Instant now = currentInstant()) const;

    friend bool operator==(const PaceAlert&, const PaceAlert&) = default;
};

// The alert's identifier, title and body at now; normal urgency.
Notice paceNotice(const PaceAlert& alert, Instant now);

// Codex blocked (the blocking rule's judgement of the main limit), or usable again after such a
// block. One per blocking window, which `window` names: the block's until, else the main
// window's reset (a reached type gives no time of its own, so it is told once per such window).
struct BlockAlert {
    enum class Kind { blocked, usable };

    Kind kind = Kind::blocked;
    LimitBlock block;
    Instant window;

    // "limitBlocked", "limitUsable".
    std::string_view rawValue() const;
    // "tallyglass-" + rawValue + "-" + the block's cause + "-" + whole seconds of window.
    std::string notificationIdentifier() const;
    // The history store's mark of a told window: rawValue + "-" + the cause, and for a reached
    // type the peer's type after another "-".
    std::string markName() const;
    // The same blocking window: cause and window alike (and the type, for a reached type).
    bool sameWindow(const BlockAlert& other) const;

    friend bool operator==(const BlockAlert&, const BlockAlert&) = default;
};

// Blocked: "Codex is blocked" and the blocking line ("Blocked by the weekly limit until Monday at
// 9:00 AM.", "5-hour limit reached, resets today at 3:24 PM."), or what a reached type means and
// what to do; critical. Usable: "Codex can be used again" and what ended; normal urgency.
Notice blockNotice(const BlockAlert& alert, Instant now);

// What a reading calls for about the block: a notice to post, and whether the told block's notice
// has gone stale (its window ended, or another block took its place).
struct BlockDecision {
    std::optional<BlockAlert> post;
    bool withdrawStanding = false;

    friend bool operator==(const BlockDecision&, const BlockDecision&) = default;
};

// "tallyglass-" + the event's raw value + "-": the start of every identifier of its notices.
std::string notificationIdentifierPrefix(LimitNotificationEvent event);

namespace LimitNotificationPolicy {

inline constexpr double lowQuotaThreshold = 20;
inline constexpr double redQuotaThreshold = 10;

// Crossings only: red, then low, then a gained slot; nothing without a previous, and nothing
// when the window is used up (the block tells that).
std::optional<LimitNotificationEvent> event(const std::optional<RateLimitSnapshot>& previous,
                                            const RateLimitSnapshot& current);

// No pace alert in the first hour of a run: a pace judged from minutes of readings is mostly
// noise.
inline constexpr double paceQuietPeriod = 3600;

// An alert when the pace runs out before the reset and the run is past its quiet period; the
// monitor posts one per window.
std::optional<PaceAlert> paceAlert(const std::optional<PaceEstimate>& pace, Instant runStartedAt);

// The earlier level notices that an event makes stale: a rise (the refill after a reset
// included) withdraws the red and low notices whose condition no longer holds.
std::vector<LimitNotificationEvent> staleEvents(LimitNotificationEvent event,
                                                const RateLimitSnapshot& current);

// The block of the reading as the rule judges it at the reading's check time, as an alert.
std::optional<BlockAlert> blockAlert(const RateLimitSnapshot& current);

// standing is the block already told (by this run, an earlier one or the other process) and not
// yet followed by its end. A block is told once per blocking window; a block of another window
// (a new reset, another cause) replaces the told one, and "usable" follows only when the rule
// says Codex can be used.
BlockDecision blockDecision(const RateLimitSnapshot& current,
                            const std::optional<BlockAlert>& standing);

}  // namespace LimitNotificationPolicy
}  // namespace tallyglass

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "limits/RateLimitSnapshot.h"
#include "support/Instant.h"

namespace tallyglass {

// What keeps a limit from being used at a moment, and until when. For the main limit it is what
// blocks Codex; for a limit beside it, only that limit's model.
struct LimitBlock {
    enum class Cause {
        weeklyWindow,  // the weekly window is used up (with or without the short one)
        shortWindow,   // the short window alone is used up, or the peer says the limit is hit
        reachedType,   // the peer says so for another reason (workspace credits or spending)
    };

    Cause cause = Cause::weeklyWindow;
    std::string limitId;
    std::optional<std::string> limitName;
    // The blocking window's length; 0 when no window blocks (reachedType).
    std::int64_t windowDurationMins = 0;
    // The latest reset among the windows that block; absent when one of them gives none, or when
    // no window blocks.
    std::optional<Instant> until;
    // The peer's reached type, as sent, when it sent one.
    std::optional<std::string> reachedType;

    friend bool operator==(const LimitBlock&, const LimitBlock&) = default;
};

// "weeklyWindow", "shortWindow", "reachedType".
std::string_view rawName(LimitBlock::Cause cause);

// The reached types the peer sends for a workspace's credits and spending.
namespace ReachedTypes {
inline constexpr std::string_view ownerCreditsDepleted = "workspace_owner_credits_depleted";
inline constexpr std::string_view memberCreditsDepleted = "workspace_member_credits_depleted";
inline constexpr std::string_view ownerUsageLimitReached = "workspace_owner_usage_limit_reached";
inline constexpr std::string_view memberUsageLimitReached = "workspace_member_usage_limit_reached";
}  // namespace ReachedTypes

// The peer sends resetsAt 0 for a window it cannot place in time: no reset is known.
bool isResetKnown(Instant resetsAt);
// The window's reset is known and has come: until the next reading says otherwise it counts as
// reset (full), not as due.
bool hasResetPassed(Instant resetsAt, Instant now);

// Whether Codex can be used at now, judged from the main limit of the reading: nothing when it
// can. A window counts as used up at 0 % left, or when the peer's rate_limit_reached names the
// bucket's own limit (the short window when the weekly one has quota left); a window whose reset
// has passed no longer blocks. Any other reached type blocks whatever the windows say.
std::optional<LimitBlock> codexBlock(const RateLimitSnapshot& snapshot, Instant now);
// The same rule for a limit beside the main one: it blocks its own model only.
std::optional<LimitBlock> limitBlock(const RateLimitExtraLimit& limit, Instant now);

// The earliest known reset after now among the windows of every limit of the reading: the first
// moment at which what the reading says may have changed.
std::optional<Instant> nextResetAfter(const RateLimitSnapshot& snapshot, Instant now);

}  // namespace tallyglass

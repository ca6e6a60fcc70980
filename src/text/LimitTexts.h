#pragma once

#include <string>
#include <string_view>

#include "limits/LimitBlock.h"
#include "support/Instant.h"

namespace tallyglass::LimitTexts {

// "5-hour", "90-minute": the length in hours when whole, else in minutes.
std::string windowLengthText(std::int64_t minutes);

// What a reached type means and what to do about it: "the workspace's credits are used up; its
// owner can add credits".
std::string reachedTypeText(std::string_view reachedType);

// The one line that says what blocks Codex and until when, worded at now:
// "Blocked by the weekly limit until Monday at 9:00 AM", "5-hour limit reached, resets today at
// 3:24 PM", "Blocked: the workspace's credits are used up; its owner can add credits".
std::string blockedText(const LimitBlock& block, Instant now);

// A limit beside the main one that is reached, worded at now with the limit's display name: it
// blocks that limit's model only. "GPT-5.3-Codex-Spark: weekly limit reached, resets Friday at
// 3:05 PM", "Code review: 5-hour limit reached, resets today at 3:24 PM", "Cloud tasks: the
// workspace's credits are used up; its owner can add credits".
std::string limitReachedText(std::string_view limitName, const LimitBlock& block, Instant now);

}  // namespace tallyglass::LimitTexts

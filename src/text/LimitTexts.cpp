#include "text/LimitTexts.h"

#include "text/Formatters.h"

namespace tallyglass::LimitTexts {

std::string windowLengthText(std::int64_t minutes) {
    return minutes % 60 == 0 ? std::to_string(minutes / 60) + "-hour"
                             : std::to_string(minutes) + "-minute";
}

std::string reachedTypeText(std::string_view reachedType) {
    namespace types = ReachedTypes;
    if (reachedType == types::ownerCreditsDepleted) {
        return "your workspace's credits are used up; add credits to go on";
    }
    if (reachedType == types::memberCreditsDepleted) {
        return "the workspace's credits are used up; its owner can add credits";
    }
    if (reachedType == types::ownerUsageLimitReached) {
        return "your workspace's usage limit is reached; you can raise it in the workspace's "
               "settings";
    }
    if (reachedType == types::memberUsageLimitReached) {
        return "your usage limit in the workspace is reached; its owner can raise it";
    }
    if (reachedType == rateLimitReachedValue) {
        return "the usage limit is reached";
    }
    return "Codex reports a reached limit (" + std::string(reachedType) + ")";
}

std::string blockedText(const LimitBlock& block, Instant now) {
    switch (block.cause) {
        case LimitBlock::Cause::weeklyWindow:
            return block.until ? "Blocked by the weekly limit until " +
                                     DisplayFormatters::alertResetDayAndTime(*block.until, now)
                               : std::string("Blocked by the weekly limit");
        case LimitBlock::Cause::shortWindow: {
            auto text = windowLengthText(block.windowDurationMins) + " limit reached";
            if (block.until) {
                text += ", resets " + DisplayFormatters::alertResetDayAndTime(*block.until, now);
            }
            return text;
        }
        case LimitBlock::Cause::reachedType:
            break;
    }
    return "Blocked: " + reachedTypeText(block.reachedType.value_or(""));
}

std::string limitReachedText(std::string_view limitName, const LimitBlock& block, Instant now) {
    auto text = std::string(limitName) + ": ";
    switch (block.cause) {
        case LimitBlock::Cause::weeklyWindow:
            text += "weekly limit reached";
            break;
        case LimitBlock::Cause::shortWindow:
            text += windowLengthText(block.windowDurationMins) + " limit reached";
            break;
        case LimitBlock::Cause::reachedType:
            return text + reachedTypeText(block.reachedType.value_or(""));
    }
    if (block.until) {
        text += ", resets " + DisplayFormatters::alertResetDayAndTime(*block.until, now);
    }
    return text;
}

}  // namespace tallyglass::LimitTexts

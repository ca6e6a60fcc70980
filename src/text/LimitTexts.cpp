/*
 * Words a reached limit as one translated line, either by itself or with the limit's name in
 * front. Both of these texts are chosen by the block's cause: a reported type is turned into a
 * reason, while a window is described by its kind or length and, where known, the time it ends.
 * That time is worded relative to the caller's now, so a finished text can go stale when the day
 * changes and must then be built again.
 */
#include "text/LimitTexts.h"

#include "text/Catalogue.h"
#include "text/Formatters.h"

namespace tallyglass::LimitTexts {

using Catalogue::format;
using Catalogue::tr;
using Catalogue::trn;

// Hours are the largest unit: 300 gives "5-hour", 1440 gives "24-hour", and 90 leaves a remainder
// and stays "90-minute". The count is used twice, as a number to select the plural form and as the
// digits put into the text.
std::string windowLengthText(std::int64_t minutes) {
    const bool hours = minutes % 60 == 0;
    const auto count = hours ? minutes / 60 : minutes;
    // TRANSLATORS: a window's length as it stands before "limit" or "window": "5-hour limit".
    return format(hours
                      ? trn("{count}-hour", "{count}-hour", static_cast<std::uint64_t>(count))
                      : trn("{count}-minute", "{count}-minute", static_cast<std::uint64_t>(count)),
                  {{"count", std::to_string(count)}});
}

// Worded as a clause, because both callers put it after a colon. Codes must match exactly; one
// that matches none is shown unchanged in the last text, so an unfamiliar code still gives a line.
std::string reachedTypeText(std::string_view reachedType) {
    namespace types = ReachedTypes;
    if (reachedType == types::ownerCreditsDepleted) {
        return tr("your workspace's credits are used up; add credits to go on");
    }
    if (reachedType == types::memberCreditsDepleted) {
        return tr("the workspace's credits are used up; its owner can add credits");
    }
    if (reachedType == types::ownerUsageLimitReached) {
        return tr(
            "your workspace's usage limit is reached; you can raise it in the workspace's "
            "settings");
    }
    if (reachedType == types::memberUsageLimitReached) {
        return tr("your usage limit in the workspace is reached; its owner can raise it");
    }
    if (reachedType == rateLimitReachedValue) {
        return tr("the usage limit is reached");
    }
    // TRANSLATORS: {type} is the peer's own code for the reached limit, left as it is.
    return format(tr("Codex reports a reached limit ({type})"),
                  {{"type", std::string(reachedType)}});
}

std::string blockedText(const LimitBlock& block, Instant now) {
    switch (block.cause) {
        case LimitBlock::Cause::weeklyWindow:
            // The end time is optional, so it is tested before it is dereferenced, and the text
            // without it makes no promise about when the block ends.
            if (!block.until) {
                return tr("Blocked by the weekly limit");
            }
            // TRANSLATORS: {when} is a day and time, "Monday at 9:00 AM", "today at 3:24 PM".
            return format(tr("Blocked by the weekly limit until {when}"),
                          {{"when", DisplayFormatters::alertResetDayAndTime(*block.until, now)}});
        case LimitBlock::Cause::shortWindow: {
            const auto length = windowLengthText(block.windowDurationMins);
            if (!block.until) {
                return format(tr("{length} limit reached"), {{"length", length}});
            }
            return format(tr("{length} limit reached, resets {when}"),
                          {{"length", length},
                           {"when", DisplayFormatters::alertResetDayAndTime(*block.until, now)}});
        }
        // Leaves the switch for the return below; the window causes have returned by then.
        case LimitBlock::Cause::reachedType:
            break;
    }
    return format(tr("Blocked: {reason}"),
                  {{"reason", reachedTypeText(block.reachedType.value_or(""))}});
}

std::string limitReachedText(std::string_view limitName, const LimitBlock& block, Instant now) {
    const std::string name(limitName);
    if (block.cause == LimitBlock::Cause::reachedType) {
        return format(
            tr("{name}: {reason}"),
            {{"name", name}, {"reason", reachedTypeText(block.reachedType.value_or(""))}});
    }
    // A reported type has already returned, so anything not weekly is worded as a short window. A
    // cause added later needs its own branch above this line.
    const bool weekly = block.cause == LimitBlock::Cause::weeklyWindow;
    // Stays empty for the weekly window, whose texts have no {length} to fill.
    const auto length = weekly ? std::string() : windowLengthText(block.windowDurationMins);
    if (!block.until) {
        return weekly ? format(tr("{name}: weekly limit reached"), {{"name", name}})
                      : format(tr("{name}: {length} limit reached"),
                               {{"name", name}, {"length", length}});
    }
    const auto when = DisplayFormatters::alertResetDayAndTime(*block.until, now);
    return weekly ? format(tr("{name}: weekly limit reached, resets {when}"),
                           {{"name", name}, {"when", when}})
                  : format(tr("{name}: {length} limit reached, resets {when}"),
                           {{"name", name}, {"length", length}, {"when", when}});
}

}  // namespace tallyglass::LimitTexts

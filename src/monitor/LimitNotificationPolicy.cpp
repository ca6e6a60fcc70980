/*
 * Turns rate-limit readings into decisions about what to tell the user, and into the text and
 * identifiers of the notices that tell it. The policy functions at the end compare a reading with
 * the previous one, with the block already told or with a pace estimate, and return an event,
 * alert or decision; the functions above them build a Notice from such a result. Nothing is
 * remembered here between calls, so the caller must keep the previous reading and the standing
 * block and pass them in. Identifiers follow one pattern, a fixed prefix and then an instant, so
 * that notices can be withdrawn by prefix.
 */
#include "monitor/LimitNotificationPolicy.h"

#include <cctype>
#include <cmath>

#include "limits/QuotaIndicatorSlots.h"
#include "text/Catalogue.h"
#include "text/Formatters.h"
#include "text/LimitTexts.h"

namespace tallyglass {

namespace {

// The list that limitNotificationEventFromRawValue searches. An event missing here still gets its
// text from rawValue, but that text can't be turned back into the event.
constexpr LimitNotificationEvent allEvents[] = {LimitNotificationEvent::lowQuota,
                                                LimitNotificationEvent::redQuota,
                                                LimitNotificationEvent::quotaIncreased};

// Whole seconds, cut towards zero: the instant part of a notice identifier or mark.
std::string wholeSeconds(Instant instant) {
    // Dropping the fraction makes instants within one second share an identifier: 1700000000.2 and
    // 1700000000.9 both count as 1700000000.
    return DisplayFormatters::plainDecimal(std::trunc(secondsSinceEpoch(instant)));
}

using Catalogue::format;
using Catalogue::tr;

// The short window's length for an account whose reading is that window.
std::string windowLength(const RateLimitSnapshot& snapshot) {
    return LimitTexts::windowLengthText(snapshot.windowDurationMins);
}

std::string capitalized(std::string text) {
    if (!text.empty()) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char above 127 can be. Only the first byte is changed.
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// A line of text as a notice body: a capital first letter and a full stop.
std::string sentence(std::string text) {
    text = capitalized(std::move(text));
    // Empty text stays empty rather than becoming a lone full stop, and text that already ends in
    // one doesn't get a second.
    if (!text.empty() && text.back() != '.') {
        text += '.';
    }
    return text;
}

}  // namespace

// These strings go into notice identifiers and are parsed back by
// limitNotificationEventFromRawValue, so changing one stops older identifiers and stored names
// from matching.
std::string_view rawValue(LimitNotificationEvent event) {
    switch (event) {
        case LimitNotificationEvent::lowQuota:
            return "lowQuota";
        case LimitNotificationEvent::redQuota:
            return "redQuota";
        case LimitNotificationEvent::quotaIncreased:
            return "quotaIncreased";
    }
    return "lowQuota";
}

std::optional<LimitNotificationEvent> limitNotificationEventFromRawValue(std::string_view text) {
    for (auto event : allEvents) {
        if (rawValue(event) == text) {
            return event;
        }
    }
    return std::nullopt;
}

// The low and red events share one title; only the body tells them apart, by the threshold it
// names.
std::string title(LimitNotificationEvent event, const RateLimitSnapshot& current) {
    if (event == LimitNotificationEvent::quotaIncreased) {
        return current.isWeekly ? tr("Codex weekly quota increased")
                                : format(tr("Codex {length} quota increased"),
                                         {{"length", windowLength(current)}});
    }
    return current.isWeekly
               ? tr("Codex weekly quota is low")
               : format(tr("Codex {length} quota is low"), {{"length", windowLength(current)}});
}

std::string body(LimitNotificationEvent event, const RateLimitSnapshot& current) {
    switch (event) {
        case LimitNotificationEvent::lowQuota:
        case LimitNotificationEvent::redQuota: {
            // The body names the threshold that was crossed, not the reading itself, so it stays
            // true if the quota falls a little further while the notice is shown.
            const double threshold = event == LimitNotificationEvent::lowQuota
                                         ? LimitNotificationPolicy::lowQuotaThreshold
                                         : LimitNotificationPolicy::redQuotaThreshold;
            return format(tr("Less than {percent} remaining."),
                          {{"percent", DisplayFormatters::percentage(threshold)}});
        }
        case LimitNotificationEvent::quotaIncreased: {
            const auto percent = DisplayFormatters::percentage(current.remainingPercent);
            return current.isWeekly
                       ? format(tr("Weekly remaining is now {percent}."), {{"percent", percent}})
                       : format(tr("{length} remaining is now {percent}."),
                                {{"length", capitalized(windowLength(current))},
                                 {"percent", percent}});
        }
    }
    return {};
}

// The identifier ends in the time of the reading, so a later reading makes a separate notice,
// while the shared prefix still lets all those of one event be found together.
Notice quotaNotice(LimitNotificationEvent event, const RateLimitSnapshot& current) {
    return {
        .identifier = notificationIdentifierPrefix(event) + wholeSeconds(current.checkedAt),
        .title = title(event, current),
        .body = body(event, current),
    };
}

// Built from the window's reset, not from the time of the reading, so repeated alerts about one
// weekly window get the same identifier.
std::string PaceAlert::notificationIdentifier() const {
    return "tallyglass-" + std::string(rawValue) + "-" + wholeSeconds(resetsAt);
}

std::string PaceAlert::title() const {
    return tr("Codex weekly quota is running fast");
}

std::string PaceAlert::body(Instant now) const {
    return format(tr("At this pace it runs out {when}."),
                  {{"when", DisplayFormatters::alertResetDayAndTime(projectedExhaustion, now)}});
}

Notice paceNotice(const PaceAlert& alert, Instant now) {
    return {
        .identifier = alert.notificationIdentifier(),
        .title = alert.title(),
        .body = alert.body(now),
    };
}

std::string_view BlockAlert::rawValue() const {
    return kind == Kind::blocked ? "limitBlocked" : "limitUsable";
}

std::string BlockAlert::notificationIdentifier() const {
    return "tallyglass-" + std::string(rawValue()) + "-" +
           std::string(tallyglass::rawName(block.cause)) + "-" + wholeSeconds(window);
}

// Unlike the identifier, the mark holds no instant, so whoever stores it must keep the window
// beside it. The reached type is appended so that two different types in one window get different
// marks.
std::string BlockAlert::markName() const {
    auto name = std::string(rawValue()) + "-" + std::string(tallyglass::rawName(block.cause));
    if (block.cause == LimitBlock::Cause::reachedType && block.reachedType) {
        name += "-" + *block.reachedType;
    }
    return name;
}

// The kind is not compared. Windows must match exactly: a block whose end moves counts as a
// different one, and blockDecision then replaces the notice.
bool BlockAlert::sameWindow(const BlockAlert& other) const {
    // A window's block is the same whether or not the peer also says so in words.
    return block.cause == other.block.cause && window == other.window &&
           (block.cause != LimitBlock::Cause::reachedType ||
            block.reachedType == other.block.reachedType);
}

Notice blockNotice(const BlockAlert& alert, Instant now) {
    const auto& block = alert.block;
    if (alert.kind == BlockAlert::Kind::usable) {
        // The general wording, kept for a block that was not tied to the weekly or the short
        // window and so has no reset to name.
        std::string ended = tr("It is no longer blocked.");
        if (block.cause == LimitBlock::Cause::weeklyWindow) {
            ended = tr("The weekly limit has reset.");
        } else if (block.cause == LimitBlock::Cause::shortWindow) {
            ended = format(tr("The {length} limit has reset."),
                           {{"length", LimitTexts::windowLengthText(block.windowDurationMins)}});
        }
        return {.identifier = alert.notificationIdentifier(),
                .title = tr("Codex can be used again"),
                .body = std::move(ended)};
    }
    // A reached type says what it means and what to do; a window, until when.
    const bool byReachedType = block.cause == LimitBlock::Cause::reachedType && block.reachedType;
    return {
        .identifier = alert.notificationIdentifier(),
        .title = tr("Codex is blocked"),
        .body = sentence(byReachedType ? LimitTexts::reachedTypeText(*block.reachedType)
                                       : LimitTexts::blockedText(block, now)),
        .urgency = Notice::Urgency::critical,
    };
}

std::string notificationIdentifierPrefix(LimitNotificationEvent event) {
    return "tallyglass-" + std::string(rawValue(event)) + "-";
}

namespace LimitNotificationPolicy {

// Only an increase makes earlier notices stale. The tests are the exact opposites of those in
// event(): red fires below its threshold, so a reading equal to it already clears red, while low
// fires at its threshold, so an equal reading leaves the low notice standing.
std::vector<LimitNotificationEvent> staleEvents(LimitNotificationEvent event,
                                                const RateLimitSnapshot& current) {
    if (event != LimitNotificationEvent::quotaIncreased) {
        return {};
    }
    const double c = current.remainingPercent;
    std::vector<LimitNotificationEvent> stale;
    if (c >= redQuotaThreshold) {
        stale.push_back(LimitNotificationEvent::redQuota);
    }
    if (c > lowQuotaThreshold) {
        stale.push_back(LimitNotificationEvent::lowQuota);
    }
    return stale;
}

std::optional<BlockAlert> blockAlert(const RateLimitSnapshot& current) {
    auto block = codexBlock(current, current.checkedAt);
    if (!block) {
        return std::nullopt;
    }
    // Read before the block is moved from on the next line. A block with no end of its own is tied
    // to the reset of the current reading.
    const Instant window = block->until.value_or(current.resetsAt);
    return BlockAlert{BlockAlert::Kind::blocked, std::move(*block), window};
}

// Without a standing block, a new one is posted and nothing is withdrawn; with neither, the
// decision is empty. A standing block that gives way to a different one is withdrawn and the new
// one posted, with no "usable again" between them.
BlockDecision blockDecision(const RateLimitSnapshot& current,
                            const std::optional<BlockAlert>& standing) {
    auto blocked = blockAlert(current);
    if (standing && blocked && standing->sameWindow(*blocked)) {
        return {};  // the told window, still blocking
    }
    BlockDecision decision;
    decision.withdrawStanding = standing.has_value();
    if (blocked) {
        decision.post = std::move(blocked);
    } else if (standing) {
        decision.post = *standing;
        // The ended block keeps its cause and window and only changes kind. That changes its
        // identifier too, so withdrawing the old notice doesn't hit this one.
        decision.post->kind = BlockAlert::Kind::usable;
    }
    return decision;
}

// Needs an estimate that runs out before the reset and strictly later than the estimate's own
// time. Estimates made less than paceQuietPeriod after the run began are ignored; one made exactly
// at its end counts.
std::optional<PaceAlert> paceAlert(const std::optional<PaceEstimate>& pace, Instant runStartedAt) {
    // Nothing left (exhaustion "now") is the block's to tell, not this one's.
    if (!pace || !pace->beforeReset || !pace->projectedExhaustion ||
        *pace->projectedExhaustion <= pace->at ||
        (pace->at - runStartedAt).count() < paceQuietPeriod) {
        return std::nullopt;
    }
    return PaceAlert{*pace->projectedExhaustion, pace->resetsAt};
}

// Reports crossings, not levels: a reading that stays below a threshold gives nothing after the
// first one. Without a previous reading there is nothing to compare, so the first reading is
// silent.
std::optional<LimitNotificationEvent> event(const std::optional<RateLimitSnapshot>& previous,
                                            const RateLimitSnapshot& current) {
    if (!previous) {
        return std::nullopt;
    }
    const double p = previous->remainingPercent;
    const double c = current.remainingPercent;
    // An exhausted quota gives no low or red event, even when the same step crossed both
    // thresholds.
    if (c <= 0) {
        return std::nullopt;
    }
    // Checked before low, so a single drop from above both thresholds to below red gives only the
    // red event.
    if (c < redQuotaThreshold && p >= redQuotaThreshold) {
        return LimitNotificationEvent::redQuota;
    }
    if (c <= lowQuotaThreshold && p > lowQuotaThreshold) {
        return LimitNotificationEvent::lowQuota;
    }
    // A rise can't meet either test above, as both need a fall across a threshold. It counts only
    // when it fills at least one more indicator slot, so small rises within a slot stay silent.
    if (QuotaIndicatorSlots::filledSlots(p) < QuotaIndicatorSlots::filledSlots(c)) {
        return LimitNotificationEvent::quotaIncreased;
    }
    return std::nullopt;
}

}  // namespace LimitNotificationPolicy
}  // namespace tallyglass

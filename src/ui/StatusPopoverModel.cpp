/*
 * Turns a monitor's state, the updater's state and a point in time into what the popover displays:
 * a header, quota rows, app rows, buttons and an optional error. The constructor works in one
 * pass, and the order in which it appends rows is the order of the lists. Wording and tints come
 * mostly from StatusPopoverTexts, urgency and staleness from StatusRules, and both can be used
 * without a model. The caller supplies now, so every row is judged at one moment, except the reset
 * credits, which use the reading's own check time.
 */
#include "ui/StatusPopoverModel.h"

#include <algorithm>

#include "text/Catalogue.h"
#include "text/Formatters.h"
#include "text/LimitTexts.h"
#include "ui/PopoverFit.h"

namespace tallyglass {

using Catalogue::format;
using Catalogue::tr;
using Catalogue::trn;
namespace {

using LimitTexts::windowLengthText;

constexpr double kQuotaFontSize = 17;
constexpr double kAppFontSize = 15;

// A caller passes accessibilityValue where it should differ from the visible text, as the source
// row does with the full path. Without it the title serves for both.
StatusRow appRow(std::string symbol, PopoverColor tint, std::string title, std::string identifier,
                 std::optional<std::string> accessibilityValue = std::nullopt) {
    StatusRow row;
    row.symbol = std::move(symbol);
    row.tint = tint;
    // Must run before title is moved on the next line, since the fallback copies it. After the
    // move the string's content would be unspecified.
    row.accessibilityValue = accessibilityValue ? std::move(*accessibilityValue) : title;
    row.title = std::move(title);
    row.identifier = std::move(identifier);
    row.textColor = PopoverColor::secondary;
    row.fontSize = kAppFontSize;
    return row;
}

// Text colour, scale and line count stay at StatusRow's defaults, so a caller sets only what
// differs for its row. As in appRow, the title is copied for accessibility before it is moved.
StatusRow quotaRow(std::string symbol, PopoverColor tint, std::string title,
                   std::string identifier) {
    StatusRow row;
    row.symbol = std::move(symbol);
    row.tint = tint;
    row.accessibilityValue = title;
    row.title = std::move(title);
    row.identifier = std::move(identifier);
    row.fontSize = kQuotaFontSize;
    row.fontWeight = PopoverFontWeight::medium;
    return row;
}

// A window whose reset has passed counts as full until a reading says otherwise.
double remainingAt(const RateLimitShortWindow& window, Instant now) {
    return hasResetPassed(window.resetsAt, now) ? 100 : window.remainingPercent;
}

// Goes through remainingAt, so a window read at 3% whose reset has since passed is tinted for
// 100%, not for the old figure.
PopoverColor windowTint(const RateLimitShortWindow& window, Instant now) {
    return StatusPopoverTexts::bandTint(QuotaIndicatorSlots::band(remainingAt(window, now)));
}

// The kind alone picks the case, and the ready case dereferences the snapshot, so a ready state
// must carry one. A block changes the colours and the flag but not the number: with 40% left and a
// block, the header still says 40%, in red.
PopoverHeader makeHeader(const MonitorState& state, bool blocked, Instant now) {
    PopoverHeader header;
    switch (state.kind()) {
        case MonitorState::Kind::ready: {
            const auto& snapshot = *state.snapshot();
            // The same rule as remainingAt, written out because the main figures sit in the
            // snapshot itself and not in a window object.
            const double percent =
                hasResetPassed(snapshot.resetsAt, now) ? 100 : snapshot.remainingPercent;
            header.kind = PopoverHeader::Kind::ready;
            header.ringPercent = percent;
            // Blocked with quota left must not read as healthy.
            header.ringTint =
                blocked ? PopoverColor::red
                        : StatusPopoverTexts::bandTint(QuotaIndicatorSlots::band(percent));
            header.titleColor = blocked ? PopoverColor::red : PopoverColor::primary;
            header.blocked = blocked;
            header.title = DisplayFormatters::percentage(percent);
            header.titleIdentifier = "weeklyRemainingValue";
            header.subtitle = StatusPopoverTexts::remainingSubtitle(snapshot);
            break;
        }
        case MonitorState::Kind::failed:
            header.kind = PopoverHeader::Kind::failed;
            // A failed check has no percentage to draw, so a warning symbol is set instead of the
            // ring.
            header.showsRing = false;
            header.symbol = "exclamationmark.triangle.fill";
            header.symbolTint = PopoverColor::orange;
            header.title = tr("Unavailable");
            header.subtitle = tr("Codex limit check failed");
            break;
        // Both kinds share one header, so the popover already says it is checking before the first
        // check has begun.
        case MonitorState::Kind::idle:
        case MonitorState::Kind::loading:
            header.kind = PopoverHeader::Kind::checking;
            header.title = tr("Checking");
            header.subtitle = tr("Codex weekly limit");
            break;
    }
    return header;
}

}  // namespace

// Empty when the main reading is a short window. An extra limit's week then never equals it, and
// extraLimitText keeps that week's own reset time if it is known.
std::optional<Instant> mainWeeklyReset(const RateLimitSnapshot& snapshot) {
    return snapshot.isWeekly ? std::optional(snapshot.resetsAt) : std::nullopt;
}

std::string_view rawName(PopoverColor color) {
    switch (color) {
        case PopoverColor::primary:
            return "primary";
        case PopoverColor::secondary:
            return "secondary";
        case PopoverColor::green:
            return "green";
        case PopoverColor::purple:
            return "purple";
        case PopoverColor::orange:
            return "orange";
        case PopoverColor::red:
            return "red";
        case PopoverColor::blue:
            return "blue";
    }
    // Reached only by a value outside the enumeration. With no default case, compilers that check
    // switches can warn when a new colour has no name here.
    return {};
}

ResetCreditPresentation::ResetCreditPresentation(const RateLimitResetCredits& credits,
                                                 Instant now) {
    // The cast serves the choice between singular and plural. The number shown is formatted from
    // availableCount itself.
    const auto count = static_cast<std::uint64_t>(credits.availableCount);
    countText =
        format(trn("{count} banked reset available", "{count} banked resets available", count),
               {{"count", std::to_string(credits.availableCount)}});
    // Worked out before the text because its presence picks the date formatter below. With no
    // expiry to report, expiryText stays empty and the model adds no expiry row.
    expiryAlert = ResetCreditExpiryPolicy::alert(credits, now);
    if (auto expiry = credits.earliestAvailableExpiry()) {
        // TRANSLATORS: {when} is "Friday at 3:05 PM", "next Friday at 3:05 PM" or a date.
        expiryText = format(
            tr("Next reset expires {when}"),
            {{"when", expiryAlert ? DisplayFormatters::alertResetDayAndTime(*expiry, now)
                                  : DisplayFormatters::bankedResetExpiryDayAndTime(*expiry, now)}});
    }
}

StatusPopoverModel::StatusPopoverModel(const MonitorView& monitor, const UpdaterView& updater,
                                       Instant now) {
    namespace texts = StatusPopoverTexts;
    const auto& snapshot = monitor.state.snapshot();
    // The block has to be known before the header is made, since makeHeader colours itself by it.
    // Without a snapshot there is nothing to judge and block stays empty.
    if (snapshot) {
        block = codexBlock(*snapshot, now);
    }
    header = makeHeader(monitor.state, block.has_value(), now);

    if (block) {
        // What blocks Codex and until when comes first, as the critical expiry row is drawn.
        auto row = quotaRow("exclamationmark.octagon.fill", PopoverColor::red,
                            LimitTexts::blockedText(*block, now), std::string(blockedIdentifier));
        row.textColor = PopoverColor::red;
        row.fontWeight = PopoverFontWeight::semibold;
        row.minimumScaleFactor = 0.8;
        // Never cut: a reached type's line says what to do, and may be long.
        row.mostLines = PopoverFit::mostLeadLines;
        // Copied before the row is moved into the list, so the alarm and the lead row carry the
        // same words.
        limitAlarm = row.title;
        quotaRows.push_back(std::move(row));
    }
    // A short window alone is the reading: its reset is as near as the short row's would be.
    const bool shortReading = snapshot && !snapshot->isWeekly;
    // Added in every state, even without a snapshot, when resetText supplies "--". Code that looks
    // up "resetTimeValue" can therefore count on finding it.
    quotaRows.push_back(quotaRow(shortReading ? "timer" : "calendar", PopoverColor::green,
                                 texts::resetText(monitor.state, now), "resetTimeValue"));
    // When the short window is what blocks Codex, the lead row already describes it and a second
    // row would repeat it. With any other cause the short window keeps its own row.
    const bool leadNamesShortWindow = block && block->cause == LimitBlock::Cause::shortWindow;
    if (snapshot && snapshot->shortWindow && !leadNamesShortWindow) {
        const auto& window = *snapshot->shortWindow;
        auto row = quotaRow("timer", windowTint(window, now), texts::shortWindowText(window, now),
                            "shortWindowValue");
        // "5-hour limit: 82% left, resets today at 2:00 PM" is as long as the pace row's longest
        // text: it may shrink as far, rather than lose its middle.
        row.minimumScaleFactor = 0.8;
        quotaRows.push_back(std::move(row));
    }
    if (snapshot) {
        // Holds pointers into the snapshot's extraLimits, so they are used within this block and
        // not stored in the model.
        const auto limits = StatusRules::byUrgency(snapshot->extraLimits, now);
        for (std::size_t i = 0; i < limits.size(); ++i) {
            const auto& limit = *limits[i];
            // Identifiers count from 1 in order of urgency and run on into moreLimitRows. They
            // name a position, not a limit: a limit that becomes more urgent can move from
            // "extraLimit2Value" to "extraLimit1Value" at the next reading.
            auto row = quotaRow("gauge.medium", texts::extraLimitTint(limit, now),
                                texts::extraLimitText(limit, mainWeeklyReset(*snapshot), now),
                                "extraLimit" + std::to_string(i + 1) + "Value");
            // Beside the main limit, not its equal: smaller, and may shrink further, as its
            // name comes from the peer and its text is the longest of the group.
            row.fontSize = kAppFontSize;
            row.minimumScaleFactor = 0.75;
            if (limitBlock(limit, now)) {
                row.textColor = PopoverColor::red;  // blocks its own model, not Codex
            }
            (i < maximumExtraLimitRows ? quotaRows : moreLimitRows).push_back(std::move(row));
        }
        // The opening row is added only when something was held back, and its count is of the
        // held-back rows alone. With two of them it reads "+2 more limits".
        if (!moreLimitRows.empty()) {
            // Blue, as what opens something is drawn.
            auto row = quotaRow("ellipsis.circle", PopoverColor::blue,
                                texts::moreLimitsText(moreLimitRows.size()),
                                std::string(moreLimitsIdentifier));
            row.textColor = PopoverColor::blue;
            // Replaces the copy of the title that quotaRow made: the visible text is a bare count,
            // while this says what opening the row does.
            row.accessibilityValue =
                format(trn("Shows the other {count} limit here",
                           "Shows the other {count} limits here", moreLimitRows.size()),
                       {{"count", std::to_string(moreLimitRows.size())}});
            quotaRows.push_back(std::move(row));
        }
    }
    // The pace projects the week that has ended once its reset has passed.
    if (snapshot && monitor.pace && !hasResetPassed(snapshot->resetsAt, now)) {
        auto row = quotaRow("speedometer", texts::paceTint(*monitor.pace),
                            texts::paceText(*monitor.pace, now), "paceValue");
        // "… runs out Wednesday at 12:55 PM" is the longest quota line: it may shrink.
        row.minimumScaleFactor = 0.8;
        quotaRows.push_back(std::move(row));
    }
    if (snapshot && snapshot->resetCredits) {
        // Judged at the reading's check time, so an old reading keeps the alert it had.
        resetCredits.emplace(*snapshot->resetCredits, snapshot->checkedAt);
        quotaRows.push_back(quotaRow("ticket", PopoverColor::purple, resetCredits->countText,
                                     "resetCreditCountValue"));
        if (resetCredits->expiryText) {
            // An empty level means an expiry without an alert. The level alone decides the symbol
            // and tint here and, further down, whether the text is emphasised.
            std::optional<ResetCreditExpiryAlert::Level> level;
            if (resetCredits->expiryAlert) {
                level = resetCredits->expiryAlert->level;
            }
            auto row = quotaRow(texts::resetExpirySymbol(level), texts::resetExpiryTint(level),
                                *resetCredits->expiryText, "resetCreditExpiryValue");
            row.minimumScaleFactor = 0.9;
            if (level) {
                row.fontWeight = PopoverFontWeight::semibold;
                // Follows the tint chosen by resetExpiryTint, so icon and text turn red or orange
                // together. Without a level the text keeps its default colour.
                row.textColor = row.tint;
            }
            quotaRows.push_back(std::move(row));
        }
    }

    if (snapshot && snapshot->credits) {
        // An empty result means there is nothing worth saying about credits, and the row is left
        // out instead of standing there blank. The plan below is handled the same way.
        if (auto text = texts::creditsText(*snapshot->credits)) {
            quotaRows.push_back(
                quotaRow("creditcard", PopoverColor::green, std::move(*text), "creditsValue"));
        }
    }
    if (snapshot && snapshot->planType) {
        if (auto text = texts::planText(*snapshot->planType)) {
            quotaRows.push_back(quotaRow("person.crop.circle", PopoverColor::secondary,
                                         format(tr("Plan: {plan}"), {{"plan", *text}}),
                                         "planValue"));
        }
    }

    // The title may be shortened to a label such as "Codex.app", so the unshortened source string
    // goes along as the accessibility value.
    appRows.push_back(appRow("terminal", PopoverColor::secondary,
                             texts::sourceText(monitor.sourcePath), "sourcePathValue",
                             monitor.sourcePath));
    appRows.push_back(appRow("bell", texts::notificationTint(monitor.notificationState),
                             texts::notificationsText(monitor.notificationState),
                             "notificationStateValue"));
    appRows.push_back(appRow("hammer", PopoverColor::secondary, monitor.buildIdentity.displayText(),
                             "buildIdentityValue"));
    // isStale is true only when a snapshot exists, which is what permits the dereference below.
    // Dropping that condition there would break this branch. At most one of the two clock rows is
    // added.
    if (StatusRules::isStale(monitor)) {
        // Says more than the overdue row would, which it stands in for.
        appRows.push_back(appRow("clock.badge.exclamationmark", PopoverColor::orange,
                                 texts::lastSuccessfulCheckText(*snapshot, now),
                                 "lastSuccessfulCheckValue"));
    } else if (monitor.shouldShowLastCheck(now)) {
        appRows.push_back(appRow("clock.badge.exclamationmark", PopoverColor::orange,
                                 texts::lastCheckedText(monitor.state), "lastCheckValue"));
    }
    if (updater.availableUpdate) {
        // Kept apart from appRows, which is why statusTexts and row each handle it separately
        // after the two lists.
        availableUpdateRow = appRow("arrow.down.circle", PopoverColor::blue,
                                    *updater.availableUpdate, "availableUpdateValue");
    }
    lastError = monitor.lastError;

    auto controls = StatusPopoverModel::controls(monitor, updater);
    refreshButton = std::move(controls.refresh);
    checkForUpdatesButton = std::move(controls.checkForUpdates);
    quitButton = std::move(controls.quit);
    infoButton = {"",
                  "info.circle",
                  "projectInfoButton",
                  tr("Open GitHub project page"),
                  tr("Open GitHub project page"),
                  true};
}

// Depends on neither the time nor the rows, so the buttons can be worked out from the two views
// alone. The braces fill the button fields by position, so their order must match the struct.
// During a refresh the first text changes and the last flag turns false, while the fourth value
// stays "Refresh".
StatusPopoverModel::Controls StatusPopoverModel::controls(const MonitorView& monitor,
                                                          const UpdaterView& updater) {
    return {{monitor.isRefreshing ? tr("Refreshing\u2026") : tr("Refresh"), "arrow.clockwise",
             "refreshButton", tr("Refresh"), "", !monitor.isRefreshing},
            {"", "arrow.down.to.line", "checkForUpdatesButton", tr("Check for Updates"), "",
             updater.canCheckForUpdates},
            {tr("Quit"), "", "quitButton", tr("Quit"), "", true}};
}

// Lists the texts from header to error in a fixed order. Limits held back in moreLimitRows are
// represented only by the "+2 more limits" kind of row, and limitAlarm is not added because the
// lead row already carries the same text.
std::vector<std::string> StatusPopoverModel::statusTexts() const {
    std::vector<std::string> texts{header.title, header.subtitle};
    for (const auto* rows : {&quotaRows, &appRows}) {
        for (const auto& row : *rows) {
            texts.push_back(row.title);
        }
    }
    if (availableUpdateRow) {
        texts.push_back(availableUpdateRow->title);
    }
    if (lastError) {
        texts.push_back(*lastError);
    }
    return texts;
}

// Returns a pointer into this model's own storage, so it must not outlive the model or a change to
// its lists. Rows in moreLimitRows are not searched, and an unknown identifier gives null.
const StatusRow* StatusPopoverModel::row(std::string_view identifier) const {
    for (const auto* rows : {&quotaRows, &appRows}) {
        for (const auto& row : *rows) {
            if (row.identifier == identifier) {
                return &row;
            }
        }
    }
    if (availableUpdateRow && availableUpdateRow->identifier == identifier) {
        return &*availableUpdateRow;
    }
    return nullptr;
}

namespace StatusPopoverTexts {

std::string resetText(const MonitorState& state, Instant now) {
    const auto& snapshot = state.snapshot();
    if (!snapshot) {
        return "--";
    }
    // Tested before the time is used at all, so that an unknown reset is never formatted as a date
    // or taken for one that has passed.
    if (!isResetKnown(snapshot->resetsAt)) {
        return tr("Reset time unknown");
    }
    if (hasResetPassed(snapshot->resetsAt, now)) {
        // TRANSLATORS: a reset that has passed; {when} is "today at 9:02 AM".
        return format(tr("Reset {when}"),
                      {{"when", DisplayFormatters::alertResetDayAndTime(snapshot->resetsAt, now)}});
    }
    // TRANSLATORS: {when} is "Friday at 3:05 PM" or "today at 3:24 PM".
    return format(
        tr("Resets {when}"),
        {{"when", snapshot->isWeekly
                      ? DisplayFormatters::resetDayAndTime(snapshot->resetsAt)
                      : DisplayFormatters::alertResetDayAndTime(snapshot->resetsAt, now)}});
}

std::string remainingSubtitle(const RateLimitSnapshot& snapshot) {
    return snapshot.isWeekly ? tr("weekly remaining")
                             : format(tr("{length} remaining"),
                                      {{"length", windowLengthText(snapshot.windowDurationMins)}});
}

// A passed reset drops the percentage, because that figure belonged to the window that ended. An
// unknown reset keeps the percentage and leaves out the time.
std::string shortWindowText(const RateLimitShortWindow& window, Instant now) {
    const auto length = windowLengthText(window.windowDurationMins);
    if (hasResetPassed(window.resetsAt, now)) {
        return format(tr("{length} limit has reset"), {{"length", length}});
    }
    const auto left = DisplayFormatters::percentage(window.remainingPercent);
    if (!isResetKnown(window.resetsAt)) {
        return format(tr("{length} limit: {percent} left"),
                      {{"length", length}, {"percent", left}});
    }
    return format(tr("{length} limit: {percent} left, resets {when}"),
                  {{"length", length},
                   {"percent", left},
                   {"when", DisplayFormatters::alertResetDayAndTime(window.resetsAt, now)}});
}

// An empty name counts as no name, so the row falls back to the identifier instead of starting
// with a bare colon.
std::string limitDisplayName(const RateLimitExtraLimit& limit) {
    return limit.limitName && !limit.limitName->empty() ? *limit.limitName : limit.limitId;
}

// The first case that fits wins: a reached limit, then a week with its short window appended, then
// a short window alone, then a line saying there are no figures. A week that ends with the main
// one and has a short window can read "Name: 60% left · 5-hour 40%".
std::string extraLimitText(const RateLimitExtraLimit& limit, std::optional<Instant> mainReset,
                           Instant now) {
    const auto name = limitDisplayName(limit);
    if (auto block = limitBlock(limit, now)) {
        return LimitTexts::limitReachedText(name, *block, now);
    }
    if (limit.weekly) {
        const auto& week = *limit.weekly;
        std::string text;
        const auto percent = DisplayFormatters::percentage(week.remainingPercent);
        if (hasResetPassed(week.resetsAt, now)) {
            text = format(tr("{name}: reset {when}"),
                          {{"name", name},
                           {"when", DisplayFormatters::alertResetDayAndTime(week.resetsAt, now)}});
        } else if (week.resetsAt != mainReset && isResetKnown(week.resetsAt)) {
            // The comparison with the main reset is for exact equality, with no tolerance. An
            // empty mainReset differs from any instant, so a known time is then shown.
            text = format(tr("{name}: {percent} left, resets {when}"),
                          {{"name", name},
                           {"percent", percent},
                           {"when", DisplayFormatters::alertResetDayAndTime(week.resetsAt, now)}});
        } else {
            // The reset row above already says when a week that ends with the main one resets.
            text = format(tr("{name}: {percent} left"), {{"name", name}, {"percent", percent}});
        }
        // Added to whichever week text was chosen above. Its reset time is left out to keep the
        // line short, and after its reset the word "reset" replaces the old percentage.
        if (limit.shortWindow) {
            const auto& window = *limit.shortWindow;
            const auto length = windowLengthText(window.windowDurationMins);
            // TRANSLATORS: the short window beside a limit's week, "5-hour reset", "5-hour 40%".
            text += " \u00B7 " + (hasResetPassed(window.resetsAt, now)
                                      ? format(tr("{length} reset"), {{"length", length}})
                                      : format(tr("{length} {percent}"),
                                               {{"length", length},
                                                {"percent", DisplayFormatters::percentage(
                                                                window.remainingPercent)}}));
        }
        return text;
    }
    if (limit.shortWindow) {
        return format(tr("{name}: {window}"),
                      {{"name", name}, {"window", shortWindowText(*limit.shortWindow, now)}});
    }
    return format(tr("{name}: no usage figures"), {{"name", name}});
}

PopoverColor extraLimitTint(const RateLimitExtraLimit& limit, Instant now) {
    if (limitBlock(limit, now)) {
        return PopoverColor::red;
    }
    // The week decides the tint when there is one, as it also leads the text. byUrgency instead
    // ranks by the lower window: with 80% of the week and 5% of the short window left, the row is
    // placed by 5 and tinted by 80.
    const auto& window = limit.weekly ? limit.weekly : limit.shortWindow;
    if (!window) {
        return PopoverColor::secondary;
    }
    return windowTint(*window, now);
}

std::string moreLimitsText(std::size_t count) {
    return format(trn("+{count} more limit", "+{count} more limits", count),
                  {{"count", std::to_string(count)}});
}

// Unlimited is tested first and so wins over the other fields. A missing flag counts as false,
// which means a balance without hasCredits set produces no text.
std::optional<std::string> creditsText(const RateLimitCredits& credits) {
    if (credits.unlimited.value_or(false)) {
        return tr("Unlimited credits");
    }
    if (!credits.hasCredits.value_or(false)) {
        return std::nullopt;
    }
    return credits.balance ? format(tr("Credits: {balance}"), {{"balance", *credits.balance}})
                           : tr("Credits available");
}

// Makes a readable name from the plan's identifier: "pro_lite" becomes "Pro Lite". Separators turn
// into spaces and mark the next character as the start of a word. An empty or "unknown" plan gives
// no text, and so no row.
std::optional<std::string> planText(std::string_view planType) {
    if (planType.empty() || planType == "unknown") {
        return std::nullopt;
    }
    std::string text;
    bool wordStart = true;
    for (char c : planType) {
        if (c == '_' || c == '-') {
            text += ' ';
            wordStart = true;
            continue;
        }
        // Only ASCII a to z is raised, by plain arithmetic, so the result does not depend on the
        // locale and other bytes pass unchanged. A digit also ends the word start: "5x_plan"
        // becomes "5x Plan".
        text += wordStart && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        wordStart = false;
    }
    return text;
}

std::string lastSuccessfulCheckText(const RateLimitSnapshot& snapshot, Instant now) {
    return format(tr("Last successful check {when}"),
                  {{"when", DisplayFormatters::alertResetDayAndTime(snapshot.checkedAt, now)}});
}

PopoverColor bandTint(QuotaIndicatorBand band) {
    switch (band) {
        case QuotaIndicatorBand::healthy:
            return PopoverColor::green;
        case QuotaIndicatorBand::caution:
            return PopoverColor::orange;
        case QuotaIndicatorBand::alarm:
            return PopoverColor::red;
        case QuotaIndicatorBand::unknown:
        case QuotaIndicatorBand::failed:
            break;
    }
    // Unknown and failed bands land here: grey text makes no claim about the quota, good or bad.
    return PopoverColor::secondary;
}

// The time is that of the snapshot's check, so a later failed attempt that leaves the snapshot in
// place does not move it.
std::string lastCheckText(const MonitorState& state) {
    if (const auto& snapshot = state.snapshot()) {
        return DisplayFormatters::time(snapshot->checkedAt);
    }
    return "--";
}

std::string lastCheckedText(const MonitorState& state) {
    // TRANSLATORS: {time} is the clock time of the last check, "3:05 PM", or "--".
    return format(tr("Last checked {time}"), {{"time", lastCheckText(state)}});
}

std::string notificationsText(NotificationPermissionState state) {
    // Whole sentences, not the state's name put after a word: translations decline and reorder.
    switch (state) {
        case NotificationPermissionState::notDetermined:
            return tr("Notifications Setting up");
        case NotificationPermissionState::denied:
            return tr("Notifications Denied");
        case NotificationPermissionState::authorized:
            return tr("Notifications Allowed");
        case NotificationPermissionState::provisional:
            return tr("Notifications Provisional");
        case NotificationPermissionState::unknown:
            break;
    }
    return tr("Notifications Unknown");
}

std::string sourceText(std::string_view sourcePath) {
    // The three marker values are compared before any path handling, as they are not paths and
    // would otherwise reach sourceLabel as if they were.
    if (sourcePath == MonitorView::resolvingSourcePath) {
        // TRANSLATORS: the source row while the Codex program is still being looked for.
        return tr("Resolving");
    }
    if (sourcePath == MonitorView::notFoundSourcePath) {
        // TRANSLATORS: the source row when no Codex program was found.
        return tr("Not found");
    }
    if (sourcePath == MonitorView::fixtureSourcePath) {
        return DisplayFormatters::sourceLabel("Fixture:");
    }
    // Matches a path inside a bundle, such as "/Applications/Codex.app/Contents/x", or the bundle
    // itself at the end. The size test must come first: for a three-character path, size() - 4
    // would wrap to a huge value and substr would throw.
    const bool inBundle =
        sourcePath.find(".app/") != std::string_view::npos ||
        (sourcePath.size() >= 4 && sourcePath.substr(sourcePath.size() - 4) == ".app");
    if (inBundle) {
        return "Codex.app";
    }
    return DisplayFormatters::sourceLabel(sourcePath);
}

PopoverColor notificationTint(NotificationPermissionState state) {
    switch (state) {
        case NotificationPermissionState::notDetermined:
            return PopoverColor::orange;
        case NotificationPermissionState::denied:
            return PopoverColor::red;
        // Provisional permission counts as working and shares the green of full permission; only
        // the row's text tells them apart.
        case NotificationPermissionState::authorized:
        case NotificationPermissionState::provisional:
            return PopoverColor::green;
        case NotificationPermissionState::unknown:
            break;
    }
    return PopoverColor::secondary;
}

// Keep this in step with resetExpiryTint, which splits the levels the same way. A critical expiry
// gets the octagon and red of the blocked row, any other alert the triangle and orange.
std::string resetExpirySymbol(std::optional<ResetCreditExpiryAlert::Level> level) {
    if (!level) {
        return "calendar.badge.clock";
    }
    return *level == ResetCreditExpiryAlert::Level::critical ? "exclamationmark.octagon.fill"
                                                             : "exclamationmark.triangle.fill";
}

PopoverColor resetExpiryTint(std::optional<ResetCreditExpiryAlert::Level> level) {
    if (!level) {
        return PopoverColor::purple;
    }
    return *level == ResetCreditExpiryAlert::Level::critical ? PopoverColor::red
                                                             : PopoverColor::orange;
}

std::string paceText(const PaceEstimate& pace, Instant now) {
    switch (pace.kind) {
        case PaceEstimate::Kind::notEnoughReadings:
            return tr("Pace: not enough readings yet");
        case PaceEstimate::Kind::idle:
            return tr("Pace: idle");
        case PaceEstimate::Kind::projected:
            break;
    }
    // Both the flag and a time are needed to name a moment. If either is missing, the text says
    // that the quota lasts.
    if (!pace.beforeReset || !pace.projectedExhaustion) {
        return tr("At this pace the quota lasts until the reset");
    }
    // The estimate may be older than now. If it projected 2:50 PM and now is 3:00 PM, a future
    // wording would be wrong; an exact match also counts as used up.
    if (*pace.projectedExhaustion <= now) {
        return tr("At this pace it is used up by now");
    }
    return format(
        tr("At this pace it runs out {when}"),
        {{"when", DisplayFormatters::alertResetDayAndTime(*pace.projectedExhaustion, now)}});
}

// Looks at beforeReset alone and not at the kind, so an estimate must leave that flag false when
// it has no early exhaustion to warn of.
PopoverColor paceTint(const PaceEstimate& pace) {
    return pace.beforeReset ? PopoverColor::orange : PopoverColor::secondary;
}

}  // namespace StatusPopoverTexts

namespace StatusRules {

// All three values must be present, and the failures must have begun at or after the reading's
// check. A check at 10:00 with failures since 10:05 is stale. Once a new reading arrives at 10:10,
// the same failingSince no longer makes it so.
bool isStale(const MonitorView& monitor) {
    const auto& snapshot = monitor.state.snapshot();
    return snapshot && monitor.lastError && monitor.failingSince &&
           *monitor.failingSince >= snapshot->checkedAt;
}

// The result points into the vector passed in, so that vector must outlive it and stay unchanged;
// a temporary would leave dangling pointers.
std::vector<const RateLimitExtraLimit*> byUrgency(const std::vector<RateLimitExtraLimit>& limits,
                                                  Instant now) {
    struct Ranked {
        const RateLimitExtraLimit* limit;
        bool reached;
        double left;  // above 100 without figures
    };
    std::vector<Ranked> ranked;
    for (const auto& limit : limits) {
        // Starts above any full window, so a limit without figures sorts after one with 100% left.
        // Each window present can only lower the value, and the tighter of the two counts.
        double left = 101;
        for (const auto* window : {&limit.weekly, &limit.shortWindow}) {
            if (*window) {
                left = std::min(left, remainingAt(**window, now));
            }
        }
        ranked.push_back({&limit, limitBlock(limit, now).has_value(), left});
    }
    // Reached limits come first, and within each group the one with less left leads. For A at 40,
    // B reached at 10, C without figures and D at 40, the order is B, A, D, C. The stable sort
    // keeps A before D, so equal rows do not swap places between readings that list them alike.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return a.reached != b.reached ? a.reached : a.left < b.left;
    });
    std::vector<const RateLimitExtraLimit*> ordered;
    for (const auto& entry : ranked) {
        ordered.push_back(entry.limit);
    }
    return ordered;
}

}  // namespace StatusRules
}  // namespace tallyglass

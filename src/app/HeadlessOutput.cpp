/*
 * Renders one monitor view as the text that --once and --watch print. renderStatus picks the form;
 * each form builds a StatusSummary from the same views and instant, then lays it out as a JSON
 * object, a Waybar object or plain lines. ordered_json keeps keys in the order they are assigned,
 * so the order of the statements is the order of the output. runWatch compares each result with
 * the last one printed and drops repeats, so a value that changes on every call would make it
 * print every time.
 */
#include "app/HeadlessOutput.h"

#include <algorithm>
#include <cmath>

#include "ui/StatusSummary.h"

namespace tallyglass {
namespace {

using nlohmann::ordered_json;

// Paths and error texts may hold bytes that are not UTF-8; they must not end the program.
std::string dumpLine(const ordered_json& object) {
    // An indent of -1 gives the compact form, and line breaks inside strings are escaped, so each
    // object takes exactly one line. The replace handler puts U+FFFD in place of invalid UTF-8,
    // where the default handler would throw.
    return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// A missing text becomes an explicit null, so its key is still present for readers.
ordered_json textOrNull(const std::optional<std::string>& text) {
    return text ? ordered_json(truncatedText(*text, kJsonTextLimit)) : ordered_json(nullptr);
}

ordered_json instantOrNull(const std::optional<Instant>& instant) {
    return instant ? ordered_json(rfc3339(*instant)) : ordered_json(nullptr);
}

// Tests presence, not truth: a stored false or 0 is written as it is, and only an unknown value
// becomes null.
template <class T>
ordered_json valueOrNull(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Also used for a limit's weekly window. The null result for an absent window is what statusJson
// tests before it adds a text.
ordered_json windowJson(const std::optional<RateLimitShortWindow>& window) {
    if (!window) {
        return nullptr;
    }
    ordered_json object;
    object["remainingPercent"] = window->remainingPercent;
    object["usedPercent"] = window->usedPercent;
    object["windowMinutes"] = window->windowDurationMins;
    object["resetsAt"] = rfc3339(window->resetsAt);
    return object;
}

ordered_json limitJson(const LimitSummary& limit) {
    ordered_json object;
    object["limitId"] = truncatedText(limit.limitId, kJsonTextLimit);
    object["limitName"] = textOrNull(limit.limitName);
    object["weekly"] = windowJson(limit.weekly);
    object["shortWindow"] = windowJson(limit.shortWindow);
    object["limitReached"] = limit.limitReached;
    object["limitReachedType"] = textOrNull(limit.limitReachedType);
    object["text"] = textOrNull(limit.text);
    return object;
}

ordered_json blockedJson(const StatusSummary& summary) {
    if (!summary.blocked) {
        return nullptr;
    }
    const auto& block = *summary.blocked;
    ordered_json object;
    object["what"] = rawName(block.cause);
    object["limitId"] = truncatedText(block.limitId, kJsonTextLimit);
    // A duration of 0 or less stands for no window: 300 is written as 300, 0 as null.
    object["window"] = block.windowDurationMins > 0 ? ordered_json(block.windowDurationMins)
                                                    : ordered_json(nullptr);
    object["until"] = instantOrNull(block.until);
    object["reachedType"] = textOrNull(block.reachedType);
    object["text"] = textOrNull(summary.blockedText);
    return object;
}

ordered_json creditsJson(const StatusSummary& summary) {
    if (!summary.reading || !summary.reading->credits) {
        return nullptr;
    }
    const auto& credits = *summary.reading->credits;
    ordered_json object;
    object["hasCredits"] = valueOrNull(credits.hasCredits);
    object["unlimited"] = valueOrNull(credits.unlimited);
    object["balance"] = textOrNull(credits.balance);
    // The peer's decimal text as a number too, where it is one.
    ordered_json amount = nullptr;
    if (credits.balance) {
        // stod throws when no number starts the text or the number is out of range; amount then
        // stays null and the balance is still given as text.
        try {
            std::size_t used = 0;
            const double value = std::stod(*credits.balance, &used);
            // stod stops at the first character it cannot use, so the whole text must have been
            // consumed: "12.50" uses 5 of 5 characters and gives 12.5, "12.50 USD" uses 5 of 9 and
            // stays null. It also accepts "inf" and "nan", which JSON numbers cannot express.
            if (used == credits.balance->size() && std::isfinite(value)) {
                amount = value;
            }
        } catch (const std::exception&) {
        }
    }
    object["balanceValue"] = std::move(amount);
    object["text"] = textOrNull(summary.creditsText);
    return object;
}

ordered_json resetCreditsJson(const StatusSummary& summary) {
    if (!summary.resetCredits) {
        return nullptr;
    }
    // Only the presentation was tested above; the reading and its reset credits are taken to exist
    // with it, so StatusSummary has to keep setting them together.
    const auto& credits = *summary.reading->resetCredits;
    const auto& presentation = *summary.resetCredits;
    ordered_json object;
    object["availableCount"] = credits.availableCount;
    object["expiresAt"] = instantOrNull(credits.earliestAvailableExpiry());
    object["alert"] = presentation.expiryAlert
                          ? ordered_json(rawValue(presentation.expiryAlert->level))
                          : ordered_json(nullptr);
    object["countText"] = presentation.countText;
    object["expiryText"] = textOrNull(presentation.expiryText);
    return object;
}

ordered_json paceJson(const StatusSummary& summary) {
    if (!summary.pace) {
        return nullptr;
    }
    const auto& pace = *summary.pace;
    ordered_json object;
    object["ratePercentPerHour"] = valueOrNull(pace.ratePercentPerHour);
    object["projectedExhaustion"] = instantOrNull(pace.projectedExhaustion);
    object["beforeReset"] = pace.beforeReset;
    object["text"] = textOrNull(summary.paceText);
    return object;
}

}  // namespace

ordered_json statusJson(const MonitorView& monitor, const UpdaterView& updater, Instant now) {
    const StatusSummary summary(monitor, updater, now);
    const auto& reading = summary.reading;

    ordered_json object;
    object["schemaVersion"] = kStatusSchemaVersion;
    object["state"] = rawName(summary.state);
    object["refreshing"] = summary.refreshing;
    // Both arms are wrapped because a conditional needs a common type, and a number and nullptr
    // have none.
    object["remainingPercent"] =
        reading ? ordered_json(reading->remainingPercent) : ordered_json(nullptr);
    object["usedPercent"] = reading ? ordered_json(reading->usedPercent) : ordered_json(nullptr);
    object["windowMinutes"] =
        reading ? ordered_json(reading->windowDurationMins) : ordered_json(nullptr);
    // Here weekly is the reading's isWeekly value, whereas in each entry of limits the same key
    // holds a window object or null.
    object["weekly"] = reading ? ordered_json(reading->isWeekly) : ordered_json(nullptr);
    object["resetsAt"] = reading ? ordered_json(rfc3339(reading->resetsAt)) : ordered_json(nullptr);
    object["checkedAt"] =
        reading ? ordered_json(rfc3339(reading->checkedAt)) : ordered_json(nullptr);
    object["remainingText"] = textOrNull(summary.remainingText);
    object["resetText"] = textOrNull(summary.resetText);
    object["limitId"] = reading ? ordered_json(truncatedText(reading->limitId, kJsonTextLimit))
                                : ordered_json(nullptr);
    object["limitName"] = reading ? textOrNull(reading->limitName) : ordered_json(nullptr);
    object["planType"] = reading ? textOrNull(reading->planType) : ordered_json(nullptr);
    object["planText"] = textOrNull(summary.planText);
    object["limited"] = summary.limited;
    object["blocked"] = blockedJson(summary);
    object["leadText"] = textOrNull(summary.leadText);
    // Started as an array so that no limits print as []; a default-constructed value would print
    // as null.
    ordered_json limits = ordered_json::array();
    for (const auto& limit : summary.limits) {
        limits.push_back(limitJson(limit));
    }
    object["limits"] = std::move(limits);
    ordered_json shortWindow = windowJson(reading ? reading->shortWindow : std::nullopt);
    // Assigning a key to a null value would silently turn it into an object, and an absent window
    // would then show up as one holding only a text.
    if (!shortWindow.is_null()) {
        shortWindow["text"] = textOrNull(summary.shortWindowText);
    }
    object["shortWindow"] = std::move(shortWindow);
    object["credits"] = creditsJson(summary);
    object["resetCredits"] = resetCreditsJson(summary);
    object["pace"] = paceJson(summary);
    object["stale"] = summary.stale;
    object["staleSince"] = instantOrNull(summary.staleSince);
    object["lastSuccessfulCheckText"] = textOrNull(summary.lastSuccessfulCheckText);
    object["lastCheckText"] = textOrNull(summary.lastCheckText);
    object["sourcePath"] = textOrNull(summary.sourcePath);
    object["sourceText"] = truncatedText(summary.sourceText, kJsonTextLimit);
    object["notificationState"] = rawName(summary.notificationState);
    object["notificationsText"] = summary.notificationsText;
    object["version"] = summary.build.version;
    object["buildNumber"] = summary.build.build;
    object["buildText"] = summary.buildText;
    if (summary.lastError) {
        ordered_json error;
        error["text"] = truncatedText(*summary.lastError, kJsonTextLimit);
        error["detail"] = textOrNull(summary.lastErrorDetail);
        object["lastError"] = std::move(error);
    } else {
        object["lastError"] = nullptr;
    }
    ordered_json bar;
    bar["filledCells"] = summary.menuBar.filledCells;
    bar["band"] = rawName(summary.menuBar.band);
    bar["fraction"] = summary.menuBar.fraction;
    bar["accessibilityText"] = summary.menuBar.accessibilityValue;
    object["menuBar"] = std::move(bar);
    return object;
}

std::vector<std::string> statusLines(const MonitorView& monitor, const UpdaterView& updater,
                                     Instant now) {
    auto lines = StatusSummary(monitor, updater, now).lines;
    for (auto& line : lines) {
        // renderStatus ends every entry with a line break, so an entry must not bring its own, for
        // instance from a path or an error text.
        line = singleLineText(line);
    }
    return lines;
}

ordered_json waybarJson(const MonitorView& monitor, const UpdaterView& updater, Instant now) {
    const StatusSummary summary(monitor, updater, now);
    std::string tooltip;
    for (const auto& line : summary.lines) {
        if (!tooltip.empty()) {
            tooltip += '\n';
        }
        // Each line is flattened before it is joined, so the breaks added here are the only ones
        // in the tooltip. Waybar reads the text as Pango markup, hence the escaping.
        tooltip += pangoEscaped(singleLineText(line));
    }
    ordered_json object;
    // The marker is joined on before escaping, so it is shown literally and cannot carry markup of
    // its own.
    object["text"] =
        pangoEscaped(summary.blocked ? std::string(kWaybarBlockedMarker) + " " + summary.barText
                                     : summary.barText);
    object["alt"] = rawName(summary.menuBar.band);
    ordered_json classes = ordered_json::array({rawName(summary.menuBar.band)});
    // Both class names follow summary.blocked; the separate summary.limited that statusJson prints
    // is not consulted. A blocked, stale view gets its band, "blocked", "limited" and "stale", in
    // that order.
    if (summary.blocked) {
        classes.push_back("blocked");
        classes.push_back("limited");
    }
    if (summary.stale) {
        classes.push_back("stale");
    }
    object["class"] = std::move(classes);
    object["tooltip"] = tooltip;
    // Rounded half away from zero and cast to an integer, so 41.5 prints as 42 and not 42.0;
    // statusJson keeps the unrounded value. Without a reading it is 0, so this key alone cannot
    // tell a used-up quota from a missing reading.
    object["percentage"] =
        summary.reading ? static_cast<std::int64_t>(std::round(summary.reading->remainingPercent))
                        : 0;
    object["schemaVersion"] = kStatusSchemaVersion;
    return object;
}

std::string renderStatus(HeadlessFormat format, const MonitorView& monitor,
                         const UpdaterView& updater, Instant now) {
    switch (format) {
        case HeadlessFormat::json:
            return dumpLine(statusJson(monitor, updater, now));
        case HeadlessFormat::waybar:
            return dumpLine(waybarJson(monitor, updater, now));
        case HeadlessFormat::text:
        // parseHeadlessCommand refuses csv for --once and --watch, and history prints through
        // HistoryWriter, so csv merely shares the text form here.
        case HeadlessFormat::csv:
            break;
    }
    // With no lines the result is empty, which equals the initial last output in runWatch and so
    // is not printed there.
    std::string text;
    for (const auto& line : statusLines(monitor, updater, now)) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace tallyglass

#include "app/HeadlessOutput.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "app/HistoryOutput.h"
#include "config/CommandLineOptions.h"
#include "text/Formatters.h"
#include "ui/MenuBarLimitPresentation.h"
#include "ui/StatusPopoverModel.h"

namespace tallyglass {
namespace {

using nlohmann::ordered_json;

ordered_json textOrNull(const std::optional<std::string>& text) {
    return text ? ordered_json(truncatedText(*text, kJsonTextLimit)) : ordered_json(nullptr);
}

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool isBlankOrControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
}

// Paths and error texts may hold bytes that are not UTF-8; they must not end the program.
std::string dumpLine(const ordered_json& object) {
    return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Null exactly when the popover shows no pace row.
ordered_json paceJson(const MonitorView& monitor, const StatusPopoverModel& popover) {
    const auto* row = popover.row("paceValue");
    if (row == nullptr) {
        return nullptr;
    }
    const auto& pace = *monitor.pace;
    ordered_json object;
    object["ratePercentPerHour"] =
        pace.ratePercentPerHour ? ordered_json(*pace.ratePercentPerHour) : ordered_json(nullptr);
    object["projectedExhaustion"] = pace.projectedExhaustion
                                        ? ordered_json(rfc3339(*pace.projectedExhaustion))
                                        : ordered_json(nullptr);
    object["beforeReset"] = pace.beforeReset;
    object["text"] = row->title;
    return object;
}

}  // namespace

HeadlessCommand parseHeadlessCommand(const std::vector<std::string>& arguments) {
    HeadlessCommand command;
    bool once = false;
    bool watch = false;
    bool help = false;
    bool version = false;
    bool history = false;
    std::optional<std::string> historyOnly;  // an option given that only history takes
    // arguments[0] is the program.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        auto [option, joined] = matchOption(argument);
        if (option == nullptr) {
            if (argument == "history" && !history) {
                history = true;
                continue;
            }
            throw UsageError("unknown argument \"" + argument + "\"");
        }
        const std::string_view name = option->name;
        if (!option->takesValue()) {
            if (joined) {
                throw UsageError(std::string(name) + " takes no value");
            }
        } else if (!joined && i + 1 < arguments.size()) {
            joined = arguments[++i];  // its value, whatever it holds
        }
        if (name == "--format") {
            if (!joined) {
                throw UsageError("--format needs a value: text, json, waybar or csv");
            }
            if (*joined == "text") {
                command.format = HeadlessFormat::text;
            } else if (*joined == "json") {
                command.format = HeadlessFormat::json;
            } else if (*joined == "waybar") {
                command.format = HeadlessFormat::waybar;
            } else if (*joined == "csv") {
                command.format = HeadlessFormat::csv;
            } else {
                throw UsageError("unknown --format value \"" + *joined +
                                 "\"; accepted values: text, json, waybar, csv");
            }
        } else if (name == "--since") {
            command.since = joined ? parseDuration(*joined) : std::nullopt;
            if (!command.since) {
                throw UsageError("--since needs a duration such as 90m, 12h, 7d or 2w");
            }
            historyOnly = std::string(name);
        } else if (name == "--limit-id") {
            if (!joined || joined->empty()) {
                throw UsageError("--limit-id needs a limit's id");
            }
            command.limitId = *joined;
            historyOnly = std::string(name);
        } else if (name == "--once") {
            once = true;
        } else if (name == "--watch") {
            watch = true;
        } else if (name == "--help") {
            help = true;
        } else if (name == "--version") {
            version = true;
        }
        // Any other row is a setting, read by the configuration and the log set-up.
    }
    if (help) {
        command.mode = HeadlessCommand::Mode::help;
    } else if (version) {
        command.mode = HeadlessCommand::Mode::version;
    } else if (history && (once || watch)) {
        throw UsageError(std::string(once ? "--once" : "--watch") +
                         " and history cannot be combined");
    } else if (history) {
        if (command.format == HeadlessFormat::waybar) {
            throw UsageError("history prints text, json or csv");
        }
        command.mode = HeadlessCommand::Mode::history;
    } else if (historyOnly) {
        throw UsageError(*historyOnly + " is for history only");
    } else if (command.format == HeadlessFormat::csv) {
        throw UsageError("--format csv is for history only");
    } else if (once && watch) {
        throw UsageError("--once and --watch cannot be combined");
    } else if (once) {
        command.mode = HeadlessCommand::Mode::once;
    } else if (watch) {
        command.mode = HeadlessCommand::Mode::watch;
    }
    return command;
}

std::string headlessUsage() {
    return "Usage: tallyglass [options]\n"
           "       tallyglass --once [--format text|json|waybar] [options]\n"
           "       tallyglass --watch [--format text|json|waybar] [options]\n"
           "       tallyglass history [--since DURATION] [--limit-id ID] [--format csv|json|text]\n"
           "                          [--history PATH]\n"
           "       tallyglass --help | --version\n"
           "\n"
           "Shows how much of the weekly Codex usage quota is left: in the system tray, or with\n"
           "--once or --watch on standard output. Options take their value as the next argument\n"
           "or joined: --poll-interval=60. history prints the stored readings (all of them\n"
           "unless --since limits them).\n"
           "\n" +
           optionsUsage() +
           "\n"
           "The status goes to standard output; log lines go to standard error (or the journal).\n";
}

std::string truncatedText(std::string_view text, std::size_t limit) {
    if (limit == 0) {
        return {};
    }
    std::size_t characters = 0;
    std::size_t cut = text.size();  // where the (limit)th character begins
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuationByte(text[i])) {
            continue;
        }
        if (characters == limit - 1) {
            cut = i;
        }
        if (++characters > limit) {
            return std::string(text.substr(0, cut)) + "\u2026";
        }
    }
    return std::string(text);
}

std::string singleLineText(std::string_view text, std::size_t limit) {
    std::string line;
    line.reserve(text.size());
    bool pendingSpace = false;
    for (char c : text) {
        if (isBlankOrControl(c)) {
            pendingSpace = !line.empty();
            continue;
        }
        if (pendingSpace) {
            line += ' ';
            pendingSpace = false;
        }
        line += c;
    }
    return truncatedText(line, limit);
}

std::string pangoEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string rfc3339(Instant instant) {
    const auto seconds = static_cast<std::time_t>(std::floor(secondsSinceEpoch(instant)));
    std::tm parts{};
    char text[64];
    if (::gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return {};
    }
    return text;
}

ordered_json statusJson(const MonitorView& monitor, const UpdaterView& updater, Instant now) {
    const StatusPopoverModel popover(monitor, updater, now);
    const MenuBarLimitPresentation menuBar(monitor.state);
    const auto& snapshot = monitor.state.snapshot();

    ordered_json object;
    object["state"] = rawName(monitor.state.kind());
    object["refreshing"] = monitor.isRefreshing;
    object["weeklyRemaining"] =
        snapshot ? ordered_json(DisplayFormatters::percentage(snapshot->remainingPercent))
                 : ordered_json(nullptr);
    object["remainingPercent"] =
        snapshot ? ordered_json(snapshot->remainingPercent) : ordered_json(nullptr);
    object["usedPercent"] = snapshot ? ordered_json(snapshot->usedPercent) : ordered_json(nullptr);
    object["resetsAt"] =
        snapshot ? ordered_json(rfc3339(snapshot->resetsAt)) : ordered_json(nullptr);
    object["checkedAt"] =
        snapshot ? ordered_json(rfc3339(snapshot->checkedAt)) : ordered_json(nullptr);
    object["limitId"] = snapshot ? ordered_json(truncatedText(snapshot->limitId, kJsonTextLimit))
                                 : ordered_json(nullptr);
    object["limitName"] = snapshot ? textOrNull(snapshot->limitName) : ordered_json(nullptr);
    object["planType"] = snapshot ? textOrNull(snapshot->planType) : ordered_json(nullptr);
    object["resetText"] = popover.row("resetTimeValue")->title;
    if (popover.resetCredits) {
        const auto& credits = *popover.resetCredits;
        ordered_json summary;
        summary["availableCount"] = snapshot->resetCredits->availableCount;
        summary["countText"] = credits.countText;
        summary["expiryText"] = textOrNull(credits.expiryText);
        summary["alert"] = credits.expiryAlert ? ordered_json(rawValue(credits.expiryAlert->level))
                                               : ordered_json(nullptr);
        object["resetCredits"] = std::move(summary);
    } else {
        object["resetCredits"] = nullptr;
    }
    if (snapshot && snapshot->shortWindow) {
        const auto& window = *snapshot->shortWindow;
        ordered_json shortWindow;
        shortWindow["remainingPercent"] = window.remainingPercent;
        shortWindow["usedPercent"] = window.usedPercent;
        shortWindow["windowMinutes"] = window.windowDurationMins;
        shortWindow["resetsAt"] = rfc3339(window.resetsAt);
        shortWindow["text"] = popover.row("shortWindowValue")->title;
        object["shortWindow"] = std::move(shortWindow);
    } else {
        object["shortWindow"] = nullptr;
    }
    object["pace"] = paceJson(monitor, popover);
    object["limitReached"] =
        snapshot ? textOrNull(snapshot->rateLimitReachedType) : ordered_json(nullptr);
    object["source"] = truncatedText(popover.row("sourcePathValue")->title, kJsonTextLimit);
    object["sourcePath"] = truncatedText(monitor.sourcePath, kJsonTextLimit);
    object["notifications"] = popover.row("notificationStateValue")->title;
    object["notificationState"] = rawName(monitor.notificationState);
    object["build"] = monitor.buildIdentity.displayText();
    const auto* lastCheck = popover.row("lastCheckValue");
    object["lastCheck"] = lastCheck ? ordered_json(lastCheck->title) : ordered_json(nullptr);
    object["lastError"] = textOrNull(monitor.lastError);
    ordered_json bar;
    bar["filledCells"] = menuBar.filledCells;
    bar["band"] = rawName(menuBar.band);
    bar["accessibilityValue"] = menuBar.accessibilityValue;
    bar["fraction"] = menuBar.fraction;
    object["menuBar"] = std::move(bar);
    return object;
}

std::vector<std::string> statusLines(const MonitorView& monitor, const UpdaterView& updater,
                                     Instant now) {
    const StatusPopoverModel popover(monitor, updater, now);
    auto lines = popover.statusTexts();
    // What blocks Codex leads, above the weekly figure it would otherwise read as usable.
    if (popover.limitAlarm) {
        if (auto alarm = std::find(lines.begin(), lines.end(), *popover.limitAlarm);
            alarm != lines.end()) {
            std::rotate(lines.begin(), alarm, alarm + 1);
        }
    }
    for (auto& line : lines) {
        line = singleLineText(line);
    }
    return lines;
}

ordered_json waybarJson(const MonitorView& monitor, const UpdaterView& updater, Instant now) {
    const MenuBarLimitPresentation menuBar(monitor.state);
    const auto& snapshot = monitor.state.snapshot();
    std::string tooltip;
    for (const auto& line : statusLines(monitor, updater, now)) {
        if (!tooltip.empty()) {
            tooltip += '\n';
        }
        tooltip += pangoEscaped(line);
    }
    ordered_json object;
    object["text"] = pangoEscaped(
        snapshot ? DisplayFormatters::percentage(snapshot->remainingPercent) : std::string("--"));
    object["alt"] = rawName(menuBar.band);
    // The band, and "limited" while the short window (or the bucket itself) blocks the user.
    ordered_json classes = ordered_json::array({rawName(menuBar.band)});
    if (snapshot && ((snapshot->shortWindow && snapshot->shortWindow->remainingPercent <= 0) ||
                     snapshot->rateLimitReachedType)) {
        classes.push_back("limited");
    }
    object["class"] = std::move(classes);
    object["tooltip"] = tooltip;
    object["percentage"] =
        snapshot ? static_cast<std::int64_t>(std::round(snapshot->remainingPercent)) : 0;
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
        case HeadlessFormat::csv:
            break;
    }
    std::string text;
    for (const auto& line : statusLines(monitor, updater, now)) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace tallyglass

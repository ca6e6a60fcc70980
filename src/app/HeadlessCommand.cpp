#include "app/HeadlessCommand.h"

#include <array>
#include <cmath>
#include <span>

#include "config/AppConfiguration.h"
#include "config/CommandLineOptions.h"

namespace tallyglass {
namespace {

// The formats each kind of output takes, as the usage and its errors list them.
constexpr std::array kStatusFormats = {HeadlessFormat::text, HeadlessFormat::json,
                                       HeadlessFormat::waybar};
constexpr std::array kHistoryFormats = {HeadlessFormat::text, HeadlessFormat::json,
                                        HeadlessFormat::csv};

std::string formatWords(std::span<const HeadlessFormat> formats, std::string_view separator,
                        std::string_view lastSeparator) {
    std::vector<std::string_view> words;
    for (auto format : formats) {
        words.push_back(formatName(format));
    }
    return joinedWords(words, separator, lastSeparator);
}

}  // namespace

std::optional<double> parseDuration(std::string_view text) {
    double unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            case 'w':
                unit = 7 * 86400;
                break;
            default:
                unit = 0;
        }
        if (unit != 0) {
            text.remove_suffix(1);
        } else {
            unit = 1;
        }
    }
    const auto value = parseWholeNumber(text);
    if (!value || !std::isfinite(*value * unit) || *value < 0) {
        return std::nullopt;
    }
    return *value * unit;
}

HeadlessCommand parseHeadlessCommand(const std::vector<std::string>& arguments) {
    HeadlessCommand command;
    bool once = false;
    bool watch = false;
    bool refresh = false;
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
                throw UsageError(missingChoiceMessage(*option));
            }
            const auto format = choiceValue<HeadlessFormat>(*option, *joined);
            if (!format) {
                throw UsageError(unknownChoiceMessage(*option, *joined));
            }
            command.format = *format;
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
        } else if (name == "--refresh") {
            refresh = true;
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
            throw UsageError("history prints " + formatWords(kHistoryFormats, ", ", " or "));
        }
        command.mode = HeadlessCommand::Mode::history;
    } else if (historyOnly) {
        throw UsageError(*historyOnly + " is for history only");
    } else if (command.format == HeadlessFormat::csv) {
        throw UsageError("--format " + std::string(formatName(HeadlessFormat::csv)) +
                         " is for history only");
    } else if (once && watch) {
        throw UsageError("--once and --watch cannot be combined");
    } else if (refresh && (once || watch)) {
        throw UsageError(std::string(once ? "--once" : "--watch") +
                         " and --refresh cannot be combined");
    } else if (refresh) {
        command.mode = HeadlessCommand::Mode::refresh;
    } else if (once) {
        command.mode = HeadlessCommand::Mode::once;
    } else if (watch) {
        command.mode = HeadlessCommand::Mode::watch;
    }
    return command;
}

std::string headlessUsage() {
    const auto status = formatWords(kStatusFormats, "|", "|");
    return "Usage: tallyglass [options]\n"
           "       tallyglass --once [--format " +
           status +
           "] [options]\n"
           "       tallyglass --watch [--format " +
           status +
           "] [options]\n"
           "       tallyglass history [--since DURATION] [--limit-id ID] [--format " +
           formatWords(kHistoryFormats, "|", "|") +
           "]\n"
           "                          [--history PATH]\n"
           "       tallyglass --refresh\n"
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

}  // namespace tallyglass

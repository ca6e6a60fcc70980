/*
 * Turns the command line into a HeadlessCommand and builds the usage text. parseHeadlessCommand
 * works in two stages: a loop over the arguments collects flags and values, throwing UsageError at
 * the first one it cannot take, and a chain of tests then settles on one mode or reports modes and
 * options that conflict. As conflicts wait for the second stage, the order in which the options
 * were typed does not decide the mode. main parses before it sets the log level or reads the
 * configuration, and answers a UsageError with exit status 2.
 */
#include "app/HeadlessCommand.h"

#include <array>
#include <cmath>
#include <span>

#include "config/AppConfiguration.h"
#include "config/CommandLineOptions.h"
#include "support/Text.h"
#include "text/Catalogue.h"

namespace tallyglass {
namespace {

using Catalogue::format;
using Catalogue::tr;

// The formats each kind of output takes, as the usage and its errors list them.
constexpr std::array kStatusFormats = {HeadlessFormat::text, HeadlessFormat::json,
                                       HeadlessFormat::waybar};
// The two arrays only feed messages and the usage. What is refused is decided by the waybar and
// csv tests in parseHeadlessCommand, so a change to either array needs a matching change there.
constexpr std::array kHistoryFormats = {HeadlessFormat::text, HeadlessFormat::json,
                                        HeadlessFormat::csv};

std::vector<std::string_view> formatWords(std::span<const HeadlessFormat> formats) {
    std::vector<std::string_view> words;
    for (auto format : formats) {
        // The vector keeps views, not copies, so formatName has to return text that outlives this
        // loop.
        words.push_back(formatName(format));
    }
    return words;
}

std::string formatChoices(std::span<const HeadlessFormat> formats) {
    return joinedWords(formatWords(formats), "|", "|");
}

// "--once and --watch cannot be combined".
UsageError notCombined(std::string_view first, std::string_view second) {
    // TRANSLATORS: {first} and {second} are modes as typed: "--once", "--watch", "history".
    return UsageError(format(tr("{first} and {second} cannot be combined"),
                             {{"first", std::string(first)}, {"second", std::string(second)}}));
}

UsageError forHistoryOnly(std::string_view option) {
    // TRANSLATORS: {option} is an option as typed, "--since" or "--format csv".
    return UsageError(
        format(tr("{option} is for history only"), {{"option", std::string(option)}}));
}

// The introduction's lines are at most this wide, in every language.
constexpr std::size_t kUsageWidth = 83;

}  // namespace

// The last character picks the unit and is cut off before the rest is read as a number: "90m"
// gives 90 * 60 = 5400, "2w" gives 2 * 604800 = 1209600.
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
                // Zero marks a last character that is no unit. The text then stays whole and
                // counts as seconds: "45" gives 45, while "5x" reaches parseWholeNumber with its x
                // still on.
                unit = 0;
        }
        if (unit != 0) {
            text.remove_suffix(1);
        } else {
            unit = 1;
        }
    }
    const auto value = parseWholeNumber(text);
    // The product is tested, not just the number, because multiplying a finite value by the unit
    // can still overflow to infinity.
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
            // Only the first "history" is the command word; a second one falls through to the
            // unknown-argument error. One that follows an option taking a value never gets here,
            // as it was consumed as that value.
            if (argument == "history" && !history) {
                history = true;
                continue;
            }
            throw UsageError(
                format(tr("unknown argument \"{argument}\""), {{"argument", argument}}));
        }
        const std::string_view name = option->name;
        if (!option->takesValue()) {
            if (joined) {
                // TRANSLATORS: {option} is a flag as typed, "--once".
                throw UsageError(
                    format(tr("{option} takes no value"), {{"option", std::string(name)}}));
            }
        } else if (!joined && i + 1 < arguments.size()) {
            // Advancing i here keeps the value from being read as an argument of its own, also for
            // settings this parser otherwise skips. In "--since --once" the value is "--once",
            // which fails as a duration. An option at the very end leaves joined empty, and the
            // branches below that need a value report it.
            joined = arguments[++i];  // its value, whatever it holds
        }
        if (name == "--format") {
            if (!joined) {
                throw UsageError(missingChoiceMessage(*option));
            }
            // Until the end of this branch the variable hides Catalogue::format, so a message
            // built here cannot call that function by its short name.
            const auto format = choiceValue<HeadlessFormat>(*option, *joined);
            if (!format) {
                throw UsageError(unknownChoiceMessage(*option, *joined));
            }
            command.format = *format;
        } else if (name == "--since") {
            // A missing value and an unreadable one both end as nullopt and so share one message.
            command.since = joined ? parseDuration(*joined) : std::nullopt;
            if (!command.since) {
                throw UsageError(tr("--since needs a duration such as 90m, 12h, 7d or 2w"));
            }
            // A later option overwrites an earlier one, so "--since 7d --limit-id x" without
            // history is reported as --limit-id.
            historyOnly = std::string(name);
        } else if (name == "--limit-id") {
            if (!joined || joined->empty()) {
                throw UsageError(tr("--limit-id needs a limit's id"));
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
    // The order of these tests is the precedence: help wins over version, and both win over any
    // conflict below, so "--help --once --watch" prints the usage. Errors thrown in the loop still
    // come first.
    if (help) {
        command.mode = HeadlessCommand::Mode::help;
    } else if (version) {
        command.mode = HeadlessCommand::Mode::version;
    } else if (history && (once || watch)) {
        throw notCombined(once ? "--once" : "--watch", "history");
    } else if (history) {
        if (command.format == HeadlessFormat::waybar) {
            // TRANSLATORS: {formats} is "text, json or csv".
            throw UsageError(format(tr("history prints {formats}"),
                                    {{"formats", alternativesText(formatWords(kHistoryFormats))}}));
        }
        command.mode = HeadlessCommand::Mode::history;
    } else if (historyOnly) {
        // The tests from here on run only without the history word. This one precedes the csv
        // test, so "--since 7d --format csv" names --since.
        throw forHistoryOnly(*historyOnly);
    } else if (command.format == HeadlessFormat::csv) {
        throw forHistoryOnly("--format " + std::string(formatName(HeadlessFormat::csv)));
    } else if (once && watch) {
        throw notCombined("--once", "--watch");
    } else if (refresh && (once || watch)) {
        throw notCombined(once ? "--once" : "--watch", "--refresh");
    } else if (refresh) {
        command.mode = HeadlessCommand::Mode::refresh;
    } else if (once) {
        command.mode = HeadlessCommand::Mode::once;
    } else if (watch) {
        // With no mode flag the mode stays none, even if --format was given, and main then starts
        // the tray program.
        command.mode = HeadlessCommand::Mode::watch;
    }
    return command;
}

std::string headlessUsage() {
    const auto status = formatChoices(kStatusFormats);
    // TRANSLATORS: the placeholder of the synopsis lines, "tallyglass [options]".
    const auto options = "[" + tr("options") + "]";
    // TRANSLATORS: begins the synopsis; the lines after it align under the program's name.
    const auto heading = tr("Usage:") + " ";
    // Measured in display columns, not bytes, because a translated heading may hold multibyte
    // characters and the lines below must still align.
    const std::string indent(displayWidth(heading), ' ');
    const std::string historyLine = "tallyglass history ";
    std::string text = heading + "tallyglass " + options + "\n";
    text += indent + "tallyglass --once [--format " + status + "] " + options + "\n";
    text += indent + "tallyglass --watch [--format " + status + "] " + options + "\n";
    text += indent + historyLine + "[--since DURATION] [--limit-id ID] [--format " +
            formatChoices(kHistoryFormats) + "]\n";
    // Continues the history synopsis under its first option. historyLine is plain ASCII, so its 19
    // bytes are also 19 columns.
    text += indent + std::string(historyLine.size(), ' ') + "[--history PATH]\n";
    text += indent + "tallyglass --refresh\n";
    text += indent + "tallyglass --help | --version\n\n";
    text += wrappedParagraph(
        tr("Shows how much of the weekly Codex usage quota is left: in the system tray, or with "
           "--once or --watch on standard output. Options take their value as the next "
           "argument or joined: --poll-interval=60. history prints the stored readings (all of "
           "them unless --since limits them)."),
        kUsageWidth);
    text += "\n" + optionsUsage() + "\n";
    // One line, as the option descriptions are.
    text += tr("The status goes to standard output; log lines go to standard error (or the "
               "journal).") +
            "\n";
    return text;
}

}  // namespace tallyglass

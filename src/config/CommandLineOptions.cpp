/*
 * Holds the table of command-line options and everything that is derived from it: matching
 * arguments, looking up values, wording errors and printing the usage text. A lookup starts from a
 * row of kOptions, found by findOption(), and settingText() then combines the arguments with the
 * row's variable. Because the messages and the usage text read the same rows, a change to a row's
 * names, choices or variable shows up in them without further edits. The tables are constant and
 * the functions keep no state, so calls may come in any order.
 */
#include "config/CommandLineOptions.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "config/NotificationPermissionState.h"
#include "support/LogLevel.h"
#include "support/Text.h"
#include "text/Catalogue.h"

namespace tallyglass {
namespace {

using Catalogue::format;
using Catalogue::marked;
using Catalogue::tr;

// Each vocabulary is written here once; the parsers, the errors, the usage text and the
// completions read it from the option's row.
constexpr std::array<std::string_view, 4> kFormats = {"text", "json", "waybar", "csv"};
// formatName() uses the enumerator's value as an index into kFormats, so both must list the
// formats in the same order. The check catches a differing count, with csv last, but not two
// swapped names.
static_assert(static_cast<std::size_t>(HeadlessFormat::csv) + 1 == kFormats.size());
constexpr std::array<std::string_view, 3> kTrayThemes = {"auto", "light", "dark"};

using enum OptionValueKind;

// Add a row where it belongs in the usage text; keep each row on its own lines.
constexpr std::array kOptions = {
    CommandLineOption{
        .name = "--once",
        .help = marked("read once, print the status, exit 0 when ready, 1 when failed"),
        .group = OptionGroup::command},
    CommandLineOption{
        .name = "--watch",
        .help = marked("keep monitoring; print the status whenever it settles on a change"),
        .group = OptionGroup::command},
    CommandLineOption{
        .name = "--refresh",
        .help = marked("ask every running Tallyglass of this user to refresh now; exit 1 "
                       "when none runs"),
        .group = OptionGroup::command},
    CommandLineOption{
        .name = "--format",
        .valueKind = choice,
        .choices = kFormats,
        .help = marked("output format (default text; csv for history only, waybar not)"),
        .group = OptionGroup::command},
    CommandLineOption{
        .name = "--since",
        .valueKind = text,
        .valueName = "DURATION",
        .help = marked("history: only the readings of the last DURATION (90m, 12h, 7d, 2w)"),
        .group = OptionGroup::command},
    CommandLineOption{.name = "--limit-id",
                      .valueKind = text,
                      .valueName = "ID",
                      .help = marked("history: only the readings of this limit (codex, ...)"),
                      .group = OptionGroup::command},
    CommandLineOption{.name = "--help",
                      .shortName = "-h",
                      .help = marked("show this help and exit"),
                      .group = OptionGroup::command},
    CommandLineOption{.name = "--version",
                      .help = marked("show the version and exit"),
                      .group = OptionGroup::command},

    CommandLineOption{.name = "--codex-path",
                      .valueKind = path,
                      .valueName = "PATH",
                      .variable = "TALLYGLASS_CODEX_PATH",
                      .help = marked("the Codex executable to run")},
    CommandLineOption{.name = "--fixture",
                      .valueKind = path,
                      .valueName = "PATH",
                      .variable = "TALLYGLASS_FIXTURE",
                      .help = marked("read this rate-limit file instead of running Codex")},
    CommandLineOption{.name = "--history",
                      .valueKind = path,
                      .valueName = "PATH",
                      .variable = "TALLYGLASS_HISTORY_PATH",
                      .help = marked("keep the readings in this file (also with --fixture)")},
    CommandLineOption{.name = "--no-history",
                      .variable = "TALLYGLASS_HISTORY",
                      .variableValue = "0",
                      .help = marked("keep no readings on disk")},
    CommandLineOption{.name = "--notification-state",
                      .valueKind = choice,
                      .valueName = "STATE",
                      .choices = kNotificationPermissionStateNames,
                      .variable = "TALLYGLASS_NOTIFICATION_STATE",
                      .help = marked("pretend this notification permission and post nothing")},
    CommandLineOption{.name = "--poll-interval",
                      .valueKind = number,
                      .valueName = "SECONDS",
                      .variable = "TALLYGLASS_POLL_INTERVAL",
                      .help = marked("time between readings (default 300, at least 5)")},
    CommandLineOption{.name = "--disable-codex-fallbacks",
                      .variable = "TALLYGLASS_DISABLE_CODEX_FALLBACKS",
                      .variableValue = "1",
                      .help = marked("look for Codex only at the configured path")},
    CommandLineOption{.name = "--keep-codex-running",
                      .variable = "TALLYGLASS_KEEP_CODEX_RUNNING",
                      .variableValue = "1",
                      .help = marked("keep Codex running between readings (costs its memory)")},
    CommandLineOption{.name = "--update-feed",
                      .valueKind = text,
                      .valueName = "URL",
                      .variable = "TALLYGLASS_UPDATE_FEED",
                      .help = marked("check for updates in this https feed (tray only)")},
    CommandLineOption{
        .name = "--tray-theme",
        .valueKind = choice,
        .choices = kTrayThemes,
        .variable = "TALLYGLASS_TRAY_THEME",
        .help = marked("the panel's shade for the glyph; auto finds out (tray only)")},

    CommandLineOption{.name = "--verbose",
                      .shortName = "-v",
                      .variable = "TALLYGLASS_LOG_LEVEL",
                      .variableChoices = kLogLevelNames,
                      .help = marked("log info lines too; twice for debug lines"),
                      .group = OptionGroup::logging},
};

constexpr std::array kCommandWords = {
    CommandWord{.name = "history", .help = "print the stored readings"},
};

// Picks what the usage text shows after "VARIABLE=". A fixed value comes first ("0" for
// --no-history), then the variable's own words (the level names for --verbose), and otherwise the
// same text as the option's value, such as SECONDS.
std::string variableValueText(const CommandLineOption& option) {
    if (!option.variableValue.empty()) {
        return std::string(option.variableValue);
    }
    if (!option.variableChoices.empty()) {
        return joinedWords(option.variableChoices, "|", "|");
    }
    return option.valueText();
}

// The headings are translated on each call and not stored, so they follow the language in force
// when the usage text is built.
std::string groupHeading(OptionGroup group) {
    switch (group) {
        case OptionGroup::command:
            return tr("Modes and output:");
        case OptionGroup::setting:
            return tr("Settings (each also read from its environment variable; the option wins):");
        case OptionGroup::logging:
            return tr(
                "Logging (warnings and errors only by default; info lines too under the "
                "journal):");
    }
    return {};
}

}  // namespace

std::string_view formatName(HeadlessFormat format) {
    // at() throws for a value outside the table, where [] would read past its end.
    return kFormats.at(static_cast<std::size_t>(format));
}

std::string CommandLineOption::valueText() const {
    // A row without a placeholder name shows its choices instead: --format gives
    // "text|json|waybar|csv".
    return valueName.empty() ? choiceList(*this, "|", "|") : std::string(valueName);
}

std::string joinedWords(std::span<const std::string_view> words, std::string_view separator,
                        std::string_view lastSeparator) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            // The last separator goes before the final word only: a, b, c with ", " and " or "
            // gives "a, b or c". With two words it is the only one used, and one word gets none.
            text += i + 1 == words.size() ? lastSeparator : separator;
        }
        text += words[i];
    }
    return text;
}

std::string choiceList(const CommandLineOption& option, std::string_view separator,
                       std::string_view lastSeparator) {
    return joinedWords(option.choices, separator, lastSeparator);
}

// The comparison is exact, case included: in kFormats "waybar" gives 2 and "Waybar" gives nothing.
// Callers can use the index as an enumerator's value only while the words keep the enumeration's
// order.
std::optional<std::size_t> wordIndex(std::span<const std::string_view> words,
                                     std::string_view value) {
    const auto found = std::find(words.begin(), words.end(), value);
    if (found == words.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - words.begin());
}

std::string alternativesText(std::span<const std::string_view> words) {
    // With fewer than two words there is nothing to put around "or". The early return also
    // protects the code below, where size() - 1 and back() need a non-empty list.
    if (words.size() < 2) {
        return joinedWords(words, "", "");
    }
    // TRANSLATORS: the last of some choices: {items} is "text, json, waybar" (joined by
    // commas), {last} is "csv".
    return format(tr("{items} or {last}"),
                  {{"items", joinedWords(words.first(words.size() - 1), ", ", ", ")},
                   {"last", std::string(words.back())}});
}

std::string missingChoiceMessage(const CommandLineOption& option) {
    // TRANSLATORS: {option} is "--format"; {values} the choices, "text, json, waybar or csv".
    return format(
        tr("{option} needs a value: {values}"),
        {{"option", std::string(option.name)}, {"values", alternativesText(option.choices)}});
}

// The given value is quoted and escaped, so an empty one shows as "" and control characters cannot
// disturb the terminal line.
std::string unknownChoiceMessage(const CommandLineOption& option, std::string_view value) {
    // TRANSLATORS: {option} is "--format"; {value} is what was given, in quotes; {values} the
    // choices, "text, json, waybar, csv".
    return format(tr("unknown {option} value {value}; accepted values: {values}"),
                  {{"option", std::string(option.name)},
                   {"value", quotedForMessage(value)},
                   {"values", choiceList(option, ", ", ", ")}});
}

// A piece of a sentence, made to stand as the problem in ignoredValueWarning(). Like that warning
// it is plain English and does not go through the catalogue.
std::string notOneOfProblem(std::span<const std::string_view> words) {
    return "is not one of " + joinedWords(words, ", ", ", ");
}

bool CommandLineOption::isNamed(std::string_view argument) const {
    // The emptiness check matters: without it an empty argument would equal the empty shortName of
    // a row that has none, and would match that option.
    return argument == name || (!shortName.empty() && argument == shortName);
}

std::span<const CommandWord> commandWords() {
    return kCommandWords;
}

// The span refers to the constant table, so it and pointers to its rows stay valid for the whole
// run.
std::span<const CommandLineOption> commandLineOptions() {
    return kOptions;
}

// Accepts the long or the short name and returns the first row that matches, or null. A joined
// "--name=value" is not found here; matchOption() takes it apart first.
const CommandLineOption* findOption(std::string_view name) {
    for (const auto& option : kOptions) {
        if (option.isNamed(name)) {
            return &option;
        }
    }
    return nullptr;
}

OptionMatch matchOption(std::string_view argument) {
    if (const auto* option = findOption(argument)) {
        return {option, std::nullopt};
    }
    if (argument.starts_with("--")) {
        // Cuts at the first '=', so "--fixture=/a=b" gives the value "/a=b", and "--format=" gives
        // an empty text, which differs from no value at all. Short names are not split. Whether
        // the option takes a value is not checked here, so "--once=1" matches too and the caller
        // has to decide.
        if (auto equals = argument.find('='); equals != std::string_view::npos) {
            if (const auto* option = findOption(argument.substr(0, equals))) {
                return {option, std::string(argument.substr(equals + 1))};
            }
        }
    }
    return {};
}

ArgumentValue argumentValue(const CommandLineOption& option,
                            const std::vector<std::string>& arguments) {
    // The first occurrence decides and later ones are ignored. The element after the name is taken
    // as it is, even if it looks like another option.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const std::string_view argument = *it;
        if (option.isNamed(argument)) {
            if (std::next(it) == arguments.end()) {
                // The name is the last element, so there is nothing to take. This is flagged
                // separately because settingText() warns about it, whereas an absent option is
                // silent.
                return {std::nullopt, true};
            }
            return {*std::next(it), false};
        }
        // The size test comes first so that the index is within the argument. The '=' test keeps
        // longer names apart: for --history, 9 characters long, "--history=/a" has '=' at index 9
        // and gives "/a", while "--history-x" does not match.
        if (argument.size() > option.name.size() && argument.starts_with(option.name) &&
            argument[option.name.size()] == '=') {
            return {std::string(argument.substr(option.name.size() + 1)), false};
        }
    }
    return {};
}

int flagCount(const CommandLineOption& option, const std::vector<std::string>& arguments) {
    // Only elements that are exactly one of the option's names count, in either spelling; a joined
    // form such as "--verbose=1" does not.
    return static_cast<int>(std::count_if(arguments.begin(), arguments.end(),
                                          [&](const auto& a) { return option.isNamed(a); }));
}

// Finds the raw text of a setting and where it came from, which callers use to name the culprit in
// a warning. The value itself is not judged here.
std::optional<SettingText> settingText(const CommandLineOption& option,
                                       const Environment& environment,
                                       const std::vector<std::string>& arguments,
                                       std::string_view otherwise,
                                       std::vector<std::string>& warnings) {
    auto fromArguments = argumentValue(option, arguments);
    // This tests for presence and not for content, so an empty option value still wins over the
    // variable.
    if (fromArguments.value) {
        return SettingText{std::move(*fromArguments.value), option.name};
    }
    std::optional<SettingText> fromVariable;
    if (!option.variable.empty()) {
        if (auto it = environment.find(std::string(option.variable)); it != environment.end()) {
            fromVariable = SettingText{it->second, option.variable};
        }
    }
    // Comes after the variable's lookup because the line names what is used instead. With
    // "--fixture" as the last argument and TALLYGLASS_FIXTURE set, it reads "--fixture has no
    // value; using TALLYGLASS_FIXTURE"; without the variable it ends in the caller's otherwise
    // text.
    if (fromArguments.missingValue) {
        warnings.push_back(std::string(option.name) + " has no value; using " +
                           (fromVariable ? std::string(option.variable) : std::string(otherwise)));
    }
    return fromVariable;
}

std::string quotedForMessage(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        // char may be signed, and a UTF-8 byte from 0x80 up would then be negative and pass for a
        // control character. As unsigned it reaches the last branch and is kept, so accented text
        // stays readable.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            // Room enough for the four characters of an escape and the NUL: a tab becomes \x09.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

// Puts the pieces together as, for example: TALLYGLASS_POLL_INTERVAL value "2" is below the
// minimum of 5 seconds; using 5. The problem text must therefore begin with its verb.
std::string ignoredValueWarning(std::string_view origin, std::string_view value,
                                std::string_view problem, std::string_view used) {
    return std::string(origin) + " value " + quotedForMessage(value) + " " + std::string(problem) +
           "; using " + std::string(used);
}

std::string optionsUsage() {
    constexpr std::size_t kColumn = 30;
    std::string text;
    // This list sets the order of the sections, and within one the rows keep the table's order. A
    // row whose group is not listed here would not be printed.
    for (auto group : {OptionGroup::command, OptionGroup::setting, OptionGroup::logging}) {
        std::string block;
        for (const auto& option : kOptions) {
            if (option.group != group) {
                continue;
            }
            std::string left = "  ";
            if (!option.shortName.empty()) {
                left += std::string(option.shortName) + ", ";
            }
            left += option.name;
            if (option.takesValue()) {
                left += " " + option.valueText();
            }
            // The help text starts at column 30 with at least two blanks before it. "
            // --poll-interval SECONDS" is 25 wide and is padded; "  --format text|json|waybar|csv"
            // is 31 wide, so its help moves to the next line, indented to the same column.
            left = displayWidth(left) + 2 <= kColumn ? paddedToWidth(left, kColumn)
                                                     : left + "\n" + std::string(kColumn, ' ');
            // The table's texts are literals, each ended by its NUL.
            block += left + tr(option.help.data()) + "\n";
            // Only a row that shows a placeholder needs its choices spelled out, as
            // --notification-state does with STATE. A row without one already lists them beside
            // its name.
            if (option.valueKind == choice && !option.valueName.empty()) {
                block += std::string(kColumn, ' ') + "(" + choiceList(option, ", ", ", ") + ")\n";
            }
            if (!option.variable.empty()) {
                block += std::string(kColumn, ' ') + std::string(option.variable) + "=" +
                         variableValueText(option) + "\n";
            }
        }
        if (!block.empty()) {
            // The blank line goes in front of each section but the first, so the text neither
            // starts nor ends with one.
            text += (text.empty() ? "" : "\n") + groupHeading(group) + "\n" + block;
        }
    }
    return text;
}

}  // namespace tallyglass

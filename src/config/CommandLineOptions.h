#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyglass {

using Environment = std::map<std::string, std::string>;

// The --format values, in the order of the option's choices.
enum class HeadlessFormat { text, json, waybar, csv };
// "text", "json", ...: the word of the table.
std::string_view formatName(HeadlessFormat format);

// Where an option's row appears in the usage text.
enum class OptionGroup {
    command,  // what the program does and how it prints: --once, --format, --help
    setting,  // a setting that also has an environment variable
    logging,
};

// What an option's value is, for the usage text and shell completion.
enum class OptionValueKind {
    none,  // a flag
    path,  // a file path
    number,
    choice,  // one of `choices`
    text,    // anything else (a web address, ...)
};

// One row of the command-line table. Every option the program accepts has exactly one row: the
// parsers, the usage text, the shell completions and the manual page are all read from it.
struct CommandLineOption {
    std::string_view name{};       // "--poll-interval"
    std::string_view shortName{};  // "-v", or empty
    OptionValueKind valueKind = OptionValueKind::none;
    // "SECONDS", "STATE"; empty for a flag, and for a choice that shows its values ("a|b|c").
    std::string_view valueName{};
    // The accepted values of a choice. Values that stand for an enumeration are listed in its
    // enumerators' order.
    std::span<const std::string_view> choices{};
    std::string_view variable{};  // "TALLYGLASS_POLL_INTERVAL", or empty
    // What the variable holds where it differs from valueText: a fixed text ("1"), or the values
    // of a flag's variable (--verbose's log levels, in their enumerators' order).
    std::string_view variableValue{};
    std::span<const std::string_view> variableChoices{};
    // One line, lower case, no final full stop; marked for the catalogue, which the usage text
    // translates it with.
    std::string_view help{};
    OptionGroup group = OptionGroup::setting;

    bool takesValue() const { return valueKind != OptionValueKind::none; }
    // The value as the usage text and completions name it: valueName, else the choices joined
    // by "|"; empty for a flag.
    std::string valueText() const;
    // Either name, exactly.
    bool isNamed(std::string_view argument) const;
};

// A word that selects a command instead of the status ("tallyglass history").
struct CommandWord {
    std::string_view name{};
    std::string_view help{};  // one line, lower case, no final full stop
};
std::span<const CommandWord> commandWords();

// Every option, in the order the usage text lists them.
std::span<const CommandLineOption> commandLineOptions();
// The row named name (long or short); nullptr when there is none. Not for user input with an
// "=value" part: use matchOption for that.
const CommandLineOption* findOption(std::string_view name);

// One argument read against the table: "--name", "-n", or "--name=value".
struct OptionMatch {
    const CommandLineOption* option = nullptr;  // nullptr: not an option of the table
    std::optional<std::string> joinedValue;     // the text after the first "=" of "--name=..."
};
OptionMatch matchOption(std::string_view argument);

// The words joined: separator between them, lastSeparator before the last.
std::string joinedWords(std::span<const std::string_view> words, std::string_view separator,
                        std::string_view lastSeparator);
// The values of an option's choices joined: choiceList(option, ", ", " or ") is
// "text, json, waybar or csv".
std::string choiceList(const CommandLineOption& option, std::string_view separator,
                       std::string_view lastSeparator);
// The position of value among the words (exact, case-sensitive); nothing otherwise.
std::optional<std::size_t> wordIndex(std::span<const std::string_view> words,
                                     std::string_view value);
// The enumerator at value's position, for words listed in their enumeration's order.
template <typename Enum>
std::optional<Enum> wordValue(std::span<const std::string_view> words, std::string_view value) {
    if (auto index = wordIndex(words, value)) {
        return static_cast<Enum>(*index);
    }
    return std::nullopt;
}
template <typename Enum>
std::optional<Enum> choiceValue(const CommandLineOption& option, std::string_view value) {
    return wordValue<Enum>(option.choices, value);
}
// The words as alternatives, in the catalogue's language: "text, json, waybar or csv".
std::string alternativesText(std::span<const std::string_view> words);
// The errors of a choice given on the command line, in the catalogue's language: "--format needs
// a value: text, json, waybar or csv", "unknown --format value "yaml"; accepted values: text,
// json, waybar, csv".
std::string missingChoiceMessage(const CommandLineOption& option);
std::string unknownChoiceMessage(const CommandLineOption& option, std::string_view value);
// The problem of a setting's value that is none of the words, for ignoredValueWarning: "is not
// one of auto, light, dark".
std::string notOneOfProblem(std::span<const std::string_view> words);

// What one occurrence of an option gave: the joined text, else the element after it, whatever it
// holds ("", or text starting with "--").
struct ArgumentValue {
    std::optional<std::string> value;
    bool missingValue = false;  // the option occurred as the last element, without "=value"
};

// The first occurrence of the option (long name, "--name=value", or short name) and its value;
// later repetitions are ignored. Each option is looked up on its own, so in "--fixture
// --poll-interval 9" the fixture path is "--poll-interval".
ArgumentValue argumentValue(const CommandLineOption& option,
                            const std::vector<std::string>& arguments);
// How many elements equal either name of the flag, wherever they stand.
int flagCount(const CommandLineOption& option, const std::vector<std::string>& arguments);

// The text a setting takes: the option's value if it gives one, else its variable's. The option
// wins even when its value then turns out to be empty or invalid. `origin` names where the text
// came from ("--poll-interval" or "TALLYGLASS_POLL_INTERVAL") for warnings.
struct SettingText {
    std::string text;
    std::string_view origin;
};
// An option given without its value adds a warning that says what is used instead: the variable
// when it is set, else `otherwise`.
std::optional<SettingText> settingText(const CommandLineOption& option,
                                       const Environment& environment,
                                       const std::vector<std::string>& arguments,
                                       std::string_view otherwise,
                                       std::vector<std::string>& warnings);

// The warning for a value that is ignored: `--poll-interval value "abc" is not a number of
// seconds; using 300`. The value is quoted with control characters escaped, so it stays one line.
std::string ignoredValueWarning(std::string_view origin, std::string_view value,
                                std::string_view problem, std::string_view used);
// Text in double quotes, with quotes, backslashes and control characters escaped.
std::string quotedForMessage(std::string_view text);

// The usage text's option lists, one block per group, as the table says, in the catalogue's
// language; the descriptions stand in one column whatever the width of their translations.
std::string optionsUsage();

}  // namespace tallyglass

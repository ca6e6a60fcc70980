/*
 * Checks the table of command line options and the functions that read it: lookup, matching of
 * arguments, the choice between option, environment and default, and the wording of messages and
 * usage. The first test holds the table's rows to their rules, and the later ones build on that by
 * taking rows through findOption and dereferencing them unchecked. Expected texts are written out
 * in full, so a changed wording or a reordered list of choices shows up here.
 */
#include <set>

#include <gtest/gtest.h>

#include "config/CommandLineOptions.h"
#include "support/LogLevel.h"

namespace tallyglass {
namespace {

TEST(CommandLineOptionsTest, EveryRowIsCompleteAndNamedOnce) {
    std::set<std::string_view> names;
    std::set<std::string_view> variables;
    for (const auto& option : commandLineOptions()) {
        SCOPED_TRACE(option.name);
        EXPECT_TRUE(option.name.starts_with("--"));
        // Long and short names go into one set, so a short name that repeats any earlier name
        // fails too.
        EXPECT_TRUE(names.insert(option.name).second);
        if (!option.shortName.empty()) {
            // A dash and one letter, as in "-v".
            EXPECT_EQ(option.shortName.size(), 2u);
            EXPECT_TRUE(names.insert(option.shortName).second);
        }
        if (!option.variable.empty()) {
            EXPECT_TRUE(option.variable.starts_with("TALLYGLASS_"));
            EXPECT_TRUE(variables.insert(option.variable).second);
            // A flag's variable says what it holds.
            EXPECT_TRUE(option.takesValue() || !option.variableValue.empty() ||
                        !option.variableChoices.empty());
        }
        if (option.takesValue()) {
            EXPECT_FALSE(option.valueText().empty());
        } else {
            EXPECT_TRUE(option.valueName.empty());
            EXPECT_TRUE(option.choices.empty());
        }
        if (option.valueKind == OptionValueKind::choice) {
            EXPECT_FALSE(option.choices.empty());
        }
        EXPECT_FALSE(option.help.empty());
        // Help is one unbroken line without a final full stop; the usage test below looks for it
        // as one piece of text.
        EXPECT_EQ(option.help.find('\n'), std::string_view::npos);
        EXPECT_FALSE(option.help.ends_with('.'));
        // Compares addresses: findOption has to point into the table itself, not at a copy of the
        // row.
        EXPECT_EQ(findOption(option.name), &option);
    }
}

TEST(CommandLineOptionsTest, ChoicesReadInTheirEnumerationsOrderAndWordTheirErrors) {
    const auto& format = *findOption("--format");
    // Each value goes to its word through formatName and back through choiceValue, so the two have
    // to agree on every format.
    for (auto value : {HeadlessFormat::text, HeadlessFormat::json, HeadlessFormat::waybar,
                       HeadlessFormat::csv}) {
        EXPECT_EQ(choiceValue<HeadlessFormat>(format, formatName(value)), value);
    }
    const auto& verbose = *findOption("--verbose");
    for (auto level : {LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error}) {
        // The words belong to the variable and not to the flag, whose own choices are empty, so
        // the list is passed to wordValue directly.
        EXPECT_EQ(wordValue<LogLevel>(verbose.variableChoices, logLevelName(level)), level);
    }
    // Matching respects case, and empty text is no choice.
    EXPECT_EQ(choiceValue<HeadlessFormat>(format, "JSON"), std::nullopt);
    EXPECT_EQ(choiceValue<HeadlessFormat>(format, ""), std::nullopt);

    EXPECT_EQ(format.valueText(), "text|json|waybar|csv");
    EXPECT_EQ(findOption("--notification-state")->valueText(), "STATE");
    EXPECT_EQ(missingChoiceMessage(format), "--format needs a value: text, json, waybar or csv");
    // The line break inside the value comes out as \x0a, which keeps the message on one line.
    EXPECT_EQ(unknownChoiceMessage(format, "ya\nml"),
              R"(unknown --format value "ya\x0aml"; accepted values: text, json, waybar, csv)");
    EXPECT_EQ(notOneOfProblem(findOption("--tray-theme")->choices),
              "is not one of auto, light, dark");
}

TEST(CommandLineOptionsTest, MatchesNamesAndJoinedValues) {
    struct Row {
        std::string_view argument;
        std::string_view option;  // empty: no match
        std::optional<std::string> joined;
    };
    // The first "=" ends the name, so "--fixture=/a=b" joins "/a=b". "--fixture=" joins an empty
    // text, which is not the same as nullopt. Short names take no joined value, so "-v=1" matches
    // nothing.
    const Row rows[] = {
        {"--fixture", "--fixture", std::nullopt},
        {"--fixture=/a=b", "--fixture", "/a=b"},
        {"--fixture=", "--fixture", ""},
        {"-v", "--verbose", std::nullopt},
        {"-h", "--help", std::nullopt},
        {"--once=yes", "--once", "yes"},
        {"-v=1", "", std::nullopt},
        {"--fixtur", "", std::nullopt},
        {"--fixture-x=1", "", std::nullopt},
        {"=--fixture", "", std::nullopt},
        {"fixture", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argument);
        auto match = matchOption(row.argument);
        // A null option means no match and is compared as an empty name.
        EXPECT_EQ(match.option ? match.option->name : std::string_view(), row.option);
        EXPECT_EQ(match.joinedValue, row.joined);
    }
}

TEST(CommandLineOptionsTest, ArgumentValueTakesTheFirstOccurrence) {
    const auto& fixture = *findOption("--fixture");
    using Arguments = std::vector<std::string>;
    // The word after the option is its value even when it looks like an option itself.
    EXPECT_EQ(argumentValue(fixture, Arguments{"p", "--fixture", "--once"}).value, "--once");
    // Joined or separate makes no difference to precedence: the earlier of the two forms gives the
    // value.
    EXPECT_EQ(argumentValue(fixture, Arguments{"p", "--fixture=a", "--fixture", "b"}).value, "a");
    EXPECT_EQ(argumentValue(fixture, Arguments{"p", "--fixture", "b", "--fixture=a"}).value, "b");
    auto last = argumentValue(fixture, Arguments{"p", "--fixture"});
    // An option at the very end has no value but sets missingValue, which tells it apart from an
    // option that was not given.
    EXPECT_EQ(last.value, std::nullopt);
    EXPECT_TRUE(last.missingValue);
    auto absent = argumentValue(fixture, Arguments{"p"});
    EXPECT_FALSE(absent.missingValue);
    // Both names count, and so does the "--verbose" that stands where "--fixture" would look for
    // its value.
    EXPECT_EQ(flagCount(*findOption("--verbose"), Arguments{"p", "-v", "--fixture", "--verbose"}),
              2);
}

TEST(CommandLineOptionsTest, SettingTextPrefersTheOptionAndWarnsOnAMissingValue) {
    const auto& poll = *findOption("--poll-interval");
    const Environment environment{{"TALLYGLASS_POLL_INTERVAL", "60"}};
    std::vector<std::string> warnings;
    // "--poll-interval=" gives an empty text that still beats the 60 of the environment and causes
    // no warning.
    auto text = settingText(poll, environment, {"p", "--poll-interval="}, "300", warnings);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "");
    EXPECT_EQ(text->origin, "--poll-interval");
    text = settingText(poll, environment, {"p"}, "300", warnings);
    EXPECT_EQ(text->text, "60");
    EXPECT_EQ(text->origin, "TALLYGLASS_POLL_INTERVAL");
    EXPECT_TRUE(warnings.empty());
    // With neither a value nor a variable there is no text, and the warning names the default
    // passed in, 300.
    EXPECT_FALSE(settingText(poll, {}, {"p", "--poll-interval"}, "300", warnings));
    EXPECT_EQ(warnings, std::vector<std::string>{"--poll-interval has no value; using 300"});
}

TEST(CommandLineOptionsTest, MessagesKeepValuesOnOneLine) {
    // Quotes and backslashes get a backslash, control bytes and 0x7f become \x and two digits, and
    // the bytes of the UTF-8 letter below stay as they are.
    EXPECT_EQ(quotedForMessage("a\"b\\c\n\t\x7f"), R"("a\"b\\c\x0a\x09\x7f")");
    EXPECT_EQ(quotedForMessage("fünf"), "\"fünf\"");
}

TEST(CommandLineOptionsTest, UsageListsEveryOptionWithItsVariable) {
    const auto usage = optionsUsage();
    for (const auto& option : commandLineOptions()) {
        EXPECT_NE(usage.find(std::string(option.name)), std::string::npos) << option.name;
        EXPECT_NE(usage.find(std::string(option.help)), std::string::npos) << option.name;
        if (!option.variable.empty()) {
            EXPECT_NE(usage.find(std::string(option.variable) + "="), std::string::npos);
        }
    }
    EXPECT_NE(usage.find("  -v, --verbose"), std::string::npos);
    // A flag's variable is listed with the value it holds, here 1, and ends its line.
    EXPECT_NE(usage.find("TALLYGLASS_DISABLE_CODEX_FALLBACKS=1\n"), std::string::npos);
}

}  // namespace
}  // namespace tallyglass

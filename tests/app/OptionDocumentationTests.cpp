// The shell completions and the man page against the option table the program parses with: each
// names every option (and its choices), and none names an option the table does not have.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/CommandLineOptions.h"

namespace tallyglass {
namespace {

namespace fs = std::filesystem;

const fs::path kCompletions = TALLYGLASS_COMPLETIONS_DIR;
const fs::path kManPage = fs::path(TALLYGLASS_SOURCE_DIR) / "data" / "tallyglass.1.in";

// A file that cannot be opened gives an empty string, not an error, so the tests below check for
// empty text before they compare anything.
std::string fileText(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::set<std::string> longOptions(const std::string& text) {
    // The character in front must be neither a word character nor a dash, so a double dash inside
    // a word is passed over. The name needs at least two letters and ends on one:
    // "[--poll-interval=" gives "--poll-interval".
    static const std::regex option(R"((?:^|[^\w-])(--[a-z][a-z-]*[a-z]))");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        // Group 1 leaves out the character matched in front of the dashes; the set folds repeated
        // mentions into one.
        found.insert((*it)[1]);
    }
    return found;
}

// The names are compared with what longOptions() finds as they stand, so the table has to hold
// them with their two leading dashes.
std::set<std::string> tableOptions() {
    std::set<std::string> names;
    for (const auto& option : commandLineOptions()) {
        names.emplace(option.name);
    }
    return names;
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// fish writes options without their dashes: `-l poll-interval`, `-s v`.
std::string fishAsOptions(const std::string& text) {
    // The inner call turns `-l poll-interval` into `--poll-interval`, then the outer one turns `-s
    // v ` into `-v `. The space after the short option is matched and put back, because the test
    // looks for the letter followed by a space or a comma.
    return std::regex_replace(std::regex_replace(text, std::regex(R"(-l ([a-z-]+))"), "--$1"),
                              std::regex(R"(-s ([a-z]) )"), "-$1 ");
}

// One section of the man page, with roff's escaped dashes (\-\-poll\-interval) as plain ones.
std::string manSection(const std::string& page, const std::string& heading) {
    // The line feeds on both sides make the heading match a whole line, so a longer heading that
    // merely starts with the same word is not taken.
    const auto start = page.find("\n.SH " + heading + "\n");
    if (start == std::string::npos) {
        return {};
    }
    // Searching from start + 1 skips this section's own heading. For the last section end is npos,
    // and substr() cuts the oversized count at the end of the page.
    const auto end = page.find("\n.SH ", start + 1);
    return std::regex_replace(page.substr(start, end - start), std::regex(R"(\\-)"), "-");
}

TEST(OptionDocumentationTest, CompletionsNameEveryOptionOfTheTable) {
    const auto table = tableOptions();
    // A table that came back empty or much too short stops the test here, before it serves as the
    // yardstick for the shells.
    ASSERT_GE(table.size(), 10u);
    const struct {
        const char* shell;
        std::string text;
    } completions[] = {
        {"bash", fileText(kCompletions / "tallyglass.bash")},
        {"zsh", fileText(kCompletions / "_tallyglass")},
        {"fish", fishAsOptions(fileText(kCompletions / "tallyglass.fish"))},
    };
    for (const auto& completion : completions) {
        ASSERT_FALSE(completion.text.empty()) << completion.shell;
        // Comparing whole sets fails both ways: for an option the completion lacks and for one the
        // table does not have.
        EXPECT_EQ(longOptions(completion.text), table) << completion.shell;
        for (const auto& option : commandLineOptions()) {
            if (!option.shortName.empty()) {
                // The space or comma after it keeps a short option from being found merely as the
                // start of a longer word.
                EXPECT_TRUE(contains(completion.text, std::string(option.shortName) + " ") ||
                            contains(completion.text, std::string(option.shortName) + ","))
                    << completion.shell << " lacks " << option.shortName;
            }
            for (auto choice : option.choices) {
                EXPECT_TRUE(contains(completion.text, choice))
                    << completion.shell << " lacks " << option.name << " " << choice;
            }
        }
    }
}

TEST(OptionDocumentationTest, ManPageDescribesEveryOptionAndVariable) {
    const std::string page = fileText(kManPage);
    const std::string options = manSection(page, "OPTIONS");
    const std::string environment = manSection(page, "ENVIRONMENT");
    // An unreadable page ends up here too: its text is empty, so manSection() finds no heading and
    // returns an empty string.
    ASSERT_FALSE(options.empty());
    ASSERT_FALSE(environment.empty());
    // Just the OPTIONS section is compared, so long options mentioned elsewhere on the page do not
    // count.
    EXPECT_EQ(longOptions(options), tableOptions());
    for (const auto& option : commandLineOptions()) {
        if (!option.shortName.empty()) {
            EXPECT_TRUE(contains(options, option.shortName)) << option.shortName;
        }
        for (auto choice : option.choices) {
            EXPECT_TRUE(contains(options, choice)) << option.name << " " << choice;
        }
        if (!option.variable.empty()) {
            // The closing line feed demands the whole name on its own .B line; a variable whose
            // name only begins another one's would otherwise pass.
            EXPECT_TRUE(contains(environment, ".B " + std::string(option.variable) + "\n"))
                << option.variable;
        }
        for (auto value : option.variableChoices) {
            EXPECT_TRUE(contains(environment, value)) << option.variable << " " << value;
        }
    }
}

}  // namespace
}  // namespace tallyglass

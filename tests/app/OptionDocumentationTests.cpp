// The shell completions and the man page against the options the program parses: each names
// every option, and none names an option the program does not know.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/HeadlessOutput.h"

namespace tallyglass {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path(TALLYGLASS_SOURCE_DIR) / "data";

std::string fileText(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::set<std::string> longOptions(const std::string& text) {
    static const std::regex option(R"((?:^|[^\w-])(--[a-z][a-z-]*[a-z]))");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        found.insert((*it)[1]);
    }
    return found;
}

bool parses(const std::vector<std::string>& arguments) {
    try {
        parseHeadlessCommand(arguments);
        return true;
    } catch (const UsageError&) {
        return false;
    }
}

// The options the program parses, as its help lists them.
std::set<std::string> parsedOptions() {
    auto options = longOptions(headlessUsage());
    for (const auto& option : options) {
        // A flag alone, or an option with a value.
        EXPECT_TRUE(parses({"tallyglass", option}) || parses({"tallyglass", option, "json"}))
            << option;
    }
    return options;
}

// fish writes options without their dashes: `-l poll-interval`.
std::string fishAsLongOptions(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(-l ([a-z-]+))"), "--$1");
}

// The OPTIONS section, with roff's escaped dashes (\-\-poll\-interval) as plain ones.
std::string manOptions(const std::string& text) {
    const auto start = text.find("\n.SH OPTIONS\n");
    const auto end = text.find("\n.SH ", start + 1);
    if (start == std::string::npos) {
        return {};
    }
    return std::regex_replace(text.substr(start, end - start), std::regex(R"(\\-)"), "-");
}

TEST(OptionDocumentationTest, CompletionsAndManPageNameEveryParsedOption) {
    const auto parsed = parsedOptions();
    ASSERT_GE(parsed.size(), 10u);
    const struct {
        const char* name;
        std::string text;
    } documents[] = {
        {"bash", fileText(kData / "completions" / "tallyglass.bash")},
        {"zsh", fileText(kData / "completions" / "_tallyglass")},
        {"fish", fishAsLongOptions(fileText(kData / "completions" / "tallyglass.fish"))},
        {"man", manOptions(fileText(kData / "tallyglass.1.in"))},
    };
    for (const auto& document : documents) {
        ASSERT_FALSE(document.text.empty()) << document.name;
        const auto named = longOptions(document.text);
        for (const auto& option : parsed) {
            EXPECT_TRUE(named.contains(option)) << document.name << " lacks " << option;
        }
        for (const auto& option : named) {
            EXPECT_TRUE(parsed.contains(option)) << document.name << " names unknown " << option;
        }
    }
}

}  // namespace
}  // namespace tallyglass

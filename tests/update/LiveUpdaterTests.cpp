/*
 * Checks which feed address updateFeedAddress picks from the command line, the environment and a
 * built-in default, and when it warns. A table runs one call per row and compares the address and
 * the number of warnings. A last call then checks the exact wording of the warning about an
 * address that is not https.
 */
#include "update/LiveUpdater.h"

#include <gtest/gtest.h>

namespace tallyglass {
namespace {

TEST(UpdateFeedAddressTest, OptionThenVariableThenTheBuiltInAddress) {
    const std::string builtIn = "https://example.org/built-in.xml";
    const Environment variable{{"TALLYGLASS_UPDATE_FEED", "https://example.org/variable.xml"}};
    // An empty option and an option without a value differ. The empty one passes over the variable
    // and gives the built-in address without a warning; the one lacking its value warns and lets
    // the variable decide. An empty result, from whichever source, is std::nullopt rather than an
    // empty string.
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        Environment environment;
        std::string builtIn;
        std::optional<std::string> expected;
        size_t warnings = 0;
    } rows[] = {
        {"nothing given, no built-in", {"tallyglass"}, {}, "", std::nullopt},
        {"built-in", {"tallyglass"}, {}, builtIn, builtIn},
        {"variable", {"tallyglass"}, variable, builtIn, "https://example.org/variable.xml"},
        {"option wins",
         {"tallyglass", "--update-feed", "https://example.org/option.xml"},
         variable,
         builtIn,
         "https://example.org/option.xml"},
        {"joined option",
         {"tallyglass", "--update-feed=https://example.org/option.xml"},
         {},
         "",
         "https://example.org/option.xml"},
        {"empty option", {"tallyglass", "--update-feed", ""}, variable, builtIn, builtIn},
        {"empty variable", {"tallyglass"}, {{"TALLYGLASS_UPDATE_FEED", ""}}, "", std::nullopt},
        {"option without value",
         {"tallyglass", "--update-feed"},
         variable,
         builtIn,
         "https://example.org/variable.xml",
         1},
        // Kept, so that the window says why nothing can be read, and warned about at once.
        {"http kept",
         {"tallyglass", "--update-feed", "http://example.org/f"},
         {},
         "",
         "http://example.org/f",
         1},
        {"http built in", {"tallyglass"}, {}, "http://example.org/f", "http://example.org/f", 1},
        {"scheme in capitals",
         {"tallyglass"},
         {},
         "HTTPS://example.org/f",
         "HTTPS://example.org/f"},
    };
    for (const auto& row : rows) {
        // A fresh list for each row, so the count belongs to that row alone.
        std::vector<std::string> warnings;
        EXPECT_EQ(updateFeedAddress(row.environment, row.arguments, warnings, row.builtIn),
                  row.expected)
            << row.name;
        EXPECT_EQ(warnings.size(), row.warnings) << row.name;
    }
    std::vector<std::string> warnings;
    updateFeedAddress({}, {"tallyglass"}, warnings, "http://example.org/f");
    EXPECT_EQ(warnings, std::vector<std::string>{"The update feed address is not an https address: "
                                                 "http://example.org/f; update checks will fail"});
}

}  // namespace
}  // namespace tallyglass

#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/NotificationPermissionState.h"

namespace tallyglass {

using Environment = std::map<std::string, std::string>;

// The process's environment and argument list (argv[0] first), as AppConfiguration::live reads
// them.
Environment processEnvironment();
std::vector<std::string> processArguments();
// Recorded by main() before anything reads processArguments().
void setProcessArguments(int argc, char** argv);

// Run-time configuration, read once from the command line and the environment. An option wins
// over its variable, even when the option's value then turns out to be empty or invalid.
struct AppConfiguration {
    static constexpr double defaultPollInterval = 300;
    static constexpr double minimumPollInterval = 5;

    std::optional<std::string> configuredCodexPath;
    std::optional<std::string> fixturePath;
    std::optional<NotificationPermissionState> notificationOverride;
    double pollInterval = defaultPollInterval;  // seconds, never below 5; may be +infinity
    bool disableCodexFallbacks = false;

    static AppConfiguration live(const Environment& environment = processEnvironment(),
                                 const std::vector<std::string>& arguments = processArguments());

    // The element after the first exact match of option, or nothing when the option is absent or
    // last. Whatever follows is the value, even "" or text starting with "--".
    static std::optional<std::string> argumentValue(std::string_view option,
                                                    const std::vector<std::string>& arguments);

    // Poll intervals compare as numbers, so two NaN-free configurations compare as expected.
    friend bool operator==(const AppConfiguration&, const AppConfiguration&) = default;
};

// Absent for the empty text, the text itself otherwise.
std::optional<std::string> nonEmpty(std::string text);

// The whole text as a C-locale floating-point number; no blanks, no trailing text.
std::optional<double> parseWholeNumber(std::string_view text);

}  // namespace tallyglass

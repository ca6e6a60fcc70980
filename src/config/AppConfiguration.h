#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/CommandLineOptions.h"
#include "config/NotificationPermissionState.h"
#include "support/LogLevel.h"

namespace tallyglass {

// The process's environment and argument list (argv[0] first), as AppConfiguration::live reads
// them.
Environment processEnvironment();
std::vector<std::string> processArguments();
// Recorded by main() before anything reads processArguments().
void setProcessArguments(int argc, char** argv);

// Run-time configuration, read once from the command line and the environment. An option wins
// over its variable, even when the option's value then turns out to be empty or invalid. Options
// take their value as the next element or joined ("--poll-interval=60").
struct AppConfiguration {
    static constexpr double defaultPollInterval = 300;
    static constexpr double minimumPollInterval = 5;

    std::optional<std::string> configuredCodexPath;
    std::optional<std::string> fixturePath;
    std::optional<NotificationPermissionState> notificationOverride;
    double pollInterval = defaultPollInterval;  // seconds, never below 5; may be +infinity
    bool disableCodexFallbacks = false;
    // Keep the app-server child between readings however long the interval.
    bool keepCodexRunning = false;
    // The readings store: a configured file, else the default one; none when turned off, or
    // with a fixture unless a file is configured (a fixture's readings are not the user's).
    std::optional<std::string> configuredHistoryPath;
    bool historyDisabled = false;

    // Where the monitor keeps its readings; nothing when it keeps none.
    std::optional<std::string> historyPath(const Environment& environment) const;

    // Never fails. Each value it ignores (an invalid number or state, an option without its
    // value, a variable that is not "1") adds one line to `warnings`, naming what is used instead.
    static AppConfiguration live(const Environment& environment = processEnvironment(),
                                 const std::vector<std::string>& arguments = processArguments(),
                                 std::vector<std::string>* warnings = nullptr);

    // The value of the first occurrence of the option (the joined text of "--name=value", else
    // the next element, even "" or text starting with "--"); nothing when it is absent or last.
    static std::optional<std::string> argumentValue(std::string_view option,
                                                    const std::vector<std::string>& arguments);

    // Poll intervals compare as numbers, so two NaN-free configurations compare as expected.
    friend bool operator==(const AppConfiguration&, const AppConfiguration&) = default;
};

// Where the readings store lives unless configured: $XDG_STATE_HOME/tallyglass/history.sqlite3,
// with ~/.local/state for an unset or relative XDG_STATE_HOME. Empty without a home directory.
std::string defaultHistoryPath(const Environment& environment);

// The log level asked for: "-v"/"--verbose" once gives info, twice debug; else
// TALLYGLASS_LOG_LEVEL; else warn, or info under the journal (JOURNAL_STREAM set). An unknown
// level name adds a warning.
LogLevel requestedLogLevel(const Environment& environment,
                           const std::vector<std::string>& arguments,
                           std::vector<std::string>& warnings);

// Absent for the empty text, the text itself otherwise.
std::optional<std::string> nonEmpty(std::string text);

// The whole text as a C-locale floating-point number; no blanks, no trailing text.
std::optional<double> parseWholeNumber(std::string_view text);

}  // namespace tallyglass

/*
 * Gathers the process's arguments and environment and resolves them into an AppConfiguration, a
 * history path and a log level. The lookups go through the option table: settingText() and
 * flagCount() find the raw input, and the code here checks it, picks a fallback and words a
 * warning for what it ignores. The argument list is shared process state, so setProcessArguments()
 * has to run before processArguments() is of use. The other functions work on the environment and
 * arguments handed to them, which lets a caller pass its own.
 */
#include "config/AppConfiguration.h"

#include <locale.h>
#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace tallyglass {
namespace {

std::vector<std::string>& recordedArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

// The result is dereferenced unchecked, so name must be in the option table. Renaming a row there
// means changing the literals passed here as well.
const CommandLineOption& option(std::string_view name) {
    return *findOption(name);
}

// "%g" drops trailing zeros, so the warnings say "300" and "5" and not "300.000000".
std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

Environment processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Splits at the first '=', so a value may contain more of them: "A=b=c" gives "A" and
        // "b=c". An entry without one is skipped.
        auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        environment.emplace(std::string(text.substr(0, equals)),
                            std::string(text.substr(equals + 1)));
    }
    return environment;
}

std::vector<std::string> processArguments() {
    return recordedArguments();
}

void setProcessArguments(int argc, char** argv) {
    recordedArguments().assign(argv, argv + argc);
}

std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<double> parseWholeNumber(std::string_view text) {
    // strtod skips leading blanks by itself, so they have to be refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    // Created once and kept for the life of the process. With the user's own locale, a decimal
    // comma could make "2.5" stop at the point.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string copy(
        text);  // strtod needs a terminator; embedded NULs then fail the end test
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, cLocale);
    // The number must reach the end of the text: "60s" stops at the "s" and is refused. "nan" and
    // "inf" are valid to strtod and do get through, so callers must handle them.
    if (end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> AppConfiguration::argumentValue(
    std::string_view name, const std::vector<std::string>& arguments) {
    // Options outside the table still follow the same rule.
    CommandLineOption row{.name = name, .valueKind = OptionValueKind::text};
    const auto* known = findOption(name);
    return tallyglass::argumentValue(known ? *known : row, arguments).value;
}

AppConfiguration AppConfiguration::live(const Environment& environment,
                                        const std::vector<std::string>& arguments,
                                        std::vector<std::string>* warningsOut) {
    AppConfiguration configuration;
    std::vector<std::string> warnings;

    if (auto text = settingText(option("--codex-path"), environment, arguments, "the Codex search",
                                warnings)) {
        // An empty option value ends up as "not configured", yet it still hides the variable,
        // since settingText() has already chosen the option.
        configuration.configuredCodexPath = nonEmpty(std::move(text->text));
    }
    if (auto text = settingText(option("--fixture"), environment, arguments,
                                "live readings from Codex", warnings)) {
        configuration.fixturePath = nonEmpty(std::move(text->text));
    }
    constexpr std::string_view kSystemPermission = "the desktop's notification permission";
    const auto& notificationState = option("--notification-state");
    if (auto text =
            settingText(notificationState, environment, arguments, kSystemPermission, warnings)) {
        configuration.notificationOverride =
            choiceValue<NotificationPermissionState>(notificationState, text->text);
        // A word outside the choices leaves the override unset, so the desktop's real permission
        // is used, as the warning says.
        if (!configuration.notificationOverride) {
            warnings.push_back(ignoredValueWarning(text->origin, text->text,
                                                   notOneOfProblem(notificationState.choices),
                                                   kSystemPermission));
        }
    }

    double interval = defaultPollInterval;
    const auto defaultText = formatSeconds(defaultPollInterval);
    if (auto text =
            settingText(option("--poll-interval"), environment, arguments, defaultText, warnings)) {
        auto parsed = parseWholeNumber(text->text);
        // Unreadable text falls back to the default but NaN to the minimum: "60s" gives 300, "nan"
        // gives 5. Further down "2" is raised to 5, while "inf" passes as it is.
        if (!parsed || std::isnan(*parsed)) {
            // NaN fails every comparison, so it is caught before taking the larger value.
            const double used = parsed ? minimumPollInterval : defaultPollInterval;
            warnings.push_back(ignoredValueWarning(
                text->origin, text->text, "is not a number of seconds", formatSeconds(used)));
            interval = used;
        } else if (*parsed < minimumPollInterval) {
            warnings.push_back(ignoredValueWarning(text->origin, text->text,
                                                   "is below the minimum of 5 seconds",
                                                   formatSeconds(minimumPollInterval)));
            interval = minimumPollInterval;
        } else {
            interval = *parsed;
        }
    }
    configuration.pollInterval = interval;

    // A flag is also set by its variable holding exactly "1".
    auto flagSetting = [&](std::string_view name, std::string_view otherwise) {
        const auto& flagOption = option(name);
        bool flag = flagCount(flagOption, arguments) > 0;
        if (auto it = environment.find(std::string(flagOption.variable));
            it != environment.end() && !flag) {
            // Consulted only when the flag is not on the command line. Any other value, "true" or
            // an empty one included, leaves the flag off and adds a warning.
            flag = it->second == "1";
            if (!flag) {
                warnings.push_back(
                    ignoredValueWarning(flagOption.variable, it->second, "is not 1", otherwise));
            }
        }
        return flag;
    };
    configuration.disableCodexFallbacks =
        flagSetting("--disable-codex-fallbacks", "the Codex fallback locations");
    configuration.keepCodexRunning =
        flagSetting("--keep-codex-running", "Codex stopped between readings");

    if (auto text = settingText(option("--history"), environment, arguments,
                                "the default history file", warnings)) {
        configuration.configuredHistoryPath = nonEmpty(std::move(text->text));
    }
    const auto& noHistory = option("--no-history");
    bool off = flagCount(noHistory, arguments) > 0;
    if (auto it = environment.find(std::string(noHistory.variable));
        it != environment.end() && !off) {
        // This variable works the other way round from the flags above: "0" turns history off and
        // "1" keeps it on without a warning. Anything else keeps it on and warns.
        off = it->second == "0";
        if (!off && it->second != "1") {
            warnings.push_back(
                ignoredValueWarning(noHistory.variable, it->second, "is not 0 or 1", "1"));
        }
    }
    configuration.historyDisabled = off;

    if (warningsOut != nullptr) {
        // Appended, so lines the caller has already collected stay in front.
        warningsOut->insert(warningsOut->end(), warnings.begin(), warnings.end());
    }
    return configuration;
}

std::string defaultHistoryPath(const Environment& environment) {
    std::string state;
    if (auto it = environment.find("XDG_STATE_HOME");
        it != environment.end() && it->second.starts_with('/')) {
        state = it->second;
    } else {
        std::string home;
        // An empty HOME counts as missing here, and the account database is asked next.
        if (auto found = environment.find("HOME");
            found != environment.end() && !found->second.empty()) {
            home = found->second;
        } else if (const passwd* entry = ::getpwuid(::getuid());
                   entry != nullptr && entry->pw_dir != nullptr) {
            home = entry->pw_dir;
        }
        if (home.empty()) {
            return {};
        }
        state = home + "/.local/state";
    }
    // Trailing slashes are dropped so the joined path has no double one: "/state//" becomes
    // "/state". The size check keeps a lone "/" from becoming empty.
    while (state.size() > 1 && state.back() == '/') {
        state.pop_back();
    }
    return state + "/tallyglass/history.sqlite3";
}

std::optional<std::string> AppConfiguration::historyPath(const Environment& environment) const {
    // The order of these tests is the precedence: --no-history beats --history, and --history
    // beats the rule that a fixture keeps no readings.
    if (historyDisabled) {
        return std::nullopt;
    }
    if (configuredHistoryPath) {
        return configuredHistoryPath;
    }
    if (fixturePath) {
        return std::nullopt;
    }
    // Without a home folder the default path is empty, which becomes "no history" here.
    return nonEmpty(defaultHistoryPath(environment));
}

LogLevel requestedLogLevel(const Environment& environment,
                           const std::vector<std::string>& arguments,
                           std::vector<std::string>& warnings) {
    const auto& verbose = option("--verbose");
    // Both spellings add up, so "-v --verbose" counts as two and gives debug. With a count above
    // zero the variable is not read, so a bad level in it causes no warning.
    const int count = flagCount(verbose, arguments);
    if (count > 0) {
        return count == 1 ? LogLevel::info : LogLevel::debug;
    }
    // Worked out before the variable is read, because an unknown level name falls back to it and
    // the warning names it.
    const LogLevel quiet = environment.contains("JOURNAL_STREAM") ? LogLevel::info : LogLevel::warn;
    if (auto it = environment.find(std::string(verbose.variable)); it != environment.end()) {
        if (auto level = wordValue<LogLevel>(verbose.variableChoices, it->second)) {
            return *level;
        }
        warnings.push_back(ignoredValueWarning(verbose.variable, it->second,
                                               notOneOfProblem(verbose.variableChoices),
                                               logLevelName(quiet)));
    }
    return quiet;
}

}  // namespace tallyglass

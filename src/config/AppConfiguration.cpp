#include "config/AppConfiguration.h"

#include <locale.h>
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>

extern char** environ;

namespace tallyglass {
namespace {

std::vector<std::string>& recordedArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

constexpr std::string_view kCodexPathOption = "--codex-path";
constexpr std::string_view kFixtureOption = "--fixture";
constexpr std::string_view kNotificationStateOption = "--notification-state";
constexpr std::string_view kPollIntervalOption = "--poll-interval";
constexpr std::string_view kDisableFallbacksOption = "--disable-codex-fallbacks";

std::optional<std::string> chosenText(std::string_view option, const char* variable,
                                      const Environment& environment,
                                      const std::vector<std::string>& arguments) {
    if (auto value = AppConfiguration::argumentValue(option, arguments)) {
        return value;
    }
    if (auto it = environment.find(variable); it != environment.end()) {
        return it->second;
    }
    return std::nullopt;
}

}  // namespace

Environment processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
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
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string copy(
        text);  // strtod needs a terminator; embedded NULs then fail the end test
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, cLocale);
    if (end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> AppConfiguration::argumentValue(
    std::string_view option, const std::vector<std::string>& arguments) {
    auto it = std::find(arguments.begin(), arguments.end(), option);
    if (it == arguments.end() || std::next(it) == arguments.end()) {
        return std::nullopt;
    }
    return *std::next(it);
}

AppConfiguration AppConfiguration::live(const Environment& environment,
                                        const std::vector<std::string>& arguments) {
    AppConfiguration configuration;

    if (auto text = chosenText(kCodexPathOption, "TALLYGLASS_CODEX_PATH", environment, arguments)) {
        configuration.configuredCodexPath = nonEmpty(*text);
    }
    if (auto text = chosenText(kFixtureOption, "TALLYGLASS_FIXTURE", environment, arguments)) {
        configuration.fixturePath = nonEmpty(*text);
    }
    if (auto text = chosenText(kNotificationStateOption, "TALLYGLASS_NOTIFICATION_STATE",
                               environment, arguments)) {
        configuration.notificationOverride = notificationPermissionStateFromRawName(*text);
    }

    double interval = defaultPollInterval;
    if (auto text =
            chosenText(kPollIntervalOption, "TALLYGLASS_POLL_INTERVAL", environment, arguments)) {
        interval = parseWholeNumber(*text).value_or(defaultPollInterval);
    }
    // NaN fails every comparison, so it must be caught before taking the larger value.
    configuration.pollInterval =
        std::isnan(interval) ? minimumPollInterval : std::max(minimumPollInterval, interval);

    bool flag =
        std::find(arguments.begin(), arguments.end(), kDisableFallbacksOption) != arguments.end();
    if (auto it = environment.find("TALLYGLASS_DISABLE_CODEX_FALLBACKS");
        it != environment.end() && it->second == "1") {
        flag = true;
    }
    configuration.disableCodexFallbacks = flag;
    return configuration;
}

}  // namespace tallyglass

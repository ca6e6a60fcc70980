#pragma once

#include <optional>
#include <string_view>

namespace tallyglass {

enum class LogLevel { debug, info, warn, error };

// "debug", "info", "warn", "error" exactly.
std::optional<LogLevel> logLevelFromName(std::string_view name);
std::string_view logLevelName(LogLevel level);

}  // namespace tallyglass

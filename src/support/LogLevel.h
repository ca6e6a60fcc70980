#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tallyglass {

enum class LogLevel { debug, info, warn, error };

// The names, in the enumerators' order.
inline constexpr std::array<std::string_view, 4> kLogLevelNames = {"debug", "info", "warn",
                                                                   "error"};

std::string_view logLevelName(LogLevel level);

}  // namespace tallyglass

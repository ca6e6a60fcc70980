#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/Instant.h"
#include "support/Text.h"  // truncatedText

// What the status and history renderers share: outside texts made safe, instants, the schema
// version.

namespace tallyglass {

// Texts from outside (error messages, a child's standard error, paths) made safe for the
// outputs. Lengths count characters (UTF-8 code points); a cut text ends in "…" and keeps its
// limit.
inline constexpr std::size_t kLineTextLimit = 300;
inline constexpr std::size_t kJsonTextLimit = 4096;
// One line for text and Waybar output: each run of white space or control characters (line
// breaks included) becomes one space, the ends are trimmed, and the result is cut to the limit.
std::string singleLineText(std::string_view text, std::size_t limit = kLineTextLimit);
// The text with "&", "<" and ">" as entities, for the Pango markup Waybar reads.
std::string pangoEscaped(std::string_view text);

// Written into every status object; raised when a key changes meaning or goes.
inline constexpr int kStatusSchemaVersion = 1;

// "2026-12-25T10:00:00Z": whole seconds, UTC.
std::string rfc3339(Instant instant);

}  // namespace tallyglass

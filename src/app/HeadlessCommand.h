#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/CommandLineOptions.h"  // HeadlessFormat
#include "support/Error.h"

namespace tallyglass {

// What the command line asks of the headless program.
struct HeadlessCommand {
    enum class Mode { none, help, version, once, watch, history, refresh };

    Mode mode = Mode::none;
    HeadlessFormat format = HeadlessFormat::text;
    // history only: seconds before now, and one limit.
    std::optional<double> since = std::nullopt;
    std::optional<std::string> limitId = std::nullopt;

    friend bool operator==(const HeadlessCommand&, const HeadlessCommand&) = default;
};

// A command line the program cannot run; the description says why.
class UsageError : public Error {
public:
    using Error::Error;
};

// Reads the headless options beside the configuration's own (whose values it skips), and the
// `history` command word. Throws UsageError for an unknown option or word, a bad --format,
// --since or --limit-id value, or modes and options that do not go together (two of --once,
// --watch and --refresh, say).
HeadlessCommand parseHeadlessCommand(const std::vector<std::string>& arguments);
std::string headlessUsage();

// "90m", "12h", "7d", "2w", "45s" or plain seconds, as seconds; nothing for anything else
// (negative, not finite, an unknown unit).
std::optional<double> parseDuration(std::string_view text);

}  // namespace tallyglass

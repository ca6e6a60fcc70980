#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/MonitorView.h"
#include "support/Error.h"
#include "support/Text.h"  // truncatedText
#include "update/UpdaterView.h"

namespace tallyglass {

enum class HeadlessFormat { text, json, waybar, csv };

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

// "2026-12-25T10:00:00Z": whole seconds, UTC.
std::string rfc3339(Instant instant);

// Written into every status object; raised when a key changes meaning or goes.
inline constexpr int kStatusSchemaVersion = 1;

// The status as one object with a fixed key order (docs/status.schema.json).
nlohmann::ordered_json statusJson(const MonitorView& monitor, const UpdaterView& updater,
                                  Instant now);
// The popover's visible status texts, top to bottom.
std::vector<std::string> statusLines(const MonitorView& monitor, const UpdaterView& updater,
                                     Instant now);
// Put before the figure of the Waybar text while Codex is blocked: "⊘ 63%".
inline constexpr std::string_view kWaybarBlockedMarker = "\u2298";
nlohmann::ordered_json waybarJson(const MonitorView& monitor, const UpdaterView& updater,
                                  Instant now);

// The output for one view, ending in a line feed: one JSON line, or the text lines.
std::string renderStatus(HeadlessFormat format, const MonitorView& monitor,
                         const UpdaterView& updater, Instant now);

}  // namespace tallyglass

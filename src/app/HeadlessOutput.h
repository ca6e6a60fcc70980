#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/HeadlessCommand.h"
#include "app/OutputText.h"
#include "monitor/MonitorView.h"
#include "update/UpdaterView.h"

namespace tallyglass {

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

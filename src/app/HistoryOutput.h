#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/ReadingHistory.h"

namespace tallyglass {

// "90m", "12h", "7d", "2w", "45s" or plain seconds, as seconds; nothing for anything else
// (negative, not finite, an unknown unit).
std::optional<double> parseDuration(std::string_view text);

// A header line, then one line per reading: at, limitId, window, usedPercent, windowMinutes,
// resetsAt, source; instants in RFC 3339, fields quoted where they must be.
std::string historyCsv(const std::vector<HistoryReading>& readings);
// An array of one object per reading, keys as in the status output (docs/status.schema.json,
// $defs/history).
nlohmann::ordered_json historyJson(const std::vector<HistoryReading>& readings);
// One line per local calendar day of the weekly readings: the used percent at the day's end and
// its change from the day before ("reset" when the window reset that day), and when readings
// were blocked that day ("blocked 14:05-16:40 by the 5-hour limit": the first and the last
// reading of a window at 0 % left), one block per limit.
std::string historyText(const std::vector<HistoryReading>& readings);

}  // namespace tallyglass

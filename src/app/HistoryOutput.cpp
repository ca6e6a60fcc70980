/*
 * Turns stored usage readings into CSV, JSON or a text table. Rows pass one by one through add
 * into a shared buffer, which flush hands to the sink once it is large enough; finish closes the
 * output and sends the rest. CSV and JSON rows are written at once, while the table gathers state
 * per limit and turns it into a line when a day ends. Rows must come oldest first, since day
 * changes, resets and blocked spans are found by comparing a row with those before it.
 */
#include "app/HistoryOutput.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "app/OutputText.h"
#include "text/Formatters.h"
#include "text/LimitTexts.h"

namespace tallyglass {
namespace {

using nlohmann::ordered_json;

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b". Other text goes out unchanged.
std::string csvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// Shortest text that reads back as the same double ("37", "37.5").
std::string number(double value) {
    char text[32];
    // Without a precision to_chars picks the shortest form that reads back. That takes at most 24
    // characters for a double, so the 32 bytes suffice and the error code is not looked at. The
    // text is not terminated, hence the end pointer.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

struct LocalDay {
    int year = 0;
    int yearDay = 0;
    std::string label;  // "2026-12-14 Mon"

    bool sameDay(const LocalDay& other) const {
        return year == other.year && yearDay == other.yearDay;
    }
};

LocalDay localDay(Instant instant) {
    // Rounding down, not towards zero, keeps fractions before the epoch in the right second.
    const auto seconds = static_cast<std::time_t>(std::floor(secondsSinceEpoch(instant)));
    std::tm parts{};
    LocalDay day;
    if (::localtime_r(&seconds, &parts) == nullptr) {
        return day;
    }
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %s", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, kDays[parts.tm_wday % 7]);
    // Kept as std::tm counts them, years from 1900 and days from 0. They serve only to tell days
    // apart; the label carries the readable date.
    day.year = parts.tm_year;
    day.yearDay = parts.tm_yday;
    day.label = text;
    return day;
}

std::string change(double value) {
    // The sign is chosen from the rounded figure, the one that is shown: 12.6 becomes 13 and gets
    // a plus.
    const double rounded = std::round(value);
    return (rounded < 0 ? "" : "+") + DisplayFormatters::percentage(rounded);
}

// Counted in characters, not bytes: a percentage may hold a no-break space ("63\u00A0%").
std::string padded(std::string text, std::size_t width, bool right) {
    std::size_t characters = 0;
    for (const char byte : text) {
        characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }
    for (; characters < width; ++characters) {
        text = right ? " " + text : text + " ";
    }
    return text;
}

// "14:05", local time.
std::string clockTime(Instant instant) {
    const auto seconds = static_cast<std::time_t>(std::floor(secondsSinceEpoch(instant)));
    std::tm parts{};
    if (::localtime_r(&seconds, &parts) == nullptr) {
        return {};
    }
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", parts.tm_hour, parts.tm_min);
    return text;
}

// The first and last reading of one window at 0 % left on one day: "  blocked 14:05-16:40 by the
// 5-hour limit", or "at 14:05" for one reading; nothing when none was.
std::string blockedNote(std::optional<Instant> first, std::optional<Instant> last,
                        std::string_view limit) {
    // Blocked::add sets both or neither, so a day without a blocked reading gets no note.
    if (!first || !last) {
        return {};
    }
    const auto from = clockTime(*first);
    const auto to = clockTime(*last);
    // The minute texts are compared, not the instants: readings at 14:05:10 and 14:05:50 give "at
    // 14:05".
    return "  blocked " + (from == to ? "at " + from : from + "-" + to) + " by the " +
           std::string(limit) + " limit";
}

}  // namespace

namespace {

// A threshold, not a maximum: the buffer is looked at after a whole row or table was added, so a
// piece can be larger.
constexpr std::size_t kPieceBytes = 64 * 1024;
// The column order must match the order in which add writes the fields.
constexpr const char* kCsvHeader = "at,limitId,window,usedPercent,windowMinutes,resetsAt,source\n";

// Runs a whole list through a writer whose sink appends to a string. That sink accepts each piece,
// so the results of add and finish need no check.
std::string written(HeadlessFormat format, const std::vector<HistoryReading>& readings) {
    std::string text;
    HistoryWriter writer(format, [&](std::string_view piece) {
        text += piece;
        return true;
    });
    for (const auto& row : readings) {
        writer.add(row);
    }
    writer.finish();
    return text;
}

}  // namespace

HistoryWriter::HistoryWriter(HeadlessFormat format, Sink sink)
    : format_(format), sink_(std::move(sink)) {
    // The opening goes into the buffer before the first row, so an empty history still gives a CSV
    // header or "[]".
    if (format_ == HeadlessFormat::csv) {
        buffer_ = kCsvHeader;
    } else if (format_ == HeadlessFormat::json) {
        buffer_ = "[";
    }
}

std::optional<HistoryWindow> HistoryWriter::shownWindow(HeadlessFormat /*format*/) {
    // The text table reads the short windows too, for the days on which they blocked.
    return std::nullopt;
}

bool HistoryWriter::add(const HistoryReading& row) {
    if (failed_) {
        return false;
    }
    switch (format_) {
        case HeadlessFormat::csv:
            buffer_ += rfc3339(row.at) + "," + csvField(row.limitId) + "," +
                       std::string(rawName(row.window)) + "," + number(row.usedPercent) + "," +
                       std::to_string(row.windowMinutes) + "," + rfc3339(row.resetsAt) + "," +
                       csvField(row.source) + "\n";
            break;
        case HeadlessFormat::json: {
            ordered_json object;
            object["schemaVersion"] = kStatusSchemaVersion;
            object["at"] = rfc3339(row.at);
            object["limitId"] = truncatedText(row.limitId, kJsonTextLimit);
            object["window"] = rawName(row.window);
            object["usedPercent"] = row.usedPercent;
            object["windowMinutes"] = row.windowMinutes;
            object["resetsAt"] = rfc3339(row.resetsAt);
            object["source"] = truncatedText(row.source, kJsonTextLimit);
            // The comma goes before each object but the first, so finish can close the array
            // without removing a trailing one.
            if (!first_) {
                buffer_ += ',';
            }
            // Invalid UTF-8 in an outside text is replaced; the default handler would throw and
            // end the export.
            buffer_ += object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
            break;
        }
        case HeadlessFormat::text:
        case HeadlessFormat::waybar: {
            auto found = days_.find(row.limitId);
            if (found == days_.end()) {
                found = days_.emplace(row.limitId, LimitDays{}).first;
            }
            // Each window other than the weekly one counts as short and only adds to the blocked
            // note.
            if (row.window == HistoryWindow::weekly) {
                addDay(found->second, row);
            } else {
                addShort(found->second, row);
            }
        } break;
    }
    first_ = false;
    // In the text formats the buffer is still empty here, as the lines wait in days_ until finish.
    return flush(false);
}

void HistoryWriter::addDay(LimitDays& limit, const HistoryReading& row) {
    const LocalDay day = localDay(row.at);
    if (limit.inDay && day.year == limit.year && day.yearDay == limit.yearDay) {
        // Once set, the flag stays for the day. A weekly reading with another reset time than the
        // one before it marks a reset.
        limit.reset = limit.reset || row.resetsAt != limit.lastResetsAt;
    } else {
        if (limit.inDay) {
            // Must run before the fields below are overwritten: it writes the old day's line from
            // them and sets previousEnd, which the reset test needs.
            endDay(limit);
        }
        limit.inDay = true;
        limit.year = day.year;
        limit.yearDay = day.yearDay;
        limit.label = day.label;
        limit.first = row.usedPercent;
        // The first reading of a day is compared with the last one of the day before. On a limit's
        // first day there is none, so that reading alone marks no reset.
        limit.reset = limit.previousEnd && row.resetsAt != limit.lastResetsAt;
        limit.weeklyBlocked = {};
        limit.shortBlocked = {};
        // Short readings that came earlier on this same day are taken over. Those of a day that
        // had no weekly reading are dropped below, since that day gets no line.
        if (limit.pendingYear == day.year && limit.pendingYearDay == day.yearDay) {
            limit.shortBlocked = limit.pendingShort;
        }
        limit.pendingYear = limit.pendingYearDay = -1;
        limit.pendingShort = {};
    }
    // Overwritten by each weekly reading, so the day's last one stands when endDay runs.
    limit.end = row.usedPercent;
    limit.lastResetsAt = row.resetsAt;
    limit.weeklyBlocked.add(row);
}

void HistoryWriter::addShort(LimitDays& limit, const HistoryReading& row) {
    const LocalDay day = localDay(row.at);
    // The weekly reading of this day has already come, so the row can be counted directly.
    // Otherwise it waits: a short reading at 09:00 is held until the weekly one at 09:30 opens the
    // day.
    if (limit.inDay && day.year == limit.year && day.yearDay == limit.yearDay) {
        limit.shortBlocked.add(row);
        return;
    }
    // Rows come oldest first: a day other than the weekly one's is one still to come.
    if (limit.pendingYear != day.year || limit.pendingYearDay != day.yearDay) {
        limit.pendingYear = day.year;
        limit.pendingYearDay = day.yearDay;
        limit.pendingShort = {};
    }
    limit.pendingShort.add(row);
}

// Widens the span at each reading with 100 % or more used; readings below that do not split it.
// 100 at 14:05, 40 at 15:00 and 100 at 16:40 give 14:05-16:40.
void HistoryWriter::Blocked::add(const HistoryReading& row) {
    windowMinutes = row.windowMinutes;
    if (row.usedPercent >= 100) {
        first = first ? first : row.at;
        last = row.at;
    }
}

// Closes the open day and appends its line. The change counts from the end of the day before: 37
// then 45 gives +8. After a reset it counts from 0, so an end of 5 gives +5; on a limit's first
// day it counts from that day's first reading.
void HistoryWriter::endDay(LimitDays& limit) {
    // Across a reset the window started again from nothing.
    const double base = limit.reset ? 0 : limit.previousEnd.value_or(limit.first);
    // The widths 14, 6 and 8 line up with the heading written in finish; the label "2026-12-14
    // Mon" fills the first exactly.
    limit.lines += padded(limit.label, 14, false) +
                   padded(DisplayFormatters::percentage(limit.end), 6, true) +
                   padded(change(limit.end - base), 8, true) + (limit.reset ? "  reset" : "") +
                   blockedNote(limit.weeklyBlocked.first, limit.weeklyBlocked.last, "weekly") +
                   blockedNote(limit.shortBlocked.first, limit.shortBlocked.last,
                               LimitTexts::windowLengthText(limit.shortBlocked.windowMinutes)) +
                   "\n";
    limit.previousEnd = limit.end;
    limit.inDay = false;
}

// Call once, after the last row: a second call would add another closing bracket to JSON.
bool HistoryWriter::finish() {
    switch (format_) {
        case HeadlessFormat::csv:
            break;
        case HeadlessFormat::json:
            buffer_ += "]\n";
            break;
        case HeadlessFormat::text:
        case HeadlessFormat::waybar:
            std::size_t tables = 0;
            // Counted before anything is written, because the limit's name is shown only when
            // there is more than one table.
            for (const auto& [limitId, limit] : days_) {
                tables += limit.previousEnd || limit.inDay ? 1 : 0;
            }
            bool firstTable = true;
            for (auto& [limitId, limit] : days_) {
                // A day is otherwise closed by the next day's first weekly reading, so the last
                // one is still open here.
                if (limit.inDay) {
                    endDay(limit);
                }
                if (!limit.previousEnd) {
                    continue;  // short windows alone: no weekly table
                }
                if (tables > 1) {
                    buffer_ += (firstTable ? "" : "\n") + singleLineText(limitId) + "\n";
                }
                firstTable = false;
                buffer_ += "Day             Used  Change\n" + limit.lines;
                limit.lines.clear();
                flush(false);
            }
            if (tables == 0) {
                buffer_ = "No weekly readings stored\n";
            }
            break;
    }
    return flush(true) && !failed_;
}

bool HistoryWriter::flush(bool always) {
    if (failed_) {
        return false;
    }
    if ((always || buffer_.size() >= kPieceBytes) && !buffer_.empty()) {
        // A refusal is final: later calls to add and flush return false without calling the sink
        // again.
        failed_ = !sink_(buffer_);
        buffer_.clear();
    }
    return !failed_;
}

std::string historyCsv(const std::vector<HistoryReading>& readings) {
    return written(HeadlessFormat::csv, readings);
}

std::string historyJson(const std::vector<HistoryReading>& readings) {
    return written(HeadlessFormat::json, readings);
}

std::string historyText(const std::vector<HistoryReading>& readings) {
    return written(HeadlessFormat::text, readings);
}

}  // namespace tallyglass

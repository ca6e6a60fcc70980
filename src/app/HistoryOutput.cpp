#include "app/HistoryOutput.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "app/HeadlessOutput.h"
#include "config/AppConfiguration.h"
#include "text/Formatters.h"
#include "text/LimitTexts.h"

namespace tallyglass {
namespace {

using nlohmann::ordered_json;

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
    day.year = parts.tm_year;
    day.yearDay = parts.tm_yday;
    day.label = text;
    return day;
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

// The readings of one window at 0 % left on one day: "  blocked 14:05-16:40 by the 5-hour
// limit", or "at 14:05" for one reading; nothing when none was.
std::string blockedNote(const std::vector<const HistoryReading*>& day, std::string_view limit) {
    const HistoryReading* first = nullptr;
    const HistoryReading* last = nullptr;
    for (const auto* row : day) {
        if (row->usedPercent >= 100) {
            first = first ? first : row;
            last = row;
        }
    }
    if (first == nullptr) {
        return {};
    }
    const auto from = clockTime(first->at);
    const auto to = clockTime(last->at);
    return "  blocked " + (from == to ? "at " + from : from + "-" + to) + " by the " +
           std::string(limit) + " limit";
}

std::string change(double value) {
    const double rounded = std::round(value);
    return (rounded < 0 ? "" : "+") + DisplayFormatters::percentage(rounded);
}

std::string padded(std::string text, std::size_t width, bool right) {
    while (text.size() < width) {
        text = right ? " " + text : text + " ";
    }
    return text;
}

}  // namespace

std::optional<double> parseDuration(std::string_view text) {
    double unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            case 'w':
                unit = 7 * 86400;
                break;
            default:
                unit = 0;
        }
        if (unit != 0) {
            text.remove_suffix(1);
        } else {
            unit = 1;
        }
    }
    const auto value = parseWholeNumber(text);
    if (!value || !std::isfinite(*value * unit) || *value < 0) {
        return std::nullopt;
    }
    return *value * unit;
}

std::string historyCsv(const std::vector<HistoryReading>& readings) {
    std::string text = "at,limitId,window,usedPercent,windowMinutes,resetsAt,source\n";
    for (const auto& row : readings) {
        text += rfc3339(row.at) + "," + csvField(row.limitId) + "," +
                std::string(rawName(row.window)) + "," + number(row.usedPercent) + "," +
                std::to_string(row.windowMinutes) + "," + rfc3339(row.resetsAt) + "," +
                csvField(row.source) + "\n";
    }
    return text;
}

ordered_json historyJson(const std::vector<HistoryReading>& readings) {
    ordered_json array = ordered_json::array();
    for (const auto& row : readings) {
        ordered_json object;
        object["schemaVersion"] = kStatusSchemaVersion;
        object["at"] = rfc3339(row.at);
        object["limitId"] = truncatedText(row.limitId, kJsonTextLimit);
        object["window"] = rawName(row.window);
        object["usedPercent"] = row.usedPercent;
        object["windowMinutes"] = row.windowMinutes;
        object["resetsAt"] = rfc3339(row.resetsAt);
        object["source"] = truncatedText(row.source, kJsonTextLimit);
        array.push_back(std::move(object));
    }
    return array;
}

std::string historyText(const std::vector<HistoryReading>& readings) {
    // Per limit, the readings in time order (the store's order), weekly windows only.
    std::map<std::string, std::vector<const HistoryReading*>> byLimit;
    // The short windows, for the days on which they blocked.
    std::map<std::string, std::vector<const HistoryReading*>> shortByLimit;
    for (const auto& row : readings) {
        (row.window == HistoryWindow::weekly ? byLimit : shortByLimit)[row.limitId].push_back(&row);
    }
    std::string text;
    for (const auto& [limitId, rows] : byLimit) {
        if (byLimit.size() > 1) {
            text += (text.empty() ? "" : "\n") + singleLineText(limitId) + "\n";
        }
        text += "Day             Used  Change\n";
        std::optional<double> previousEnd;  // used at the end of the day before
        const auto& shortRows = shortByLimit[limitId];
        std::size_t nextShort = 0;
        std::size_t i = 0;
        while (i < rows.size()) {
            const LocalDay day = localDay(rows[i]->at);
            const double first = rows[i]->usedPercent;
            bool reset = previousEnd && rows[i]->resetsAt != rows[i - 1]->resetsAt;
            std::size_t last = i;
            while (last + 1 < rows.size() && localDay(rows[last + 1]->at).sameDay(day)) {
                ++last;
                reset = reset || rows[last]->resetsAt != rows[last - 1]->resetsAt;
            }
            const double end = rows[last]->usedPercent;
            // Across a reset the window started again from nothing.
            const double base = reset ? 0 : previousEnd.value_or(first);
            std::vector<const HistoryReading*> weekDay(rows.begin() + i, rows.begin() + last + 1);
            std::vector<const HistoryReading*> shortDay;
            // Those of this day, also after its last weekly reading.
            while (nextShort < shortRows.size() &&
                   (shortRows[nextShort]->at <= rows[last]->at ||
                    localDay(shortRows[nextShort]->at).sameDay(day))) {
                if (localDay(shortRows[nextShort]->at).sameDay(day)) {
                    shortDay.push_back(shortRows[nextShort]);
                }
                ++nextShort;
            }
            const auto shortLength =
                shortDay.empty() ? std::string("short")
                                 : LimitTexts::windowLengthText(shortDay.front()->windowMinutes);
            text += padded(day.label, 14, false) +
                    padded(DisplayFormatters::percentage(end), 6, true) +
                    padded(change(end - base), 8, true) + (reset ? "  reset" : "") +
                    blockedNote(weekDay, "weekly") + blockedNote(shortDay, shortLength) + "\n";
            previousEnd = end;
            i = last + 1;
        }
    }
    if (text.empty()) {
        text = "No weekly readings stored\n";
    }
    return text;
}

}  // namespace tallyglass

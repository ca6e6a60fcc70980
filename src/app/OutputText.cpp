/*
 * Prepares outside texts and instants for the renderers: white space is collapsed, markup
 * characters are escaped and times are written in UTC.
 */
#include "app/OutputText.h"

#include <cmath>
#include <ctime>

namespace tallyglass {
namespace {

bool isBlankOrControl(char c) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count
    // as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
}

}  // namespace

std::string singleLineText(std::string_view text, std::size_t limit) {
    std::string line;
    line.reserve(text.size());
    bool pendingSpace = false;
    for (char c : text) {
        if (isBlankOrControl(c)) {
            // A space is only noted here and written before the next visible character, so none
            // appears at either end: " a\n\t b " becomes "a b".
            pendingSpace = !line.empty();
            continue;
        }
        if (pendingSpace) {
            line += ' ';
            pendingSpace = false;
        }
        line += c;
    }
    return truncatedText(line, limit);
}

std::string pangoEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string rfc3339(Instant instant) {
    // Rounded down, so the text never names a second later than the instant.
    const auto seconds = static_cast<std::time_t>(std::floor(secondsSinceEpoch(instant)));
    std::tm parts{};
    char text[64];
    if (::gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return {};
    }
    return text;
}

}  // namespace tallyglass

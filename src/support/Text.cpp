#include "support/Text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tallyglass {
namespace {

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool isLineBreakOrTab(UChar32 c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

bool isControl(UChar32 c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// LRE, RLE, PDF, LRO, RLO and LRI, RLI, FSI, PDI: each changes the order of what follows it.
bool isBidiControl(UChar32 c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendUtf8(std::string& out, UChar32 c) {
    char bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);  // c is a scalar value and bytes has room for it
    out.append(bytes, static_cast<std::size_t>(length));
}

}  // namespace

std::string trimmedWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        end = previous;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string truncatedText(std::string_view text, std::size_t limit) {
    if (limit == 0) {
        return {};
    }
    std::size_t characters = 0;
    std::size_t cut = text.size();  // where the (limit)th character begins
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuationByte(text[i])) {
            continue;
        }
        if (characters == limit - 1) {
            cut = i;
        }
        if (++characters > limit) {
            return std::string(text.substr(0, cut)) + "\u2026";
        }
    }
    return std::string(text);
}

std::string cleanedOutsideText(std::string_view text, std::size_t limit) {
    if (limit == 0) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's macros take 32-bit offsets; nothing past the cut is read anyway.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::string out;
    std::size_t characters = 0;
    std::size_t cut = 0;  // where the (limit)th character begins in out
    // False once a character past the limit arrived: out then ends in the ellipsis.
    auto emit = [&](UChar32 c) {
        if (characters == limit - 1) {
            cut = out.size();
        }
        if (characters == limit) {
            out.resize(cut);
            out += "\u2026";
            return false;
        }
        appendUtf8(out, c);
        ++characters;
        return true;
    };
    bool pendingSpace = false;
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            c = 0xFFFD;
        } else if (c == ' ' || isLineBreakOrTab(c)) {
            pendingSpace = characters > 0;
            continue;
        } else if (isControl(c) || isBidiControl(c)) {
            continue;
        }
        if (std::exchange(pendingSpace, false) && !emit(' ')) {
            return out;
        }
        if (!emit(c)) {
            return out;
        }
    }
    return out;
}

std::string loggableText(std::string_view text, std::size_t limitBytes) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::string out;
    std::int32_t i = 0;
    while (i < length) {
        if (out.size() >= limitBytes) {
            out += "\u2026";
            break;
        }
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        char escape[16];
        if (c < 0) {
            for (std::int32_t b = start; b < i; ++b) {
                std::snprintf(escape, sizeof escape, "\\x%02x", bytes[b]);
                out += escape;
            }
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (isControl(c)) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            out += escape;
        } else if (isBidiControl(c) || c == 0x2028 || c == 0x2029) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

}  // namespace tallyglass

#include "support/Text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace tallyglass {
namespace {

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A code point, or -1 for an ill-formed sequence.
using CodePoint = std::int32_t;

// The code point starting at i, which moves past it. An ill-formed sequence gives -1 and moves
// past its maximal subpart (the lead byte and the trail bytes that could still have continued
// it), so that each such subpart counts as one replacement character, as Unicode recommends.
CodePoint nextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned lead = byte(i++);
    if (lead < 0x80) {
        return static_cast<CodePoint>(lead);
    }
    int trailCount = 0;
    unsigned low = 0x80;  // the range the first trail byte must fall in
    unsigned high = 0xBF;
    CodePoint c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailCount = 1;
        c = static_cast<CodePoint>(lead & 0x1F);
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailCount = 2;
        c = static_cast<CodePoint>(lead & 0x0F);
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailCount = 3;
        c = static_cast<CodePoint>(lead & 0x07);
        low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return -1;
    }
    for (int trail = 0; trail < trailCount; ++trail, low = 0x80, high = 0xBF) {
        if (i >= text.size() || byte(i) < low || byte(i) > high) {
            return -1;
        }
        c = (c << 6) | static_cast<CodePoint>(byte(i++) & 0x3F);
    }
    return c;
}

// Unicode's White_Space property.
bool isWhiteSpace(CodePoint c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isLineBreakOrTab(CodePoint c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

bool isControl(CodePoint c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// LRE, RLE, PDF, LRO, RLO and LRI, RLI, FSI, PDI: each changes the order of what follows it.
bool isBidiControl(CodePoint c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// c is a scalar value.
void appendUtf8(std::string& out, CodePoint c) {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
        out += static_cast<char>(u);
        return;
    }
    if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
    } else {
        if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        }
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (u & 0x3F));
}

}  // namespace

std::string byteSizeText(std::uint64_t bytes) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    return bytes % mebibyte == 0 ? std::to_string(bytes / mebibyte) + " MiB"
                                 : std::to_string(bytes) + " bytes";
}

std::string trimmedWhiteSpace(std::string_view text) {
    // One pass: the text runs from its first character that is not white space (or not UTF-8)
    // to the end of its last such character.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const CodePoint c = nextCodePoint(text, i);
        if (c < 0 || !isWhiteSpace(c)) {
            begin = std::min(begin, start);
            end = i;
        }
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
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
    std::string out;
    std::size_t characters = 0;
    std::size_t cut = 0;  // where the (limit)th character begins in out
    // False once a character past the limit arrived: out then ends in the ellipsis.
    auto emit = [&](CodePoint c) {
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
    for (std::size_t i = 0; i < text.size();) {
        CodePoint c = nextCodePoint(text, i);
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
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (out.size() >= limitBytes) {
            out += "\u2026";
            break;
        }
        const std::size_t start = i;
        const CodePoint c = nextCodePoint(text, i);
        char escape[16];
        if (c < 0) {
            for (std::size_t b = start; b < i; ++b) {
                std::snprintf(escape, sizeof escape, "\\x%02x",
                              static_cast<unsigned char>(text[b]));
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
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

namespace {

// Combining marks and zero-width characters: no column of their own.
bool isZeroWidth(CodePoint c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF;
}

// East Asian wide and full-width characters, and the emoji that terminals draw two columns wide.
bool isWide(CodePoint c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
           (c >= 0x3041 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
           (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint c = nextCodePoint(text, i);
        width += c < 0 ? 1 : isZeroWidth(c) ? 0 : isWide(c) ? 2 : 1;
    }
    return width;
}

std::string paddedToWidth(std::string_view text, std::size_t width, bool alignedRight) {
    const auto used = displayWidth(text);
    const std::string padding(used < width ? width - used : 0, ' ');
    return alignedRight ? padding + std::string(text) : std::string(text) + padding;
}

std::string wrappedParagraph(std::string_view text, std::size_t width, std::string_view indent) {
    std::string wrapped;
    std::string line;
    std::size_t lineWidth = 0;
    const auto endLine = [&] {
        wrapped += std::string(indent) + line + "\n";
        line.clear();
        lineWidth = 0;
    };
    const std::size_t room = width > displayWidth(indent) ? width - displayWidth(indent) : 1;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(" \n", at);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = std::min(text.find_first_of(" \n", start), text.size());
        const auto word = text.substr(start, end - start);
        const auto wordWidth = displayWidth(word);
        if (!line.empty() && lineWidth + 1 + wordWidth > room) {
            endLine();
        }
        if (!line.empty()) {
            line += ' ';
            ++lineWidth;
        }
        line += word;
        lineWidth += wordWidth;
        at = end;
    }
    if (!line.empty()) {
        endLine();
    }
    return wrapped;
}

}  // namespace tallyglass

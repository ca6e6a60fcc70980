#include <gtest/gtest.h>

#include <string>

#include "support/Text.h"

namespace tallyglass {
namespace {

const std::string ellipsis = "\u2026";

TEST(OutsideTextTest, CleansAndCutsWhatViewsLayOut) {
    struct Row {
        std::string text;
        std::size_t limit;
        std::string cleaned;
    };
    const Row rows[] = {
        {"Codex", 200, "Codex"},
        // Line breaks and tabs are one space; the ends are trimmed.
        {"  GPT\r\n\n\t5  Codex\u2028Spark \n", 200, "GPT 5 Codex Spark"},
        // Other control characters (C0, DEL, C1) and NUL are dropped.
        {std::string("a\x1b[31mb\x7f\0c", 11) + "\u0085d\u009be", 200, "a[31mbc de"},
        // Embeddings, overrides and isolates would reorder the row around the text.
        {"abc\u202Eevil\u202C\u2066x\u2069", 200, "abcevilx"},
        // Marks and other characters stay.
        {"\u200F\u05E9\u05DC\u05D5\u05DD 10:00\u202FAM", 200,
         "\u200F\u05E9\u05DC\u05D5\u05DD 10:00\u202FAM"},
        // Bytes that are not UTF-8 become U+FFFD.
        {"x\xff\xc3y", 200, "x\uFFFD\uFFFDy"},
        // One U+FFFD for each maximal subpart: a truncated sequence is one, a lead byte whose
        // next byte cannot continue it is one, and so is each byte after it.
        {"a\xe2\x82z", 200, "a\uFFFDz"},
        {"a\xf0\x9f\x98z", 200, "a\uFFFDz"},
        {"\xe0\x80\xaf", 200, "\uFFFD\uFFFD\uFFFD"},            // overlong
        {"\xed\xa0\x80", 200, "\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xf4\x90\x80\x80", 200, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xc0\xaf\xc2", 200, "\uFFFD\uFFFD\uFFFD"},
        {"\U0010FFFF\U0001F600\u0800\u00A9", 200, "\U0010FFFF\U0001F600\u0800\u00A9"},
        {"abcdef", 4, "abc" + ellipsis},
        {"abcd", 4, "abcd"},
        {"ab  cd", 4, "ab " + ellipsis},
        {"ab\ncd\n", 5, "ab cd"},
        {"\u00e4\u00f6\u00fc\u00df\u00e9", 4, "\u00e4\u00f6\u00fc" + ellipsis},
        {"abc", 1, ellipsis},
        {"abc", 0, ""},
        {" \n\x01 ", 200, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(cleanedOutsideText(row.text, row.limit), row.cleaned) << row.text;
    }
}

TEST(TrimmedWhiteSpaceTest, TrimsUnicodeWhiteSpaceUpToBytesThatAreNotUtf8) {
    struct Row {
        std::string text;
        std::string trimmed;
    };
    const Row rows[] = {
        {"", ""},
        {" \t\n ", ""},
        {"\u00A0\u3000 Codex 5\u202F\u2028\u0085\r\n", "Codex 5"},
        {"\u2000a b\u200A", "a b"},
        // Not white space: the zero-width space and the byte-order mark.
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
        {" \xff x \xe2\x80 ", "\xff x \xe2\x80"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(trimmedWhiteSpace(row.text), row.trimmed) << row.text;
    }
}

TEST(OutsideTextTest, MegabyteNameBecomesBounded) {
    const std::string name(1 << 20, 'n');
    const auto cleaned = cleanedOutsideText(name, kOutsideNameLimit);
    EXPECT_EQ(cleaned, std::string(kOutsideNameLimit - 1, 'n') + ellipsis);
    std::string lines;
    for (int i = 0; i < 100000; ++i) {
        lines += "\r\n";
    }
    EXPECT_EQ(cleanedOutsideText(lines + "x" + lines, kOutsideTextLimit), "x");
}

TEST(LoggableTextTest, OneLineThatCannotForgeAnother) {
    struct Row {
        std::string text;
        std::string logged;
    };
    const Row rows[] = {
        {"plain: text", "plain: text"},
        {"one\r\n2024-01-01 00:00:00.000 tallyglass[1] LimitMonitor info: forged",
         "one\\r\\n2024-01-01 00:00:00.000 tallyglass[1] LimitMonitor info: forged"},
        {std::string("nul\0esc\x1b[2Jtab\tdel\x7f", 19), "nul\\x00esc\\x1b[2Jtab\\tdel\\x7f"},
        {"rtl\u202Eab\u2066", "rtl\\u202eab\\u2066"},
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"\u00e4\u00f6 ok", "\u00e4\u00f6 ok"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(loggableText(row.text), row.logged) << row.text;
    }
    const auto flood = loggableText(std::string(100 * 1024, '\n'));
    EXPECT_LE(flood.size(), kLogTextLimit + 8);
    EXPECT_EQ(flood.substr(flood.size() - ellipsis.size()), ellipsis);
}

TEST(DisplayWidthTest, CountsColumnsNotBytes) {
    struct Row {
        std::string text;
        std::size_t width;
    };
    const Row rows[] = {
        {"", 0},
        {"Change", 6},
        {"\xc3\x84nderung", 8},   // Ä: two bytes, one column
        {"A\xcc\x88nderung", 8},  // A and a combining diaeresis
        {"\xe6\x97\xa5", 2},      // 日: wide
        {"\xff"
         "a",
         2},  // an ill-formed byte is one replacement character
        {"\xe2\x80\xaf"
         "PM",
         3},  // U+202F takes its column
    };
    for (const auto& row : rows) {
        EXPECT_EQ(displayWidth(row.text), row.width) << row.text;
    }
    EXPECT_EQ(paddedToWidth("\xc3\x84nd", 5), "\xc3\x84nd  ");
    EXPECT_EQ(paddedToWidth("12%", 5, true), "  12%");
    EXPECT_EQ(paddedToWidth("toolong", 3), "toolong");
}

TEST(WrappedParagraphTest, BreaksAtSpacesByColumns) {
    EXPECT_EQ(wrappedParagraph("one two three", 7), "one two\nthree\n");
    // Multibyte words fit by their columns: "über" is four wide.
    EXPECT_EQ(wrappedParagraph("\xc3\xbc"
                               "ber \xc3\xbc"
                               "ber",
                               9),
              "\xc3\xbc"
              "ber \xc3\xbc"
              "ber\n");
    EXPECT_EQ(wrappedParagraph("a\nb  c", 80, "  "), "  a b c\n");
    EXPECT_EQ(wrappedParagraph("averyverylongword x", 5), "averyverylongword\nx\n");
    EXPECT_EQ(wrappedParagraph("", 5), "");
}

}  // namespace
}  // namespace tallyglass

/*
 * Checks escapeControlChars against a table of byte strings and the exact printed form of each.
 * Control bytes and bytes that are not valid UTF-8 come out as a literal \xNN in lower-case hex,
 * one per byte, while other text passes unchanged. Each row runs twice, the second time on its own
 * expected output, so every expected value must itself be free of anything to escape.
 */
#include "control/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(EscapeControlChars, EscapesEveryControlAndEveryBrokenByteAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string text;
        std::string printed;
    };

    // Some literals are split into adjacent pieces because a \x escape takes every hex digit that
    // follows: written in one piece, \x9b before 2J would be read as the oversized value 0x9b2.
    // The NUL row gives its length of 6, since a string built from the pointer alone would end
    // after the first letter.
    const Case cases[] = {
        {"plain text", "Game: the sequel", "Game: the sequel"},
        {"empty", "", ""},
        {"a title that retitles the terminal", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"clear screen and cursor home", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"NUL, tab, line feed and carriage return", std::string("a\0\t\n\rb", 6),
         "a\\x00\\x09\\x0a\\x0db"},
        {"the last control byte and DEL", "\x1f\x7f", "\\x1f\\x7f"},
        {"blank and tilde are printable", " ~", " ~"},
        {"a backslash stays as it is", "C:\\x1b", "C:\\x1b"},
        {"valid multi-byte text", "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8e\xae",
         "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8e\xae"},
        {"UTF-8 CSI, OSC and NEL",
         "a\xc2\x9b"
         "2J\xc2\x9d"
         "2;x\xc2\x85",
         "a\\xc2\\x9b2J\\xc2\\x9d2;x\\xc2\\x85"},
        {"the first and last C1 control", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"U+00A0 just past the C1 range stays", "\xc2\xa0", "\xc2\xa0"},
        {"an 8-bit OSC retitle in raw bytes",
         "\x9d"
         "2;owned\x9c",
         "\\x9d2;owned\\x9c"},
        {"bytes that are no UTF-8", "\xff\xfe", "\\xff\\xfe"},
        {"a sequence cut by the end", "ab\xe2\x98", "ab\\xe2\\x98"},
        {"a sequence cut by ASCII", "\xe2\x98x", "\\xe2\\x98x"},
        {"a lead byte followed by a new sequence", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
        {"an overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
        {"an overlong slash in three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a UTF-16 surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeControlChars(c.text), c.printed);
        // Text escaped once is printable: escaping it again changes nothing.
        EXPECT_EQ(escapeControlChars(c.printed), c.printed);
    }
}

} // namespace
} // namespace corvane

#include "control/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(EscapeControlChars, EscapesEveryControlByteAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string text;
        std::string printed;
    };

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
        {"UTF-8 and C1-range bytes are not touched", "Caf\xc3\xa9 \xc2\x9b",
         "Caf\xc3\xa9 \xc2\x9b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeControlChars(c.text), c.printed);
    }
}

} // namespace
} // namespace corvane

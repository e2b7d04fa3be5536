/*
 * Runs one table of byte strings through validUtf8, which puts U+FFFD in place of broken bytes,
 * and isValidUtf8, which tells whether a text needs that.
 */
#include "control/config_text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// U+FFFD as UTF-8.
const std::string r = "\xef\xbf\xbd";

TEST(ValidUtf8, ReplacesEachBrokenRunWithOneReplacementCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::string valid;
    };

    // A character cut short is one run: f0 9f 8e gives one U+FFFD. Bytes that cannot belong
    // together count singly: a0 may not follow ed, so ed a0 80 gives three.
    const Case cases[] = {
        {"ASCII and empty stay", "ab", "ab"},
        {"nothing", "", ""},
        {"two, three and four bytes stay", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae"},
        {"a lead byte cut at the end", "ab\xf3", "ab" + r},
        {"three of four bytes at the end", "ab\xf0\x9f\x8e", "ab" + r},
        {"a cut character before more text", "\xe2\x82x", r + "x"},
        {"a stray continuation byte", "a\x80z", "a" + r + "z"},
        {"two stray continuation bytes", "\x80\x80", r + r},
        {"an overlong slash", "\xc0\xaf", r + r},
        {"an overlong three-byte form", "\xe0\x80\x80", r + r + r},
        {"a surrogate", "\xed\xa0\x80", r + r + r},
        {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
        {"bytes no character starts with", "\xff\xfe", r + r},
        {"NUL stays a character", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Repaired text must pass the check, and a text passes exactly when repair leaves it
        // unchanged, so the two functions cannot disagree on a row.
        EXPECT_EQ(validUtf8(c.text), c.valid);
        EXPECT_TRUE(isValidUtf8(validUtf8(c.text)));
        EXPECT_EQ(isValidUtf8(c.text), c.text == c.valid);
    }
}

} // namespace
} // namespace corvane

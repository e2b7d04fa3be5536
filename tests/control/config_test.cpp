/*
 * Checks the tables that give each present and scaling mode a key and a label, and the comparison
 * of executable names with match entries. Lookup by value gives "?" for unknown values; lookup by
 * key writes its output only on success.
 */
#include "control/config.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(EnumTables, LookUpKeysLabelsAndValues) {
    EXPECT_STREQ(presentModeKey(PresentMode::fifoRelaxed), "fifo_relaxed");
    EXPECT_STREQ(presentModeLabel(PresentMode::immediate), "Immediate (tearing allowed)");
    EXPECT_STREQ(scalingModeKey(ScalingMode::fsr1), "fsr1");
    EXPECT_STREQ(scalingModeLabel(ScalingMode::nearest), "Nearest neighbor");

    // Values outside the table must not index past it. Scaling value 4 is still bilinear, so 5 is
    // the first invalid one; -1 tests the lower end.
    EXPECT_STREQ(presentModeKey(static_cast<PresentMode>(4)), "?");
    EXPECT_STREQ(presentModeLabel(static_cast<PresentMode>(-1)), "?");
    EXPECT_STREQ(scalingModeKey(static_cast<ScalingMode>(5)), "?");
    EXPECT_STREQ(scalingModeLabel(static_cast<ScalingMode>(99)), "?");

    std::int32_t value = -7;
    EXPECT_TRUE(enumValue(scalingModeTable, "bilinear", value));
    EXPECT_EQ(value, 4);
    value = -7;
    // "nis" and "ls1" are aliases that only the configuration reader accepts. The untouched -7
    // shows that a caller's preset value survives a failed lookup.
    for (const char* key : {"Bilinear", "", "nis", "ls1", "fifo"}) {
        EXPECT_FALSE(enumValue(scalingModeTable, key, value)) << key;
        EXPECT_EQ(value, -7) << key;
    }
    // Rows are in value order, so the pages can index them by value.
    for (std::size_t i = 0; i < presentModeTable.size(); ++i)
        EXPECT_EQ(presentModeTable[i].value, static_cast<std::int32_t>(i));
    for (std::size_t i = 0; i < scalingModeTable.size(); ++i)
        EXPECT_EQ(scalingModeTable[i].value, static_cast<std::int32_t>(i));
}

// Only the entry is lower-cased; the caller passes the executable name in lower case already.
// Empty never matches, not even empty against empty.
TEST(ExeNameMatches, ComparesTheLowerCasedEntry) {
    struct Case {
        const char* lowerExe;
        const char* entry;
        bool matches;
    };

    const Case cases[] = {
        {"game.exe", "Game.EXE", true},
        {"game.exe", "game.exe", true},
        {"game.exe", "game", false},
        {"game.exe", " game.exe", false},
        {"", "", false},
        {"game.exe", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lowerExe) + " / " + c.entry);
        EXPECT_EQ(exeNameMatches(c.lowerExe, c.entry), c.matches);
    }
}

} // namespace
} // namespace corvane

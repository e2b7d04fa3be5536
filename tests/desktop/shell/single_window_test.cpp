// The lock that keeps a second windowed run from starting, and the text through which a later
// start finds the running window.

#include "desktop/shell/single_window.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {
namespace {

TEST(SingleWindow, OneHolderAtATimeAndNoneWithoutARuntimeDirectory) {
    const test::ScopedHome home;
    {
        const SingleWindow first;
        EXPECT_FALSE(first.heldElsewhere());
        const SingleWindow second; // another open of the file: flock refuses it as well
        EXPECT_TRUE(second.heldElsewhere());
    }
    const SingleWindow afterwards;
    EXPECT_FALSE(afterwards.heldElsewhere());

    const test::ScopedEnv missing("CORVANE_RUNTIME_DIR", (home.path() / "missing").string());
    const SingleWindow unlocked;
    const SingleWindow alsoUnlocked;
    EXPECT_FALSE(alsoUnlocked.heldElsewhere());
}

TEST(SingleWindowText, ReadsOnlyWhatAWindowedRunWrites) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::uint32_t>> read;
    };

    const Case cases[] = {
        {singleWindowText(":3", 41943044), std::make_pair(std::string(":3"), 41943044u)},
        {"host:10.0\n12\n", std::make_pair(std::string("host:10.0"), 12u)},
        {"", std::nullopt}, // the first run has not written it yet
        {":3\n", std::nullopt},
        {"\n12\n", std::nullopt},
        {":3\n12", std::nullopt},
        {":3\n0\n", std::nullopt},
        {":3\n-12\n", std::nullopt},
        {":3\n12x\n", std::nullopt},
        {":3\n4294967296\n", std::nullopt},
        {":3\n12\nmore\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string display = "unchanged";
        std::uint32_t window = 7;
        EXPECT_EQ(parseSingleWindowText(c.text, display, window), c.read.has_value());
        if (c.read) {
            EXPECT_EQ(display, c.read->first);
            EXPECT_EQ(window, c.read->second);
        } else {
            EXPECT_EQ(display, "unchanged");
            EXPECT_EQ(window, 7u);
        }
    }
}

} // namespace
} // namespace corvane

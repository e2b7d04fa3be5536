/*
 * Checks how the home, data and config paths follow from environment variables, how envPath reads
 * one variable, and which directory a helper program reports when it is started through a symbolic
 * link. The table test sets four variables for a row, then compares three results as strings, so a
 * kept or dropped trailing slash makes a difference.
 */
#include "control/paths.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane {
namespace {

using test::ScopedEnv;

TEST(Paths, FollowTheEnvironment) {
    using Opt = std::optional<std::string>;

    struct Case {
        const char* what;
        Opt home;
        Opt xdgConfig;
        Opt xdgData;
        Opt corvaneConfig;
        const char* homeDir;
        const char* dataHome;
        const char* configPath;
    };

    // An empty value has to give the same paths as an unset one, with /tmp as the home of last
    // resort. With HOME=/home/u/ the home comes back with its slash, yet the data path is
    // /home/u/.local/share without a doubled one. CORVANE_CONFIG beats XDG_CONFIG_HOME and is
    // returned as written, even when it names a directory.
    const Case cases[] = {
        {"all unset", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp",
         "/tmp/.local/share", "/tmp/.config/corvane/config.toml"},
        {"all empty", "", "", "", "", "/tmp", "/tmp/.local/share",
         "/tmp/.config/corvane/config.toml"},
        {"home only", "/home/u", std::nullopt, std::nullopt, std::nullopt, "/home/u",
         "/home/u/.local/share", "/home/u/.config/corvane/config.toml"},
        {"home with trailing slash", "/home/u/", "", "", "", "/home/u/", "/home/u/.local/share",
         "/home/u/.config/corvane/config.toml"},
        {"xdg dirs with trailing slash", "/home/u", "/x/", "/d/", "", "/home/u", "/d/",
         "/x/corvane/config.toml"},
        {"relative values stay relative", "h", "c", "rel", std::nullopt, "h", "rel",
         "c/corvane/config.toml"},
        {"explicit config wins unchanged", "/home/u", "/x", std::nullopt, "my.toml", "/home/u",
         "/home/u/.local/share", "my.toml"},
        {"explicit config that is a directory", "/home/u", std::nullopt, std::nullopt, "/etc/",
         "/home/u", "/home/u/.local/share", "/etc/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All four variables are set or cleared for every row, so values from the tester's own
        // environment cannot leak into the result.
        ScopedEnv home("HOME", c.home);
        ScopedEnv config("XDG_CONFIG_HOME", c.xdgConfig);
        ScopedEnv data("XDG_DATA_HOME", c.xdgData);
        ScopedEnv corvane("CORVANE_CONFIG", c.corvaneConfig);
        EXPECT_EQ(homeDir().string(), c.homeDir);
        EXPECT_EQ(dataHome().string(), c.dataHome);
        EXPECT_EQ(configPath().string(), c.configPath);
    }
}

TEST(Paths, EnvPathTreatsEmptyAsUnset) {
    {
        ScopedEnv var("CORVANE_PATHS_TEST_VAR", "");
        EXPECT_TRUE(envPath("CORVANE_PATHS_TEST_VAR").empty());
    }
    {
        ScopedEnv var("CORVANE_PATHS_TEST_VAR", std::nullopt);
        EXPECT_TRUE(envPath("CORVANE_PATHS_TEST_VAR").empty());
    }
    ScopedEnv var("CORVANE_PATHS_TEST_VAR", "a b/c");
    EXPECT_EQ(envPath("CORVANE_PATHS_TEST_VAR").string(), "a b/c");
}

TEST(Paths, ExeDirIsTheRealExecutablesDirectoryWhenStartedThroughALink) {
    test::TempDir dir;
    const std::filesystem::path probe = CORVANE_EXE_DIR_PROBE;
    const std::filesystem::path link = dir / "probe-link";
    std::filesystem::create_symlink(probe, link);

    const test::ProcessResult result = test::runCapture({link.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // The expected path is canonical because the configured probe path may itself contain links.
    EXPECT_EQ(result.out, std::filesystem::canonical(probe).parent_path().string() + "\n");
}

} // namespace
} // namespace corvane

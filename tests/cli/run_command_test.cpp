/*
 * Tests how the run command splits its words and what the started program receives. parseRunArgs
 * is checked alone on word lists; after that the real command line starts env and sh, whose output
 * shows the environment, arguments and exit status that got through. The last test covers programs
 * that cannot be started.
 */
#include "cli/run_command.h"
#include "tests/cli/cli_runner.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::runCli;

// commandStart is an index into the words given, counting the options and a leading "--": in
// --profile Slow -- game the command is word 3.
TEST(ParseRunArgs, FindsTheProfileAndTheCommand) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::optional<std::string> profile;
        std::size_t commandStart;
    };

    // In the rows with ok false the last two values are fillers, since the loop moves on before
    // comparing them.
    const Case cases[] = {
        {{}, false, std::nullopt, 0},
        {{"--"}, false, std::nullopt, 0},
        {{"-p", "Fast", "--"}, false, std::nullopt, 0},
        {{"game"}, true, std::nullopt, 0},
        {{"-p", "Fast", "game", "-x"}, true, "Fast", 2},
        {{"--profile", "Slow", "--", "game"}, true, "Slow", 3},
        // -p as the last word is the command itself.
        {{"-p"}, true, std::nullopt, 0},
        // After "--" every word belongs to the command, -p included.
        {{"--", "-p", "x"}, true, std::nullopt, 1},
        // The word after -p is the profile whatever it is.
        {{"-p", "--", "game"}, true, "--", 2},
        {{"-p", "A", "-p", "B", "game"}, true, "B", 4},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& w : c.words)
            trace += "[" + w + "] ";
        SCOPED_TRACE(trace);
        const std::optional<RunArgs> args = parseRunArgs(c.words);
        ASSERT_EQ(args.has_value(), c.ok);
        if (!args)
            continue;
        EXPECT_EQ(args->profile, c.profile);
        EXPECT_EQ(args->commandStart, c.commandStart);
    }
}

// Compares whole lines, so CORVANE=1 is not found inside a longer value such as CORVANE=10.
bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : test::outputLines(text))
        if (l == line)
            return true;
    return false;
}

// The "=" is part of the prefix, so looking for CORVANE does not match CORVANE_PROFILE.
bool hasVariable(const std::string& text, const std::string& name) {
    for (const std::string& l : test::outputLines(text))
        if (l.rfind(name + "=", 0) == 0)
            return true;
    return false;
}

TEST(RunCommand, StartsTheCommandWithTheLayerEnvironment) {
    test::ScopedHome home;
    test::RunOptions options;
    // These start out opposite to the wanted result: the run must remove the first, turn the
    // second from 0 to 1, and replace the third just when -p is given.
    options.env = {"DISABLE_CORVANE=1", "CORVANE=0", "CORVANE_PROFILE=Inherited"};

    const test::ProcessResult withProfile = runCli({"run", "-p", "Fast", "--", "env"}, options);
    EXPECT_EQ(withProfile.status, 0) << withProfile.err;
    EXPECT_TRUE(hasLine(withProfile.out, "CORVANE=1"));
    EXPECT_TRUE(hasLine(withProfile.out, "CORVANE_PROFILE=Fast"));
    EXPECT_FALSE(hasVariable(withProfile.out, "DISABLE_CORVANE"));

    // Without -p an inherited profile stays.
    const test::ProcessResult without = runCli({"run", "env"}, options);
    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_TRUE(hasLine(without.out, "CORVANE=1"));
    EXPECT_TRUE(hasLine(without.out, "CORVANE_PROFILE=Inherited"));
    EXPECT_FALSE(hasVariable(without.out, "DISABLE_CORVANE"));
}

// The sh after the script becomes $0, so "$@" holds the three words behind it. The bar after each
// word shows that "a b" stayed one argument and that the second "--" was passed on.
TEST(RunCommand, PassesTheArgumentsAndReturnsTheCommandsStatus) {
    test::ScopedHome home;
    const test::ProcessResult r =
        runCli({"run", "--", "sh", "-c", "printf '%s|' \"$@\"; exit 7", "sh", "a b", "--", "-p"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "a b|--|-p|");
    EXPECT_EQ(r.err, "");
}

TEST(RunCommand, ACommandThatCannotStartGives127AndTheSystemMessage) {
    test::ScopedHome home;

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };

    // A missing program and one without permission both give 127, unlike a shell, which uses 126
    // for the latter. The home directory serves as the path that exists but cannot be executed.
    const Case cases[] = {
        {{"run", "corvane-no-such-program"},
         "corvane-no-such-program: No such file or directory\n"},
        {{"run", "-p", "Fast", "/nonexistent/game"},
         "/nonexistent/game: No such file or directory\n"},
        // A lone -p is the command, and "--" hands -p over as the command too.
        {{"run", "-p"}, "-p: No such file or directory\n"},
        {{"run", "--", "-p", "x"}, "-p: No such file or directory\n"},
        {{"run", "--", home.path().string()}, home.path().string() + ": Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const test::ProcessResult r = runCli(c.args);
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
} // namespace corvane

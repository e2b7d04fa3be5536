/*
 * Checks how configuration text and files become a Config: parseConfig takes text, loadConfig
 * takes a path, and both can report through an error string. The large table pairs TOML with edits
 * to a default Config and compares whole structs, so a stray change to another field fails as
 * well. Further tests feed in missing, irregular, oversized, broken, too deeply nested and
 * unreadable input, where the expected result is the default Config, with an error except for
 * missing files. The last two tests call the profile and match list helpers directly on TOML
 * values.
 */
#include "control/config.h"
#include "control/config_toml.h"
#include "tests/control/config_test_util.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace corvane {
namespace {

// Expected form of a game profile: every setting copied from base, but with its own name and an
// empty match list, because games take their settings from [defaults] and not its match entries.
Profile named(const std::string& name, const Profile& base = Profile()) {
    Profile p = base;
    p.name = name;
    p.match.clear();
    return p;
}

// One input and the edits it should cause. An empty callback means that the text changes nothing:
// the key is unknown, or its value has the wrong kind and the default stays.
struct ReadCase {
    const char* toml;
    std::function<void(Config&)> expect; // applied to a default Config
};

// Out-of-range numbers move to the nearest limit and wrong kinds fall back, both without an error.
// Clamping has to happen at 64 bits: hook_delay = 4294967297 must give 60, while cutting it to 32
// bits first would leave 1, a valid but wrong delay. A negative min_base_fps is the exception
// among the numbers, as it falls back instead of clamping.
TEST(LoadConfig, ValuesClampsAliasesAndFallbacks) {
    const ReadCase cases[] = {
        {"", [](Config&) {}},
        {"version = 7\nunknown = 1\n[other]\nx = 1\n", [](Config&) {}},
        // Root keys.
        {"hook_mode = \"launch\"", [](Config& c) { c.hook_mode = HookMode::launch; }},
        {"hook_mode = \"Launch\"", [](Config&) {}},
        {"hook_mode = 1", [](Config&) {}},
        {"hook_delay = 30", [](Config& c) { c.hook_delay = 30; }},
        {"hook_delay = 0", [](Config& c) { c.hook_delay = 1; }},
        {"hook_delay = 61", [](Config& c) { c.hook_delay = 60; }},
        {"hook_delay = -5", [](Config& c) { c.hook_delay = 1; }},
        {"hook_delay = 4294967297", [](Config& c) { c.hook_delay = 60; }},
        {"hook_delay = -9223372036854775808", [](Config& c) { c.hook_delay = 1; }},
        {"hook_delay = \"10\"", [](Config&) {}},
        {"hook_delay = 20.0", [](Config&) {}},
        // Integer-only profile keys.
        {"[defaults]\nmultiplier = 1", [](Config& c) { c.defaults.multiplier = 2; }},
        {"[defaults]\nmultiplier = 25", [](Config& c) { c.defaults.multiplier = 20; }},
        {"[defaults]\nmultiplier = 7", [](Config& c) { c.defaults.multiplier = 7; }},
        {"[defaults]\nmultiplier = 3.0", [](Config&) {}},
        {"[defaults]\nmultiplier = 9223372036854775807",
         [](Config& c) { c.defaults.multiplier = 20; }},
        {"[defaults]\nmax_multiplier = 9", [](Config& c) { c.defaults.max_multiplier = 8; }},
        {"[defaults]\nmax_multiplier = 1", [](Config& c) { c.defaults.max_multiplier = 2; }},
        {"[defaults]\nmax_multiplier = \"4\"", [](Config&) {}},
        // Float keys take integers too; infinities clamp, NaN and other kinds fall back.
        {"[defaults]\nflow_scale = 2", [](Config& c) { c.defaults.flow_scale = 1.0; }},
        {"[defaults]\nflow_scale = 0.1", [](Config& c) { c.defaults.flow_scale = 0.25; }},
        {"[defaults]\nflow_scale = 0.5", [](Config& c) { c.defaults.flow_scale = 0.5; }},
        {"[defaults]\nflow_scale = \"0.5\"", [](Config&) {}},
        {"[defaults]\nflow_scale = -inf", [](Config& c) { c.defaults.flow_scale = 0.25; }},
        {"[defaults]\nflow_scale = nan", [](Config&) {}},
        {"[defaults]\nmin_base_fps = 60", [](Config& c) { c.defaults.min_base_fps = 60.0; }},
        {"[defaults]\nmin_base_fps = 300.5", [](Config& c) { c.defaults.min_base_fps = 240.0; }},
        {"[defaults]\nmin_base_fps = -1", [](Config&) {}},
        {"[defaults]\nmin_base_fps = +inf", [](Config& c) { c.defaults.min_base_fps = 240.0; }},
        {"[defaults]\nmin_base_fps = -nan", [](Config&) {}},
        {"[defaults]\nrender_scale = 0.1", [](Config& c) { c.defaults.render_scale = 0.33; }},
        {"[defaults]\nrender_scale = 0", [](Config& c) { c.defaults.render_scale = 0.33; }},
        {"[defaults]\nrender_scale = 0.57", [](Config& c) { c.defaults.render_scale = 0.57; }},
        {"[defaults]\nrender_scale = inf", [](Config& c) { c.defaults.render_scale = 1.0; }},
        {"[defaults]\nrender_scale = nan", [](Config&) {}},
        {"[defaults]\nsharpness = 2", [](Config& c) { c.defaults.sharpness = 1.0; }},
        {"[defaults]\nsharpness = -inf", [](Config& c) { c.defaults.sharpness = 0.0; }},
        {"[defaults]\nsharpness = 0.0", [](Config& c) { c.defaults.sharpness = 0.0; }},
        {"[defaults]\nsharpness = nan", [](Config&) {}},
        {"[defaults]\nsharpness = true", [](Config&) {}},
        // Enumerations: exact keys plus the two scaling aliases.
        {"[defaults]\nscaling = \"nis\"",
         [](Config& c) { c.defaults.scaling = ScalingMode::fsr1; }},
        {"[defaults]\nscaling = \"ls1\"",
         [](Config& c) { c.defaults.scaling = ScalingMode::fsr1; }},
        {"[defaults]\nscaling = \"integer\"",
         [](Config& c) { c.defaults.scaling = ScalingMode::integer; }},
        {"[defaults]\nscaling = \"FSR1\"", [](Config&) {}},
        {"[defaults]\nscaling = \"NIS\"", [](Config&) {}},
        {"[defaults]\nscaling = \"\"", [](Config&) {}},
        {"[defaults]\nscaling = 1", [](Config&) {}},
        {"[defaults]\npresent_mode = \"mailbox\"",
         [](Config& c) { c.defaults.present_mode = PresentMode::mailbox; }},
        {"[defaults]\npresent_mode = \"\"", [](Config&) {}},
        {"[defaults]\npresent_mode = \"Mailbox\"", [](Config&) {}},
        // Booleans and strings take only their own kind.
        {"[defaults]\nframe_gen = false", [](Config& c) { c.defaults.frame_gen = false; }},
        {"[defaults]\nframe_gen = 0", [](Config&) {}},
        {"[defaults]\nfullscreen_on_hook = \"false\"", [](Config&) {}},
        {"[defaults]\nperformance_mode = true\nhdr = true\nadaptive = true\n"
         "display_on_frame_gen_gpu = true\nfullscreen_on_hook = false",
         [](Config& c) {
             c.defaults.performance_mode = true;
             c.defaults.hdr = true;
             c.defaults.adaptive = true;
             c.defaults.display_on_frame_gen_gpu = true;
             c.defaults.fullscreen_on_hook = false;
         }},
        {"[defaults]\nframe_gen_gpu = \"0123abcd\"",
         [](Config& c) { c.defaults.frame_gen_gpu = "0123abcd"; }},
        {"[defaults]\nframe_gen_gpu = 5", [](Config&) {}},
        // The Default profile keeps its identity.
        {"[defaults]\nname = \"Mine\"\nmatch = [\"a.exe\"]", [](Config&) {}},
        {"defaults = 3", [](Config&) {}},
        // Game profiles start from [defaults] and never inherit match entries.
        {"[defaults]\nmultiplier = 4\nmatch = [\"x.exe\"]\n[[game]]\nname = \"A\"\n",
         [](Config& c) {
             // The defaults are edited first because named() copies them, so the expected game
             // carries multiplier 4 too. "x.exe" is expected nowhere: neither the Default profile
             // nor the game takes it.
             c.defaults.multiplier = 4;
             c.games = {named("A", c.defaults)};
         }},
        {"[defaults]\nmultiplier = 4\n[[game]]\nname = \"A\"\nmultiplier = 3.0\n"
         "[[game]]\nname = \"B\"\nmultiplier = 30\n",
         [](Config& c) {
             // "A" gives 3.0, a float where an integer is needed, so it falls back to the 4 from
             // [defaults] and not to the built-in value. "B" gives 30, which clamps to 20.
             c.defaults.multiplier = 4;
             c.games = {named("A", c.defaults), named("B", c.defaults)};
             c.games[1].multiplier = 20;
         }},
        {"[[game]]\nname = \"A\"\nmatch = [\"Game.EXE\", \"b\"]\n",
         [](Config& c) {
             // Entries keep their spelling on reading; case is ignored only when a name is
             // compared.
             c.games = {named("A")};
             c.games[0].match = {"Game.EXE", "b"};
         }},
        {"[[game]]\nname = \"A\"\nmatch = [\"a.exe\", 1]\n",
         [](Config& c) { c.games = {named("A")}; }},
        {"[[game]]\nname = \"A\"\nmatch = []\n", [](Config& c) { c.games = {named("A")}; }},
        {"[[game]]\nname = \"A\"\nmatch = \"a.exe\"\n", [](Config& c) { c.games = {named("A")}; }},
        // Dropped: no name, an empty name, "Default"; kept: other cases, duplicates.
        {"[[game]]\nmultiplier = 3\n[[game]]\nname = \"\"\n[[game]]\nname = \"Default\"\n"
         "[[game]]\nname = 5\n[[game]]\nname = \"default\"\n[[game]]\nname = \"D\"\n"
         "[[game]]\nname = \"D\"\nhdr = true\n",
         [](Config& c) {
             // Seven tables go in and three profiles come out. The missing, empty, "Default" and
             // numeric names are dropped. The reserved name is compared with its case, so
             // "default" stays, and the two "D" profiles remain separate, in file order, with hdr
             // set on the second only.
             c.games = {named("default"), named("D"), named("D")};
             c.games[2].hdr = true;
         }},
        {"game = [{ name = \"Inline\" }, 3, \"x\"]",
         [](Config& c) { c.games = {named("Inline")}; }},
        {"game = [1, 2]", [](Config&) {}},
        {"[game]\nname = \"Single\"\n", [](Config&) {}},
    };

    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.toml);
        Config expected;
        c.expect(expected);
        // The marker shows that a successful parse leaves the string alone; it doesn't even clear
        // it. A caller that reuses a string must therefore reset it before the call.
        std::string error = "untouched";
        EXPECT_EQ(parseConfig(c.toml, "config.toml", &error), expected);
        EXPECT_EQ(error, "untouched");
    }
}

TEST(LoadConfig, MissingFileGivesDefaultsWithoutError) {
    test::TempDir dir;
    std::string error = "untouched";
    EXPECT_EQ(loadConfig(dir / "none.toml", &error), Config());
    // A link whose target does not exist counts as a missing file, not as a read error.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(loadConfig(dir / "dangling", &error), Config());
    // Nothing named "file" was created, so here the parent directory is missing as well.
    EXPECT_EQ(loadConfig(dir / "file" / "below", &error), Config());
    EXPECT_EQ(error, "untouched");
    // The error argument may be left out.
    EXPECT_EQ(loadConfig(dir / "none.toml"), Config());
}

TEST(LoadConfig, FollowsALinkToARegularFile) {
    test::TempDir dir;
    test::writeFile(dir / "real.toml", "hook_delay = 5\n");
    std::filesystem::create_symlink(dir / "real.toml", dir / "config.toml");
    std::string error;
    // The check for a regular file must look at what the link points to; a check on the link
    // itself would refuse this path.
    EXPECT_EQ(loadConfig(dir / "config.toml", &error).hook_delay, 5);
    EXPECT_EQ(error, "");
}

TEST(LoadConfig, SyntaxErrorAfterValidGamesGivesDefaultsAndTheReport) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "config.toml";
    test::writeFile(file, "hook_delay = 20\n[defaults]\nhdr = true\n[[game]]\nname = \"A\"\n"
                          "[[game]]\nname = \"B\"\nmultiplier = = 3\n");
    std::string error;
    EXPECT_EQ(loadConfig(file, &error), Config());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("[error]", 0), 0u) << error;
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find("8"), std::string::npos) << "no line number in: " << error;
}

TEST(LoadConfig, NonRegularFilesGiveAnErrorInsteadOfHanging) {
    test::TempDir dir;
    const std::filesystem::path fifo = dir / "fifo.toml";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The reader has to find out the file type without such an open, or this test hangs.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path directory = dir / "dir.toml";
    std::filesystem::create_directory(directory);
    const std::filesystem::path big = dir / "big.toml";
    test::writeFile(big, "hook_delay = 5\n");
    // 5u << 20 is 5 MiB, above the 4 MiB limit. The first line is valid, so getting hook_delay 5
    // back would mean that the file was read in part instead of refused.
    std::filesystem::resize_file(big, 5u << 20); // sparse, all NUL after the first line

    struct Case {
        std::filesystem::path path;
        std::string error;
    };

    const Case cases[] = {
        {fifo, "cannot read \"" + fifo.string() + "\": not a regular file"},
        {directory, "cannot read \"" + directory.string() + "\": not a regular file"},
        {big, "cannot read \"" + big.string() + "\": larger than 4 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(loadConfig(c.path, &error), Config());
        EXPECT_EQ(error, c.error);
    }
}

// n + 1 bare key components joined by dots: "a.a.a" for n = 2.
std::string dotted(int n) {
    std::string key = "a";
    for (int k = 0; k < n; ++k)
        key += ".a";
    return key;
}

// Repeats a piece of text n times. Unlike dotted(), it gives exactly n copies, and an empty string
// for 0.
std::string repeat(const std::string& part, int n) {
    std::string text;
    for (int k = 0; k < n; ++k)
        text += part;
    return text;
}

// Nesting is limited to 100 levels, counted over brackets, braces, table headers and the dots in
// keys. The limit has to be applied before the parser runs, since the parser recurses and would
// exhaust the stack.
TEST(LoadConfig, DeepNestingGivesAnErrorInsteadOfExhaustingTheStack) {
    const std::string deep(5000, '[');
    // Each of these crashes the parser when it is let through; 100000 levels fit in 200 KB.
    const std::string chain = dotted(100000);

    struct Case {
        std::string toml;
        bool rejected;
    };

    // In a dotted key the dots count, not the components: dotted(100) has 101 components and still
    // passes. A header adds a level for its bracket, so 100 brackets pass at the root but make 101
    // under [defaults]. In the mixed case, 1 + 39 for the header, 39 for the key and 25 brackets
    // make 104. The twelve inline tables add one brace and nine dots each, 120 in all.
    const Case cases[] = {
        {"x = " + deep, true},
        {"x = " + std::string(3000, '{') + "}", true},
        {"x = " + std::string(101, '[') + std::string(101, ']'), true},
        {"[defaults]\nhdr = true\nx = " + std::string(100, '[') + std::string(100, ']'), true},
        {chain + " = 1\n", true},
        {"[" + chain + "]\nx = 1\n", true},
        {"[[" + chain + "]]\nx = 1\n", true},
        {"x = { " + chain + " = 1 }\n", true},
        // Levels add up across headers, keys and brackets.
        {"[" + dotted(39) + "]\n" + dotted(39) + " = " + std::string(25, '[') +
             std::string(25, ']') + "\n",
         true},
        {"x = " + repeat("{ " + dotted(9) + " = ", 12) + "1" + std::string(12, '}') + "\n", true},
        // Lines after an unclosed array or a broken string are still counted: the parser goes
        // on after an error.
        {"x = [\n" + chain + " = 1\n", true},
        {"x = \"broken \\\n" + chain + " = 1\n", true},
        // Brackets and dots in strings and comments are not nesting.
        {"[defaults]\nhdr = true\n# " + deep + "\nframe_gen_gpu = \"" + deep + "\"\n", false},
        {"[defaults]\nhdr = true\na = '" + deep + "'\nb = \"\\\"" + deep + "\"\n", false},
        {"[defaults]\nhdr = true\na = \"\"\"\n" + deep + "\"\"\"\"\nb = '''" + deep + "'''\n",
         false},
        {"[defaults]\nhdr = true\n\"" + chain + "\" = 1\n['" + chain + "']\n", false},
        // Exactly the limit, and many floats side by side.
        {"x = " + std::string(100, '[') + std::string(100, ']') + "\n[defaults]\nhdr = true\n",
         false},
        {dotted(100) + " = 1\n[defaults]\nhdr = true\n[b." + dotted(98) + "]\n", false},
        {"[defaults]\nhdr = true\nx = [" + repeat("1.5, ", 1000) + "0.5]\n", false},
    };
    for (const Case& c : cases) {
        // Some inputs run to hundreds of kilobytes, so only their start goes into the failure
        // message.
        SCOPED_TRACE(c.toml.substr(0, 60));
        std::string error;
        const Config config = parseConfig(c.toml, "config.toml", &error);
        if (c.rejected) {
            // Refusal covers the whole text: one rejected case sets hdr before the deep value, and
            // that setting must be lost too.
            EXPECT_EQ(config, Config());
            EXPECT_EQ(error, "cannot read \"config.toml\": nested more than 100 levels deep");
        } else {
            EXPECT_EQ(error, "");
            // Each accepted text sets hdr, so this shows that the settings around the brackets and
            // dots were really read, which an empty error alone would not.
            EXPECT_TRUE(config.defaults.hdr);
        }
    }
}

TEST(LoadConfig, UnreadableFileGivesTheOpenError) {
    // Root opens any file, so the reader runs in a child without privileges.
    test::TempDir dir;
    // The child must be able to search the directory. Otherwise the open would fail because of the
    // directory, and the mode of the file would go untested.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::filesystem::path file = dir / "config.toml";
    test::writeFile(file, "hook_delay = 5\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Test assertions made in the child would not reach the parent's results, so the child reports
    // by exit status: 0 for the expected outcome, 1 for another one, 2 when privileges could not
    // be dropped. Leaving through _exit also keeps it from returning into the test runner and from
    // removing the directory that the parent still uses.
    if (pid == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        std::string error;
        const Config config = loadConfig(file, &error);
        const bool ok = config == Config() &&
                        error == "toml::parse: error opening file \"" + file.string() + "\"";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal fails
    // here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The base differs from a default Profile in name, match and multiplier, so returning a fresh
// Profile instead of the base would fail. The helpers for single keys likewise return the fallback
// they were given when the value is no table.
TEST(ProfileFromToml, AnyNonTableValueGivesTheBase) {
    Profile base;
    base.name = "Base";
    base.match = {"b.exe"};
    base.multiplier = 5;
    for (const toml::value& v : {toml::value(3), toml::value("x"), toml::value(toml::array{})}) {
        EXPECT_EQ(profileFromToml(v, base), base);
        EXPECT_EQ(numberOr(v, "flow_scale", 0.7), 0.7);
        EXPECT_EQ(readMatchList(v, base.match), base.match);
    }
}

// One bad entry rejects the whole list: ["a", 1] gives f1 and f2, not "a" alone. An empty array is
// a valid list and stays empty, so a file can clear the entries, while a missing key keeps the
// fallback.
TEST(ReadMatchList, GivesAllStringsOrTheWholeFallback) {
    const std::vector<std::string> fallback = {"f1", "f2"};

    struct Case {
        const char* toml;
        std::vector<std::string> list;
    };

    const Case cases[] = {
        {"match = [\"a\", \"B\"]", {"a", "B"}},
        {"match = []", {}},
        {"match = [\"a\", 1]", fallback},
        {"match = [[\"a\"]]", fallback},
        {"match = \"a\"", fallback},
        {"other = 1", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        EXPECT_EQ(readMatchList(toml::parse_str(c.toml), fallback), c.list);
    }
}

} // namespace
} // namespace corvane

/*
 * Tests the `profiles` command, which prints the configuration path and one line per profile.
 * profileLine is first called directly with hand-built Profile values; after that the program is
 * run on configuration files written below a ScopedHome or named through CORVANE_CONFIG. A broken
 * file still lists the defaults with status 0, whereas a path whose existence cannot be determined
 * ends with status 1.
 */
#include "cli/profiles_command.h"
#include "tests/cli/cli_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::runCli;

// The line of a default-constructed Profile, shared by the direct test and the runs in which no
// usable configuration is found.
const char* const kDefaultLine =
    "  Default              fg on   2x flow 1.00 perf off hdr off fifo | scaling off 100%\n";

TEST(ProfileLine, ShowsEveryField) {
    Profile adaptive;
    // Longer than the name column, to show that a long name pushes the rest of the line along and
    // is not cut.
    adaptive.name = "A Rather Long Profile Name";
    adaptive.frame_gen = false;
    adaptive.multiplier = 12;
    adaptive.flow_scale = 0.25;
    adaptive.performance_mode = true;
    adaptive.hdr = true;
    adaptive.present_mode = PresentMode::fifoRelaxed;
    adaptive.adaptive = true;
    adaptive.max_multiplier = 4;
    adaptive.scaling = ScalingMode::bilinear;
    // Shown as a percentage: 0.33 becomes "33%".
    adaptive.render_scale = 0.33;
    adaptive.match = {"game.exe", "Game"};

    Profile floor = adaptive;
    floor.name = "Floor";
    // Adds the "real frames only below" part, which is absent while no minimum is set, and rounds
    // 47.6 to 48. Clearing the matches removes the bracketed names as well.
    floor.min_base_fps = 47.6;
    floor.match.clear();

    // A TOML string may hold any escaped control character: it is printed escaped.
    Profile nul;
    nul.name = "Nul\x1b[2J";
    // The explicit length of 3 keeps the NUL and the "b" after it in the string.
    nul.match = {std::string("a\0b", 3), "c"};

    Profile outside;
    outside.name = "Outside";
    // Values outside the enumerations must print as "?".
    outside.present_mode = static_cast<PresentMode>(9);
    outside.scaling = static_cast<ScalingMode>(-1);

    struct Case {
        const Profile* profile;
        const char* line;
    };

    const Profile defaults;
    const Case cases[] = {
        {&defaults, kDefaultLine},
        {&adaptive, "  A Rather Long Profile Name fg off 12x flow 0.25 perf on  hdr on  "
                    "fifo_relaxed | scaling bilinear 33% | adaptive up to 4x [game.exe] [Game]\n"},
        {&floor, "  Floor                fg off 12x flow 0.25 perf on  hdr on  fifo_relaxed | "
                 "scaling bilinear 33% | adaptive up to 4x, real frames only below 48 fps\n"},
        {&nul, "  Nul\\x1b[2J           fg on   2x flow 1.00 perf off hdr off fifo | scaling off "
               "100% [a\\x00b] [c]\n"},
        {&outside,
         "  Outside              fg on   2x flow 1.00 perf off hdr off ? | scaling ? 100%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile->name);
        EXPECT_EQ(profileLine(*c.profile), c.line);
    }
}

TEST(ProfilesCommand, WithoutAFileListsTheDefaults) {
    test::ScopedHome home;
    // The path is printed even though no file exists, so the user learns where to create one.
    const std::string expected =
        "config " + home.configFile().string() + " (not created yet)\n" + kDefaultLine;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"profiles"},
          std::vector<std::string>{"profiles", "--no-test"}}) {
        const test::ProcessResult r = runCli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

// Default comes first, then the games as written. "Second" sets nothing but its name and so shows
// the 3x of [defaults], while "Fast Game" overrides it with 4x.
TEST(ProfilesCommand, ListsTheGameProfilesInFileOrder) {
    test::ScopedHome home;
    test::writeConfig(home, R"(hook_mode = "launch"
[defaults]
multiplier = 3

[[game]]
name = "Fast Game"
match = ["fast.exe", "FastGame"]
frame_gen = false
multiplier = 4
flow_scale = 0.5
performance_mode = true
hdr = true
present_mode = "mailbox"
adaptive = true
max_multiplier = 8
min_base_fps = 45
scaling = "fsr1"
render_scale = 0.75

[[game]]
name = "Second"
)");
    const test::ProcessResult r = runCli({"profiles"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "config " + home.configFile().string() + "\n" +
                  "  Default              fg on   3x flow 1.00 perf off hdr off fifo | scaling off "
                  "100%\n"
                  "  Fast Game            fg off  4x flow 0.50 perf on  hdr on  mailbox | scaling "
                  "fsr1 75% | adaptive up to 8x, real frames only below 45 fps [fast.exe] "
                  "[FastGame]\n"
                  "  Second               fg on   3x flow 1.00 perf off hdr off fifo | scaling off "
                  "100%\n");
}

TEST(ProfilesCommand, ControlCharactersOfNamesAndMatchesAreEscaped) {
    test::ScopedHome home;
    // C0 and C1 controls as TOML spells them; the café and the cup stay as they are.
    const std::string text = "[[game]]\nname = \"Evil\\u001b]0;owned\\u0007\\u009b2J\"\n"
                             "match = [\"e\\u001b[2J.exe\", \"caf\u00e9\\u009d\u2615\"]\n";
    test::writeConfig(home, text);
    const test::ProcessResult r = runCli({"profiles"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Cuts off the path and the Default line, leaving just the game's row.
    const std::string line = r.out.substr(r.out.rfind("  Evil"));
    // U+009B is the two bytes c2 9b in UTF-8, and each is escaped by itself. The é also takes two
    // bytes but is printable, so it stays.
    EXPECT_EQ(line,
              "  Evil\\x1b]0;owned\\x07\\xc2\\x9b2J fg on   2x flow 1.00 perf off hdr off "
              "fifo | scaling off 100% [e\\x1b[2J.exe] [caf\xc3\xa9\\xc2\\x9d\xe2\x98\x95]\n");
}

TEST(ProfilesCommand, AConfigPathWithControlCharactersIsPrintedEscaped) {
    test::ScopedHome home;
    const fs::path dir = home.path() / "a\nb\x1b]0;owned\x07\xc2\x9b";
    fs::create_directories(dir);
    // The syntax error is deliberate: it makes the parser's message, which repeats the path, part
    // of the output.
    test::writeFile(dir / "c.toml", "multiplier = = 3\n");
    const std::string shown = (home.path() / "a\\x0ab\\x1b]0;owned\\x07\\xc2\\x9b").string();
    test::RunOptions options;
    options.env = {"CORVANE_CONFIG=" + (dir / "c.toml").string()};
    const test::ProcessResult r = runCli({"profiles"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The TOML library's error keeps its lines; the path in them is escaped.
    EXPECT_EQ(r.out.rfind("config " + shown + "/c.toml\nerror  [error]", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n --> " + shown + "/c.toml\n"), std::string::npos) << r.out;
    // These two checks cover the entire output, so a raw control byte is caught wherever it is
    // printed.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
}

// The error is part of the listing: it goes to standard output and the status stays 0. The game
// read before the faulty line must not appear, only the defaults.
TEST(ProfilesCommand, ABrokenFileShowsTheErrorAndTheDefaults) {
    test::ScopedHome home;
    test::writeConfig(home, "[[game]]\nname = \"Kept?\"\nmultiplier = = 3\n");
    const test::ProcessResult r = runCli({"profiles"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = "config " + home.configFile().string() + "\nerror  [error]";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // The newline in front makes sure that the default row starts a line of its own after the
    // error text.
    EXPECT_TRUE(r.out.ends_with(std::string("\n") + kDefaultLine)) << r.out;
    EXPECT_EQ(r.out.find("Kept?"), std::string::npos);
}

TEST(ProfilesCommand, APathWhoseStateCannotBeToldIsOneErrorLine) {
    test::ScopedHome home;
    // A directory counts as existing: it is listed (with the reader's error), not "not created".
    fs::create_directories(home.configFile());
    const test::ProcessResult dir = runCli({"profiles"});
    EXPECT_EQ(dir.status, 0);
    EXPECT_EQ(dir.out.rfind("config " + home.configFile().string() + "\n", 0), 0u) << dir.out;

    // A loop of links makes the existence check itself fail.
    const fs::path loop = home.path() / "loop";
    // The link points to itself, so resolving it fails with an error other than "not found", and
    // the program cannot claim that the file is merely missing.
    fs::create_directory_symlink(loop, loop);
    test::RunOptions options;
    options.env = {"CORVANE_CONFIG=" + (loop / "config.toml").string()};
    const test::ProcessResult r = runCli({"profiles"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Must come first: for an empty string both find() and size() - 1 give the largest size_t, so
    // the next check would pass on no message at all.
    ASSERT_FALSE(r.err.empty());
    // The first newline is also the last character, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find((loop / "config.toml").string()), std::string::npos) << r.err;
}

} // namespace
} // namespace corvane

/*
 * Tests the `hook` command at two levels: the parsing and row-formatting functions are called
 * directly with tables of cases, and the built program is run as a child process. In most process
 * tests a ScopedHome supplies the runtime directory, a `<pid>.status` file makes a live `sleep`
 * look hookable, and runCli performs the command. The result is then read from the exit status,
 * the two output streams and the `<pid>.cmd` file left for that process. Neither the home nor its
 * directory is passed to runCli, so the ScopedHome has to exist before the program is started.
 */
#include "cli/hook_command.h"
#include "tests/cli/cli_runner.h"
#include "tests/control/private_mounts.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::runCli;

// The whole text has to be consumed and the value has to fit 32 bits. Zero and negative numbers
// still parse here; they are turned down later, when no layer is found for them.
TEST(ParsePid, AcceptsOnlyAWholeDecimalNumberThatFits) {
    struct Case {
        const char* text;
        // nullopt means rejected, which keeps bad text apart from a parsed 0.
        std::optional<std::int32_t> pid;
    };

    const Case cases[] = {
        {"4242", 4242},
        {"0", 0},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        // Would wrap to pid 1 when narrowed from 64 bits.
        {"4294967297", std::nullopt},
        {"12abc", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        // A sign belongs to the number, as strtol reads it; only one, and digits after it.
        {"+12", 12},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"-+5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ does not stop the loop, so the trace is what tells which text failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePid(c.text), c.pid);
    }
}

// More lenient than parsePid: trailing text is dropped ("5s" gives 5), text without a number gives
// 0 instead of an error, and a negative value is passed through.
TEST(ParseSeconds, ReadsTheLeadingNumber) {
    EXPECT_EQ(parseSeconds("3"), 3);
    EXPECT_EQ(parseSeconds("0"), 0);
    EXPECT_EQ(parseSeconds("abc"), 0);
    EXPECT_EQ(parseSeconds("5s"), 5);
    EXPECT_EQ(parseSeconds("-2"), -2);
    // The value is beyond the int range, so it must be held at the maximum and not wrap.
    EXPECT_EQ(parseSeconds("99999999999"), std::numeric_limits<int>::max());
}

// Rows are compared in full, padding and final newline included. Rates appear only for an active
// process whose fps is above 0, so the idle row shows none despite fps 30; a note follows after "!
// ". Rounding turns 59.6 -> 119.4 into 60 -> 119.
TEST(HookListRow, ShowsStateProfileRatesAndNote) {
    // Converting an infinite, NaN or out-of-range double to int is undefined in C++, so the rows
    // pin what is shown instead: infinity becomes the int limit and a NaN output rate becomes 0. A
    // NaN fps is not above 0 and drops the rates altogether.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char* what;
        HookStatus status;
        // Ends at its terminator, so a raw NUL left in the produced row would make that row longer
        // and the comparison fail.
        const char* row;
    };

    // Strings with an embedded NUL are built with an explicit length, or they would be cut there:
    // "Fa\0st" needs 5. Literals such as "\xc2\x9b" "2J" are split because a hex escape would
    // otherwise swallow the digit 2. Members left out take their defaults, which is why a status
    // without `active` is expected to read "idle".
    const Case cases[] = {
        {"rates round half up",
         {.pid = 4242,
          .process = "game",
          .active = true,
          .profile = "Fast",
          .width = 1920,
          .height = 1080,
          .fps = 59.6,
          .output_fps = 119.4},
         "  4242    game                         1920x1080   hooked profile Fast, 60 -> 119 fps\n"},
        {"no rate while fps is 0",
         {.pid = 7,
          .process = "game",
          .active = true,
          .profile = "auto",
          .width = 800,
          .height = 600,
          .fps = 0,
          .output_fps = 120},
         "  7       game                          800x600    hooked profile auto\n"},
        {"idle with a note",
         {.pid = 99,
          .process = "other",
          .active = false,
          .profile = "Fast",
          .width = 0,
          .height = 0,
          .fps = 30,
          .output_fps = 30,
          .note = "no swapchain yet"},
         "  99      other                           0x0      idle     ! no swapchain yet\n"},
        {"active with a note",
         {.pid = 5,
          .process = "g",
          .active = true,
          .profile = "P",
          .width = 70000,
          .height = 1,
          .fps = 29.5,
          .output_fps = 59.49,
          .note = "x"},
         "  5       g                            70000x1      hooked profile P, 30 -> 59 fps  ! "
         "x\n"},
        {"infinite and NaN rates stay defined",
         {.pid = 6,
          .process = "g",
          .active = true,
          .profile = "P",
          .width = 1,
          .height = 1,
          .fps = inf,
          .output_fps = nan},
         "  6       g                               1x1      hooked profile P, 2147483647 -> 0 "
         "fps\n"},
        {"huge rates are held to the int range",
         {.pid = 6,
          .process = "g",
          .active = true,
          .profile = "P",
          .width = 1,
          .height = 1,
          .fps = 1e300,
          .output_fps = -inf},
         "  6       g                               1x1      hooked profile P, 2147483647 -> "
         "-2147483648 fps\n"},
        {"control characters of the status file, a NUL among them, are escaped",
         {.pid = 8,
          .process = "g",
          .active = true,
          .profile = std::string("Fa\0st", 5),
          .width = 1,
          .height = 1,
          .fps = 30,
          .output_fps = 60,
          .note = std::string("ab\0cd\r\x7f", 7)},
         "  8       g                               1x1      hooked profile Fa\\x00st, 30 -> 60 "
         "fps  ! ab\\x00cd\\x0d\\x7f\n"},
        {"an escape sequence in the process name",
         {.pid = 9, .process = "g\x1b]0;owned\x07", .width = 1, .height = 1},
         "  9       g\\x1b]0;owned\\x07               1x1      idle   \n"},
        {"C1 controls and bytes that are no UTF-8 are escaped, UTF-8 text is kept",
         {.pid = 9,
          .process = "caf\xc3\xa9",
          .active = true,
          .profile = "\xc2\x9b"
                     "2J\x9b\xff\xfe",
          .width = 1,
          .height = 1,
          .note = "\xe2\x98\x95\xc2\x9d"
                  "2;x\xc2\x85"},
         "  9       caf\xc3\xa9                           1x1      hooked profile "
         "\\xc2\\x9b2J\\x9b\\xff\\xfe  ! \xe2\x98\x95\\xc2\\x9d2;x\\xc2\\x85\n"},
        {"NaN fps shows no rate",
         {.pid = 6,
          .process = "g",
          .active = true,
          .profile = "P",
          .width = 1,
          .height = 1,
          .fps = nan,
          .output_fps = 60},
         "  6       g                               1x1      hooked profile P\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hookListRow(c.status), c.row);
    }
    // A single line ending in a newline; rowsOf relies on that to skip it.
    EXPECT_EQ(hookListHeading(),
              "  PID     PROGRAM                      SIZE        STATE  DETAILS\n");
}

// A live process for the status files to belong to.
test::ChildProcess idleProcess() {
    // `sleep` carries no layer of its own, so only a status file written for its pid makes it
    // hookable. The long duration keeps it alive for the whole test.
    return test::ChildProcess({"sleep", "1000"});
}

// The text goes in as given: `key=value` lines, each with its own newline. Keys may be left out; a
// missing width and height are listed as 0x0.
void writeStatus(const test::ScopedHome& home, int pid, const std::string& text) {
    test::writeFile(home.runtimeDir() / (std::to_string(pid) + ".status"), text);
}

// The file through which the program passes a command to the process. It is also removed together
// with the status file once the process is dead.
fs::path commandFile(const test::ScopedHome& home, int pid) {
    return home.runtimeDir() / (std::to_string(pid) + ".cmd");
}

// Pads to the seven characters of the PID column, so 4242 becomes "4242" and three spaces. A
// longer number would be cut, but Linux pids do not exceed seven digits.
std::string pidColumn(int pid) {
    std::string text = std::to_string(pid);
    text.resize(7, ' ');
    return text;
}

// Returns a set because the order in which processes are listed is not part of what the tests
// require. The rows are stored without their newline.
std::set<std::string> rowsOf(const std::string& out) {
    std::set<std::string> rows;
    std::size_t start = out.find('\n') + 1; // past the heading
    // Relies on output that ends in a newline: `end + 1` is then either the start of the next row
    // or out.size(), which ends the loop.
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        rows.insert(out.substr(start, end - start));
        start = end + 1;
    }
    return rows;
}

// Covers an empty directory, two live processes and one that has ended. Listing has a side effect:
// it deletes the files of the dead process.
TEST(HookList, ListsLiveProcessesAndCleansUpDeadOnes) {
    test::ScopedHome home;
    {
        const test::ProcessResult empty = runCli({"hook"});
        // Having nothing to hook is not an error: the hint goes to standard output and the status
        // is 0.
        EXPECT_EQ(empty.status, 0);
        EXPECT_EQ(empty.out,
                  "No hookable programs. Programs get the layer when they start while "
                  "it is installed in click-to-hook mode (corvane-cli layer install).\n");
    }

    test::ChildProcess game = idleProcess();
    test::ChildProcess other = idleProcess();
    // The empty `note=` must not produce a "!" part, and `updated` shows up nowhere in the row.
    writeStatus(home, game.pid(),
                "process=Some Game\nactive=1\nprofile=Fast\nwidth=1920\nheight=1080\nfps=59.6\n"
                "output_fps=119.4\nnote=\nupdated=1700000000\n");
    writeStatus(home, other.pid(), "process=other\nactive=0\nprofile=auto\nnote=paused\n");

    test::ChildProcess gone = idleProcess();
    // Taken before stop(), since the number is still needed for file names once the process is
    // gone.
    const int deadPid = gone.pid();
    gone.stop();
    writeStatus(home, deadPid, "process=gone\nactive=1\n");
    // A pending command for the dead process has to disappear too, not just its status.
    test::writeFile(commandFile(home, deadPid), "active=1\nprofile=auto\nsequence=3\n");

    // `hook` alone means `hook list`, and a surplus word is ignored. The second run also shows
    // that listing still works after the first has cleaned up.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hook"}, std::vector<std::string>{"hook", "list", "x"}}) {
        const test::ProcessResult r = runCli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
                  "  PID     PROGRAM                      SIZE        STATE  DETAILS\n");
        const std::set<std::string> expected{
            "  " + pidColumn(game.pid()) +
                " Some Game                    1920x1080   hooked profile Fast, 60 -> 119 fps",
            "  " + pidColumn(other.pid()) +
                " other                           0x0      idle     ! paused",
        };
        EXPECT_EQ(rowsOf(r.out), expected);
    }
    EXPECT_FALSE(fs::exists(home.runtimeDir() / (std::to_string(deadPid) + ".status")));
    EXPECT_FALSE(fs::exists(commandFile(home, deadPid)));
}

// The steps build on each other: each command replaces the same file and raises the sequence
// number by one, so the steps cannot be reordered or run alone.
TEST(HookOnOff, WritesNumberedCommandsAndNamesTheProcess) {
    test::ScopedHome home;
    test::ChildProcess game = idleProcess();
    writeStatus(home, game.pid(), "process=Some Game\nactive=0\n");
    const std::string pid = std::to_string(game.pid());

    struct Step {
        std::vector<std::string> args;
        std::string out;
        // The complete content expected in the command file after the step.
        std::string command;
    };

    // The profile is not remembered between commands: after "Fast" in step 2, a plain `off` writes
    // "auto" again. Words after the profile are ignored.
    const Step steps[] = {
        {{"hook", "on", pid},
         "hooking Some Game (pid " + pid + ")\n",
         "active=1\nprofile=auto\nsequence=1\n"},
        {{"hook", "on", pid, "Fast", "ignored"},
         "hooking Some Game (pid " + pid + ")\n",
         "active=1\nprofile=Fast\nsequence=2\n"},
        {{"hook", "off", pid},
         "unhooking Some Game (pid " + pid + ")\n",
         "active=0\nprofile=auto\nsequence=3\n"},
        {{"hook", "off", pid, "Slow"},
         "unhooking Some Game (pid " + pid + ")\n",
         "active=0\nprofile=Slow\nsequence=4\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        const test::ProcessResult r = runCli(s.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(test::readFile(commandFile(home, game.pid())), s.command);
    }
}

// A launcher and the program it starts have different pids, and a user may name either. The first
// half names the shell while its child has the layer, the second names the child while the shell
// has it.
TEST(HookOnOff, ResolvesADescendantOrAnAncestorOfTheGivenPid) {
    test::ScopedHome home;
    // sh starts a child, reports its pid and waits; the child is the hooked one at first.
    test::PipedChild parent({"sh", "-c", "sleep 1000 & echo $!; read x; kill $!"});
    const std::optional<std::string> line = parent.readLine();
    // Having the line proves that the shell has already started its child. Without it there is no
    // pid to go on with, hence ASSERT.
    ASSERT_TRUE(line);
    const std::string child = *line;
    const std::string shell = std::to_string(parent.pid());
    writeStatus(home, std::stoi(child), "process=child game\nactive=0\n");

    const test::ProcessResult down = runCli({"hook", "on", shell});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, "hooking child game (pid " + child + ")\n");
    EXPECT_EQ(test::readFile(commandFile(home, std::stoi(child))),
              "active=1\nprofile=auto\nsequence=1\n");
    // The command goes to the pid that was resolved, and nothing is left under the pid that was
    // named.
    EXPECT_FALSE(fs::exists(home.runtimeDir() / (shell + ".cmd")));

    // Now the parent carries the layer and the child is named.
    fs::remove(home.runtimeDir() / (child + ".status"));
    fs::remove(home.runtimeDir() / (child + ".cmd"));
    writeStatus(home, parent.pid(), "process=launcher\nactive=1\n");
    const test::ProcessResult up = runCli({"hook", "off", child});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, "unhooking launcher (pid " + shell + ")\n");
    // Starts at 1 again because numbering belongs to each process's own command file, and the
    // shell had none so far.
    EXPECT_EQ(test::readFile(home.runtimeDir() / (shell + ".cmd")),
              "active=0\nprofile=auto\nsequence=1\n");
    // The shell sits in `read x` until now; only after that does it reach `kill $!`, which ends
    // the background `sleep`.
    parent.finish();
}

TEST(HookOnOff, ReportsPidsWithoutALayerAndUnwritableCommands) {
    test::ScopedHome home;
    test::ChildProcess plain = idleProcess();
    // "0" and "-5" are well-formed numbers to parsePid, so they reach the lookup and get the same
    // message as a live process without a layer, not the usage text.
    for (const std::string& pid :
         {std::to_string(plain.pid()), std::string("0"), std::string("-5")}) {
        SCOPED_TRACE(pid);
        const test::ProcessResult r = runCli({"hook", "on", pid});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "process " + pid + " has no Corvane layer loaded\n");
    }

    // A directory in the command file's place makes the final rename fail.
    test::ChildProcess game = idleProcess();
    writeStatus(home, game.pid(), "process=game\nactive=0\n");
    // The status file is present, so the lookup succeeds and the write is the only step left to
    // fail.
    fs::create_directory(commandFile(home, game.pid()));
    const test::ProcessResult r = runCli({"hook", "on", std::to_string(game.pid())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "could not write the command\n");
}

// Usage errors print the help on standard output and leave standard error empty, but still exit
// with 1.
TEST(HookOnOff, APidThatIsNotAWholeNumberIsAUsageError) {
    test::ScopedHome home;
    // Without the check, "4294967297" would wrap to 1 and "12abc" would command pid 12.
    test::writeFile(home.runtimeDir() / "1.status", "process=init\nactive=0\n");
    // The two status files make pids 1 and 12 commandable. Without them a misread number would
    // leave no command file either, and the checks at the end would prove nothing.
    test::writeFile(home.runtimeDir() / "12.status", "process=twelve\nactive=0\n");
    for (const char* pid : {"12abc", "4294967297", "", " 12", "abc"}) {
        SCOPED_TRACE(pid);
        const test::ProcessResult r = runCli({"hook", "off", pid});
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 matches only at the start, so this is a prefix test and the rest
        // of the help text may change freely.
        EXPECT_EQ(r.out.rfind("corvane-cli 0.1.0\n\nUsage:\n", 0), 0u);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(home.runtimeDir() / "1.cmd"));
    EXPECT_FALSE(fs::exists(home.runtimeDir() / "12.cmd"));
}

// Neither /tmp/corvane-<uid> nor the fallback below another user's /tmp/.cache can be used:
// listing and commanding say so instead of finding no hookable program.
TEST(HookWithoutARuntimeDirectory, SaysSoOnStandardError) {
    const std::string uid = std::to_string(::getuid());
    const std::string want = "no private runtime directory: neither /tmp/corvane-" + uid +
                             " nor /tmp/.cache/corvane/run is a directory that only this user "
                             "can change (CORVANE_RUNTIME_DIR names another)\n";
    // Blocks both candidates in different ways: a plain file stands where the first directory
    // should be, and the parent of the second belongs to another uid. Giving a directory away
    // needs privileges, so a failing chown throws instead of letting the test run on a wrong
    // setup.
    const auto setup = [&] {
        test::writeFile("/tmp/corvane-" + uid, "");
        fs::create_directory("/tmp/.cache");
        if (::chown("/tmp/.cache", 65534, 65534) != 0)
            throw std::runtime_error("chown failed");
    };
    for (const std::vector<std::string>& words : {std::vector<std::string>{"hook", "list"},
                                                  {"hook"},
                                                  {"hook", "on", "1"},
                                                  {"hook", "off", "1", "Fast"}}) {
        SCOPED_TRACE(words.back());
        std::vector<std::string> argv{CORVANE_CLI_PATH};
        argv.insert(argv.end(), words.begin(), words.end());
        // /tmp is replaced by a private mount, so the files of the setup never touch the real one.
        // The bare names at the end, without "=", take the variables out of the environment: no
        // directory is named explicitly, and without HOME the fallback lies below /tmp.
        const test::ProcessResult r = test::runWithPrivateMounts({{"/tmp", "1777"}}, setup, argv,
                                                                 {"CORVANE_RUNTIME_DIR", "HOME"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want);
    }
}

} // namespace
} // namespace corvane

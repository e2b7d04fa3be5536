// The corvane executable's command-line modes, run as a user's shell would run them.

#include "tests/desktop/shell/kwin_fixture.h"
#include "tests/desktop/support/fake_bus.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The words go to the program as separate arguments with no shell between, so blanks need no
// quoting. program lets a test run a CorvaneCopy instead of the built executable. The 60 s limit
// just ends a hung run; tests that depend on timing measure it themselves.
test::ProcessResult runCorvane(const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {},
                               const std::string& program = CORVANE_PATH) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runCapture(argv, {.env = env, .timeout = 60s});
}

// A copy of corvane in a directory of its own, optionally with a corvane-cli beside it.
struct CorvaneCopy {
    // Copying the executable gives it a directory whose content the test controls, so whether a
    // corvane-cli lies beside it depends on cliScript alone. dir is declared further down but is
    // already built when this body runs.
    explicit CorvaneCopy(const std::string& cliScript = "") {
        fs::copy_file(CORVANE_PATH, dir / "corvane");
        if (!cliScript.empty()) {
            test::writeFile(dir / "corvane-cli", cliScript);
            ::chmod((dir / "corvane-cli").c_str(), 0755);
        }
    }

    std::string program() const { return (dir / "corvane").string(); }

    // Owns the copied files, so the object has to outlive every run of program().
    test::TempDir dir;
};

// SIGPIPE is signal 13 and the mask's lowest bit stands for signal 1, so the script shifts by 12:
// a mask of 1000 in hex would print 1. The expected 0 means that the handover leaves the signal at
// its default.
TEST(CorvaneCli, HandsOverToCorvaneCliBesideIt) {
    // Reports what it was started with: argv[0], its words, DISABLE_CORVANE, and whether
    // SIGPIPE (bit 13 of the ignored-signal mask) reached it ignored.
    const CorvaneCopy copy("#!/bin/sh\n"
                           "echo \"argv0=$0\"\n"
                           "for a in \"$@\"; do echo \"arg=$a\"; done\n"
                           "echo \"disable=${DISABLE_CORVANE-unset}\"\n"
                           "mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                           "echo \"pipe-ignored=$(( (0x$mask >> 12) & 1 ))\"\n"
                           "exit 7\n");
    const std::string cli = (copy.dir / "corvane-cli").string();
    // "two words" has to arrive as one argument, and "cli" itself must be gone from the list.
    // Status 7 is the script's own, so it has to come through unchanged.
    const test::ProcessResult unset =
        runCorvane({"cli", "gpus", "two words"}, {"DISABLE_CORVANE"}, copy.program());
    EXPECT_EQ(unset.status, 7) << unset.err;
    EXPECT_EQ(unset.out,
              "argv0=" + cli + "\narg=gpus\narg=two words\ndisable=unset\npipe-ignored=0\n");

    const test::ProcessResult preset = runCorvane({"cli"}, {"DISABLE_CORVANE=7"}, copy.program());
    EXPECT_EQ(preset.out, "argv0=" + cli + "\ndisable=7\npipe-ignored=0\n");
}

// 127 is the status shells use for a command that was not found. The message names the full path
// tried, so a corvane-cli elsewhere on the PATH is not picked up.
TEST(CorvaneCli, WithoutCorvaneCliExitsWith127) {
    const CorvaneCopy copy;
    const test::ProcessResult r = runCorvane({"cli", "gpus"}, {}, copy.program());
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (copy.dir / "corvane-cli").string() + ": No such file or directory\n");
}

class CorvaneModes : public test::KWinFixture {};

TEST_F(CorvaneModes, ProbeWithoutKWinOrXSaysWhy) {
    const test::ProcessResult r = runCorvane({"--probe"}, home.environment());
    // Finding no window gives status 1, but the reason is the answer asked for, so it goes to
    // standard output and standard error stays empty.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "no focused window: no X server\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CorvaneModes, ProbeFindsAnXtermThroughX11) {
    test::Xvfb x({.windowManager = true});
    test::ChildProcess xterm({"xterm", "-T", "corvane probe test"}, {x.displayEnv()});
    // --sync waits until a window with this title exists, because xterm starts in its own time and
    // the probe would otherwise race it.
    const test::ProcessResult search =
        test::runCapture({"xdotool", "search", "--sync", "--name", "corvane probe test"},
                         {.env = {x.displayEnv()}, .timeout = test::kStepLimit});
    ASSERT_EQ(search.status, 0) << search.err;
    // The search may print several ids, one to a line; the first is taken.
    const std::string window = search.out.substr(0, search.out.find('\n'));
    ASSERT_TRUE(test::activateWindow(x.display(), static_cast<std::uint32_t>(std::stoul(window))));

    std::vector<std::string> env = home.environment();
    env.push_back(x.displayEnv());
    // Further words are ignored.
    const test::ProcessResult r = runCorvane({"--probe", "extra"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "focused window: \"corvane probe test\" class=XTerm pid=" +
                         std::to_string(xterm.pid()) + " via x11\n");
}

TEST_F(CorvaneModes, ProbeAsksKWinFirst) {
    startKWin("report", 4242, "steam_app_1", "Game");
    // No display is added to the environment, so a window can be found only by way of KWin.
    const test::ProcessResult r = runCorvane({"--probe"}, home.environment());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "focused window: \"Game\" class=steam_app_1 pid=4242 via kwin\n");
    const std::vector<std::string> events = eventsUntilMarker();
    EXPECT_NE(std::find(events.begin(), events.end(), "report-answered /Probe 4242"), events.end())
        << testing::PrintToString(events);
    EXPECT_TRUE(fs::is_empty(home.runtimeDir())) << "the probe script was left behind";
}

TEST_F(CorvaneModes, FullscreenThroughKWin) {
    startKWin("none");

    struct Case {
        std::vector<std::string> args;
        std::string event; // empty: KWin is not asked at all
    };

    // Only the exact word "on" means true; "yes" still reaches KWin, as false. The last three pids
    // are rejected before KWin is asked: zero, no number, and 4294967297, which is 2^32 + 1 and
    // leaves 1 when cut to 32 bits. Rejected calls exit with 0 and print nothing, like the others.
    const Case cases[] = {
        {{"--fullscreen", "4242", "on"}, "fullscreen pid=4242 value=true"},
        {{"--fullscreen", "4242", "yes"}, "fullscreen pid=4242 value=false"},
        {{"--fullscreen", "0", "on"}, ""},
        {{"--fullscreen", "abc", "on"}, ""},
        {{"--fullscreen", "4294967297", "on"}, ""}, // would wrap to pid 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const test::ProcessResult r = runCorvane(c.args, home.environment());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::vector<std::string> fullscreen;
        std::vector<std::string> unloads;
        // Reading up to the marker in each round keeps one case's events out of the next and
        // proves absence: an event caused by this run would have come before it.
        for (const std::string& e : eventsUntilMarker()) {
            if (e.rfind("fullscreen ", 0) == 0)
                fullscreen.push_back(e);
            // The script's name ends in the program's pid, which is not known here, so the prefix
            // is matched.
            if (e.rfind("unload corvane-fullscreen-", 0) == 0)
                unloads.push_back(e);
        }
        if (c.event.empty()) {
            EXPECT_TRUE(fullscreen.empty()) << testing::PrintToString(fullscreen);
        } else {
            EXPECT_EQ(fullscreen, std::vector<std::string>{c.event});
            EXPECT_EQ(unloads.size(), 2u) << "unloaded before loading and after its second";
        }
        EXPECT_TRUE(fs::is_empty(home.runtimeDir()));
    }
}

TEST_F(CorvaneModes, ProbePrintsAWindowsControlCharactersEscaped) {
    test::Xvfb x;
    // Mixes the forms a control can take: plain ESC, BEL and DEL, a C1 control encoded as UTF-8
    // (c2 9b) and raw 8-bit ones (9d, 9c). The last three bytes are a valid character and must
    // come out untouched.
    const std::string title = "\x1b]0;owned\x07\x1b[2JGame\x7f\xc2\x9b"
                              "2J\x9d"
                              "2;x\x9c\xe2\x98\x95";
    // Values are passed as hex because a program argument cannot hold a NUL. WM_CLASS is two
    // NUL-terminated strings, instance then class, so "Cl" with its escape sequence is the class;
    // the length of 9 counts both NULs. No window manager runs here, so "activate" marks the
    // window as active.
    test::PipedChild owner({CORVANE_X11_WINDOW_OWNER, "map", "pid", "activate",
                            "str=_NET_WM_NAME:UTF8_STRING:" + test::hexOf(title),
                            "str=WM_CLASS:STRING:" + test::hexOf(std::string("g\0Cl\x1b[0m\0", 9))},
                           {x.displayEnv()});
    // The owner prints its line once the server has every property, so waiting for it keeps the
    // probe from looking too early. The owner must also stay alive, since the window goes with its
    // connection.
    ASSERT_TRUE(owner.readLine());
    std::vector<std::string> env = home.environment();
    env.push_back(x.displayEnv());
    const test::ProcessResult r = runCorvane({"--probe"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "focused window: "
                     "\"\\x1b]0;owned\\x07\\x1b[2JGame\\x7f\\xc2\\x9b2J\\x9d2;x\\x9c\xe2\x98\x95\" "
                     "class=Cl\\x1b[0m pid=" +
                         std::to_string(owner.pid()) + " via x11\n");
}

TEST_F(CorvaneModes, ProbeEndsSoonWhenKWinNeverAnswersAndKeepsSignalling) {
    // The stand-in answers no KWin call and sends the program a signal every 250 ms: each
    // signal used to start the call's one-second wait again.
    startKWin("mute");
    // Calls runCapture directly to set a shorter limit than runCorvane's. A wait that restarts
    // with each signal would never end, and shows up here as a timeout.
    const test::ProcessResult r = test::runCapture(
        {CORVANE_PATH, "--probe"}, {.env = home.environment(), .timeout = test::kStepLimit});
    ASSERT_FALSE(r.timedOut) << "corvane --probe still waited after 20 s";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "no focused window: no X server\n");
}

TEST_F(CorvaneModes, ForgedReportsCannotPushKWinsReportOut) {
    startKWin("forged", 4242, "steam_app_1", "Game");
    const test::ProcessResult r = runCorvane({"--probe"}, home.environment());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "focused window: \"Game\" class=steam_app_1 pid=4242 via kwin\n");
    // Every forged report was refused with an error, none left waiting for an answer.
    int refused = 0;
    bool answered = false;
    // The answers reach the stand-in on two connections, in no fixed order between them.
    while (refused < 70 || !answered) {
        // An empty string means that no further event came. Leaving the loop then lets the checks
        // below report the counts reached instead of hanging.
        const std::string e = nextEvent();
        if (e.empty())
            break;
        refused += e == "report-error org.freedesktop.DBus.Error.AccessDenied" ? 1 : 0;
        answered = answered || e == "report-answered /Probe 4242";
    }
    EXPECT_EQ(refused, 70);
    EXPECT_TRUE(answered);
}

TEST_F(CorvaneModes, ScriptsOnlyInADirectoryNoOneElseCanWrite) {
    // A runtime directory that every user can write (sticky, like /tmp): KWin is not used.
    startKWin("report");
    test::TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    std::vector<std::string> env = home.environment();
    env.push_back("CORVANE_RUNTIME_DIR=" + shared.path().string());
    const test::ProcessResult probe = runCorvane({"--probe"}, env);
    EXPECT_EQ(probe.out, "no focused window: no X server\n");
    const test::ProcessResult fullscreen = runCorvane({"--fullscreen", "4242", "on"}, env);
    EXPECT_EQ(fullscreen.status, 0) << fullscreen.err;
    // No script may even be loaded. The fullscreen call still exits with 0, so the events are the
    // one sign that it did nothing.
    for (const std::string& e : eventsUntilMarker())
        EXPECT_NE(e.rfind("load ", 0), 0u) << e;
    EXPECT_TRUE(fs::is_empty(shared.path()));
}

TEST_F(CorvaneModes, AStopSignalUnloadsTheScriptAndDeletesItsFile) {
    startKWin("none");

    struct Case {
        std::vector<std::string> args;
        int signal;
        std::string loadedEvent; // the script is loaded and run once this has been seen
        std::string script;
    };

    const Case cases[] = {
        {{"--probe"}, SIGTERM, "run 0 probe", "corvane-probe-"},
        {{"--fullscreen", "4242", "on"},
         SIGINT,
         "fullscreen pid=4242 value=true",
         "corvane-fullscreen-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{CORVANE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::ChildProcess corvane(argv, home.environment());
        std::string e;
        // Skips events until the script is known to be running; an earlier signal could arrive
        // before there is anything to clean up. An empty event ends the wait and fails the
        // assertion below.
        do {
            e = nextEvent();
        } while (!e.empty() && e.rfind(c.loadedEvent, 0) != 0);
        ASSERT_FALSE(e.empty()) << "the script never ran";
        const std::string name = c.script + std::to_string(corvane.pid());
        // Seeing the file now gives the later check for an empty directory its meaning.
        EXPECT_TRUE(fs::exists(home.runtimeDir() / (name + ".js")));
        const int status = corvane.stop(c.signal);
        // The program has to die of the signal itself after cleaning up, not exit with a status,
        // so that whoever started it can tell that it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        const std::vector<std::string> events = eventsUntilMarker();
        EXPECT_NE(std::find(events.begin(), events.end(), "unload " + name), events.end())
            << testing::PrintToString(events);
        EXPECT_TRUE(fs::is_empty(home.runtimeDir()));
    }
}

TEST_F(CorvaneModes, ScriptsOfKilledInstancesAreRemovedAtTheNextUse) {
    startKWin("none");
    test::ChildProcess killed({CORVANE_PATH, "--probe"}, home.environment());
    const std::string leftover = "corvane-probe-" + std::to_string(killed.pid());
    // Reads up to and including the run event, so that the first event seen later belongs to the
    // next run.
    for (std::string e = nextEvent(); e != "run 0 probe"; e = nextEvent())
        ASSERT_FALSE(e.empty()) << "the script never ran";
    // SIGKILL cannot be caught, so the program gets no chance to delete its script, and the file
    // stays under the pid of a dead process.
    killed.stop(SIGKILL);
    ASSERT_TRUE(fs::exists(home.runtimeDir() / (leftover + ".js")));
    // A script of a process that still runs (this test) is not touched.
    const std::string live = "corvane-fullscreen-" + std::to_string(::getpid());
    test::writeFile(home.runtimeDir() / (live + ".js"), "");

    // The leftover comes from --probe and the next use is --fullscreen, so the cleanup must cover
    // the scripts of both modes, not just its own.
    const test::ProcessResult r = runCorvane({"--fullscreen", "4242", "on"}, home.environment());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> events = eventsUntilMarker();
    ASSERT_FALSE(events.empty());
    // The leftover's unload has to be the very first event, ahead of the new script's own unload
    // and load.
    EXPECT_EQ(events.front(), "unload " + leftover) << testing::PrintToString(events);
    EXPECT_EQ(std::find(events.begin(), events.end(), "unload " + live), events.end());
    EXPECT_FALSE(fs::exists(home.runtimeDir() / (leftover + ".js")));
    EXPECT_TRUE(fs::exists(home.runtimeDir() / (live + ".js")));
}

// A bus that holds back every step just under its one-second limit, floods the program or stops
// reading what it writes. With a limit per call the steps would add up to 7 s and more (eight
// calls and the probe's own 1.5 s wait), and a write the bus never takes would wait forever;
// each mode's one budget ends it in about 3.5 s.
TEST_F(CorvaneModes, EndWellBeforeTheLimitsOfTheirCallsWouldAddUpOnAStalledBus) {
    using Flood = test::FakeBus::Flood;
    using Options = test::FakeBus::Options;
    // Just under one second, so no single call runs into its own limit and only the budget for the
    // whole run can end it in time.
    constexpr auto kUnderALimit = 990ms;
    const std::vector<std::string> probe = {"--probe"};
    const std::vector<std::string> fullscreen = {"--fullscreen", "4242", "on"};
    const std::string noWindow = "no focused window: no X server\n";

    struct Case {
        const char* name;
        Options bus;
        std::vector<std::string> args;
        int status;
        std::string out;
    };

    // Probe rows end with status 1 and a reason, fullscreen rows with 0 and no output even if the
    // bus never cooperates. Among the probe rows, only the one with signals after run expects
    // KWin's silence to be named as well as the missing X server.
    const Case cases[] = {
        {"probe, every step stalled",
         {.stall = kUnderALimit, .stallAuth = true, .stallDaemon = true, .stallKWin = true},
         probe,
         1,
         noWindow},
        {"probe, every KWin call stalled",
         {.stall = kUnderALimit, .stallKWin = true},
         probe,
         1,
         noWindow},
        {"probe, signals flood in after run",
         {.flood = Flood::signalsAfterRun},
         probe,
         1,
         "no focused window: KWin did not answer; no X server\n"},
        {"probe, the bus stops reading", {.flood = Flood::callsWithoutReading}, probe, 1, noWindow},
        {"fullscreen, every step stalled",
         {.stall = kUnderALimit, .stallAuth = true, .stallDaemon = true, .stallKWin = true},
         fullscreen,
         0,
         ""},
        {"fullscreen, slow authentication",
         {.stall = kUnderALimit, .stallAuth = true},
         fullscreen,
         0,
         ""},
        {"fullscreen, every KWin call stalled",
         {.stall = kUnderALimit, .stallKWin = true},
         fullscreen,
         0,
         ""},
        {"fullscreen, signals flood in after run",
         {.flood = Flood::signalsAfterRun},
         fullscreen,
         0,
         ""},
        {"fullscreen, the bus stops reading",
         {.flood = Flood::callsWithoutReading},
         fullscreen,
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bus for each case, so the recorded calls and the time of the first client belong
        // to this run alone.
        test::FakeBus bus(c.bus);
        std::vector<std::string> env = home.environment();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
        const test::ProcessResult r = runCorvane(c.args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Without this, a program that gave up before connecting would pass the time check for the
        // wrong reason.
        EXPECT_FALSE(bus.calls().empty()) << "the program never reached the bus";
        // Timed on the bus's side, from the connection to the hang-up, so the program's start
        // and exit on a loaded machine do not count: the budget (at most about 3.1 s) plus a
        // wide margin, and still short of the 5 s and more that the calls' own limits add up to.
        const std::optional<std::chrono::nanoseconds> took = bus.firstClientTime();
        ASSERT_TRUE(took) << "the bus never saw the program hang up";
        EXPECT_LT(*took, 4500ms)
            << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()
            << " ms; calls: " << testing::PrintToString(bus.calls());
    }
}

} // namespace
} // namespace corvane

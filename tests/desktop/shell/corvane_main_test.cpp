// The corvane executable's command-line modes, run as a user's shell would run them.

#include "tests/desktop/shell/kwin_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts the program path in front as argv[0] and runs it to its end, capturing status and both
// outputs. An env entry "NAME=value" sets a variable and a bare "NAME" removes it.
test::ProcessResult runCorvane(const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {},
                               const std::string& program = CORVANE_PATH) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runCapture(argv, {.env = env, .timeout = 60s});
}

// A copy of corvane in a directory of its own, optionally with a corvane-cli beside it.
struct CorvaneCopy {
    // The handover looks for corvane-cli in the directory of the running executable, so each copy
    // decides for itself what is found there. An empty script leaves corvane alone in its
    // directory.
    explicit CorvaneCopy(const std::string& cliScript = "") {
        fs::copy_file(CORVANE_PATH, dir / "corvane");
        if (!cliScript.empty()) {
            // The script is started directly through its #! line, which needs the execute bits set
            // next.
            test::writeFile(dir / "corvane-cli", cliScript);
            ::chmod((dir / "corvane-cli").c_str(), 0755);
        }
    }

    std::string program() const { return (dir / "corvane").string(); }

    // As a member it exists before the constructor body runs, which copies into it.
    test::TempDir dir;
};

// The mask counts signals from 1, so SIGPIPE, number 13, is reached by shifting 12 places: a mask
// of 0x1000 prints 1. An ignored signal stays ignored across exec, so a 0 shows that the default
// action was in force at the handover.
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
    // "two words" must come back as one arg line, which shows that the words are passed on as a
    // list and not split again. Status 7 is the script's own.
    const test::ProcessResult unset =
        runCorvane({"cli", "gpus", "two words"}, {"DISABLE_CORVANE"}, copy.program());
    EXPECT_EQ(unset.status, 7) << unset.err;
    EXPECT_EQ(unset.out,
              "argv0=" + cli + "\narg=gpus\narg=two words\ndisable=unset\npipe-ignored=0\n");

    // A value that is already set has to arrive unchanged, and with no further words there is no
    // arg line.
    const test::ProcessResult preset = runCorvane({"cli"}, {"DISABLE_CORVANE=7"}, copy.program());
    EXPECT_EQ(preset.out, "argv0=" + cli + "\ndisable=7\npipe-ignored=0\n");
}

TEST(CorvaneCli, WithoutCorvaneCliExitsWith127) {
    const CorvaneCopy copy;
    // 127 is the status a shell gives for a command it cannot find, and the message names the full
    // path that was tried.
    const test::ProcessResult r = runCorvane({"cli", "gpus"}, {}, copy.program());
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (copy.dir / "corvane-cli").string() + ": No such file or directory\n");
}

class CorvaneModes : public test::KWinFixture {};

TEST_F(CorvaneModes, ProbeWithoutKWinOrXSaysWhy) {
    // Neither startKWin nor an Xvfb has run here. The reason is the probe's result, so it belongs
    // on standard output while the status tells of the failure.
    const test::ProcessResult r = runCorvane({"--probe"}, home.environment());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "no focused window: no X server\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CorvaneModes, ProbeFindsAnXtermThroughX11) {
    // The window manager is needed because windowactivate below works through _NET_ACTIVE_WINDOW,
    // which a window manager maintains.
    test::Xvfb x({.windowManager = true});
    test::ChildProcess xterm({"xterm", "-T", "corvane probe test"}, {x.displayEnv()});
    // --sync blocks until a matching window exists, so xterm may take its time to start.
    const test::ProcessResult search =
        test::runCapture({"xdotool", "search", "--sync", "--name", "corvane probe test"},
                         {.env = {x.displayEnv()}, .timeout = 30s});
    ASSERT_EQ(search.status, 0) << search.err;
    // The search prints one id per line; the first is taken.
    const std::string window = search.out.substr(0, search.out.find('\n'));
    const test::ProcessResult activate = test::runCapture(
        {"xdotool", "windowactivate", "--sync", window}, {.env = {x.displayEnv()}, .timeout = 10s});
    ASSERT_EQ(activate.status, 0) << activate.err;

    std::vector<std::string> env = home.environment();
    env.push_back(x.displayEnv());
    // Further words are ignored.
    const test::ProcessResult r = runCorvane({"--probe", "extra"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "focused window: \"corvane probe test\" class=XTerm pid=" +
                         std::to_string(xterm.pid()) + " via x11\n");
}

TEST_F(CorvaneModes, ProbeAsksKWinFirst) {
    // KWin's answer carries values that belong to no real window, so finding them in the output
    // shows where they came from.
    startKWin("report", 4242, "steam_app_1", "Game");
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

    // Only "on" gives true; another word such as "yes" gives false. A pid that is zero, not a
    // number or too large sends nothing to KWin, yet the command still ends with status 0 and
    // prints nothing.
    const Case cases[] = {
        {{"--fullscreen", "4242", "on"}, "fullscreen pid=4242 value=true"},
        {{"--fullscreen", "4242", "yes"}, "fullscreen pid=4242 value=false"},
        {{"--fullscreen", "0", "on"}, ""},
        {{"--fullscreen", "abc", "on"}, ""},
        {{"--fullscreen", "4294967297", "on"}, ""}, // would wrap to pid 1
    };
    // One KWin serves all the cases, so the exact comparisons below depend on eventsUntilMarker
    // being drained in every round, including those that expect no event.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const test::ProcessResult r = runCorvane(c.args, home.environment());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::vector<std::string> fullscreen;
        std::vector<std::string> unloads;
        for (const std::string& e : eventsUntilMarker()) {
            if (e.rfind("fullscreen ", 0) == 0)
                fullscreen.push_back(e);
            // Matched by prefix because the rest of the script name is not fixed here.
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

} // namespace
} // namespace corvane

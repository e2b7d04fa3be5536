// `hook focused` against real X servers: none, a bare Xvfb, and Xvfb with openbox.
#include "tests/cli/cli_runner.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::runCli;

TEST(HookFocused, WithoutAnXServer) {
    test::ScopedHome home;

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };

    const Case cases[] = {
        {{"hook", "focused", "0"}, "\n"},
        {{"hook", "focused", "soon"}, "\n"},
        {{"hook", "focused", "-3", "ignored"}, "\n"},
        {{"hook", "focused", "1"}, "\rclick the game window...  1 \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const test::ProcessResult r = runCli(c.args, {.env = {"DISPLAY"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "no focused window: no X server\n");
    }
}

TEST(HookFocused, ABareServerReportsNoActiveWindow) {
    test::ScopedHome home;
    const test::Xvfb xvfb;
    const test::ProcessResult r = runCli({"hook", "focused", "0"}, {.env = {xvfb.displayEnv()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err,
              "no focused window: the window manager does not report an active X11 window\n");
}

TEST(HookFocused, HooksTheProcessOfTheActiveWindow) {
    test::ScopedHome home;
    const test::Xvfb xvfb(test::XvfbOptions{.windowManager = true});
    const std::vector<std::string> env{xvfb.displayEnv()};
    // xev sets no _NET_WM_PID, so its pid comes from the X-Resource extension.
    const test::ChildProcess client({"xev", "-name", "Corvane Test Window"}, env);
    // The active window must be the client's own: until openbox has activated it, the property
    // may still name a window that is gone (the server helper's readiness probe).
    ASSERT_TRUE(test::waitFor([&] {
        const std::string out =
            test::runCapture({"xdotool", "getactivewindow", "getwindowname"}, {.env = env}).out;
        return out == "Corvane Test Window\n";
    })) << "openbox never activated the client's window";
    const std::string pid = std::to_string(client.pid());
    const std::string focused = "\nfocused: \"Corvane Test Window\" (, pid " + pid + ")\n";

    const test::ProcessResult unhooked = runCli({"hook", "focused", "0"}, {.env = env});
    EXPECT_EQ(unhooked.status, 1);
    EXPECT_EQ(unhooked.out, focused);
    EXPECT_EQ(unhooked.err, "that program has no Corvane layer loaded\n");

    test::writeFile(home.runtimeDir() / (pid + ".status"), "process=xev game\nactive=0\n");
    const test::ProcessResult hooked = runCli({"hook", "focused", "0"}, {.env = env});
    EXPECT_EQ(hooked.status, 0) << hooked.err;
    EXPECT_EQ(hooked.out, focused + "hooking xev game (pid " + pid + ")\n");
    EXPECT_EQ(hooked.err, "");
    EXPECT_EQ(test::readFile(home.runtimeDir() / (pid + ".cmd")),
              "active=1\nprofile=auto\nsequence=1\n");

    // Escape sequences in the window's title and in the status file reach the terminal as
    // escapes, not as commands to it.
    const std::string title = "Evil\x1b]0;owned\x07";
    const test::ProcessResult rename = test::runCapture(
        {"xdotool", "getactivewindow", "set_window", "--name", title}, {.env = env});
    ASSERT_EQ(rename.status, 0) << rename.err;
    ASSERT_TRUE(test::waitFor([&] {
        return test::runCapture({"xdotool", "getactivewindow", "getwindowname"}, {.env = env})
                   .out == title + "\n";
    }));
    test::writeFile(home.runtimeDir() / (pid + ".status"),
                    "process=xev\x1b[2J\x7f\xc2\x85\x9b\xff\xfe\xc3\xa9\nactive=0\n");
    const test::ProcessResult escaped = runCli({"hook", "focused", "0"}, {.env = env});
    EXPECT_EQ(escaped.status, 0) << escaped.err;
    EXPECT_EQ(escaped.out,
              "\nfocused: \"Evil\\x1b]0;owned\\x07\" (, pid " + pid +
                  ")\nhooking xev\\x1b[2J\\x7f\\xc2\\x85\\x9b\\xff\\xfe\xc3\xa9 (pid " + pid +
                  ")\n");
}

} // namespace
} // namespace corvane

// Click to hook from the countdown to the command file, on Xvfb: the focused window belongs to
// a child process that has a status file, and the probe falls back to the X11 detection.

#include "control/hook.h"
#include "desktop/ui/app.h"
#include "tests/control/runtime_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace corvane::ui {
namespace {

using test::ScopedEnv;

// Converts fake milliseconds to the nanoseconds App's clock returns: 1000 ms becomes
// 1,000,000,000.
constexpr std::int64_t kMs = 1'000'000;

class AppHookRoad : public test::RuntimeDirTest {
protected:
    // Members are built in this order and destroyed in reverse: the server must exist before
    // display can take its name, and the variables go away before the server does.
    test::ScopedHome home;
    test::Xvfb xvfb;
    ScopedEnv display{"DISPLAY", xvfb.display()};
    ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"};
    ScopedEnv noDriver{"VK_DRIVER_FILES", "/nonexistent/corvane-test-icd.json"};
};

// "Game" and "steam_app_7\0steam_app_7\0" in hex for the owner's property arguments.
const char* kTitle = "str=WM_NAME:STRING:47616d65";
const char* kClass = "str=WM_CLASS:STRING:737465616d5f6170705f3700737465616d5f6170705f3700";

// With a delay of 2, the press shows 2, the tick at 1000 ms leaves 1, and the tick at 2000 ms
// probes and hooks in the same call.
TEST_F(AppHookRoad, CountdownProbeAndHookReachTheGame) {
    test::PipedChild owner({CORVANE_X11_WINDOW_OWNER, "pid", kTitle, kClass, "map", "activate"},
                           {xvfb.displayEnv()});
    // Waits for the child's report, so the window is there before the countdown ends.
    ASSERT_TRUE(owner.readLine()) << "the window owner did not report its window";
    // The status file is named after the owner's pid, which ties the focused window to a hookable
    // process.
    test::writeFile(dir / (std::to_string(owner.pid()) + ".status"),
                    "process=game.exe\nactive=0\n");

    std::int64_t nowMs = 1'000'000;
    App app(nullptr, [&] { return nowMs * kMs; });
    app.config.hook_delay = 2;
    app.homeProfile = "Fast";
    app.pressOrb();
    nowMs += 1000;
    app.tick();
    EXPECT_EQ(app.countdown, 1);
    // Nothing may be sent while the countdown is still running.
    EXPECT_FALSE(std::filesystem::exists(commandPath(owner.pid())));
    nowMs += 1000;
    app.tick();
    EXPECT_FALSE(app.probePending);
    EXPECT_FALSE(app.statusIsError) << app.status;
    EXPECT_EQ(app.status, "Hooked \"Game\" (game.exe, PID " + std::to_string(owner.pid()) +
                              ") with profile Fast.");
    const std::string command = test::readFile(commandPath(owner.pid()));
    // Searching backwards from position 0 makes rfind a prefix test; the sequence number after it
    // is left unchecked.
    EXPECT_EQ(command.rfind("active=1\nprofile=Fast\nsequence=", 0), 0u) << command;
    EXPECT_EQ(owner.finish(), 0);
}

// The child gets no title and no status file, so the message has to name it by its class and no
// command file may appear.
TEST_F(AppHookRoad, AWindowWithoutTheLayerIsNamedAndNotCommanded) {
    test::PipedChild owner({CORVANE_X11_WINDOW_OWNER, "pid", kClass, "map", "activate"},
                           {xvfb.displayEnv()});
    ASSERT_TRUE(owner.readLine()) << "the window owner did not report its window";

    std::int64_t nowMs = 1'000'000;
    App app(nullptr, [&] { return nowMs * kMs; });
    app.config.hook_delay = 1;
    app.pressOrb();
    nowMs += 1000;
    app.tick();
    EXPECT_TRUE(app.statusIsError);
    EXPECT_EQ(app.status.rfind("\"steam_app_7\" (PID " + std::to_string(owner.pid()) +
                                   ") can't be hooked: Corvane hasn't loaded into it.",
                               0),
              0u)
        << app.status;
    EXPECT_FALSE(std::filesystem::exists(commandPath(owner.pid())));
    EXPECT_EQ(owner.finish(), 0);
}

} // namespace
} // namespace corvane::ui

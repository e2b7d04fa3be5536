// The application object against a bus of the test's own whose KWin answers late: the frame
// that starts the probe is held for the tick's one budget, not for a limit per call.

#include "desktop/shell/kwin_scripts.h"
#include "desktop/ui/app.h"
#include "tests/control/runtime_fixture.h"
#include "tests/desktop/support/fake_bus.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;

std::vector<std::string> kwinCalls(const test::FakeBus& bus) {
    std::vector<std::string> calls;
    for (const std::string& call : bus.calls()) {
        for (const char* member : {"unloadScript ", "loadScript ", "run"}) {
            if (call.rfind(member, 0) == 0)
                calls.push_back(call);
        }
    }
    return calls;
}

// KWin answers every call 0.99 s late, and five scripts of ended instances wait in the runtime
// directory: with a limit per call a Start press would hold the window about 8 s (five leftover
// unloads, the probe's own unload and load, each just under a second). The bus moves the
// application's clock by its delays instead of sleeping, so what the budgets let through is
// exact on that clock: the first leftover unload comes after the leftovers' 0.4 s, the probe's
// own unload after the start's 1.3 s, and nothing is sent after that. A later press with a KWin
// that answers at once removes the leftovers.
TEST(AppBusBudget, AStartPressHoldsTheWindowForOneBudgetAndLeavesTheRestForLater) {
    test::ScopedHome home; // the scripts go to its runtime directory
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv noDriver("VK_DRIVER_FILES", "/nonexistent/corvane-test-icd.json");
    ScopedEnv noIcd("VK_ICD_FILENAMES", "/nonexistent/corvane-test-icd.json");

    std::atomic<std::int64_t> offset{0};
    std::atomic<bool> slow{true};
    const Clock clock = [&] { return steadyNowNs() + offset.load(); };
    test::FakeBus bus({
        .stall = 990ms,
        .stallKWin = true,
        .pass =
            [&](std::chrono::nanoseconds delay) {
                if (slow)
                    offset += delay.count();
            },
    });
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());

    std::vector<fs::path> leftovers;
    for (int n = 0; n < 5; ++n) {
        leftovers.push_back(home.runtimeDir() /
                            ("corvane-probe-" + std::to_string(test::deadPid()) + ".js"));
        test::writeFile(leftovers.back(), "");
    }
    const std::string ownScript = probeScriptName();
    const fs::path ownFile = home.runtimeDir() / (ownScript + ".js");

    App app(nullptr, clock);
    ASSERT_TRUE(app.bus.connected());
    app.config.hook_delay = 1;
    app.pressOrb();
    offset += 1'000'000'000;
    const std::int64_t pressed = clock();
    const auto startedReally = std::chrono::steady_clock::now();
    app.tick();
    const std::int64_t held = clock() - pressed;
    const auto heldReally = std::chrono::steady_clock::now() - startedReally;

    // One leftover unload and the probe's own, each answered too late; no load, no run.
    const std::vector<std::string> calls = kwinCalls(bus);
    ASSERT_EQ(calls.size(), 2u) << testing::PrintToString(bus.calls());
    EXPECT_EQ(calls[0].rfind("unloadScript corvane-probe-", 0), 0u);
    EXPECT_NE(calls[0], "unloadScript " + ownScript);
    EXPECT_EQ(calls[1], "unloadScript " + ownScript);
    // Both delays passed on the clock, and less than the tick's budget besides: per call it
    // would be about 8 s.
    constexpr std::int64_t kTwoDelays = 2 * 990'000'000;
    EXPECT_GE(held, kTwoDelays);
    EXPECT_LT(held - kTwoDelays, kTickBusBudgetNs);
    EXPECT_LT(heldReally, 5s); // the real waits end at the deadlines, not after delays of 0.99 s
    EXPECT_FALSE(app.probePending);
    EXPECT_TRUE(app.statusIsError);
    EXPECT_EQ(app.status, "Couldn't find the focused window: no X server. Pick the game from the "
                          "list below instead.");
    // Nothing the bus did not confirm is taken as done: every script file stays.
    for (const fs::path& file : leftovers)
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(ownFile));

    // KWin answers at once now: the next press removes the leftovers and runs the probe, which
    // then waits for KWin's report until its deadline on the same clock.
    slow = false;
    app.pressOrb();
    offset += 1'000'000'000;
    app.tick();
    EXPECT_TRUE(app.probePending);
    EXPECT_TRUE(app.kwin->probeLoaded);
    EXPECT_GT(app.kwin->probeDeadline, clock());
    EXPECT_LE(app.kwin->probeDeadline, clock() + KWinScripts::kProbeWaitNs);
    for (const fs::path& file : leftovers)
        EXPECT_FALSE(fs::exists(file)) << file;
    const std::vector<std::string> later = kwinCalls(bus);
    const auto loads = std::count_if(later.begin(), later.end(), [](const std::string& c) {
        return c.rfind("loadScript", 0) == 0;
    });
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(later.back(), "run");

    offset += KWinScripts::kProbeWaitNs;
    app.tick();
    EXPECT_FALSE(app.probePending);
    EXPECT_EQ(app.status, "Couldn't find the focused window: KWin did not answer; no X server. "
                          "Pick the game from the list below instead.");
    EXPECT_FALSE(fs::exists(ownFile));
}

} // namespace
} // namespace corvane::ui

// Click to hook end to end: a game with the stand-in layer loaded starts the process that owns
// its window; the window is activated through openbox, detected, and resolved to the game.

#include "control/focused_window.h"
#include "control/hook.h"
#include "control/hook_target.h"
#include "control/layer.h"
#include "tests/control/runtime_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FocusedWindowEndToEnd : public test::RuntimeDirTest {};

TEST_F(FocusedWindowEndToEnd, TheFocusedWindowResolvesToItsHookedGame) {
    test::TempDir home;
    const fs::path layers = home.path() / "data" / "vulkan" / "implicit_layer.d";
    fs::create_directories(layers);
    test::writeFile(layers / "VkLayer_corvane.json", manifestText(CORVANE_STAND_IN_LAYER, true));

    test::Xvfb x({.windowManager = true});
    test::ScopedEnv display("DISPLAY", x.display());
    const std::vector<std::string> env = {
        x.displayEnv(),
        "XDG_DATA_HOME=" + (home.path() / "data").string(),
        "HOME=" + home.path().string(),
        "CORVANE_RUNTIME_DIR=" + dir.string(),
        "VK_DRIVER_FILES=" + test::lavapipeIcd().string(),
        "CORVANE",
        "CORVANE_PROFILE",
        "DISABLE_CORVANE",
    };
    // The shell forks the window owner and then becomes the game, so the game is the owner's
    // parent, as with a game whose window lives in a helper process. The owner keeps the test's
    // pipe as its input (a background job would otherwise read /dev/null).
    test::PipedChild game(
        {"sh", "-c", "game=\"$1\"; shift; exec 3<&0; \"$@\" <&3 & exec \"$game\" >/dev/null 3<&-",
         "sh", CORVANE_TEST_GAME, CORVANE_X11_WINDOW_OWNER, "map", "pid",
         "str=_NET_WM_NAME:UTF8_STRING:" + std::string("54657374"),
         "str=WM_CLASS:STRING:"
         "67616d650047616d6500"},
        env);
    const std::optional<std::string> line = game.readLine();
    ASSERT_TRUE(line.has_value()) << "the window owner did not report its window";
    const std::string window = *line;

    std::optional<HookStatus> status;
    ASSERT_TRUE(test::waitFor([&] { return (status = readStatus(game.pid())).has_value(); }, 60s))
        << "the stand-in layer wrote no status file";

    ASSERT_TRUE(test::activateWindow(x.display(), static_cast<std::uint32_t>(std::stoul(window))));

    std::string error;
    const std::optional<FocusedWindow> found = detectFocusedWindowX11(error);
    ASSERT_TRUE(found.has_value()) << error;
    EXPECT_NE(found->pid, game.pid()) << "the window belongs to the game's child";
    EXPECT_EQ(found->title, "Test");
    EXPECT_EQ(found->wmClass, "Game");

    const std::optional<HookStatus> target = resolveHookTarget(found->pid);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->pid, game.pid());
    EXPECT_EQ(target->process, "corvane_test_game");

    ::kill(game.pid(), SIGTERM);
    game.finish();
}

} // namespace
} // namespace corvane

// The layer install against the real Vulkan loader: in launch-option mode only a program
// started through `corvane-cli run` gets the layer.
#include "tests/cli/cli_runner.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Both halves use the same installed manifest, so the only difference between a loaded and an
// absent layer is how the game is started.
TEST(LayerLoader, LaunchModeLoadsTheLayerOnlyThroughRun) {
    test::ScopedHome home;
    const test::CliCopy cli(true);
    test::writeConfig(home, "hook_mode = \"launch\"\n");
    const test::ProcessResult install = cli.run({"layer", "install"});
    ASSERT_EQ(install.status, 0) << install.err;

    // Limits the Vulkan loader to the lavapipe software driver, so the result does not depend on
    // the machine's graphics hardware.
    const std::string driver = "VK_DRIVER_FILES=" + test::lavapipeIcd().string();
    {
        test::PipedChild game(
            {(cli.dir / "corvane-cli").string(), "run", "-p", "Fast", "--", CORVANE_TEST_GAME},
            {driver, "DISABLE_CORVANE=1"});
        // exec keeps the pid, so the game reports corvane-cli's.
        EXPECT_EQ(game.readLine(), "pid=" + std::to_string(game.pid()));
        // The layer must load although DISABLE_CORVANE=1 was in the environment given to
        // corvane-cli.
        EXPECT_EQ(game.readLine(), "layer=loaded");
        const fs::path statusFile = home.runtimeDir() / (std::to_string(game.pid()) + ".status");
        // The status file may not exist yet or may still say inactive when the game prints its
        // lines, so it is polled until active=1 appears.
        EXPECT_TRUE(test::waitFor([&] {
            return test::readFile(statusFile).find("\nactive=1\n") != std::string::npos;
        })) << test::readFile(statusFile);
        EXPECT_NE(test::readFile(statusFile).find("\nprofile=Fast\n"), std::string::npos);

        const test::ProcessResult list = cli.run({"hook", "list"});
        EXPECT_NE(list.out.find(" hooked profile Fast"), std::string::npos) << list.out;
        ::kill(game.pid(), SIGTERM);
        EXPECT_EQ(game.finish(), 0);
    }

    const test::ProcessResult direct =
        test::runCapture({CORVANE_TEST_GAME, "--once"}, {.env = {driver, "CORVANE"}});
    EXPECT_EQ(direct.status, 0) << direct.err;
    // The newline in front makes this match a whole line, which therefore cannot be the first one
    // printed.
    EXPECT_NE(direct.out.find("\nlayer=absent\n"), std::string::npos) << direct.out;
}

} // namespace
} // namespace corvane

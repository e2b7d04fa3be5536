/*
 * Pins the usage text and the rule that a wrong command line prints it on stdout and exits with
 * status 1. The real program is run through runCli, and its output is compared with a copy of the
 * text kept here. After the failed commands the home is inspected, to show that nothing was
 * installed or left running.
 */
#include "cli/usage.h"
#include "tests/cli/cli_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane {
namespace {

using test::runCli;

// Typed out separately from the program's constant, so a stray edit to either shows.
const char* const kExpectedUsage = R"(corvane-cli 0.1.0

Usage:
  corvane-cli gpus                     List GPUs and what they support
  corvane-cli profiles                 Show the config file and its profiles
      --no-test     skip building pipelines on the GPUs    --status  show the cache only
  corvane-cli layer [install|uninstall] Show or change the per-user layer install
  corvane-cli hook list                List running programs that can be hooked
  corvane-cli hook on PID [PROFILE]    Turn frame generation on in a running program
  corvane-cli hook off PID             Turn it off again
  corvane-cli hook focused [SECONDS]   Wait, then hook the focused (X11/XWayland) window
  corvane-cli fgtest [OPTIONS]         Run frame generation on a synthetic scene and score it
      -m N multiplier (2-8)   --flow F (0.25-1)   --perf   --size WxH   --frames N
      --scene slide|pan|rotate|zoom|fast|fence|fade|edges|all
      --gpu UUID   --out DIR (write PNGs)
  corvane-cli run [-p PROFILE] -- CMD  Run CMD with the layer enabled

Steam launch options:  CORVANE=1 %command%   (or CORVANE=1 CORVANE_PROFILE="Name" %command%)
Set CORVANE_LOG=1 to print frame rates from the layer.
)";

TEST(Usage, WithoutArgumentsPrintsTheTextByteForByte) {
    test::ScopedHome home;
    const test::ProcessResult r = runCli({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kExpectedUsage);
    EXPECT_EQ(r.err, "");
    // The constant has no final newline; printing adds it.
    EXPECT_EQ(std::string(usageText) + "\n", kExpectedUsage);
}

TEST(Usage, EveryUsageErrorPrintsTheTextAndFails) {
    struct Case {
        std::vector<std::string> args;
    };

    // Command words must match exactly: another case, an extra character or a missing one is an
    // error. So are a hook command without its PID, a run without a command, and an unknown option
    // or action.
    const Case cases[] = {
        {{"Gpus"}},
        {{"gpus2"}},
        {{"gpu"}},
        {{""}},
        {{"--help"}},
        {{"hook", "attach"}},
        {{"hook", "LIST"}},
        {{"hook", "on"}},
        {{"hook", "off"}},
        {{"fgtest", "--bogus"}},
        {{"run"}},
        {{"run", "--"}},
        {{"run", "-p", "Fast", "--"}},
        {{"layer", "remove"}},
        {{"layer", "Install", "x"}},
    };
    for (const Case& c : cases) {
        std::string trace;
        // The brackets show in a failure message where one argument ends and the next begins.
        for (const std::string& a : c.args)
            trace += "[" + a + "] ";
        SCOPED_TRACE(trace);
        // A new home for each case keeps files left by one command from being blamed on the next.
        test::ScopedHome home;
        const test::ProcessResult r = runCli(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kExpectedUsage);
        EXPECT_EQ(r.err, "");
        // A usage error changes nothing on disk: no manifest, no runtime files.
        EXPECT_FALSE(std::filesystem::exists(home.dataHome() / "vulkan"));
        // The directory itself may exist as long as it is empty. The order matters, because
        // is_empty throws for a path that does not exist.
        EXPECT_TRUE(!std::filesystem::exists(home.runtimeDir()) ||
                    std::filesystem::is_empty(home.runtimeDir()));
    }
}

} // namespace
} // namespace corvane

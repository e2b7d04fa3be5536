/*
 * Holds the help text of the whole program and prints it to standard output. The subcommands call
 * printUsage when their words make no sense and then return their own failure status, since
 * printing sets none.
 */
#include "cli/usage.h"

#include <cstdio>

namespace corvane {

// Adjacent literals join into one string, so a line split over two of them still prints as one;
// only \n breaks it.
const char* const usageText =
    "corvane-cli 0.1.0\n"
    "\n"
    "Usage:\n"
    "  corvane-cli gpus                     List GPUs and what they support\n"
    "  corvane-cli profiles                 Show the config file and its profiles\n"
    "      --no-test     skip building pipelines on the GPUs    --status  show the cache only\n"
    "  corvane-cli layer [install|uninstall] Show or change the per-user layer install\n"
    "  corvane-cli hook list                List running programs that can be hooked\n"
    "  corvane-cli hook on PID [PROFILE]    Turn frame generation on in a running program\n"
    "  corvane-cli hook off PID             Turn it off again\n"
    "  corvane-cli hook focused [SECONDS]   Wait, then hook the focused (X11/XWayland) window\n"
    "  corvane-cli fgtest [OPTIONS]         Run frame generation on a synthetic scene and score "
    "it\n"
    "      -m N multiplier (2-8)   --flow F (0.25-1)   --perf   --size WxH   --frames N\n"
    "      --scene slide|pan|rotate|zoom|fast|fence|fade|edges|all\n"
    "      --gpu UUID   --out DIR (write PNGs)\n"
    "  corvane-cli run [-p PROFILE] -- CMD  Run CMD with the layer enabled\n"
    "\n"
    "Steam launch options:  CORVANE=1 %command%   (or CORVANE=1 CORVANE_PROFILE=\"Name\" "
    "%command%)\n"
    "Set CORVANE_LOG=1 to print frame rates from the layer.";

void printUsage() {
    // puts adds the final line break that the text lacks. It also prints %command% as it stands,
    // where printf would read a conversion.
    std::puts(usageText);
}

} // namespace corvane

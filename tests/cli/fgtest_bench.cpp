// Benchmark: every scene at 1280x720 with timing frames, one line per scene with the figures
// that are compared across engine changes (generated, blend and edge PSNR, GPU ms per real
// frame). Not part of the default test run.
#include "tests/cli/cli_runner.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

namespace corvane::test {
namespace {

TEST(FgtestBench, AllScenesAt1280x720) {
    RunOptions options;
    options.env = {"VK_DRIVER_FILES=" + lavapipeIcd().string(), "VK_INSTANCE_LAYERS",
                   "FGTEST_NOLIGHT"};
    options.timeout = std::chrono::minutes(30);
    const ProcessResult r = runCli({"fgtest", "--scene", "all", "--size", "1280x720", "--bench",
                                    "24", "--gpu", lavapipeUuid()},
                                   options);
    ASSERT_FALSE(r.timedOut);
    ASSERT_NE(r.status, 1) << r.out << r.err;
    const std::regex row("  ([a-z]+) +([0-9.]+) dB \\(min +[0-9.]+\\)   blend +([0-9.]+) dB   +"
                         "([0-9.]+) ms   (edges +([0-9.]+) dB \\(min +[0-9.]+\\)|edges +-) +(.*)");
    std::istringstream in(r.out);
    int scenes = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            continue;
        }
        ++scenes;
        const std::string edges = m[6].matched ? m[6].str() + " dB" : "-";
        std::printf("fgtest %-6s psnr %6s dB  blend %6s dB  edges %9s  gpu %7s ms/frame%s\n",
                    m[1].str().c_str(), m[2].str().c_str(), m[3].str().c_str(), edges.c_str(),
                    m[4].str().c_str(), m[7].str().empty() ? "" : "  NOT BETTER THAN BLEND");
    }
    EXPECT_EQ(scenes, 8) << r.out;
}

} // namespace
} // namespace corvane::test

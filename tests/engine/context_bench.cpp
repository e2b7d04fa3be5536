// A 1280 x 720 context with 7 generated frames runs 20 frames: the command pool must not grow
// and the resident size must settle. Prints the frame times and sizes it measures.

#include "engine/context.h"
#include "tests/engine/command_log.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

using ContextBench = EngineTest;

TEST_F(ContextBench, TwentyFramesAt720pWithSevenGeneratedFrames) {
    CommandLog log(*device);
    auto context = makeContext(1280, 720, 7);
    const std::int64_t recorded = log.liveCommandBuffers;
    std::vector<std::uint8_t> frame = solidFrame(1280, 720, 0, 0, 0);
    long afterFirstRound = 0;
    for (std::uint64_t n = 0; n < 20; ++n) {
        for (std::size_t i = 0; i < frame.size(); i += 4)
            frame[i] = static_cast<std::uint8_t>((i / 4 + n * 7) % 251);
        const auto start = std::chrono::steady_clock::now();
        context->testUpload(n, frame);
        context->generate(n, 7, nullptr);
        for (std::uint32_t k = 0; k < 7; ++k)
            context->readback(n, k);
        signalConsumed(*context, n + 1);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const long rss = residentKiB();
        if (n == 5)
            afterFirstRound = rss;
        std::printf("frame %2llu: %8.1f ms wall, GPU %8.1f ms, resident %ld KiB\n",
                    static_cast<unsigned long long>(n), ms, context->lastGpuMs, rss);
    }
    EXPECT_EQ(log.liveCommandBuffers, recorded);
    // Every per-frame allocation is released within its frame: after the ring has gone round
    // once, the resident size may only wobble.
    EXPECT_LT(residentKiB() - afterFirstRound, 16 * 1024);
    EXPECT_GT(context->lastGpuMs, 0.0);
}

} // namespace
} // namespace corvane::test

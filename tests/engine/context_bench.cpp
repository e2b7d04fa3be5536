// A 1280 x 720 context with 7 generated frames runs 20 frames: the command pool must not grow
// and the resident size must settle. Prints the frame times and sizes it measures.
//
// Per-pass GPU times of a moving scene at 1280 x 720 (one generated frame) and 1920 x 1080
// (seven), with each pass's share of the frame. Only what the run measures is printed: to compare
// with an earlier engine, run both interleaved with scripts/bench.sh --against COMMIT.

#include "cli/fgtest/scenes.h"
#include "engine/context.h"
#include "tests/engine/command_log.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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
                    static_cast<unsigned long long>(n), ms, context->gpuMs(), rss);
    }
    EXPECT_EQ(log.liveCommandBuffers, recorded);
    // Every per-frame allocation is released within its frame: after the ring has gone round
    // once, the resident size may only wobble.
    EXPECT_LT(residentKiB() - afterFirstRound, 16 * 1024);
    EXPECT_GT(context->gpuMs(), 0.0);
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double minimum(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// CORVANE_BENCH_SAMPLES overrides the number of profiled runs (more runs, steadier medians).
int samplesOr(int fallback) {
    const char* text = std::getenv("CORVANE_BENCH_SAMPLES");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// "profile <label> <us> us" lines of the debug report, as label -> milliseconds. A label that
// repeats (the second propagation pass of a level) gets " #2".
std::vector<std::pair<std::string, double>> profileTimes(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, double>> times;
    std::map<std::string, int> seen;
    for (const std::string& line : lines) {
        if (line.rfind("profile ", 0) != 0)
            continue;
        const std::size_t end = line.rfind(" us");
        const std::size_t number = line.find_last_of(' ', end - 1);
        std::string label = line.substr(8, number - 8);
        label.erase(label.find_last_not_of(' ') + 1);
        if (++seen[label] > 1)
            label += " #" + std::to_string(seen[label]);
        times.emplace_back(label, std::strtod(line.c_str() + number + 1, nullptr) / 1000.0);
    }
    return times;
}

class PassBench : public EngineTest {
protected:
    void measure(std::uint32_t width, std::uint32_t height, std::uint32_t generated, int samples) {
        samples = samplesOr(samples);
        const ScopedEnv profile("CORVANE_GPU_PROFILE", "1");
        auto context = makeContext(width, height, generated);
        const Scene scene{"slide", width, height};
        const std::vector<std::uint8_t> frames[2] = {renderScene(scene, 10.0),
                                                     renderScene(scene, 11.0)};
        std::vector<std::string> order;
        std::map<std::string, std::vector<double>> passMs;
        std::vector<double> frameMs;
        // Ring slot 0 carries the profile timestamps; its first run is a warm-up.
        const std::uint64_t total = 6 * static_cast<std::uint64_t>(samples + 1) + 1;
        for (std::uint64_t n = 0; n < total; ++n) {
            context->testUpload(n, frames[n % 2]);
            context->generate(n, generated, nullptr);
            context->readback(n, generated - 1);
            signalConsumed(*context, n + 1);
            if (n >= 12 && context->gpuMs() > 0.0)
                frameMs.push_back(context->gpuMs());
            if (n >= 6 && n % 6 == 0) {
                for (const auto& [label, ms] : profileTimes(context->debugReport())) {
                    if (passMs.find(label) == passMs.end())
                        order.push_back(label);
                    passMs[label].push_back(ms);
                }
            }
        }

        // The profile times the first interpolation of the slot; the other G - 1 are the same
        // pass on the same images, so the frame's passes are the pre-pass plus G of it.
        auto isInterp = [](const std::string& label) { return label.rfind("flow.interp", 0) == 0; };
        double interp = 0.0, interpMin = 0.0;
        double passes = 0.0, passesMin = 0.0;
        for (const std::string& label : order) {
            passes += median(passMs[label]);
            passesMin += minimum(passMs[label]);
            if (isInterp(label)) {
                interp = median(passMs[label]);
                interpMin = minimum(passMs[label]);
            }
        }
        const double frame = passes + (generated - 1) * interp;
        const double frameMin = passesMin + (generated - 1) * interpMin;

        std::printf("%ux%u G=%u, scene slide, medians of %d runs of ring slot 0 (GPU timestamps);\n"
                    "share: of the pre-pass and its %u interpolation%s\n",
                    width, height, generated, samples, generated,
                    generated > 1 ? "s (the interp row times one; its share counts all)" : "");
        std::printf("  %-28s %9s %9s %7s\n", "pass", "median ms", "min ms", "share");
        for (const std::string& label : order) {
            const double ms = median(passMs[label]);
            const double times = isInterp(label) ? generated : 1.0;
            std::printf("  %-28s %9.2f %9.2f %6.1f%%\n", label.c_str(), ms, minimum(passMs[label]),
                        frame > 0.0 ? 100.0 * times * ms / frame : 0.0);
        }
        std::printf("  %-28s %9.2f %9.2f %6.1f%%\n", "pre-pass + G interp", frame, frameMin, 100.0);
        std::printf("  %-28s %9.2f %9.2f\n", "real frame (lastGpuMs)", median(frameMs),
                    minimum(frameMs));
        std::fflush(stdout);
        EXPECT_GT(interp, 0.0);
    }
};

TEST_F(PassBench, PerPassTimesAt720pWithOneGeneratedFrame) {
    measure(1280, 720, 1, 5);
}

TEST_F(PassBench, PerPassTimesAt1080pWithSevenGeneratedFrames) {
    measure(1920, 1080, 7, 3);
}

} // namespace
} // namespace corvane::test

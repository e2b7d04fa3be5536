// Waits that never come, timed-out one-shot work, command pool growth and refused formats:
// each must end in a clear error or a clean teardown, never a hang (CTest time-out).

#include "engine/context.h"
#include "engine/vulkan_error.h"
#include "tests/engine/command_log.h"
#include "tests/engine/context_test_access.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {
namespace {

using FaultTest = SynchronizedEngineTest;
using ThreadTest = EngineTest;

// Two contexts on one device, each on its own thread: one keeps submitting frames while the
// other is set up, reports (idle wait) and torn down (idle wait) again and again. Every use of
// the shared queue must hold its lock, or the validation layer's thread-safety checks report the
// queue in use by two threads at once.
TEST_F(ThreadTest, IdleWaitsOfOneContextNeverOverlapAnotherContextsSubmissions) {
    const std::vector<std::uint8_t> frame = solidFrame(64, 64, 90, 60, 30);
    std::atomic<bool> stop{false};
    std::string busyError;
    std::thread busy([&] {
        try {
            auto context = makeContext(64, 64, 1);
            for (std::uint64_t n = 0; !stop; ++n) {
                context->testUpload(n, frame);
                context->generate(n, 1, nullptr);
                context->readback(n, 0);
                signalConsumed(*context, n + 1);
            }
        } catch (const std::exception& error) {
            busyError = error.what();
        }
    });
    std::string churnError;
    try {
        for (int round = 0; round < 12; ++round) {
            auto context = makeContext(64, 64, 1);
            context->testUpload(0, frame);
            context->generate(0, 1, nullptr);
            context->debugReport();
            signalConsumed(*context, 1);
        }
    } catch (const std::exception& error) {
        churnError = error.what();
    }
    stop = true;
    busy.join();
    EXPECT_EQ(busyError, "");
    EXPECT_EQ(churnError, "");
}

TEST_F(FaultTest, AConsumerThatNeverSignalsDelaysNeitherReportNorTeardownForever) {
    auto context = makeContext(64, 64, 1);
    const std::vector<std::uint8_t> frame = solidFrame(64, 64, 40, 50, 60);
    context->testUpload(0, frame);
    context->generate(0, 1, nullptr);
    context->readback(0, 0);
    // No consumed signal: frame 1's interpolation waits for a value that never comes.
    context->testUpload(1, frame);
    context->generate(1, 1, nullptr);
    EXPECT_EQ(errorOf([&] { context->debugReport(); }), "wait for submitted frames (VkResult 2)");
    context.reset(); // a hang here runs into the CTest time-out
}

TEST_F(FaultTest, AFrameGeneratedWithoutItsUploadIsReleasedAtTeardown) {
    auto context = makeContext(64, 64, 2);
    context->generate(0, 2, nullptr);
    context.reset();
}

TEST_F(FaultTest, AnUnfinishedRingSlotRefusesCallerTimesAndTheFramesAreReleasedAtTeardown) {
    auto context = makeContext(64, 64, 1);
    // No frame is uploaded, so frame 0, the previous user of frame 6's ring slot, never ends.
    // Frame 5 is the first to look at the GPU time; that must not wait for the stuck batches.
    for (std::uint64_t n = 0; n < 6; ++n)
        context->generate(n, 1, nullptr);
    const float t = 0.25f;
    EXPECT_EQ(errorOf([&] { context->generate(6, 1, &t); }), "wait for uniform slot (VkResult 2)");
    EXPECT_EQ(fg::ContextTestAccess::nextFrame(*context), 6u); // nothing was submitted
    context.reset(); // six missing uploads and consumer signals stood in for
}

TEST_F(FaultTest, ATimedOutReadBackLeavesTheContextUnusableButSafeToDestroy) {
    auto context = makeContext(64, 64, 1);
    // Frame 3 is never generated: the copy waits for a value no batch will signal.
    EXPECT_EQ(errorOf([&] { context->readback(3, 0); }), "wait (one-shot) (VkResult 2)");
    const std::string unusable = "context unusable: an earlier GPU wait timed out";
    EXPECT_EQ(errorOf([&] { context->testUpload(0, solidFrame(64, 64, 1, 1, 1)); }), unusable);
    EXPECT_EQ(errorOf([&] { context->generate(0, 1, nullptr); }), unusable);
    EXPECT_EQ(errorOf([&] { context->readback(0, 0); }), unusable);
    EXPECT_EQ(errorOf([&] { context->debugReport(); }), unusable);
    // Teardown must neither hang nor free the staging buffer and fence under the GPU; the
    // validation layer reports either when the device goes.
    context.reset();
}

TEST_F(FaultTest, OneShotCommandBuffersGoBackToThePool) {
    CommandLog log(*device);
    auto context = makeContext(64, 64, 1);
    const std::int64_t recorded = log.liveCommandBuffers;
    EXPECT_EQ(recorded, 6 * 2);
    const std::vector<std::uint8_t> frame = solidFrame(64, 64, 7, 8, 9);
    for (std::uint64_t n = 0; n < 20; ++n) {
        context->testUpload(n, frame);
        context->generate(n, 1, nullptr);
        context->readback(n, 0);
        signalConsumed(*context, n + 1);
    }
    context->debugReport();
    EXPECT_EQ(log.liveCommandBuffers, recorded);
}

TEST_F(FaultTest, FramesOfAnotherPixelSizeAreRefused) {
    auto context = makeContext(64, 64, 1, 1.0f, VK_FORMAT_R16G16B16A16_SFLOAT);
    EXPECT_EQ(errorOf([&] { context->testUpload(0, std::vector<std::uint8_t>(64 * 64 * 4)); }),
              "testUpload expects tightly packed RGBA8 at the context size");
    EXPECT_EQ(errorOf([&] { context->readback(0, 0); }),
              "readback expects a frame format of 4 bytes per pixel");
}

} // namespace
} // namespace corvane::test

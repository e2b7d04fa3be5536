// The frame protocol on lavapipe: semaphore values, errors, image contents, timing and the
// debug report.

#include "engine/context.h"
#include "engine/vulkan_error.h"
#include "tests/engine/command_log.h"
#include "tests/engine/context_test_access.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {
namespace {

using FrameTest = SynchronizedEngineTest;

// Values signalled and waited for on progressSemaphore by the frame submissions.
struct FrameValues {
    std::vector<std::vector<std::uint64_t>> waits;   // per batch
    std::vector<std::vector<std::uint64_t>> signals; // per batch
};

// Copies the values and drops the semaphore handles, so a wait on the consumed semaphore looks
// like one on the progress semaphore. In frame 1 below, {5} is the upload's value and {1} the
// consumer's.
FrameValues frameValues(const Submission& submission) {
    FrameValues values;
    for (const Batch& batch : submission.batches) {
        std::vector<std::uint64_t> waits, signals;
        for (const SemaphoreValue& wait : batch.waits)
            waits.push_back(wait.value);
        for (const SemaphoreValue& signal : batch.signals)
            signals.push_back(signal.value);
        values.waits.push_back(waits);
        values.signals.push_back(signals);
    }
    return values;
}

// With three generated frames, each frame owns four timeline values: for frame n the upload
// signals 4n + 1, generated frame k signals 4n + 2 + k, and the last batch that runs signals 4n +
// 4 whatever the count. Frame 1 makes two frames and so signals 6 and then 8, leaving 7 out; frame
// 2 makes none and its single batch signals 12.
TEST_F(FrameTest, TimelineValuesForThreeGeneratedFrames) {
    CommandLog log(*device);
    auto context = makeContext(64, 64, 3);
    const std::vector<std::uint8_t> frame = solidFrame(64, 64, 10, 20, 30);
    // A full, a short, an empty and again a full frame: the last shows that the numbering still
    // starts at 4n after frames that used fewer values.
    const std::uint32_t counts[] = {3, 2, 0, 3};

    struct Expected {
        std::uint64_t uploadSignal;
        std::vector<std::vector<std::uint64_t>> waits, signals;
        std::vector<std::uint64_t> readbackWaits;
    };

    // base(n) = 4n. Batch 0 waits for the upload; batch 1 waits consumedSemaphore >= n.
    const Expected expected[] = {
        {1, {{1}, {0}, {}, {}}, {{}, {2}, {3}, {4}}, {2, 3, 4}},
        {5, {{5}, {1}, {}}, {{}, {6}, {8}}, {6, 7, 8}},
        {9, {{9}}, {{12}}, {}},
        {13, {{13}, {3}, {}, {}}, {{}, {14}, {15}, {16}}, {14, 15, 16}},
    };
    for (std::uint64_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        log.submissions.clear();
        log.hostWaits.clear();
        context->testUpload(n, frame);
        ASSERT_EQ(log.submissions.size(), 1u);
        ASSERT_EQ(log.submissions[0].batches.size(), 1u);
        EXPECT_EQ(log.submissions[0].batches[0].signals.at(0).value, expected[n].uploadSignal);
        // Frame 0 has no predecessor to wait for. Later uploads block until the timeline reaches
        // 4n, the closing value of the frame before: frame 2 waits for 8, which frame 1 signals
        // although it made just two frames.
        if (n > 0) {
            ASSERT_EQ(log.hostWaits.size(), 1u);
            EXPECT_EQ(log.hostWaits[0].second, 4 * n); // the previous frame is finished
        }
        context->generate(n, counts[n], nullptr);
        ASSERT_EQ(log.submissions.size(), 2u);
        EXPECT_FALSE(log.submissions[1].fence);
        const FrameValues values = frameValues(log.submissions[1]);
        EXPECT_EQ(values.waits, expected[n].waits);
        EXPECT_EQ(values.signals, expected[n].signals);
        // Frame 1 is read back three times although it generated two frames: k = 1 waits for 7,
        // which no batch signals, but a timeline wait is also met by a higher value, here 8. Frame
        // 2 has an empty list and is skipped.
        for (std::uint32_t k = 0; k < expected[n].readbackWaits.size(); ++k) {
            context->readback(n, k);
            const Batch& batch = log.submissions.back().batches.at(0);
            EXPECT_EQ(batch.waits.at(0).value, expected[n].readbackWaits[k]);
            EXPECT_EQ(batch.waits.at(0).semaphore,
                      fg::ContextTestAccess::progressSemaphore(*context));
        }
        // Lets batch 1 of the next frame run, since it waits for a consumed value of at least its
        // own frame number.
        signalConsumed(*context, n + 1);
    }
    EXPECT_EQ(fg::ContextTestAccess::nextFrame(*context), 4u);
}

// Refused calls are mixed with good ones on one context; each good call has to work as if the
// refused one before it had not happened, and the frame counter moves just once.
TEST_F(FrameTest, ErrorsLeaveTheContextReadyForARetry) {
    auto context = makeContext(64, 64, 3);
    const std::vector<std::uint8_t> frame = solidFrame(64, 64, 1, 2, 3);
    EXPECT_EQ(errorOf([&] { context->testUpload(0, std::vector<std::uint8_t>(64 * 64 * 3)); }),
              "testUpload expects tightly packed RGBA8 at the context size");
    // Before any wait: frame 7's predecessor never ran.
    EXPECT_EQ(errorOf([&] { context->testUpload(7, std::vector<std::uint8_t>(1)); }),
              "testUpload expects tightly packed RGBA8 at the context size");
    context->testUpload(0, frame);
    EXPECT_EQ(errorOf([&] { context->generate(1, 1, nullptr); }),
              "frames must be submitted in order");
    EXPECT_EQ(errorOf([&] { context->generate(0, 4, nullptr); }),
              "more generated frames requested than the context has");
    EXPECT_THROW(context->readback(0, 3), std::out_of_range);
    context->generate(0, 3, nullptr);
    // Frame 0 has been accepted by now, so the context expects frame 1 and refuses a repeat.
    EXPECT_EQ(errorOf([&] { context->generate(0, 3, nullptr); }),
              "frames must be submitted in order");
    EXPECT_EQ(context->readback(0, 2).size(), 64u * 64 * 4);
    signalConsumed(*context, 1);
    EXPECT_EQ(fg::ContextTestAccess::nextFrame(*context), 1u);
}

// Each case blends the frame uploaded in the step before with its own, so the rows depend on their
// order. The third has previous (60, 30, 240) and current (160, 130, 40), which at t = 0.5 gives
// (110, 80, 140).
TEST_F(FrameTest, FlatFramesGiveThePreviousTheCurrentAndTheirMidpoint) {
    auto context = makeContext(64, 64, 1);
    // count 0 finishes frame 0 at once, so generated frame 0 reads back as set-up left it.
    context->testUpload(0, solidFrame(64, 64, 200, 100, 50));
    context->generate(0, 0, nullptr);
    // All four channels are 0, alpha included: this is the clear from set-up, not a blended frame,
    // whose alpha would be 255.
    EXPECT_EQ(context->readback(0, 0), std::vector<std::uint8_t>(64 * 64 * 4, 0));
    signalConsumed(*context, 1);

    struct Case {
        std::vector<std::uint8_t> frame;
        float t;
        std::uint8_t expected[4];
    };

    const Case cases[] = {
        {solidFrame(64, 64, 20, 220, 120), -0.5f, {200, 100, 50, 255}}, // clamped to 0
        {solidFrame(64, 64, 60, 30, 240), 1.5f, {60, 30, 240, 255}},    // clamped to 1
        {solidFrame(64, 64, 160, 130, 40), 0.5f, {110, 80, 140, 255}},
    };
    std::uint64_t n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        context->testUpload(n, c.frame);
        context->generate(n, 1, &c.t);
        const std::vector<std::uint8_t> out = context->readback(n, 0);
        int worst = 0;
        for (std::size_t i = 0; i < out.size(); ++i)
            worst = std::max(worst, std::abs(int(out[i]) - int(c.expected[i % 4])));
        // One level of slack for rounding to 8 bits.
        EXPECT_LE(worst, 1);
        signalConsumed(*context, n + 1);
        ++n;
    }
}

// The largest difference of an RGBA frame from grey level `level` with full alpha.
int worstDifference(const std::vector<std::uint8_t>& frame, std::uint64_t level) {
    int worst = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const int expected = i % 4 == 3 ? 255 : static_cast<int>(level);
        worst = std::max(worst, std::abs(int(frame[i]) - expected));
    }
    return worst;
}

// The caller's times go into the ring slot's own uniform slots: the second user of a slot waits
// for the first (frame n - 6) to finish, and the values stay for later null-times calls.
TEST_F(FrameTest, CallerTimesWaitForTheRingSlotsPreviousUserAndStay) {
    // Six ring slots serve the frames in turn, so frames 0, 6 and 12 share slot 0 and frames 1 and
    // 7 share slot 1. With two generated frames a frame spans three timeline values, so frame 1
    // starts at 3.
    CommandLog log(*device);
    auto context = makeContext(64, 64, 2);
    const float clamped[] = {-0.5f, 1.5f}; // written as 0 (previous frame) and 1 (current)
    const float ignored[] = {0.5f, 0.5f};
    for (std::uint64_t n = 0; n <= 12; ++n) {
        SCOPED_TRACE(n);
        // At most 20 x 12 = 240, which fits a byte. Steps of 20 keep the times apart: with the
        // set-up times 1/3 and 2/3, frame 12 would give about 227 and 233, not the 220 and 240
        // expected below.
        const auto level = static_cast<std::uint8_t>(20 * n);
        context->testUpload(n, solidFrame(64, 64, level, level, level));
        // Cleared after the upload, which makes a host wait of its own for the previous frame.
        log.hostWaits.clear();
        if (n == 7) {
            // count 0 writes no time, so it waits for no slot either.
            context->generate(n, 0, ignored);
            EXPECT_TRUE(log.hostWaits.empty());
            signalConsumed(*context, n + 1);
            continue;
        }
        context->generate(n, 2, n == 6 ? clamped : nullptr);
        if (n == 6) {
            // base(1) = 3: frame 0, the slot's previous user, is finished.
            ASSERT_EQ(log.hostWaits.size(), 1u);
            EXPECT_EQ(log.hostWaits[0],
                      std::make_pair(fg::ContextTestAccess::progressSemaphore(*context),
                                     std::uint64_t{3}));
        } else {
            // Null times write nothing to the slot, so there is no previous user to wait for.
            EXPECT_TRUE(log.hostWaits.empty());
        }
        if (n == 6 || n == 12) {
            // Frame 12 uses ring slot 0 again with null times: still 0 and 1.
            EXPECT_LE(worstDifference(context->readback(n, 0), 20 * (n - 1)), 1);
            EXPECT_LE(worstDifference(context->readback(n, 1), 20 * n), 1);
        }
        signalConsumed(*context, n + 1);
    }
}

// Smooth noise, shifted right by `shift` pixels.
std::vector<std::uint8_t> noiseFrame(std::uint32_t size, int shift) {
    // The fixed seed gives every call the same grid values, so two frames of one size differ by
    // the shift alone.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    const int grid = 8; // a value every 8 pixels, bilinear in between
    // Size 128 gives 19 grid points per axis. Unshifted, the last pixel sits at 127 / 8 + 1 =
    // 16.875 and needs points 16 and 17, so there is room on both sides.
    const int cells = static_cast<int>(size) / grid + 3;
    std::vector<float> values(std::size_t(cells) * cells * 3);
    for (float& v : values)
        v = uniform(random);
    std::vector<std::uint8_t> bytes(std::size_t{size} * size * 4);
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            // Pixel x takes what an unshifted frame has at x - shift, which moves the content
            // right for a positive shift. The added 1 keeps small shifts inside the grid: x = 0
            // with shift 6 lands at 0.25.
            const float fx = (static_cast<float>(x) - static_cast<float>(shift)) / grid + 1.0f;
            const float fy = static_cast<float>(y) / grid + 1.0f;
            // Floor, not a plain cast, so that a negative position still gives a weight between 0
            // and 1.
            const int ix = static_cast<int>(std::floor(fx));
            const int iy = static_cast<int>(std::floor(fy));
            const float ax = fx - static_cast<float>(ix);
            const float ay = fy - static_cast<float>(iy);
            for (int ch = 0; ch < 3; ++ch) {
                auto at = [&](int cx, int cy) {
                    cx = std::clamp(cx, 0, cells - 1);
                    cy = std::clamp(cy, 0, cells - 1);
                    return values[(std::size_t(cy) * cells + cx) * 3 + ch];
                };
                const float top = at(ix, iy) * (1 - ax) + at(ix + 1, iy) * ax;
                const float bottom = at(ix, iy + 1) * (1 - ax) + at(ix + 1, iy + 1) * ax;
                const float v = top * (1 - ay) + bottom * ay;
                bytes[(std::size_t{y} * size + x) * 4 + ch] =
                    static_cast<std::uint8_t>(std::lround(v * 255.0f));
            }
            bytes[(std::size_t{y} * size + x) * 4 + 3] = 255;
        }
    }
    return bytes;
}

TEST_F(FrameTest, ReportShowsATranslationAndDumpsTheFlow) {
    TempDir dumps;
    auto context = makeContext(128, 128, 1);
    EXPECT_EQ(context->debugReport(),
              (std::vector<std::string>{
                  "input0              128x128   [0.000..0.000 avg 0.000]  [0.000..0.000 avg "
                  "0.000]  [0.000..0.000 avg 0.000]  [0.000..0.000 avg 0.000]",
                  "input1              128x128   [0.000..0.000 avg 0.000]  [0.000..0.000 avg "
                  "0.000]  [0.000..0.000 avg 0.000]  [0.000..0.000 avg 0.000]",
                  "flow0                16x16   mean (0.00, 0.00) px; most common x: 0 px (100%)",
                  "flow1                 8x8    mean (0.00, 0.00) px; most common x: 0 px (100%)",
              }));
    context->testUpload(0, noiseFrame(128, 0));
    context->generate(0, 1, nullptr);
    signalConsumed(*context, 1);
    context->testUpload(1, noiseFrame(128, 6));
    context->generate(1, 1, nullptr);
    signalConsumed(*context, 2);

    // Set after the context was made, so the report has to look the variable up when it runs.
    ScopedEnv dump("CORVANE_FLOW_DUMP", dumps.path().string());
    writeFile(dumps / "flow0.bin", std::string(100000, 'x')); // replaced, not appended to
    const std::vector<std::string> lines = context->debugReport();
    ASSERT_EQ(lines.size(), 4u); // input0, input1, flow0, flow1: luma0 has no line
    const std::string& flow0 = lines[2];
    SCOPED_TRACE(flow0);
    ASSERT_EQ(flow0.rfind("flow0", 0), 0u);
    // Content moved right by 6 frame pixels: the most common horizontal motion is +6.
    const std::string common = "most common x: ";
    const std::size_t at = flow0.find(common);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::atoi(flow0.c_str() + at + common.size()), 6);
    for (const char* name : {"flow0", "flow1"}) {
        const std::string bytes = readFile(dumps / (std::string(name) + ".bin"));
        // The header must be there before it is copied out: two 32-bit integers, width then
        // height.
        ASSERT_GE(bytes.size(), 8u);
        std::uint32_t size[2];
        std::memcpy(size, bytes.data(), sizeof(size));
        EXPECT_EQ(size[0], name == std::string("flow0") ? 16u : 8u);
        // Two 4-byte floats per texel follow the header: 2056 bytes in all for 16 x 16 and 520 for
        // 8 x 8. The assertion also keeps the copy below within both buffers.
        ASSERT_EQ(bytes.size(), 8 + 8 * std::size_t{size[0]} * size[1]);
        // x then y per texel, as fractions of the frame: their means in frame pixels are the
        // ones the flow line prints.
        std::vector<float> xy(2 * std::size_t{size[0]} * size[1]);
        std::memcpy(xy.data(), bytes.data() + 8, bytes.size() - 8);
        double sumX = 0.0;
        double sumY = 0.0;
        for (std::size_t i = 0; i < xy.size(); i += 2) {
            // Turns a fraction of the 128-pixel frame into pixels: 0.046875 is 6.
            sumX += 128.0f * xy[i];
            sumY += 128.0f * xy[i + 1];
        }
        const double texels = static_cast<double>(xy.size() / 2);
        char mean[64];
        std::snprintf(mean, sizeof(mean), "mean (%.2f, %.2f) px", sumX / texels, sumY / texels);
        const std::string& line = lines[name == std::string("flow0") ? 2 : 3];
        EXPECT_NE(line.find(mean), std::string::npos) << line;
    }
    // A directory that does not exist: the same lines, no files, no message.
    ScopedEnv missing("CORVANE_FLOW_DUMP", (dumps / "missing").string());
    EXPECT_EQ(context->debugReport(), lines);
    EXPECT_FALSE(std::filesystem::exists(dumps / "missing"));
}

TEST_F(FrameTest, GpuTimeAppearsOnceTheRingHasGoneRound) {
    // Has to be set before the context is made, because the profile queries are recorded into the
    // command buffers at set-up.
    ScopedEnv profile("CORVANE_GPU_PROFILE", std::string("1"));
    auto context = makeContext(64, 64, 1);
    // Before the first frame the profile queries were never written: no profile lines.
    for (const std::string& line : context->debugReport())
        EXPECT_NE(line.rfind("profile ", 0), 0u) << line;
    const std::vector<std::uint8_t> frame = solidFrame(64, 64, 90, 90, 90);
    // Frame n takes up the time of frame n - 5, so frame 5 is the first with a result. The older
    // frame is finished by then, as each upload waits for the end of the frame before it.
    for (std::uint64_t n = 0; n < 7; ++n) {
        context->testUpload(n, frame);
        context->generate(n, 1, nullptr);
        if (n < 5)
            EXPECT_EQ(context->gpuMs(), 0.0) << n;
        else
            EXPECT_GT(context->gpuMs(), 0.0) << n;
        signalConsumed(*context, n + 1);
    }
    const std::vector<std::string> lines = context->debugReport();
    ASSERT_EQ(lines.size(), 7u + 3u); // one per label after "start", then input0, input1, flow0
    EXPECT_EQ(lines[0].rfind("profile flow.luma 32x32", 0), 0u) << lines[0];
    EXPECT_EQ(lines[6].rfind("profile flow.interp 64x64", 0), 0u) << lines[6];
}

TEST_F(FrameTest, AFrameWithoutItsLastMainBufferIsNeverTimed) {
    // The start timestamp is recorded in the pre-pass buffer and the end one in the last main
    // buffer, so with two generated frames a frame of count 1 has a start but no end.
    auto context = makeContext(64, 64, 2);
    const std::vector<std::uint8_t> frame = solidFrame(64, 64, 30, 60, 90);
    for (std::uint64_t n = 0; n < 7; ++n) {
        context->testUpload(n, frame);
        // Frame 0 runs one of its two main buffers, so its end timestamp is never written.
        context->generate(n, n == 0 ? 1 : 2, nullptr);
        signalConsumed(*context, n + 1);
        // Frame 5 looks at frame 0 and finds no end time, so the value stays 0; frame 6 looks at
        // frame 1 and gets the first result.
        EXPECT_EQ(context->gpuMs() > 0.0, n == 6) << n;
    }
}

TEST_F(FrameTest, WithoutTimestampsThereIsNoTimingAndNoProfile) {
    ScopedEnv profile("CORVANE_GPU_PROFILE", std::string());
    device->timestampPeriod = 0.0f; // as for a compute queue without timestamp bits
    auto context = makeContext(64, 64, 1);
    EXPECT_EQ(fg::ContextTestAccess::timingQueryPool(*context), VK_NULL_HANDLE);
    EXPECT_EQ(fg::ContextTestAccess::profileQueryPool(*context), VK_NULL_HANDLE);
    EXPECT_TRUE(fg::ContextTestAccess::profileLabels(*context).empty());
    const std::vector<std::uint8_t> frame = solidFrame(64, 64, 5, 5, 5);
    for (std::uint64_t n = 0; n < 7; ++n) {
        context->testUpload(n, frame);
        context->generate(n, 1, nullptr);
        signalConsumed(*context, n + 1);
    }
    EXPECT_EQ(context->gpuMs(), 0.0);
    // These are input0, input1 and flow0, with no profile lines in front.
    EXPECT_EQ(context->debugReport().size(), 3u);
}

} // namespace
} // namespace corvane::test

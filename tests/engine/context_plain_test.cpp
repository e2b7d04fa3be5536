// Pure halves of the context: level sizes, uniform slot stride and the report's lines.

#include "engine/debug_report.h"
#include "engine/pass_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::fg {
namespace {

// The blank after each level is kept, which is why the expected strings end in one.
std::string describe(const std::vector<VkExtent2D>& levels) {
    std::string text;
    for (const VkExtent2D& level : levels)
        text += std::to_string(level.width) + "x" + std::to_string(level.height) + " ";
    return text;
}

// The first level is the frame times the flow scale times a half, or a quarter in performance
// mode, but here not below 32x32; each further one halves the last with odd sides rounded up, so
// 135 gives 68. The largest frame stops at 128x32 because nine levels are made; the 256x64 row
// goes on from that size to 64x16.
TEST(LevelExtents, HalveUntilNarrowOrLowOrNine) {
    struct Case {
        VkExtent2D frame;
        float flowScale;
        bool performance;
        const char* levels;
    };

    const Case cases[] = {
        {{1920, 1080}, 1.0f, false, "960x540 480x270 240x135 120x68 60x34 "},
        {{1920, 1080}, 1.0f, true, "480x270 240x135 120x68 60x34 "},
        {{1920, 1080}, 0.5f, false, "480x270 240x135 120x68 60x34 "},
        {{64, 64}, 1.0f, false, "32x32 "},
        {{64, 64}, 0.25f, true, "32x32 "},
        // Different thresholds for width and height; the test is on the level just made.
        {{256, 64}, 1.0f, false, "128x32 64x16 "},
        // Single precision: 1000 x (0.7f x 0.5f) rounds to 350, where double gives 349.
        {{1000, 1000}, 0.7f, false, "350x350 175x175 88x88 44x44 "},
        {{65536, 16384},
         1.0f,
         false,
         "32768x8192 16384x4096 8192x2048 4096x1024 2048x512 1024x256 512x128 256x64 128x32 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height));
        EXPECT_EQ(describe(levelExtents(c.frame, c.flowScale, c.performance)), c.levels);
    }
}

// The alignment need not be a power of two: 24 must stay 24, where rounding 16 up with a bit mask
// would give 32.
TEST(UniformSlotStride, SmallestMultipleOfTheAlignmentHoldingSixteenBytes) {
    const std::uint64_t cases[][2] = {{1, 16}, {4, 16}, {16, 16}, {24, 24}, {64, 64}, {256, 256}};
    for (const auto& c : cases)
        EXPECT_EQ(uniformSlotStride(c[0]), c[1]) << c[0];
}

std::vector<float> flowOf(const std::vector<std::pair<float, float>>& texels) {
    std::vector<float> xy;
    for (const auto& [x, y] : texels) {
        xy.push_back(x);
        xy.push_back(y);
    }
    return xy;
}

// Motions are scaled to pixels, averaged unrounded, then counted by rounded x. In the last case x
// is 2.5, -2.5, 1, 1, 7 and 9: the mean is 18 / 6 = 3.00, the keys are 3, -3, 1, 7 and 9, and -3
// comes last among the equal counts and is cut.
TEST(FlowLine, MeanAndMostCommonMotionsInFramePixels) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::vector<std::pair<float, float>> texels; // fractions of a 100 x 50 frame
        const char* line;
    };

    const Case cases[] = {
        {"zero",
         2,
         1,
         {{0, 0}, {0, 0}},
         "flow0                 2x1    mean (0.00, 0.00) px; most common x: 0 px (100%)"},
        // Equal counts: the larger key first.
        {"tie",
         2,
         2,
         {{-0.02f, 0}, {0.03f, 0.02f}, {-0.02f, 0}, {0.03f, 0.02f}},
         "flow1                 2x2    mean (0.50, 0.50) px; most common x: 3 px (50%) -2 px "
         "(50%)"},
        // Halves round away from zero; only four entries are printed.
        {"many",
         6,
         1,
         {{0.025f, 0}, {-0.025f, 0}, {0.01f, 0}, {0.01f, 0}, {0.07f, 0}, {0.09f, 0}},
         "flow2                 6x1    mean (3.00, 0.00) px; most common x: 1 px (33%) 9 px (17%) "
         "7 px (17%) 3 px (17%)"},
    };
    // Numbers the names flow0, flow1 and so on, so the cases must stay in the order of their
    // expected lines.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flowLine("flow" + std::to_string(index++), c.width, c.height, 100, 50,
                           flowOf(c.texels)),
                  c.line);
    }
}

TEST(ReportLines, RangesProfileAndHalfFloats) {
    // Samples are interleaved by channel: two texels of four values, so the second channel holds 0
    // and 0.5 and averages 0.25.
    EXPECT_EQ(channelRangesLine("input0", 2, 1, 4, {0, 0, 0, 0, 1, 0.5f, 0, 0}),
              "input0                2x1     [0.000..1.000 avg 0.500]  [0.000..0.500 avg 0.250]"
              "  [0.000..0.000 avg 0.000]  [0.000..0.000 avg 0.000]");
    EXPECT_EQ(singleChannelLine("depth", 1, 2, {0.25f, -1.0f}),
              "depth                 1x2    [-1.000..0.250 avg -0.375]");
    EXPECT_EQ(profileLine("flow.luma 32x32", 12.34),
              "profile flow.luma 32x32" + std::string(13, ' ') + "    12.3 us");
    EXPECT_EQ(halfToFloat(0x3c00), 1.0f);
    EXPECT_EQ(halfToFloat(0xc000), -2.0f);
    // The smallest subnormal half, which has no implicit leading 1.
    EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(halfToFloat(0x7c00), std::numeric_limits<float>::infinity());
    // NaN is unequal to itself, so an equality check could not pass.
    EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
}

} // namespace
} // namespace corvane::fg

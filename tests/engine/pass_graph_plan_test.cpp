// The pass graph's plan, worked out without a device.

#include "engine/pass_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::fg {
namespace {

// Short labels that keep the expected pass lists readable. Luma carries index and level, so index
// 1 at level 4 is "L1.4"; flow images carry the level alone, and inputs, outputs and still masks
// the index alone.
std::string name(const GraphImage& image) {
    const std::string level = std::to_string(image.level);
    switch (image.role) {
    case GraphImage::Role::none:
        return "null";
    case GraphImage::Role::input:
        return "in" + std::to_string(image.index);
    case GraphImage::Role::output:
        return "out" + std::to_string(image.index);
    case GraphImage::Role::luma:
        return "L" + std::to_string(image.index) + "." + level;
    case GraphImage::Role::flowA:
        return "A" + level;
    case GraphImage::Role::flowB:
        return "B" + level;
    case GraphImage::Role::flowC:
        return "C" + level;
    case GraphImage::Role::still:
        return "M" + std::to_string(image.index);
    }
    // Reached only by a value outside the enum, since each role above returns.
    return "?";
}

// "pipeline(u<slot> s image >storage) WxH", the pipeline without its "flow." prefix.
std::string describe(const GraphPass& pass) {
    // Cuts the five characters of "flow."; a pipeline name shorter than that would make substr
    // throw.
    std::string text = pass.pipeline.substr(5) + "(";
    for (std::size_t i = 0; i < pass.bindings.size(); ++i) {
        const GraphBinding& binding = pass.bindings[i];
        if (i > 0)
            text += " ";
        // Bindings are written in list order, so a swapped pair of images changes the text and
        // fails the comparison.
        switch (binding.kind) {
        case DescriptorKind::uniformBuffer:
            text += "u" + std::to_string(binding.slot);
            break;
        case DescriptorKind::sampler:
            text += "s";
            break;
        case DescriptorKind::sampledImage:
            text += name(binding.image);
            break;
        case DescriptorKind::storageImage:
            text += ">" + name(binding.image);
            break;
        }
    }
    return text + ") " + std::to_string(pass.extent.width) + "x" +
           std::to_string(pass.extent.height);
}

std::vector<std::string> describe(const std::vector<GraphPass>& passes) {
    std::vector<std::string> lines;
    for (const GraphPass& pass : passes)
        lines.push_back(describe(pass));
    return lines;
}

// Names only, for tests that care about the order of passes and not about their images or sizes.
std::string pipelines(const std::vector<GraphPass>& passes) {
    std::string text;
    for (const GraphPass& pass : passes)
        text += (text.empty() ? "" : " ") + pass.pipeline.substr(5);
    return text;
}

// Gives "name=image" pairs, which show which of the flow images holds a level's final result.
std::string debugNames(const Graph& graph) {
    std::string text;
    for (const GraphDebugImage& debug : graph.debugImages)
        text += (text.empty() ? "" : " ") + debug.name + "=" + name(debug.image);
    return text;
}

TEST(PlanGraph, FullHdFrameHasFiveLevelsAndSeventeenPrePasses) {
    const Graph graph = planGraph({1920, 1080}, 1.0f, false, 1);
    // The levels are 960x540, 480x270, 240x135, 120x68 and 60x34. Search, prop and smooth passes
    // run at a quarter of their level's size, rounded up: 60x34 gives 15x9. With one luma, one
    // still, four down, five search, five prop and one smooth pass, that makes seventeen.
    ASSERT_EQ(graph.levels.size(), 5u);
    // Ring slot 3 is odd: the current images are those of parity 1.
    EXPECT_EQ(describe(graph.preLists[3]), (std::vector<std::string>{
                                               "luma(u0 s in1 >L1.0) 960x540",
                                               "still(u0 s in0 in1 M0 >M1) 1920x1080",
                                               "down(s L1.0 >L1.1) 480x270",
                                               "down(s L1.0 >L1.2) 240x135",
                                               "down(s L1.2 >L1.3) 120x68",
                                               "down(s L1.2 >L1.4) 60x34",
                                               "search(s L0.4 L1.4 null >A4) 15x9",
                                               "search(s L0.3 L1.3 A4 >A3) 30x17",
                                               "search(s L0.2 L1.2 A3 >A2) 60x34",
                                               "prop(s L0.2 L1.2 A2 >B2) 60x34",
                                               "search(s L0.1 L1.1 B2 >A1) 120x68",
                                               "prop(s L0.1 L1.1 A1 >B1) 120x68",
                                               "prop(s L0.1 L1.1 B1 >A1) 120x68",
                                               "search(s L0.0 L1.0 A1 >A0) 240x135",
                                               "prop(s L0.0 L1.0 A0 >B0) 240x135",
                                               "prop(s L0.0 L1.0 B0 >A0) 240x135",
                                               "smooth(s A0 >C0) 240x135",
                                           }));
    // The coarsest level here, which is why the interp pass below reads L0.4 and L1.4. Its uniform
    // slot is 4: one shared slot, then one for each of ring slots 0 to 2.
    EXPECT_EQ(graph.interpLevel, 4u);
    ASSERT_EQ(graph.mainLists[3].size(), 1u);
    EXPECT_EQ(
        describe(graph.mainLists[3][0]),
        (std::vector<std::string>{"interp(u4 s in0 in1 C0 L0.4 L1.4 M1 M0 >out0) 1920x1080"}));
    // The image holding a level's flow depends on its prop passes, which alternate between A and
    // B: two end in A1, one ends in B2, none leaves A3 and A4. Level 0 is smoothed into C0.
    EXPECT_EQ(debugNames(graph),
              "input0=in0 input1=in1 luma0=L0.0 flow0=C0 flow1=A1 flow2=B2 flow3=A3 flow4=A4");
}

TEST(PlanGraph, LevelRuleAtItsBoundaries) {
    struct Case {
        VkExtent2D frame;
        float flowScale;
        bool performance;
        std::string levels;
    };

    // Level 0 is the frame size times 0.5 times the flow scale, halved again in performance mode.
    // Widths are raised to 32 as well: 64 x 0.125 = 8 becomes 32 in the third case, which is
    // already narrow enough to stop after one level.
    const Case cases[] = {
        // A width of exactly 64 still halves; only 63 and below stop.
        {{128, 256}, 1.0f, false, "64x128 32x64"},
        // A height below 32 is raised to 32, which is above the height threshold of 31.
        {{1000, 64}, 0.25f, false, "125x32 63x16"},
        {{64, 1000}, 0.25f, false, "32x125"},
        // 1366 x 0.3f is 409.8 and 768 x 0.3f is 230.4: truncated, not rounded; halving
        // rounds up.
        {{1366, 768}, 0.6f, false, "409x230 205x115 103x58 52x29"},
        // Performance mode and flow scale multiply: 1920 x 0.0625 = 120.
        {{1920, 1080}, 0.25f, true, "120x67 60x34"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height) + " " +
                     std::to_string(c.flowScale) + (c.performance ? " performance" : ""));
        const Graph graph = planGraph(c.frame, c.flowScale, c.performance, 1);
        std::string levels;
        // Sizes are joined from finest to coarsest, so both their order and their number are
        // checked.
        for (const VkExtent2D& level : graph.levels)
            levels += (levels.empty() ? "" : " ") + std::to_string(level.width) + "x" +
                      std::to_string(level.height);
        EXPECT_EQ(levels, c.levels);
    }
}

TEST(PlanGraph, PassListsFollowTheLevelCount) {
    struct Case {
        VkExtent2D frame;
        float flowScale;
        bool performance;
        std::string pre;
        std::uint32_t interpLevel;
    };

    // The first two cases expect the same plan because performance mode and a flow scale of 0.5
    // both start from 480x270, giving four levels. A 64x64 frame has a single 32x32 level and so
    // no down passes.
    const Case cases[] = {
        {{1920, 1080},
         1.0f,
         true,
         "luma still down down down search search prop search prop prop search prop prop smooth",
         3},
        {{1920, 1080},
         0.5f,
         false,
         "luma still down down down search search prop search prop prop search prop prop smooth",
         3},
        {{64, 64}, 1.0f, false, "luma still search prop prop smooth", 0},
        // Nine levels even though the ninth is still wider than 63.
        {{65536, 16384},
         1.0f,
         false,
         "luma still down down down down down down down down search search search search search "
         "search search prop search prop prop search prop prop smooth",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height) + " " +
                     std::to_string(c.flowScale) + (c.performance ? " performance" : ""));
        const Graph graph = planGraph(c.frame, c.flowScale, c.performance, 2);
        // The ring slots swap which images are current and previous, but the sequence of pipelines
        // must be the same in each.
        for (const std::vector<GraphPass>& list : graph.preLists)
            EXPECT_EQ(pipelines(list), c.pre);
        // Follows the coarsest level only up to 4: the nine-level plan still expects 4, not 8.
        EXPECT_EQ(graph.interpLevel, c.interpLevel);
        // The three extra images are the two inputs and luma0; each level then adds one flow
        // image.
        EXPECT_EQ(graph.debugImages.size(), 3 + graph.levels.size());
    }
    // The coarsest search always runs without a seed, and down passes work in pairs.
    const Graph nine = planGraph({65536, 16384}, 1.0f, false, 1);
    // Entries 0 and 1 are luma and still, and 2 to 9 the eight down passes, so 9 is the last down
    // and 10 the first search. Slot 0 is even, so L0 is the current luma and L1 the previous one.
    // Level 8 is 32768 / 256 = 128 wide.
    EXPECT_EQ(describe(nine.preLists[0][9]), "down(s L0.6 >L0.8) 128x32");
    EXPECT_EQ(describe(nine.preLists[0][10]), "search(s L1.8 L0.8 null >A8) 32x8");
}

TEST(PlanGraph, EveryGeneratedFrameOfEveryRingSlotHasItsOwnSlot) {
    const Graph graph = planGraph({64, 64}, 1.0f, false, 3);
    // Slot 0 holds the time for the shared passes. After it come three entries per ring slot, at i
    // / (3 + 1) for i from 1 to 3.
    std::vector<float> times = {0.5f};
    for (int s = 0; s < 6; ++s)
        times.insert(times.end(), {0.25f, 0.5f, 0.75f});
    EXPECT_EQ(graph.slotTimes, times);
    for (std::uint32_t s = 0; s < 6; ++s) {
        ASSERT_EQ(graph.mainLists[s].size(), 3u);
        for (std::uint32_t i = 0; i < 3; ++i) {
            const GraphBinding& uniform = graph.mainLists[s][i][0].bindings[0];
            EXPECT_EQ(uniform.kind, DescriptorKind::uniformBuffer);
            // Slots must not overlap between ring slots. With three generated frames, s = 0 uses 1
            // to 3, s = 1 uses 4 to 6, and the last, s = 5 with i = 2, is 1 + 15 + 2 = 18.
            EXPECT_EQ(uniform.slot, 1 + 3 * s + i);
        }
        // Luma and still passes share slot 0.
        EXPECT_EQ(graph.preLists[s][0].bindings[0].slot, 0u);
        EXPECT_EQ(graph.preLists[s][1].bindings[0].slot, 0u);
    }
    // 1 + 6G slots fit the buffer's 64 for every allowed G.
    EXPECT_EQ(planGraph({64, 64}, 1.0f, false, 7).slotTimes.size(), 43u);
}

} // namespace
} // namespace corvane::fg

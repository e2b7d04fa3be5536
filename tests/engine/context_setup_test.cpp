// Context set-up, its failures, and the command stream it records.

#include "engine/context.h"
#include "engine/vulkan_error.h"
#include "tests/engine/command_log.h"
#include "tests/engine/context_test_access.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

using SetUpTest = EngineTest;

std::vector<std::string> debugNames(const fg::Context& context) {
    std::vector<std::string> names;
    for (const fg::DebugImage& debug : fg::ContextTestAccess::debugImages(context))
        names.push_back(debug.name);
    return names;
}

// The columns hang together: one level needs 6 pre-passes, four need 15 and five need 17;
// dispatches add one interpolation per generated frame, and the pool holds one set per dispatch
// for each of the six ring slots. The first row has 17 + 1 = 18 dispatches and 18 x 6 = 108 sets.
TEST_F(SetUpTest, LevelsPassesAndDescriptorPoolFollowTheFrame) {
    struct Case {
        std::uint32_t width, height, generated;
        float flowScale;
        bool performance;
        std::size_t levels, prePasses;
        std::uint64_t dispatches;
        std::vector<std::uint32_t> pool; // uniform buffer, sampler, sampled, storage
        std::uint32_t maxSets;
    };

    const Case cases[] = {
        {1920, 1080, 1, 1.0f, false, 5, 17, 18, {18, 108, 276, 108}, 108},
        {1920, 1080, 1, 1.0f, true, 4, 15, 16, {18, 96, 252, 96}, 96},
        {1920, 1080, 2, 0.5f, false, 4, 15, 17, {24, 102, 294, 102}, 102},
        {64, 64, 3, 1.0f, false, 1, 6, 9, {30, 54, 210, 54}, 54},
        {64, 64, 1, 0.1f, false, 1, 6, 7, {18, 42, 126, 42}, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     " G=" + std::to_string(c.generated) + (c.performance ? " performance" : ""));
        // Must be set before the context is made, which sizes its levels by it: in performance
        // mode the 1920x1080 frame gets four levels instead of five.
        device->performance = c.performance;
        CommandLog log(*device);
        auto context = makeContext(c.width, c.height, c.generated, c.flowScale);
        EXPECT_EQ(fg::ContextTestAccess::preLists(*context)[0].size(), c.prePasses);
        EXPECT_EQ(context->dispatchCount(), c.dispatches);
        std::vector<std::string> names = {"input0", "input1", "luma0"};
        for (std::size_t l = 0; l < c.levels; ++l)
            names.push_back("flow" + std::to_string(l));
        EXPECT_EQ(debugNames(*context), names);
        ASSERT_EQ(log.descriptorPools.size(), 1u);
        EXPECT_EQ(log.descriptorPools[0].maxSets, c.maxSets);
        std::vector<std::uint32_t> pool;
        std::vector<VkDescriptorType> types;
        for (const VkDescriptorPoolSize& size : log.descriptorPoolSizes[0]) {
            pool.push_back(size.descriptorCount);
            types.push_back(size.type);
        }
        EXPECT_EQ(pool, c.pool);
        EXPECT_EQ(types, (std::vector<VkDescriptorType>{
                             VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_SAMPLER,
                             VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}));
        // 1 shared slot plus one per generated frame of each ring slot, t = (i + 1) / (G + 1).
        ASSERT_EQ(fg::ContextTestAccess::uniformSlots(*context).size(), 1 + 6 * c.generated);
        // Slot 0 is the shared one at the midpoint; slot 1 belongs to the first generated frame of
        // ring slot 0, which for two generated frames lies at 1/3.
        EXPECT_EQ(fg::ContextTestAccess::uniformSlots(*context)[0].t, 0.5f);
        EXPECT_EQ(fg::ContextTestAccess::uniformSlots(*context)[1].t,
                  1.0f / static_cast<float>(c.generated + 1));
    }
    // The flag lives on the device, not on the context, so the loop's setting is put back here.
    device->performance = false;
}

TEST_F(SetUpTest, FlowScaleIsClampedNaNIncluded) {
    // Requested and stored value. NaN fails every ordered comparison, so a plain clamp would hand
    // it through; it has to end at the lower limit instead.
    const float cases[][2] = {{0.1f, 0.25f},
                              {2.0f, 1.0f},
                              {0.7f, 0.7f},
                              {std::numeric_limits<float>::quiet_NaN(), 0.25f}};
    for (const auto& c : cases) {
        auto context = makeContext(64, 64, 1, c[0]);
        EXPECT_EQ(fg::ContextTestAccess::flowScale(*context), c[1]) << c[0];
    }
}

TEST_F(SetUpTest, FailuresComeInOrderBeforeAnyVulkanObjectAndLeaveTheDeviceUsable) {
    struct Case {
        std::uint32_t width, height, generated;
        VkFormat format;
        std::string error;
    };

    const std::string gpu = device->gpuName;
    // Rows such as the first break two rules at once, so the message shows which check comes
    // first: the count, then the smallest size, the largest size and the format. The first row has
    // a width of 63 and a count of 0, and reports the count.
    const Case cases[] = {
        {63, 1080, 0, VK_FORMAT_R8G8B8A8_UNORM, "generated frames must be 1..7"},
        {64, 64, 8, VK_FORMAT_R8G8B8_UNORM, "generated frames must be 1..7"},
        {63, 1080, 1, VK_FORMAT_R8G8B8_UNORM, "frame too small"},
        {64, 63, 7, VK_FORMAT_R8G8B8A8_UNORM, "frame too small"},
        {20000, 64, 1, VK_FORMAT_R8G8B8_UNORM,
         "frame 20000x64 is larger than " + gpu + " allows for an image (16384 pixels per side)"},
        {64, 64, 1, VK_FORMAT_R8G8B8_UNORM,
         gpu + " can't use frame format 23 for frame generation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        CommandLog log(*device);
        try {
            makeContext(c.width, c.height, c.generated, 1.0f, c.format);
            ADD_FAILURE() << "set-up succeeded";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
        // Nothing was created, so a refused set-up has nothing to release.
        EXPECT_EQ(log.vulkanObjectsCreated, 0);
    }
    auto context = makeContext(64, 64, 1);
    EXPECT_EQ(fg::ContextTestAccess::nextFrame(*context), 0u);
}

TEST_F(SetUpTest, AnImageThatFailsHalfWayReleasesWhatItMade) {
    for (int after : {0, 3, 7}) {
        SCOPED_TRACE(after);
        CommandLog log(*device);
        // This many image views succeed and the next one fails. An image exists before its view,
        // so with 3 good views 4 images have been made, and the fourth, which has no view yet,
        // must be destroyed as well.
        log.failImageViewAfter = after;
        try {
            makeContext(64, 64, 1);
            ADD_FAILURE() << "set-up succeeded";
        } catch (const fg::VulkanError& error) {
            EXPECT_STREQ(error.what(), "image view (VkResult -2)");
        }
        EXPECT_EQ(log.imagesCreated, after + 1);
        EXPECT_EQ(log.imagesDestroyed, log.imagesCreated);
    }
}

// Asks for exact counts, so a range written with VK_REMAINING_MIP_LEVELS or
// VK_REMAINING_ARRAY_LAYERS does not pass even where it covers the same image.
bool wholeColourImage(const VkImageSubresourceRange& range) {
    return range.aspectMask == VK_IMAGE_ASPECT_COLOR_BIT && range.baseMipLevel == 0 &&
           range.levelCount == 1 && range.baseArrayLayer == 0 && range.layerCount == 1;
}

// One barrier moves every image of the list to the general layout, then each is cleared to
// zero, in list order: the still masks and pyramids start from zeros, not from old memory.
TEST_F(SetUpTest, EveryImageStartsAsZerosInTheGeneralLayout) {
    // In place before the context, because the commands looked at here are recorded during set-up.
    CommandLog log(*device);
    auto context = makeContext(64, 64, 2);
    const std::size_t count = fg::ContextTestAccess::images(*context).size();
    EXPECT_EQ(count, 2u + 2u + 2u + 3u + 2u); // one level: inputs, outputs, luma, flow, still
    // One barrier for the whole list and one clear per image make 12 commands for the 11 images;
    // the indexes below rely on this.
    ASSERT_EQ(log.imageCommands.size(), 1 + count);
    const Command& barrier = log.imageCommands[0];
    ASSERT_EQ(barrier.kind, Command::barrier);
    EXPECT_EQ(barrier.memoryBarriers, 0u);
    ASSERT_EQ(barrier.images.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const VkImageMemoryBarrier2& b = barrier.images[i];
        EXPECT_EQ(b.image, fg::ContextTestAccess::images(*context)[i]->image);
        // The images have no earlier use to wait for, and the undefined old layout discards their
        // contents, so the clears that follow are what gives them a value.
        EXPECT_EQ(b.srcStageMask, VK_PIPELINE_STAGE_2_NONE);
        EXPECT_EQ(b.srcAccessMask, 0u);
        EXPECT_EQ(b.dstStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
        EXPECT_EQ(b.dstAccessMask, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        EXPECT_EQ(b.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
        EXPECT_EQ(b.newLayout, VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_EQ(b.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(b.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_TRUE(wholeColourImage(b.subresourceRange));

        const Command& clear = log.imageCommands[1 + i];
        ASSERT_EQ(clear.kind, Command::clear);
        // Same command buffer as the barrier and logged after it, so the layout change comes
        // before the clear.
        EXPECT_EQ(clear.commandBuffer, barrier.commandBuffer);
        EXPECT_EQ(clear.image, fg::ContextTestAccess::images(*context)[i]->image);
        EXPECT_EQ(clear.layout, VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_TRUE(clear.zeroColour);
        ASSERT_EQ(clear.ranges.size(), 1u);
        EXPECT_TRUE(wholeColourImage(clear.ranges[0]));
    }
}

// ---- The command stream ----

// E, H and X for the entry, hazard and exit barriers; dispatches by pipeline name without the
// "flow." prefix; "t<query>" for timestamps and "r<first>+<count>" for query resets.
std::string describe(const std::vector<Command>& commands) {
    std::string text;
    for (const Command& command : commands) {
        if (!text.empty())
            text += ' ';
        switch (command.kind) {
        case Command::barrier: {
            const VkMemoryBarrier2& m = command.memory;
            const VkAccessFlags2 readWrite =
                VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
            // A pass barrier is a single global one. Another shape, or masks that match none of
            // the three kinds exactly, prints a question mark, so the string comparison fails and
            // shows where.
            if (command.memoryBarriers != 1 || command.imageBarriers != 0)
                text += "?";
            else if (m.srcStageMask == VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT &&
                     m.srcAccessMask == VK_ACCESS_2_MEMORY_WRITE_BIT &&
                     m.dstStageMask == VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT &&
                     m.dstAccessMask == readWrite)
                text += "E";
            else if (m.srcStageMask == VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT &&
                     m.srcAccessMask == VK_ACCESS_2_SHADER_WRITE_BIT &&
                     m.dstStageMask == VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT &&
                     m.dstAccessMask == readWrite)
                text += "H";
            else if (m.srcStageMask == VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT &&
                     m.srcAccessMask == VK_ACCESS_2_SHADER_WRITE_BIT &&
                     m.dstStageMask == VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT &&
                     m.dstAccessMask ==
                         (VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT))
                text += "X";
            else
                text += "?";
            break;
        }
        case Command::dispatch:
            // Drops the five characters of the prefix: flow.luma becomes luma. A name shorter than
            // that would make substr throw.
            text += command.pipeline.substr(5);
            break;
        case Command::timestamp:
            // The pool isn't printed. Frame timing stamps carry top or bottom, while profile
            // stamps print the bare number, so t0top and t0 are queries of different pools.
            text += "t" + std::to_string(command.query);
            if (command.stage == VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT)
                text += "top";
            else if (command.stage == VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT)
                text += "bottom";
            break;
        case Command::resetQueries:
            text += "r" + std::to_string(command.query) + "+" + std::to_string(command.count);
            break;
        case Command::clear:
            text += "c";
            break;
        }
    }
    return text;
}

using RecordingTest = EngineTest;

// Ring slot s owns timing queries 2s and 2s + 1: slot 3 resets 6 and 7, stamps 6 before its
// pre-passes and 7 at the end of the last main buffer. Luma and still run without a barrier
// between them, as the second uses nothing the first wrote; the search after them needs one.
TEST_F(RecordingTest, BarriersOnlyWhereAPassReadsOrOverwritesWhatAnEarlierOneWrote) {
    CommandLog log(*device);
    {
        auto context = makeContext(64, 64, 2);
        EXPECT_EQ(describe(log.commandsOf(fg::ContextTestAccess::preBuffers(*context)[3])),
                  "r6+2 t6top E luma still H search H prop H prop H smooth X");
        EXPECT_EQ(describe(log.commandsOf(fg::ContextTestAccess::mainBuffers(*context)[3][0])),
                  "E interp X");
        EXPECT_EQ(describe(log.commandsOf(fg::ContextTestAccess::mainBuffers(*context)[3][1])),
                  "E interp X t7bottom");
    }
    // The first context is gone and its command buffer handles may be given out again, so its
    // commands must not be left in the log.
    log.commands.clear();
    auto context = makeContext(1920, 1080, 1);
    EXPECT_EQ(describe(log.commandsOf(fg::ContextTestAccess::preBuffers(*context)[0])),
              "r0+2 t0top E luma still H down down H down down H search H search H search H prop "
              "H search H prop H prop H search H prop H prop H smooth X");
    // Dispatch sizes: the extent rounded up to whole 8 x 8 groups.
    const std::vector<Command> pre = log.commandsOf(fg::ContextTestAccess::preBuffers(*context)[0]);
    std::vector<std::string> sizes;
    for (const Command& command : pre) {
        if (command.kind == Command::dispatch && command.pipeline != "flow.prop")
            sizes.push_back(std::to_string(command.groupsX) + "x" +
                            std::to_string(command.groupsY));
    }
    // In pass order: luma at 960x540 needs 120 x 67.5 groups, rounded up to 120x68; still covers
    // the full frame; the four down passes follow; then the five searches go from the coarsest
    // level, 15x9 texels in 2x2 groups, to the finest, 240x135 in 30x17, the size smooth uses too.
    EXPECT_EQ(sizes, (std::vector<std::string>{"120x68", "240x135", "60x34", "30x17", "15x9", "8x5",
                                               "2x2", "4x3", "8x5", "15x9", "30x17", "30x17"}));
}

TEST_F(RecordingTest, SkipFilterLeavesPassesOut) {
    struct Case {
        const char* value;
        const char* pre;
    };

    // The filter takes the label with its size: flow.search 240x removes just the finest search,
    // 240x135. The first propagation after it then has no barrier in front, since nothing has
    // written what that search would have.
    const Case cases[] = {
        // Propagation writes level 2's result: without it the search of level 1 reads an
        // image nothing in this buffer wrote, so no barrier.
        {"flow.prop",
         "r0+2 t0top E luma still H down down H down down H search H search H search search H "
         "search H smooth X"},
        {"flow.search 240x",
         "r0+2 t0top E luma still H down down H down down H search H search H search H prop H "
         "search H prop H prop prop H prop H smooth X"},
        {"", "r0+2 t0top E X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Passes are left out while the command buffers are recorded, so the variable must be set
        // before the context is made.
        ScopedEnv skip("CORVANE_SKIP", std::string(c.value));
        CommandLog log(*device);
        auto context = makeContext(1920, 1080, 1);
        EXPECT_EQ(describe(log.commandsOf(fg::ContextTestAccess::preBuffers(*context)[0])), c.pre);
    }
}

// Label i names the pass that ends at profile query i; query 0 is the start. The profiled buffers
// have a barrier after each pass, even between luma and still, so that each stamp covers one pass.
TEST_F(RecordingTest, ProfileLabelsFollowRingSlotZero) {
    ScopedEnv profile("CORVANE_GPU_PROFILE", std::string());
    CommandLog log(*device);
    auto context = makeContext(64, 64, 2);
    EXPECT_EQ(fg::ContextTestAccess::profileLabels(*context),
              (std::vector<std::string>{"start", "flow.luma 32x32", "flow.still 64x64",
                                        "flow.search 8x8", "flow.prop 8x8", "flow.prop 8x8",
                                        "flow.smooth 8x8", "flow.interp 64x64"}));
    EXPECT_EQ(
        describe(log.commandsOf(fg::ContextTestAccess::preBuffers(*context)[0])),
        "r0+2 t0top E r0+128 t0 luma H t1 still H t2 search H t3 prop H t4 prop H t5 smooth H "
        "t6 X");
    EXPECT_EQ(describe(log.commandsOf(fg::ContextTestAccess::mainBuffers(*context)[0][0])),
              "E interp H t7 X");
    // The second main buffer has no profile stamp; t1 is the end of the frame's timing, as in a
    // context without profiling.
    EXPECT_EQ(describe(log.commandsOf(fg::ContextTestAccess::mainBuffers(*context)[0][1])),
              "E interp X t1bottom");
    // Ring slot 1 is recorded without profile queries and keeps its two timing queries, 2 and 3.
    EXPECT_EQ(describe(log.commandsOf(fg::ContextTestAccess::preBuffers(*context)[1])),
              "r2+2 t2top E luma still H search H prop H prop H smooth X");
}

} // namespace
} // namespace corvane::test

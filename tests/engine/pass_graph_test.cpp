// The pass graph of a real context: its images, the binding order of every pass of the six ring
// slots, the uniform slots and the debug images.

#include "engine/context.h"
#include "engine/pass_graph.h"
#include "tests/engine/context_test_access.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

using GraphTest = EngineTest;

// Images by creation order: in0 in1, out0.., L<p>.<l> (pyramid p, level l), A<l> B<l> C<l>
// (flow images of level l), M0 M1 (still masks).
std::map<VkImageView, std::string> imageNames(const fg::Context& context, std::size_t levels) {
    // This list has to mirror the order in which the context creates its images, since a view gets
    // its name purely by position. With 2 generated frames and 3 levels it holds 2 + 2 + 6 + 9 + 2
    // = 21 names.
    std::vector<std::string> names = {"in0", "in1"};
    for (std::uint32_t i = 0; i < fg::ContextTestAccess::generatedFrames(context); ++i)
        names.push_back("out" + std::to_string(i));
    // Pyramid 0 is complete before pyramid 1 starts, so with 3 levels L0.2 is directly followed by
    // L1.0.
    for (int p = 0; p < 2; ++p) {
        for (std::size_t l = 0; l < levels; ++l)
            names.push_back("L" + std::to_string(p) + "." + std::to_string(l));
    }
    // Here the level is the outer loop: A0 B0 C0 come before A1 B1 C1. Swapping the loops would
    // keep the count right but give most flow images the wrong name.
    for (std::size_t l = 0; l < levels; ++l) {
        for (const char* kind : {"A", "B", "C"})
            names.push_back(kind + std::to_string(l));
    }
    names.push_back("M0");
    names.push_back("M1");
    // A mismatch does not stop the helper, because a fatal assertion cannot be used in a function
    // that returns a value. The loop below is therefore bounded by both sizes, and a view left
    // without a name shows up later as "?".
    EXPECT_EQ(fg::ContextTestAccess::images(context).size(), names.size());
    std::map<VkImageView, std::string> byView;
    for (std::size_t i = 0; i < fg::ContextTestAccess::images(context).size() && i < names.size();
         ++i)
        byView[fg::ContextTestAccess::images(context)[i]->view] = names[i];
    return byView;
}

// "pipeline(bindings) groups": u<slot> for a uniform slot, s for edgeSampler, an image name for
// a sampled image (null for a null descriptor) and >name for the storage image.
std::string describe(const fg::Pass& pass,
                     const std::map<VkImageView, std::string>& names,
                     VkSampler edge,
                     std::uint64_t stride) {
    // Drops the five characters of the "flow." prefix. A name shorter than that would make substr
    // throw, so every pass given to this function must carry the prefix.
    std::string text = pass.name.substr(5) + "(";
    for (std::size_t i = 0; i < pass.bindings.size(); ++i) {
        const fg::Binding& binding = pass.bindings[i];
        if (i > 0)
            text += " ";
        // The lookup runs for every binding, also for samplers and uniform buffers, whose result
        // is not used. The null test comes before the iterator is read, and an unknown view gives
        // "?", so a wrong image fails the comparison with readable text.
        const auto name = names.find(binding.view);
        const std::string image =
            binding.view == VK_NULL_HANDLE ? "null" : (name == names.end() ? "?" : name->second);
        switch (binding.kind) {
        case fg::DescriptorKind::uniformBuffer:
            // Turns the byte offset back into a slot number: an offset of 3 * stride prints u3. An
            // offset between two slots gets a trailing "?", as the division alone would round it
            // down and hide the error.
            text += "u" + std::to_string(binding.uniformOffset / stride);
            if (binding.uniformOffset % stride != 0)
                text += "?";
            break;
        case fg::DescriptorKind::sampler:
            // The context is expected to use one sampler throughout, so another handle, or none,
            // prints "?" and matches no expected line.
            text += binding.sampler == edge ? "s" : "?";
            break;
        case fg::DescriptorKind::sampledImage:
            text += image;
            break;
        case fg::DescriptorKind::storageImage:
            text += ">" + image;
            break;
        }
    }
    // Only the X and Y group counts are part of the text; 128 x 64 pixels in groups of 8 x 8 print
    // as 16x8.
    return text + ") " + std::to_string(pass.groupsX) + "x" + std::to_string(pass.groupsY);
}

// Keeps the order of the passes, so comparing the resulting vectors checks the recording order as
// well as the bindings, and a failure prints whole lines.
std::vector<std::string> describe(const std::vector<fg::Pass>& passes,
                                  const std::map<VkImageView, std::string>& names,
                                  VkSampler edge,
                                  std::uint64_t stride) {
    std::vector<std::string> lines;
    for (const fg::Pass& pass : passes)
        lines.push_back(describe(pass, names, edge, stride));
    return lines;
}

// Compares each ring slot's pre list and its main lists with literal text. Slots alternate between
// two sets of bindings, because the two inputs, pyramids and masks swap roles from one frame to
// the next.
TEST_F(GraphTest, PassListsOfTheSixRingSlotsInBindingOrder) {
    // 256 x 128 gives levels 128 x 64, 64 x 32 and 32 x 16: a pair of down passes from level 0,
    // propagation counts 2, 2 and 1, and pyramid level 2 for the interpolation.
    const std::uint32_t generated = 2;
    // The group counts below follow from this size: luma covers 128 x 64 and gives 16x8, still
    // covers the full 256 x 128 and gives 32x16, and a flow image is a quarter of its level, so
    // level 0 has 32 x 16 and gives 4x2.
    fg::Context context(*device, {256, 128}, generated, 1.0f, true, false,
                        VK_FORMAT_R8G8B8A8_UNORM);
    const auto names = imageNames(context, 3);
    const std::uint64_t stride = fg::uniformSlotStride(device->uniformAlignment);
    const VkSampler edge = device->edgeSampler;

    // The flow goes from the coarsest level to the finest. Level 2 has no coarser result, so its
    // search gets a null image. Propagation alternates between A and B: one pass leaves the result
    // in B2, two passes leave it in A1 and A0, and the next search or the smoothing must read
    // exactly that image.
    const std::vector<std::string> even = {
        "luma(u0 s in0 >L0.0) 16x8",
        "still(u0 s in1 in0 M1 >M0) 32x16",
        "down(s L0.0 >L0.1) 8x4",
        "down(s L0.0 >L0.2) 4x2",
        "search(s L1.2 L0.2 null >A2) 1x1",
        "prop(s L1.2 L0.2 A2 >B2) 1x1",
        "search(s L1.1 L0.1 B2 >A1) 2x1",
        "prop(s L1.1 L0.1 A1 >B1) 2x1",
        "prop(s L1.1 L0.1 B1 >A1) 2x1",
        "search(s L1.0 L0.0 A1 >A0) 4x2",
        "prop(s L1.0 L0.0 A0 >B0) 4x2",
        "prop(s L1.0 L0.0 B0 >A0) 4x2",
        "smooth(s A0 >C0) 4x2",
    };
    // The same list with the indices 0 and 1 swapped for inputs, pyramids and masks. The flow
    // images keep their names, as both parities share a single set of them.
    const std::vector<std::string> odd = {
        "luma(u0 s in1 >L1.0) 16x8",
        "still(u0 s in0 in1 M0 >M1) 32x16",
        "down(s L1.0 >L1.1) 8x4",
        "down(s L1.0 >L1.2) 4x2",
        "search(s L0.2 L1.2 null >A2) 1x1",
        "prop(s L0.2 L1.2 A2 >B2) 1x1",
        "search(s L0.1 L1.1 B2 >A1) 2x1",
        "prop(s L0.1 L1.1 A1 >B1) 2x1",
        "prop(s L0.1 L1.1 B1 >A1) 2x1",
        "search(s L0.0 L1.0 A1 >A0) 4x2",
        "prop(s L0.0 L1.0 A0 >B0) 4x2",
        "prop(s L0.0 L1.0 B0 >A0) 4x2",
        "smooth(s A0 >C0) 4x2",
    };
    // Six slots cover each parity three times, so a list that depends on more than the parity of
    // its slot is noticed.
    for (std::uint32_t s = 0; s < 6; ++s) {
        SCOPED_TRACE("ring slot " + std::to_string(s));
        EXPECT_EQ(describe(fg::ContextTestAccess::preLists(context)[s], names, edge, stride),
                  s % 2 ? odd : even);
        // These two checks are fatal because the inner loop indexes both vectors up to generated.
        ASSERT_EQ(fg::ContextTestAccess::mainLists(context)[s].size(), generated);
        ASSERT_EQ(fg::ContextTestAccess::mainUniformOffsets(context)[s].size(), generated);
        for (std::uint32_t i = 0; i < generated; ++i) {
            // Slot 0 is shared by every luma and still pass; each ring slot has its own others.
            const std::uint64_t slot = 1 + s * generated + i;
            // In an even slot c is 1 and b is 0: the luma pass of that slot has just filled L0.0
            // from in0, so b names the input of this slot and c the other one. Note that the masks
            // are bound in the reverse order, b before c.
            const std::string c = s % 2 ? "0" : "1";
            const std::string b = s % 2 ? "1" : "0";
            EXPECT_EQ(
                describe(fg::ContextTestAccess::mainLists(context)[s][i], names, edge, stride),
                std::vector<std::string>{"interp(u" + std::to_string(slot) + " s in" + c + " in" +
                                         b + " C0 L" + c + ".2 L" + b + ".2 M" + b + " M" + c +
                                         " >out" + std::to_string(i) + ") 32x16"});
            // The offset is kept beside the pass list and must agree with the one bound in it.
            // Ring slot 3 with i = 1 uses slot 1 + 3 * 2 + 1 = 8, thus 8 * stride.
            EXPECT_EQ(fg::ContextTestAccess::mainUniformOffsets(context)[s][i], slot * stride);
        }
    }
    // The 13 passes of one pre list plus one interpolation per generated frame, which makes 15
    // here; the count is for one ring slot, not for all six.
    EXPECT_EQ(context.dispatchCount(), 13u + generated);

    std::vector<std::string> debug;
    // Looking the view up with at() makes an image that the context does not list throw instead of
    // giving an empty name.
    for (const fg::DebugImage& image : fg::ContextTestAccess::debugImages(context))
        debug.push_back(image.name + "=" + names.at(image.image->view));
    // The flow entries must name the image that holds the final result of each level: the smoothed
    // C0, A1 after two propagation passes and B2 after one. A change in the propagation counts can
    // move the result to the other image.
    EXPECT_EQ(debug, (std::vector<std::string>{"input0=in0", "input1=in1", "luma0=L0.0", "flow0=C0",
                                               "flow1=A1", "flow2=B2"}));
    // Compares addresses, not views: the debug entry has to point at the context's own input
    // record, and a copy with the same handles would fail.
    EXPECT_EQ(fg::ContextTestAccess::debugImages(context)[0].image,
              &fg::ContextTestAccess::inputs(context)[0]);
    EXPECT_EQ(fg::ContextTestAccess::debugImages(context)[1].image,
              &fg::ContextTestAccess::inputs(context)[1]);
}

// Checks the image records and the uniform memory directly, with three generated frames, so that
// each t is a multiple of 1/4. The two cases differ only in hdrMode and in the first word of every
// uniform slot.
TEST_F(GraphTest, ImagesAndUniformSlotsHoldWhatThePassesExpect) {
    struct Case {
        bool hdrMode;
        std::uint32_t hdrWord;
    };

    for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.hdrMode ? "hdrMode" : "no hdrMode");
        const std::uint32_t generated = 3;
        fg::Context context(*device, {96, 64}, generated, 1.0f, c.hdrMode, false,
                            VK_FORMAT_R8G8B8A8_UNORM);

        // One level of 48 x 32, whose flow images are 12 x 8.
        struct Expected {
            VkFormat format;
            std::uint32_t width, height;
        };

        const VkFormat frame = VK_FORMAT_R8G8B8A8_UNORM;
        // Same creation order as in imageNames: two inputs, three outputs, one level for each of
        // the two pyramids, the A, B and C flow images of that level and two masks, twelve in all.
        const std::vector<Expected> expected = {
            {frame, 96, 64},
            {frame, 96, 64},
            {frame, 96, 64},
            {frame, 96, 64},
            {frame, 96, 64},
            {VK_FORMAT_R16G16_SFLOAT, 48, 32},
            {VK_FORMAT_R16G16_SFLOAT, 48, 32},
            {VK_FORMAT_R32G32_SFLOAT, 12, 8},
            {VK_FORMAT_R32G32_SFLOAT, 12, 8},
            {VK_FORMAT_R32G32_SFLOAT, 12, 8},
            {VK_FORMAT_R8_UNORM, 96, 64},
            {VK_FORMAT_R8_UNORM, 96, 64},
        };
        // Fatal, since the loop below indexes the context's images by the size of the expected
        // list.
        ASSERT_EQ(fg::ContextTestAccess::images(context).size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const fg::Image& image = *fg::ContextTestAccess::images(context)[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(image.format, expected[i].format);
            EXPECT_EQ(image.extent.width, expected[i].width);
            EXPECT_EQ(image.extent.height, expected[i].height);
            // An exact comparison, so an additional usage flag fails just like a missing one. The
            // pass lists write an image through a storage binding and later read it through a
            // sampled one, which needs both of those flags.
            EXPECT_EQ(image.usage,
                      VkImageUsageFlags{VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                        VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT});
            EXPECT_GT(image.allocationSize, 0u);
            EXPECT_TRUE(device->memoryProperties.memoryTypes[image.memoryTypeIndex].propertyFlags &
                        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        }
        EXPECT_EQ(fg::ContextTestAccess::inputs(context)[1].view,
                  fg::ContextTestAccess::images(context)[1]->view);
        ASSERT_EQ(fg::ContextTestAccess::outputs(context).size(), generated);
        // Outputs start after the two inputs, so output 2 is image 4.
        EXPECT_EQ(fg::ContextTestAccess::outputs(context)[2].view,
                  fg::ContextTestAccess::images(context)[4]->view);

        // u0.5 first, then t = 1/4, 2/4, 3/4 for each ring slot, never shared (not even the
        // main slot with t = 0.5 and u0.5).
        const std::uint64_t stride = fg::uniformSlotStride(device->uniformAlignment);
        // One shared slot and three for each of the six ring slots: 19.
        ASSERT_EQ(fg::ContextTestAccess::uniformSlots(context).size(), 1u + 6 * generated);
        for (std::size_t n = 0; n < fg::ContextTestAccess::uniformSlots(context).size(); ++n) {
            SCOPED_TRACE("slot " + std::to_string(n));
            // For n = 5 this gives (4 % 3 + 1) * 0.25 = 0.5. The factor 0.25 belongs to generated
            // = 3 and must change along with it. Quarters are exact in binary, so comparing floats
            // with == is sound here.
            const float t = n == 0 ? 0.5f : 0.25f * static_cast<float>((n - 1) % generated + 1);
            EXPECT_EQ(fg::ContextTestAccess::uniformSlots(context)[n].t, t);
            EXPECT_EQ(fg::ContextTestAccess::uniformSlots(context)[n].offset, n * stride);
            // Reads back what the context wrote through its mapping. A slot has four 32-bit words:
            // the mode, the bits of t and two zeros; memcpy avoids reading a float through an
            // integer pointer.
            std::uint32_t words[4];
            std::memcpy(
                words,
                static_cast<const std::uint8_t*>(fg::ContextTestAccess::uniformMapped(context)) +
                    n * stride,
                sizeof(words));
            float written = 0;
            std::memcpy(&written, &words[1], 4);
            EXPECT_EQ(words[0], c.hdrWord);
            EXPECT_EQ(written, t);
            EXPECT_EQ(words[2], 0u);
            EXPECT_EQ(words[3], 0u);
        }
    }
}

} // namespace
} // namespace corvane::test

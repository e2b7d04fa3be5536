/*
 * Checks how shader bindings are described and how a device turns them into passes, pipelines and
 * command buffers. The error cases compare complete messages, so a changed wording fails as well
 * as a wrong check. To make a Vulkan call fail, a test overwrites its entry in the device's
 * function table, calls the device and puts the real entry back before going on. The restoring
 * matters, since later calls and the teardown of the fixture use the same table.
 */
#include "engine/device.h"
#include "engine/pipeline.h"
#include "engine/vulkan_error.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

using fg::Binding;
using fg::DescriptorKind;

// The last case is a value outside the four kinds: both functions must return a fallback for it,
// "?" and VK_DESCRIPTOR_TYPE_MAX_ENUM, and not fail.
TEST(DescriptorKinds, NamesTypesAndBindingNumbers) {
    struct Case {
        DescriptorKind kind;
        const char* name;
        VkDescriptorType type;
    };

    const Case cases[] = {
        {DescriptorKind::uniformBuffer, "uniform buffer", VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
        {DescriptorKind::sampler, "sampler", VK_DESCRIPTOR_TYPE_SAMPLER},
        {DescriptorKind::sampledImage, "sampled image", VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
        {DescriptorKind::storageImage, "storage image", VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
        {static_cast<DescriptorKind>(9), "?", VK_DESCRIPTOR_TYPE_MAX_ENUM},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(fg::descriptorKindName(c.kind), c.name);
        EXPECT_EQ(fg::descriptorType(c.kind), c.type);
    }
    // Binding numbers come from the position in the list, so the order given here has to be the
    // order of the bindings in the shader: sampler 0, sampled image 1, storage image 2.
    const std::vector<fg::ShaderBinding> bindings = fg::makeShaderBindings(
        {DescriptorKind::sampler, DescriptorKind::sampledImage, DescriptorKind::storageImage});
    // Fatal, because the lines below index three elements.
    ASSERT_EQ(bindings.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(bindings[i].binding, i);
    EXPECT_EQ(bindings[2].kind, DescriptorKind::storageImage);
}

// Sets only the kind and leaves the handles at their defaults. That is enough for addPass, which
// is tested here for comparing kinds and counts.
Binding kind(DescriptorKind k) {
    Binding binding;
    binding.kind = k;
    return binding;
}

using AddPassTest = EngineTest;

// Runs addPass against the fixture's real pipelines. A rejected call must leave the list as it
// was; an accepted one appends a single pass with its group counts.
TEST_F(AddPassTest, ChecksTheBindingsAgainstTheShaderAndCountsGroups) {
    const Binding u = kind(DescriptorKind::uniformBuffer);
    const Binding s = kind(DescriptorKind::sampler);
    const Binding i = kind(DescriptorKind::sampledImage); // null view: a null descriptor
    const Binding o = kind(DescriptorKind::storageImage);

    // An empty error means that the call must succeed. The group counts matter only then, so the
    // failing cases leave them at 0.
    struct Case {
        const char* name;
        std::vector<Binding> bindings;
        std::uint32_t width, height;
        std::string error;
        std::uint32_t groupsX, groupsY;
    };

    // The first case has a wrong count, so the count is reported rather than a kind. The next two
    // have the right count and name the first binding whose kind differs, at the start and near
    // the end of the list. The last three check that sizes round up to whole groups of 8: 1 gives
    // 1, 64 gives 8 and 65 gives 9.
    const Case cases[] = {
        {"flow.down",
         {s, i, o, o},
         64,
         64,
         "flow.down: graph binds 4 descriptors, shader declares 3",
         0,
         0},
        {"flow.luma",
         {s, s, i, o},
         64,
         64,
         "flow.luma: binding 0 is a sampler in the graph but a uniform buffer in the shader",
         0,
         0},
        {"flow.interp",
         {u, s, i, i, i, i, i, i, o, o},
         64,
         64,
         "flow.interp: binding 8 is a storage image in the graph but a sampled image in the "
         "shader",
         0,
         0},
        {"flow.nothing", {s}, 8, 8, "no pipeline flow.nothing", 0, 0},
        {"flow.search", {s, i, i, i, o}, 1, 1, "", 1, 1},
        {"flow.smooth", {s, i, o}, 64, 64, "", 8, 8},
        {"flow.still", {u, s, i, i, i, o}, 65, 64, "", 9, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list for every case, so that its size shows what this one call added.
        std::vector<fg::Pass> passes;
        try {
            device->addPass(passes, c.name, c.bindings, c.width, c.height);
            // Reached only when addPass did not throw; for a case that expects an error this
            // comparison fails and prints the message that was missed.
            EXPECT_EQ(c.error, "");
            ASSERT_EQ(passes.size(), 1u);
            EXPECT_EQ(passes[0].name, c.name);
            // The pass holds the address of the device's own pipeline entry, so that entry must
            // stay in place for as long as the pass is used.
            EXPECT_EQ(passes[0].pipeline, &device->pipelines.at(c.name));
            EXPECT_EQ(passes[0].groupsX, c.groupsX);
            EXPECT_EQ(passes[0].groupsY, c.groupsY);
            // addPass does not allocate a descriptor set; whoever records the pass has to provide
            // one.
            EXPECT_EQ(passes[0].descriptorSet, VK_NULL_HANDLE);
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
            // The checks come before the append, so no half-filled pass is left in the list.
            EXPECT_TRUE(passes.empty());
        }
    }
}

// Each failing function has the exact signature and calling convention of the Vulkan entry it
// replaces, as it is assigned to that function pointer. This one returns -1, the number expected
// in the message.
VKAPI_ATTR VkResult VKAPI_CALL failingBegin(VkCommandBuffer, const VkCommandBufferBeginInfo*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Returns -2 and writes no handle, so a caller must look at the result before it uses the command
// buffer. The different code keeps this failure apart from that of failingBegin.
VKAPI_ATTR VkResult VKAPI_CALL failingAllocate(VkDevice,
                                               const VkCommandBufferAllocateInfo*,
                                               VkCommandBuffer*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

VKAPI_ATTR VkResult VKAPI_CALL failingSetLayout(VkDevice,
                                                const VkDescriptorSetLayoutCreateInfo*,
                                                const VkAllocationCallbacks*,
                                                VkDescriptorSetLayout*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKAPI_ATTR VkResult VKAPI_CALL failingPipelineLayout(VkDevice,
                                                     const VkPipelineLayoutCreateInfo*,
                                                     const VkAllocationCallbacks*,
                                                     VkPipelineLayout*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// An extension error, -1000012000, shows that a code far outside the small core range is also
// printed in full.
VKAPI_ATTR VkResult VKAPI_CALL failingShaderModule(VkDevice,
                                                   const VkShaderModuleCreateInfo*,
                                                   const VkAllocationCallbacks*,
                                                   VkShaderModule*) {
    return VK_ERROR_INVALID_SHADER_NV;
}

VKAPI_ATTR VkResult VKAPI_CALL failingComputePipelines(VkDevice,
                                                       VkPipelineCache,
                                                       std::uint32_t,
                                                       const VkComputePipelineCreateInfo*,
                                                       const VkAllocationCallbacks*,
                                                       VkPipeline*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

} // namespace
} // namespace corvane::test

namespace corvane::spirv {
// The SPIR-V words are defined in another translation unit. A const at namespace scope has
// internal linkage unless it is declared extern, and inside the unnamed namespace the name would
// mean a different object, so the declaration stands between the two test blocks.
extern const std::uint32_t flowDown[];
// The array has no known bound here, so sizeof cannot give its length and the word count is a
// separate symbol.
extern const std::size_t flowDownWords;
} // namespace corvane::spirv

namespace corvane::test {
namespace {

// Each failing step names itself, and nothing of the failed pipeline stays behind: the layer
// reports every object still alive when the device is destroyed at the end of the test.
TEST_F(AddPassTest, CreatePipelineNamesTheFailedStepAndKeepsNothing) {
    // A lambda without captures converts to this plain function pointer, so each case can carry
    // the replacement it makes.
    struct Case {
        const char* text;
        void (*breakStep)(fg::DeviceFunctions&);
    };

    // One case for each step, with all other entries left real. Steps that ran before the broken
    // one have therefore created real objects, which createPipeline must destroy again. Only the
    // compute pipeline message includes the name of the pipeline.
    const Case cases[] = {
        {"descriptor set layout (VkResult -1)",
         [](fg::DeviceFunctions& vk) { vk.vkCreateDescriptorSetLayout = failingSetLayout; }},
        {"pipeline layout (VkResult -2)",
         [](fg::DeviceFunctions& vk) { vk.vkCreatePipelineLayout = failingPipelineLayout; }},
        {"shader module (VkResult -1000012000)",
         [](fg::DeviceFunctions& vk) { vk.vkCreateShaderModule = failingShaderModule; }},
        {"compute pipeline flow.copy (VkResult -1)",
         [](fg::DeviceFunctions& vk) { vk.vkCreateComputePipelines = failingComputePipelines; }},
    };
    // A copy of the whole table, not a reference, so it still holds the real functions after
    // breakStep has changed the device.
    const fg::DeviceFunctions real = device->deviceFunctions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        c.breakStep(device->deviceFunctions);
        try {
            // The name is new, but code and binding kinds are those of a valid shader, so the
            // replaced call is the only expected reason to fail.
            device->createPipeline(
                "flow.copy", spirv::flowDown, spirv::flowDownWords,
                fg::makeShaderBindings({DescriptorKind::sampler, DescriptorKind::sampledImage,
                                        DescriptorKind::storageImage}),
                {8, 8});
            // Not fatal, so the table is still restored below when no exception comes.
            ADD_FAILURE() << "no exception";
        } catch (const fg::VulkanError& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
        // Must run before the next case, otherwise two steps would be broken at once and the
        // message could name the wrong one.
        device->deviceFunctions = real;
        EXPECT_EQ(device->pipelines.count("flow.copy"), 0u);
    }
    // After four failed attempts the device has the same eight pipelines as before.
    EXPECT_EQ(device->pipelines.size(), 8u);
}

// Calls beginOneShot once with the real functions and then with each of its two Vulkan calls
// failing, to show that the message names the right call.
TEST_F(AddPassTest, BeginOneShotReportsAFailedAllocationOrBegin) {
    const VkCommandPoolCreateInfo poolInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
        .queueFamilyIndex = device->queueFamily,
    };
    VkCommandPool pool = VK_NULL_HANDLE;
    // A reference this time: assigning through vk changes the table that beginOneShot itself uses.
    fg::DeviceFunctions& vk = device->deviceFunctions;
    ASSERT_EQ(vk.vkCreateCommandPool(device->device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer begun = device->beginOneShot(pool);
    EXPECT_NE(begun, VK_NULL_HANDLE);
    // The returned buffer is already recording, and ending it proves that; vkEndCommandBuffer is
    // valid only in that state.
    EXPECT_EQ(vk.vkEndCommandBuffer(begun), VK_SUCCESS);
    const PFN_vkBeginCommandBuffer real = vk.vkBeginCommandBuffer;
    vk.vkBeginCommandBuffer = failingBegin;
    try {
        // The allocation is still real here, so the error can only come from the begin step.
        device->beginOneShot(pool);
        ADD_FAILURE() << "no exception";
    } catch (const fg::VulkanError& error) {
        EXPECT_STREQ(error.what(), "begin command buffer (VkResult -1)");
    }
    // Restored before the second failure is set up, so that only the allocation is broken next.
    vk.vkBeginCommandBuffer = real;
    const PFN_vkAllocateCommandBuffers allocate = vk.vkAllocateCommandBuffers;
    vk.vkAllocateCommandBuffers = failingAllocate;
    try {
        device->beginOneShot(pool);
        ADD_FAILURE() << "no exception";
    } catch (const fg::VulkanError& error) {
        EXPECT_STREQ(error.what(), "command buffer (VkResult -2)");
    }
    vk.vkAllocateCommandBuffers = allocate;
    // Destroying the pool also frees the command buffers allocated from it, so begun needs no call
    // of its own.
    vk.vkDestroyCommandPool(device->device, pool, nullptr);
}

} // namespace
} // namespace corvane::test

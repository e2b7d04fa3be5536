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
    const std::vector<fg::ShaderBinding> bindings = fg::makeShaderBindings(
        {DescriptorKind::sampler, DescriptorKind::sampledImage, DescriptorKind::storageImage});
    ASSERT_EQ(bindings.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(bindings[i].binding, i);
    EXPECT_EQ(bindings[2].kind, DescriptorKind::storageImage);
}

Binding kind(DescriptorKind k) {
    Binding binding;
    binding.kind = k;
    return binding;
}

using AddPassTest = EngineTest;

TEST_F(AddPassTest, ChecksTheBindingsAgainstTheShaderAndCountsGroups) {
    const Binding u = kind(DescriptorKind::uniformBuffer);
    const Binding s = kind(DescriptorKind::sampler);
    const Binding i = kind(DescriptorKind::sampledImage); // null view: a null descriptor
    const Binding o = kind(DescriptorKind::storageImage);

    struct Case {
        const char* name;
        std::vector<Binding> bindings;
        std::uint32_t width, height;
        std::string error;
        std::uint32_t groupsX, groupsY;
    };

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
        std::vector<fg::Pass> passes;
        try {
            device->addPass(passes, c.name, c.bindings, c.width, c.height);
            EXPECT_EQ(c.error, "");
            ASSERT_EQ(passes.size(), 1u);
            EXPECT_EQ(passes[0].name, c.name);
            EXPECT_EQ(passes[0].pipeline, &device->pipelines.at(c.name));
            EXPECT_EQ(passes[0].groupsX, c.groupsX);
            EXPECT_EQ(passes[0].groupsY, c.groupsY);
            EXPECT_EQ(passes[0].descriptorSet, VK_NULL_HANDLE);
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
            EXPECT_TRUE(passes.empty());
        }
    }
}

VKAPI_ATTR VkResult VKAPI_CALL failingBegin(VkCommandBuffer, const VkCommandBufferBeginInfo*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(AddPassTest, BeginOneShotReportsAFailedBegin) {
    const VkCommandPoolCreateInfo poolInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
        .queueFamilyIndex = device->queueFamily,
    };
    VkCommandPool pool = VK_NULL_HANDLE;
    fg::DeviceFunctions& vk = device->deviceFunctions;
    ASSERT_EQ(vk.vkCreateCommandPool(device->device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer begun = device->beginOneShot(pool);
    EXPECT_NE(begun, VK_NULL_HANDLE);
    EXPECT_EQ(vk.vkEndCommandBuffer(begun), VK_SUCCESS);
    const PFN_vkBeginCommandBuffer real = vk.vkBeginCommandBuffer;
    vk.vkBeginCommandBuffer = failingBegin;
    try {
        device->beginOneShot(pool);
        ADD_FAILURE() << "no exception";
    } catch (const fg::VulkanError& error) {
        EXPECT_STREQ(error.what(), "begin command buffer (VkResult -1)");
    }
    vk.vkBeginCommandBuffer = real;
    vk.vkDestroyCommandPool(device->device, pool, nullptr);
}

} // namespace
} // namespace corvane::test

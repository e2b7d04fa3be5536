/*
 * Builds compute pipelines from shader words plus a declared list of descriptor kinds, and turns
 * planned dispatches into passes checked against that list. makeShaderBindings numbers the kinds;
 * createPipeline derives the Vulkan layout from them and stores the result in the device's
 * pipelines map under its name. addPass later looks that name up, so a pipeline has to be created
 * before a pass can use it, and the kept bindings are what catches a graph that disagrees with its
 * shader. A separate helper hands out command buffers that are already recording, for work
 * submitted once.
 */
#include "engine/pipeline.h"

#include "engine/device.h"
#include "engine/vulkan_error.h"

#include <stdexcept>
#include <utility>

namespace corvane::fg {

const char* descriptorKindName(DescriptorKind kind) {
    switch (kind) {
    case DescriptorKind::uniformBuffer:
        return "uniform buffer";
    case DescriptorKind::sampler:
        return "sampler";
    case DescriptorKind::sampledImage:
        return "sampled image";
    case DescriptorKind::storageImage:
        return "storage image";
    }
    // Reached only by a value outside the enumeration; addPass puts these texts into its error
    // messages.
    return "?";
}

VkDescriptorType descriptorType(DescriptorKind kind) {
    switch (kind) {
    case DescriptorKind::uniformBuffer:
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case DescriptorKind::sampler:
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    case DescriptorKind::sampledImage:
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case DescriptorKind::storageImage:
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    return VK_DESCRIPTOR_TYPE_MAX_ENUM;
}

// The position in the list becomes the binding number, so the order must match the numbers the
// shader uses in set 0.
std::vector<ShaderBinding> makeShaderBindings(const std::vector<DescriptorKind>& kinds) {
    std::vector<ShaderBinding> bindings;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        bindings.push_back(
            ShaderBinding{.kind = kinds[i], .binding = static_cast<std::uint32_t>(i)});
    return bindings;
}

// The explicit vector selects the other overload; passing kinds on as it is would call this one
// again without end.
std::vector<ShaderBinding> makeShaderBindings(std::initializer_list<DescriptorKind> kinds) {
    return makeShaderBindings(std::vector<DescriptorKind>(kinds));
}

// Builds set layout, pipeline layout, shader module and pipeline; on failure whatever exists so
// far is destroyed before the exception leaves. The code is counted in 32-bit words, and the
// shader's entry point must be called main.
void Device::createPipeline(const std::string& name,
                            const std::uint32_t* code,
                            std::size_t words,
                            std::vector<ShaderBinding> bindings,
                            const std::uint32_t (&workGroupSize)[2]) {
    const DeviceFunctions& vk = deviceFunctions;
    std::vector<VkDescriptorSetLayoutBinding> layoutBindings;
    for (const ShaderBinding& binding : bindings) {
        layoutBindings.push_back(VkDescriptorSetLayoutBinding{
            .binding = binding.binding,
            .descriptorType = descriptorType(binding.kind),
            .descriptorCount = 1,
            .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
            .pImmutableSamplers = nullptr,
        });
    }
    const VkDescriptorSetLayoutCreateInfo setInfo{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .flags = 0,
        .bindingCount = static_cast<std::uint32_t>(layoutBindings.size()),
        .pBindings = layoutBindings.data(),
    };
    // Nothing has been created before this call, so its failure needs no release; the later error
    // paths all run it.
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    checkVk(vk.vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &setLayout),
            "descriptor set layout");

    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    // Nothing of a pipeline that fails half-way stays behind.
    auto release = [&] {
        // Only handles that were created are destroyed. The set layout needs no test, as it exists
        // whenever release can run.
        if (module != VK_NULL_HANDLE)
            vk.vkDestroyShaderModule(device, module, nullptr);
        if (pipelineLayout != VK_NULL_HANDLE)
            vk.vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
        vk.vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
    };
    const VkPipelineLayoutCreateInfo layoutInfo{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .setLayoutCount = 1,
        .pSetLayouts = &setLayout,
        .pushConstantRangeCount = 0,
    };
    VkResult result = vk.vkCreatePipelineLayout(device, &layoutInfo, nullptr, &pipelineLayout);
    if (result != VK_SUCCESS) {
        release();
        throwVulkanError(result, "pipeline layout");
    }
    // codeSize is in bytes: 300 words give 1200.
    const VkShaderModuleCreateInfo moduleInfo{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .codeSize = words * 4,
        .pCode = code,
    };
    result = vk.vkCreateShaderModule(device, &moduleInfo, nullptr, &module);
    if (result != VK_SUCCESS) {
        release();
        throwVulkanError(result, "shader module");
    }
    const VkComputePipelineCreateInfo pipelineInfo{
        .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
        .stage =
            VkPipelineShaderStageCreateInfo{
                .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                .module = module,
                .pName = "main",
                .pSpecializationInfo = nullptr,
            },
        .layout = pipelineLayout,
    };
    VkPipeline pipeline = VK_NULL_HANDLE;
    result =
        vk.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline);
    // A pipeline no longer needs its module once creation has returned, so the module goes on
    // success and failure alike; clearing the handle keeps release from destroying it a second
    // time.
    vk.vkDestroyShaderModule(device, module, nullptr);
    module = VK_NULL_HANDLE;
    if (result != VK_SUCCESS) {
        release();
        throw VulkanError(result, "compute pipeline " + name);
    }
    // The map entry is made only after everything succeeded, so addPass cannot find a half-built
    // pipeline.
    Pipeline& entry = pipelines[name];
    entry.setLayout = setLayout;
    entry.pipelineLayout = pipelineLayout;
    entry.pipeline = pipeline;
    entry.bindings = std::move(bindings);
    entry.workGroupSize[0] = workGroupSize[0];
    entry.workGroupSize[1] = workGroupSize[1];
}

// Checks the planned descriptors against the shader's declaration and appends one dispatch. Each
// check throws before the push, so passes is unchanged on a mismatch.
void Device::addPass(std::vector<Pass>& passes,
                     const std::string& name,
                     const std::vector<Binding>& bindings,
                     std::uint32_t width,
                     std::uint32_t height) const {
    const auto found = pipelines.find(name);
    if (found == pipelines.end())
        throw std::runtime_error("no pipeline " + name);
    const Pipeline& pipeline = found->second;
    // Equal counts also keep the loop below inside pipeline.bindings.
    if (bindings.size() != pipeline.bindings.size())
        throw std::runtime_error(name + ": graph binds " + std::to_string(bindings.size()) +
                                 " descriptors, shader declares " +
                                 std::to_string(pipeline.bindings.size()));
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        if (bindings[i].kind != pipeline.bindings[i].kind)
            throw std::runtime_error(name + ": binding " + std::to_string(i) + " is a " +
                                     descriptorKindName(bindings[i].kind) + " in the graph but a " +
                                     descriptorKindName(pipeline.bindings[i].kind) +
                                     " in the shader");
    }
    // The pass points into the device's map instead of copying the pipeline. A width of 270 with
    // groups of 8 gives 277 / 8 = 34 groups.
    passes.push_back(Pass{
        .pipeline = &pipeline,
        .name = name,
        .bindings = bindings,
        // Whole work groups of the pipeline's size; 64-bit so a huge extent cannot wrap.
        .groupsX = static_cast<std::uint32_t>(
            (std::uint64_t{width} + pipeline.workGroupSize[0] - 1) / pipeline.workGroupSize[0]),
        .groupsY = static_cast<std::uint32_t>(
            (std::uint64_t{height} + pipeline.workGroupSize[1] - 1) / pipeline.workGroupSize[1]),
        .descriptorSet = VK_NULL_HANDLE,
    });
}

// The caller owns the returned buffer and has to end, submit and free it, the last with the same
// pool. The one-time flag allows a single submission per recording.
VkCommandBuffer Device::beginOneShot(VkCommandPool pool) const {
    const DeviceFunctions& vk = deviceFunctions;
    const VkCommandBufferAllocateInfo allocateInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .commandPool = pool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    checkVk(vk.vkAllocateCommandBuffers(device, &allocateInfo, &commandBuffer), "command buffer");
    const VkCommandBufferBeginInfo beginInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
    };
    const VkResult result = vk.vkBeginCommandBuffer(commandBuffer, &beginInfo);
    if (result != VK_SUCCESS) {
        // The caller gets no handle when this throws, so the buffer is freed here.
        vk.vkFreeCommandBuffers(device, pool, 1, &commandBuffer);
        throwVulkanError(result, "begin command buffer");
    }
    return commandBuffer;
}

} // namespace corvane::fg

#pragma once

// Compute pipelines with their declared descriptor kinds, and the passes (one dispatch each)
// that the pass graph builds from them.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvane::fg {

enum class DescriptorKind : std::uint8_t {
    uniformBuffer = 0,
    sampler = 1,
    sampledImage = 2,
    storageImage = 3,
};

// "uniform buffer", "sampler", "sampled image", "storage image", or "?" for any other value.
const char* descriptorKindName(DescriptorKind kind);

// VK_DESCRIPTOR_TYPE_MAX_ENUM for a value outside the enumeration.
VkDescriptorType descriptorType(DescriptorKind kind);

struct ShaderBinding {
    DescriptorKind kind = DescriptorKind::uniformBuffer;
    std::uint32_t binding = 0; // binding number in descriptor set 0
};

// Entry i is {kinds[i], i}: bindings are numbered in declaration order.
std::vector<ShaderBinding> makeShaderBindings(std::initializer_list<DescriptorKind> kinds);
std::vector<ShaderBinding> makeShaderBindings(const std::vector<DescriptorKind>& kinds);

struct Pipeline {
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::vector<ShaderBinding> bindings; // in binding order
    std::uint32_t workGroupSize[2] = {8, 8};
};

// One descriptor a pass supplies, in the pass's binding order.
struct Binding {
    DescriptorKind kind = DescriptorKind::uniformBuffer;
    // Sampled and storage images. A null view is a null descriptor, whose size reads as 0.
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE; // sampler bindings
    std::uint64_t uniformOffset = 0;    // uniform bindings: a 16-byte slot from here
};

// One dispatch of the pass graph.
struct Pass {
    const Pipeline* pipeline = nullptr; // entry of the device's map; stable while it lives
    std::string name;                   // the pipeline's name
    std::vector<Binding> bindings;
    std::uint32_t groupsX = 0;
    std::uint32_t groupsY = 0;
    VkDescriptorSet descriptorSet = VK_NULL_HANDLE; // written by the context set-up
};

} // namespace corvane::fg

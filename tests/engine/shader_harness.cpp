/*
 * Runs one compute pipeline at a time on images filled from float values and reads the results
 * back as floats. A test creates images and refers to them by the returned index, passes a list of
 * arguments in binding order to dispatch, then calls read. Upload, readback and dispatch each
 * record their own command buffer between begin and submitAndWait, so the work is finished when
 * the call returns and its temporary objects can be destroyed. Images stay in the general layout
 * from creation on, which lets copies and shaders use them without further transitions. The
 * conversion helpers map floats to the stored format and back.
 */
#include "tests/engine/shader_harness.h"

#include "engine/image.h"
#include "engine/pipeline.h"
#include "engine/vulkan_error.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace corvane::test {

namespace {

// Twenty seconds in nanoseconds. A dispatch that hangs ends the wait with VK_TIMEOUT instead of
// blocking the test run forever.
constexpr std::uint64_t kWaitNs = 20'000'000'000ull;

// The default covers the 32-bit float formats. It also accepts formats the harness does not know,
// so the sizes rely on channelCount, which throws for those.
std::uint32_t bytesPerChannel(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8_UNORM:
        return 1;
    case VK_FORMAT_R16G16_SFLOAT:
        return 2;
    default:
        return 4;
    }
}

// Every access of one dispatch or copy against every earlier one: the harness is about shader
// results, not about overlapping work.
void fullBarrier(const fg::DeviceFunctions& vk, VkCommandBuffer commandBuffer) {
    // A global memory barrier that names no image, so it cannot change a layout; image() records a
    // separate barrier for that. The source mask needs only writes, because a read leaves nothing
    // to make available.
    const VkMemoryBarrier2 barrier{
        .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2,
        .srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
        .srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT,
        .dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
        .dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
    };
    const VkDependencyInfo dependency{
        .sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
        .memoryBarrierCount = 1,
        .pMemoryBarriers = &barrier,
    };
    vk.vkCmdPipelineBarrier2(commandBuffer, &dependency);
}

} // namespace

// Also acts as the list of supported formats: byteSize calls it, so an unsupported format throws
// before a staging buffer of the wrong size is made.
std::uint32_t channelCount(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R32G32B32A32_SFLOAT:
        return 4;
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
        return 2;
    case VK_FORMAT_R8_UNORM:
        return 1;
    default:
        throw std::runtime_error("format not supported by the shader harness");
    }
}

// Converts to a 16-bit float, rounding to nearest and ties to even. It works on the bits in
// falling order of magnitude, each branch relying on the ones before it having removed the larger
// values.
std::uint16_t floatToHalf(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    // Moves the sign from bit 31 to bit 15. The rest is handled as a magnitude, so negative
    // values, including -0, take the same path.
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    // The extra bit 0x200 keeps the mantissa of a NaN nonzero; without it a NaN would turn into
    // infinity. The payload is dropped.
    if (magnitude >= 0x7f800000u) // infinity or NaN
        return static_cast<std::uint16_t>(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u : 0u));
    // The limit is 65520, halfway between the largest half, 65504, and 65536. The tie goes to the
    // even side, which is infinity.
    if (magnitude >= 0x477ff000u) // rounds to infinity
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    // Below 2^-14 a half has no implicit leading bit and its mantissa counts units of 2^-24. A
    // value just under the limit can round to 1024, which is 0x400, the bit pattern of the
    // smallest normal half, so the carry needs no special case.
    if (magnitude < 0x38800000u) { // subnormal half or zero: fixed point with 24 fraction bits
        float m = 0.0f;
        std::memcpy(&m, &magnitude, 4);
        const float scaled = std::nearbyint(m * 16777216.0f); // 2^24, round to nearest even
        return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(scaled));
    }
    // Changes the exponent bias from 127 to 15. For 1.0f the field is 127, giving 15, and the
    // result is 15 << 10 = 0x3c00.
    const std::uint32_t exponent = (magnitude >> 23) - 112;
    std::uint32_t mantissa = magnitude & 0x7fffffu;
    std::uint32_t half = (exponent << 10) | (mantissa >> 13);
    // The 13 mantissa bits that do not fit; 0x1000 is exactly half a unit of the last kept bit.
    const std::uint32_t rest = mantissa & 0x1fffu;
    // A carry out of the mantissa runs into the exponent, as it should: the float just below 2
    // gives 0x3fff and rounds up to 0x4000, which is 2. It cannot reach infinity, as values from
    // 65520 on have already returned.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
        ++half;
    return static_cast<std::uint16_t>(sign | half);
}

// The inverse of floatToHalf. Every finite half fits a float exactly, so no rounding takes place
// here.
float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = (half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu;
    const std::uint32_t mantissa = half & 0x3ffu;
    float value = 0.0f;
    if (exponent == 0) {
        // Zero and subnormals: the mantissa counts units of 2^-24, so 0x0001 gives 2^-24 and
        // 0x0000 gives 0.
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa ? std::nanf("") : INFINITY;
    } else {
        // Adds the implicit leading bit and treats the 11 bits as an integer, hence 25 and not 15:
        // for 0x3c00 this is 1024 * 2^(15 - 25) = 1.
        value = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
    }
    // Negating instead of multiplying by a sign factor also turns 0x8000 into -0.
    return sign ? -value : value;
}

// Gives the value that write followed by read returns for a channel, for computing expected
// results. In an 8-bit format 0.5 becomes 127.5, rounds to the even 128 and comes back as about
// 0.502. The rounding must stay the same as in write.
float quantise(VkFormat format, float value) {
    switch (bytesPerChannel(format)) {
    case 1:
        return std::nearbyint(std::clamp(value, 0.0f, 1.0f) * 255.0f) / 255.0f;
    case 2:
        return halfToFloat(floatToHalf(value));
    default:
        return value;
    }
}

// Only carries the two values; dispatch places them in the first two words of the uniform buffer.
ShaderArg uniformArg(bool hdrMode, float t) {
    ShaderArg arg;
    arg.kind = ShaderArg::Kind::uniform;
    arg.hdrMode = hdrMode ? 1u : 0u;
    arg.t = t;
    return arg;
}

// Relies on a default ShaderArg being the sampler; dispatch fills in the device's edge sampler, so
// no handle is passed.
ShaderArg samplerArg() {
    return ShaderArg{};
}

ShaderArg sampledArg(int image) {
    ShaderArg arg;
    arg.kind = ShaderArg::Kind::sampled;
    arg.image = image;
    return arg;
}

// The index -1 makes dispatch leave the view null, which binds a null descriptor, as the coarsest
// search pass does for its missing flow.
ShaderArg nullSampledArg() {
    return sampledArg(-1);
}

// The index must be a real image. Unlike a sampled argument, a negative one is not treated as
// null: it becomes a huge index and at() throws.
ShaderArg storageArg(int image) {
    ShaderArg arg;
    arg.kind = ShaderArg::Kind::storage;
    arg.image = image;
    return arg;
}

// Creates the device and then the command pool and the fence that all later submissions share.
ShaderHarness::ShaderHarness(bool synchronization)
    : environment(synchronization),
      gpu(std::make_unique<fg::Device>(lavapipeOptions())) {
    const fg::DeviceFunctions& vk = gpu->deviceFunctions;
    const VkCommandPoolCreateInfo poolInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
        .queueFamilyIndex = gpu->queueFamily,
    };
    fg::checkVk(vk.vkCreateCommandPool(gpu->device, &poolInfo, nullptr, &pool), "command pool");
    // Created without the signalled flag, since a fence must be unsignalled when it is passed to a
    // submit.
    const VkFenceCreateInfo fenceInfo{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fg::checkVk(vk.vkCreateFence(gpu->device, &fenceInfo, nullptr, &fence), "fence");
}

// Objects go before the device that owns them, and the wait comes first because none of them may
// be destroyed while the queue still uses it.
ShaderHarness::~ShaderHarness() {
    const fg::DeviceFunctions& vk = gpu->deviceFunctions;
    vk.vkDeviceWaitIdle(gpu->device);
    for (fg::Image& image : images)
        fg::destroyImage(*gpu, image);
    vk.vkDestroyFence(gpu->device, fence, nullptr);
    vk.vkDestroyCommandPool(gpu->device, pool, nullptr);
    gpu->destroy();
}

std::uint64_t ShaderHarness::byteSize(const fg::Image& image) const {
    // The first factor is widened so that the whole product is computed in 64 bits. A 12 x 8 image
    // with two 32-bit channels takes 12 * 8 * 2 * 4 = 768 bytes.
    return std::uint64_t{image.extent.width} * image.extent.height * channelCount(image.format) *
           bytesPerChannel(image.format);
}

VkExtent2D ShaderHarness::extent(int image) const {
    // A negative index turns into a very large one by the cast, so at() throws for it as it does
    // for an index past the end.
    return images.at(static_cast<std::size_t>(image)).extent;
}

// Returns a buffer that is already recording. The barrier at its start orders the new commands
// after everything submitted earlier to the same queue.
VkCommandBuffer ShaderHarness::begin() {
    VkCommandBuffer commandBuffer = gpu->beginOneShot(pool);
    fullBarrier(gpu->deviceFunctions, commandBuffer);
    return commandBuffer;
}

// Ends what begin started and blocks until the work is done. The buffer is freed here, so the
// caller must not use it again.
void ShaderHarness::submitAndWait(VkCommandBuffer commandBuffer) {
    const fg::DeviceFunctions& vk = gpu->deviceFunctions;
    fullBarrier(vk, commandBuffer);
    fg::checkVk(vk.vkEndCommandBuffer(commandBuffer), "end command buffer");
    const VkCommandBufferSubmitInfo bufferInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO,
        .commandBuffer = commandBuffer,
    };
    const VkSubmitInfo2 submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2,
        .commandBufferInfoCount = 1,
        .pCommandBufferInfos = &bufferInfo,
    };
    fg::checkVk(gpu->submit(1, &submit, fence), "submit");
    // The single fence is enough because no second submission starts before this wait. It is reset
    // right after, which makes it ready for the next call.
    fg::checkVk(vk.vkWaitForFences(gpu->device, 1, &fence, VK_TRUE, kWaitNs), "wait");
    fg::checkVk(vk.vkResetFences(gpu->device, 1, &fence), "reset fence");
    // Only after the wait, as a command buffer may not be freed while it is still pending.
    vk.vkFreeCommandBuffers(gpu->device, pool, 1, &commandBuffer);
}

// Returns the position in images as the id. Images are only removed by the destructor, so an id
// stays valid for the life of the harness.
int ShaderHarness::image(VkFormat format,
                         std::uint32_t width,
                         std::uint32_t height,
                         const std::vector<float>& values) {
    const fg::DeviceFunctions& vk = gpu->deviceFunctions;
    fg::Image record = fg::createImage(*gpu, {width, height}, format, false, false);
    // Stored at once, so the destructor destroys the image even if a later step here throws, for
    // instance on a wrong number of values.
    images.push_back(record);

    VkCommandBuffer commandBuffer = begin();
    // A new image has an undefined layout, and the copies and descriptors all state the general
    // one, so this transition must come before any of them.
    const VkImageMemoryBarrier2 toGeneral = fg::toGeneralLayout(record.image);
    const VkDependencyInfo dependency{
        .sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
        .imageMemoryBarrierCount = 1,
        .pImageMemoryBarriers = &toGeneral,
    };
    vk.vkCmdPipelineBarrier2(commandBuffer, &dependency);
    submitAndWait(commandBuffer);
    const int id = static_cast<int>(images.size() - 1);
    // Also needed when values is empty: the contents after the transition are undefined, and write
    // then fills the image with zeros.
    write(id, values);
    return id;
}

// Values are given per channel, interleaved, row after row. A 4 x 2 image with two channels needs
// 16 of them.
void ShaderHarness::write(int id, const std::vector<float>& values) {
    const fg::Image& target = images.at(static_cast<std::size_t>(id));
    const std::uint64_t count =
        std::uint64_t{target.extent.width} * target.extent.height * channelCount(target.format);
    // An empty list is allowed and means all zeros; a list of another wrong length throws before
    // the staging buffer is created.
    if (!values.empty() && values.size() != count)
        throw std::runtime_error("wrong number of values for the image");
    fg::StagingBuffer staging;
    staging.create(*gpu, byteSize(target));
    auto* bytes = static_cast<std::uint8_t*>(staging.mapped);
    // Provides the zeros for an empty list, for which the loop below does not run.
    std::memset(bytes, 0, byteSize(target));
    for (std::size_t i = 0; i < values.size(); ++i) {
        switch (bytesPerChannel(target.format)) {
        // The index counts channels, not pixels, so it equals the byte offset here and is scaled
        // by 2 or 4 in the other cases.
        case 1:
            bytes[i] = static_cast<std::uint8_t>(
                std::nearbyint(std::clamp(values[i], 0.0f, 1.0f) * 255.0f));
            break;
        case 2: {
            const std::uint16_t half = floatToHalf(values[i]);
            // Copies the two bytes rather than storing through a cast pointer, which would break
            // the aliasing rules.
            std::memcpy(bytes + 2 * i, &half, 2);
            break;
        }
        default:
            std::memcpy(bytes + 4 * i, &values[i], 4);
        }
    }
    VkCommandBuffer commandBuffer = begin();
    const VkBufferImageCopy region = fg::wholeImageRegion(target.extent);
    gpu->deviceFunctions.vkCmdCopyBufferToImage(commandBuffer, staging.buffer, target.image,
                                                VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    submitAndWait(commandBuffer);
    // The copy has finished by now, so the GPU no longer reads from the buffer.
    staging.destroy();
}

// Returns the channels in the same order that write takes them, converted back from the stored
// format.
std::vector<float> ShaderHarness::read(int id) {
    const fg::Image& source = images.at(static_cast<std::size_t>(id));
    fg::StagingBuffer staging;
    staging.create(*gpu, byteSize(source));
    VkCommandBuffer commandBuffer = begin();
    const VkBufferImageCopy region = fg::wholeImageRegion(source.extent);
    gpu->deviceFunctions.vkCmdCopyImageToBuffer(
        commandBuffer, source.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &region);
    // The mapped memory holds the pixels only after this wait, so the loop below must not move
    // above it.
    submitAndWait(commandBuffer);
    const std::size_t count = static_cast<std::size_t>(source.extent.width) * source.extent.height *
                              channelCount(source.format);
    std::vector<float> values(count);
    const auto* bytes = static_cast<const std::uint8_t*>(staging.mapped);
    for (std::size_t i = 0; i < count; ++i) {
        switch (bytesPerChannel(source.format)) {
        case 1:
            // The reverse of the scaling in write: 255 gives 1 and 128 gives about 0.502, the same
            // as quantise.
            values[i] = static_cast<float>(bytes[i]) / 255.0f;
            break;
        case 2: {
            std::uint16_t half = 0;
            std::memcpy(&half, bytes + 2 * i, 2);
            values[i] = halfToFloat(half);
            break;
        }
        default:
            std::memcpy(&values[i], bytes + 4 * i, 4);
        }
    }
    staging.destroy();
    return values;
}

// Arguments are matched to shader bindings by position. Descriptor pool, set and uniform buffer
// exist for this call alone, so calls do not influence each other except through the images.
void ShaderHarness::dispatch(const std::string& pipeline, const std::vector<ShaderArg>& args) {
    const fg::DeviceFunctions& vk = gpu->deviceFunctions;
    const VkDevice dev = gpu->device;

    std::vector<fg::Binding> bindings;
    // Taken from the storage image, as the dispatch has to cover the image it writes; with several
    // storage arguments the last would decide.
    VkExtent2D extent = {0, 0};
    // Two words of data and two zeros, the layout the context writes to its uniform slots. The
    // float is copied as bits into the second word.
    std::uint32_t uniformWords[4] = {0, 0, 0, 0};
    for (const ShaderArg& arg : args) {
        fg::Binding binding;
        switch (arg.kind) {
        case ShaderArg::Kind::uniform:
            binding.kind = fg::DescriptorKind::uniformBuffer;
            uniformWords[0] = arg.hdrMode;
            std::memcpy(&uniformWords[1], &arg.t, 4);
            break;
        case ShaderArg::Kind::sampler:
            binding.kind = fg::DescriptorKind::sampler;
            binding.sampler = gpu->edgeSampler;
            break;
        case ShaderArg::Kind::sampled:
            binding.kind = fg::DescriptorKind::sampledImage;
            // Without this test -1 would be converted to a huge index and throw; skipping the
            // assignment leaves the default null view.
            if (arg.image >= 0)
                binding.view = images.at(static_cast<std::size_t>(arg.image)).view;
            break;
        case ShaderArg::Kind::storage:
            binding.kind = fg::DescriptorKind::storageImage;
            binding.view = images.at(static_cast<std::size_t>(arg.image)).view;
            extent = images.at(static_cast<std::size_t>(arg.image)).extent;
            break;
        }
        bindings.push_back(binding);
    }
    std::vector<fg::Pass> passes;
    // Checks the arguments against the shader and throws on a mismatch. It comes before the pool
    // and the buffer are created, so there is nothing to release at that point.
    gpu->addPass(passes, pipeline, bindings, extent.width, extent.height);
    const fg::Pass& pass = passes.front();

    // A host-visible uniform buffer for this dispatch only.
    fg::StagingBuffer uniform;
    // Created for every pipeline, also for those without a uniform binding, where no descriptor
    // refers to it.
    uniform.create(*gpu, 16, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    std::memcpy(uniform.mapped, uniformWords, sizeof(uniformWords));

    // Enough for the largest argument list, that of flow.interp with one uniform buffer, one
    // sampler, seven sampled images and one storage image. A shader with more bindings of a kind
    // needs larger counts here.
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
        {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 8},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
    };
    const VkDescriptorPoolCreateInfo poolInfo{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
        .maxSets = 1,
        .poolSizeCount = 4,
        .pPoolSizes = sizes,
    };
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    fg::checkVk(vk.vkCreateDescriptorPool(dev, &poolInfo, nullptr, &descriptorPool),
                "descriptor pool");
    const VkDescriptorSetAllocateInfo setInfo{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
        .descriptorPool = descriptorPool,
        .descriptorSetCount = 1,
        .pSetLayouts = &pass.pipeline->setLayout,
    };
    VkDescriptorSet set = VK_NULL_HANDLE;
    fg::checkVk(vk.vkAllocateDescriptorSets(dev, &setInfo, &set), "descriptor set");

    // Sized in advance because each write keeps a pointer to its element; growing the vector in
    // the loop would leave earlier pointers dangling.
    std::vector<VkDescriptorImageInfo> imageInfos(pass.bindings.size());
    const VkDescriptorBufferInfo uniformInfo{uniform.buffer, 0, 16};
    std::vector<VkWriteDescriptorSet> writes;
    for (std::size_t i = 0; i < pass.bindings.size(); ++i) {
        const fg::Binding& binding = pass.bindings[i];
        // The binding number is the position in the list, which agrees with the numbering of
        // makeShaderBindings.
        VkWriteDescriptorSet write{
            .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
            .dstSet = set,
            .dstBinding = static_cast<std::uint32_t>(i),
            .descriptorCount = 1,
            .descriptorType = fg::descriptorType(binding.kind),
        };
        if (binding.kind == fg::DescriptorKind::uniformBuffer) {
            write.pBufferInfo = &uniformInfo;
        } else {
            // Vulkan reads only the fields that suit the descriptor type: a sampler ignores view
            // and layout, an image ignores the sampler. The general layout must match the one the
            // images are kept in.
            imageInfos[i] = VkDescriptorImageInfo{binding.sampler, binding.view,
                                                  binding.kind == fg::DescriptorKind::sampler
                                                      ? VK_IMAGE_LAYOUT_UNDEFINED
                                                      : VK_IMAGE_LAYOUT_GENERAL};
            write.pImageInfo = &imageInfos[i];
        }
        writes.push_back(write);
    }
    // Has to happen before the set is bound and while imageInfos and uniformInfo are alive; Vulkan
    // copies the data during the call.
    vk.vkUpdateDescriptorSets(dev, static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
                              nullptr);

    VkCommandBuffer commandBuffer = begin();
    vk.vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline->pipeline);
    vk.vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                               pass.pipeline->pipelineLayout, 0, 1, &set, 0, nullptr);
    vk.vkCmdDispatch(commandBuffer, pass.groupsX, pass.groupsY, 1);
    submitAndWait(commandBuffer);

    // Destroying the pool also frees the set. Both it and the uniform buffer were in use by the
    // dispatch, so they may go only after submitAndWait has returned.
    vk.vkDestroyDescriptorPool(dev, descriptorPool, nullptr);
    uniform.destroy();
}

} // namespace corvane::test

// Recording the pass lists once into the command buffers of the six ring slots.

#include "engine/context.h"
#include "engine/vulkan_error.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace corvane::fg {

namespace {

// Size of the profile query pool. Query 0 holds the start, which leaves 127 for passes.
constexpr std::uint32_t kProfileQueries = 128;

// Diagnostic variables count as set whenever present, even when empty.
const char* presentVariable(const char* name) {
    return std::getenv(name);
}

bool contains(const std::vector<VkImageView>& views, VkImageView view) {
    return std::find(views.begin(), views.end(), view) != views.end();
}

VkMemoryBarrier2 memoryBarrier(VkPipelineStageFlags2 srcStage,
                               VkAccessFlags2 srcAccess,
                               VkPipelineStageFlags2 dstStage,
                               VkAccessFlags2 dstAccess) {
    return VkMemoryBarrier2{
        .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2,
        .srcStageMask = srcStage,
        .srcAccessMask = srcAccess,
        .dstStageMask = dstStage,
        .dstAccessMask = dstAccess,
    };
}

// Only the pointer is stored, so the barrier must outlive every use of the result;
// recordCommandBuffers keeps all three in locals until recording ends.
VkDependencyInfo dependency(const VkMemoryBarrier2* barrier) {
    return VkDependencyInfo{
        .sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
        .dependencyFlags = 0,
        .memoryBarrierCount = 1,
        .pMemoryBarriers = barrier,
    };
}

} // namespace

// Records one pass list with a fixed barrier at entry and exit and a barrier between passes
// only where a pass depends on what an earlier pass of the list wrote.
struct PassRecorder {
    const DeviceFunctions* functions = nullptr;
    VkDependencyInfo entry = {};
    VkDependencyInfo hazard = {};
    VkDependencyInfo exit = {};
    bool profile = false;
    // The context's profile queries and their labels, written while profile is set.
    VkQueryPool profileQueryPool = VK_NULL_HANDLE;
    // Entry i names query i. Must be set even when profile is off, since recordPasses dereferences
    // it regardless.
    std::vector<std::string>* profileLabels = nullptr;

    void recordPasses(VkCommandBuffer commandBuffer, const std::vector<Pass>& passList);
};

void PassRecorder::recordPasses(VkCommandBuffer commandBuffer, const std::vector<Pass>& passList) {
    const DeviceFunctions& vk = *functions;
    vk.vkCmdPipelineBarrier2(commandBuffer, &entry);
    std::vector<std::string>& labels = *profileLabels;
    // Empty labels mark the first profiled list, which resets the pool and writes query 0; a later
    // one carries on after the queries already taken.
    if (profile && labels.empty()) {
        vk.vkCmdResetQueryPool(commandBuffer, profileQueryPool, 0, kProfileQueries);
        vk.vkCmdWriteTimestamp2(commandBuffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                profileQueryPool, 0);
        labels.emplace_back("start");
    }
    const char* skip = presentVariable("CORVANE_SKIP");
    std::vector<VkImageView> written;
    std::vector<VkImageView> read;
    for (const Pass& pass : passList) {
        const std::string width =
            std::to_string(std::uint64_t{pass.groupsX} * pass.pipeline->workGroupSize[0]);
        if (skip != nullptr) {
            // CORVANE_SKIP is matched as a substring of, for example, "flow.down 480x", so it can
            // name a pipeline or a single width. An empty value matches every key and skips all
            // passes. A skipped pass is left out of the hazard tracking too.
            const std::string key = pass.name + " " + width + "x";
            if (key.find(skip) != std::string::npos)
                continue;
        }
        // A barrier is needed for reading or writing an image written since the last one, and for
        // writing an image read since then; two reads need none. flow.down at level 1 reads the
        // freshly written level 0 and gets one, level 2 reads level 0 again and does not, level 3
        // reads level 2 and does.
        bool depends = false;
        for (const Binding& binding : pass.bindings) {
            if (binding.view == VK_NULL_HANDLE)
                continue;
            if (binding.kind == DescriptorKind::sampledImage && contains(written, binding.view))
                depends = true;
            if (binding.kind == DescriptorKind::storageImage &&
                (contains(written, binding.view) || contains(read, binding.view)))
                depends = true;
        }
        if (depends) {
            vk.vkCmdPipelineBarrier2(commandBuffer, &hazard);
            // The hazard barrier covers every earlier dispatch, whatever its images, so tracking
            // starts afresh.
            written.clear();
            read.clear();
        }
        // Noted after the possible clear, or this pass's own accesses would be lost to the passes
        // that follow.
        for (const Binding& binding : pass.bindings) {
            if (binding.view == VK_NULL_HANDLE)
                continue;
            if (binding.kind == DescriptorKind::sampledImage)
                read.push_back(binding.view);
            else if (binding.kind == DescriptorKind::storageImage)
                written.push_back(binding.view);
        }
        vk.vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                             pass.pipeline->pipeline);
        vk.vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                                   pass.pipeline->pipelineLayout, 0, 1, &pass.descriptorSet, 0,
                                   nullptr);
        vk.vkCmdDispatch(commandBuffer, pass.groupsX, pass.groupsY, 1);
        // Profiling puts a barrier after each dispatch so that passes do not overlap and the gap
        // between two neighbouring queries belongs to one pass. labels.size() is the next free
        // query; once all 128 are used, further passes run unmeasured.
        if (profile && labels.size() < kProfileQueries) {
            vk.vkCmdPipelineBarrier2(commandBuffer, &hazard);
            vk.vkCmdWriteTimestamp2(commandBuffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                    profileQueryPool,
                                    static_cast<std::uint32_t>(labels.size()));
            labels.push_back(
                pass.name + " " + width + "x" +
                std::to_string(std::uint64_t{pass.groupsY} * pass.pipeline->workGroupSize[1]));
            written.clear();
            read.clear();
        }
    }
    vk.vkCmdPipelineBarrier2(commandBuffer, &exit);
}

// Records each list once for repeated submission. The pass lists and their descriptor sets must be
// complete before this runs, because their handles go into the commands.
void Context::recordCommandBuffers() {
    const DeviceFunctions& vk = device->deviceFunctions;
    const VkDevice dev = device->device;
    if (presentVariable("CORVANE_GPU_PROFILE") != nullptr && timingQueryPool != VK_NULL_HANDLE &&
        profileQueryPool == VK_NULL_HANDLE) {
        const VkQueryPoolCreateInfo queryInfo{
            .sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO,
            .queryType = VK_QUERY_TYPE_TIMESTAMP,
            .queryCount = kProfileQueries,
        };
        checkVk(vk.vkCreateQueryPool(dev, &queryInfo, nullptr, &profileQueryPool),
                "profile query pool");
    }
    const std::uint32_t g = generatedFrames;
    // One pre-pass buffer and g main buffers per ring slot, so g = 3 makes 24; next hands them out
    // in that order.
    std::vector<VkCommandBuffer> buffers(kRingSlots * (g + 1));
    const VkCommandBufferAllocateInfo allocateInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .commandPool = commandPool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = static_cast<std::uint32_t>(buffers.size()),
    };
    checkVk(vk.vkAllocateCommandBuffers(dev, &allocateInfo, buffers.data()), "command buffers");

    const VkMemoryBarrier2 entryBarrier =
        memoryBarrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
    // Writing after a read needs only the ordering of the stages, so no read access is listed on
    // the source side.
    const VkMemoryBarrier2 hazardBarrier =
        memoryBarrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
    const VkMemoryBarrier2 exitBarrier =
        memoryBarrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                      VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    PassRecorder recorder;
    recorder.functions = &vk;
    recorder.entry = dependency(&entryBarrier);
    recorder.hazard = dependency(&hazardBarrier);
    recorder.exit = dependency(&exitBarrier);
    recorder.profileQueryPool = profileQueryPool;
    recorder.profileLabels = &profileLabels;

    // No one-time flag, so the buffers may be submitted repeatedly; without the simultaneous-use
    // flag, a buffer must have finished before it is submitted again.
    const VkCommandBufferBeginInfo beginInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .flags = 0,
        .pInheritanceInfo = nullptr,
    };
    std::size_t next = 0;
    for (std::uint32_t s = 0; s < kRingSlots; ++s) {
        VkCommandBuffer pre = buffers[next++];
        preBuffers[s] = pre;
        checkVk(vk.vkBeginCommandBuffer(pre, &beginInfo), "begin pre-pass");
        // Each slot owns queries 2s and 2s + 1, so slot 2 uses 4 and 5. Both are reset here, so
        // the pre-pass has to run before the main buffers of its slot.
        if (timingQueryPool != VK_NULL_HANDLE) {
            vk.vkCmdResetQueryPool(pre, timingQueryPool, 2 * s, 2);
            vk.vkCmdWriteTimestamp2(pre, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, timingQueryPool,
                                    2 * s);
        }
        // Only ring slot 0 is profiled, its pre-pass here and its first main list below, both into
        // the same labels.
        recorder.profile = profileQueryPool != VK_NULL_HANDLE && s == 0;
        recorder.recordPasses(pre, preLists[s]);
        checkVk(vk.vkEndCommandBuffer(pre), "record pre-pass");

        mainBuffers[s].resize(g);
        for (std::uint32_t i = 0; i < g; ++i) {
            VkCommandBuffer main = buffers[next++];
            mainBuffers[s][i] = main;
            checkVk(vk.vkBeginCommandBuffer(main, &beginInfo), "begin main pass");
            recorder.profile = profileQueryPool != VK_NULL_HANDLE && s == 0 && i == 0;
            recorder.recordPasses(main, mainLists[s][i]);
            // Only the last generated frame closes the interval that the pre-pass opened: with g =
            // 3 that is i = 2.
            if (timingQueryPool != VK_NULL_HANDLE && i == g - 1)
                vk.vkCmdWriteTimestamp2(main, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT,
                                        timingQueryPool, 2 * s + 1);
            checkVk(vk.vkEndCommandBuffer(main), "record main pass");
        }
    }
}

} // namespace corvane::fg

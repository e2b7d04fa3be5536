/*
 * Replaces entries of a device's function table with wrappers that note calls in the installed log
 * and then pass them to the saved originals; image view creation can instead be made to fail. The
 * wrappers are plain functions with Vulkan's signatures and carry no object, so they reach the log
 * through a file-wide pointer, which limits the program to one log at a time. Binding a pipeline
 * adds no command but leaves its name for the dispatches that follow in the same command buffer.
 * Nothing here locks, so wrapped calls must not overlap between threads.
 */
#include "tests/engine/command_log.h"

#include <cstring>
#include <map>
#include <stdexcept>

namespace corvane::test {
namespace {

// Set by the constructor and cleared by the destructor. The wrappers use it unchecked, so a
// wrapper pointer copied out of the table must not be called once the log is gone.
CommandLog* active = nullptr;
// Name of the pipeline last bound in each command buffer, kept here because vkCmdDispatch does not
// say which pipeline it runs.
std::map<VkCommandBuffer, std::string> bound;

// Searches the device's pipelines by handle, since a bind call carries no name. A pipeline has to
// be registered there before it is bound, otherwise it is logged as "?".
std::string pipelineName(VkPipeline pipeline) {
    for (const auto& [name, entry] : active->device.pipelines) {
        if (entry.pipeline == pipeline)
            return name;
    }
    return "?";
}

// Command buffer handles come back after a free: a new recording starts a new history.
VKAPI_ATTR VkResult VKAPI_CALL beginCommandBuffer(VkCommandBuffer commandBuffer,
                                                  const VkCommandBufferBeginInfo* info) {
    // Freeing a command buffer leaves its commands in the log, so they can still be read until the
    // handle is recorded again. Without this step commandsOf would return the old and new
    // recordings joined together.
    std::erase_if(active->commands,
                  [&](const Command& command) { return command.commandBuffer == commandBuffer; });
    return active->real.vkBeginCommandBuffer(commandBuffer, info);
}

VKAPI_ATTR void VKAPI_CALL cmdPipelineBarrier2(VkCommandBuffer commandBuffer,
                                               const VkDependencyInfo* info) {
    Command command{.kind = Command::barrier};
    command.commandBuffer = commandBuffer;
    command.memoryBarriers = info->memoryBarrierCount;
    command.imageBarriers = info->imageMemoryBarrierCount;
    // Keeps the first memory barrier alone; memoryBarriers tells whether there were more. The
    // check matters because the array pointer may be null when the count is 0.
    if (info->memoryBarrierCount > 0)
        command.memory = info->pMemoryBarriers[0];
    // Copied because the caller's array need only live for the duration of the call. Any pNext
    // pointers inside the copies still refer to the caller's memory and must not be followed
    // later.
    command.images.assign(info->pImageMemoryBarriers,
                          info->pImageMemoryBarriers + info->imageMemoryBarrierCount);
    // A barrier with image barriers goes into both lists: this copy outlasts a new recording, the
    // one in commands does not.
    if (!command.images.empty())
        active->imageCommands.push_back(command);
    active->commands.push_back(command);
    active->real.vkCmdPipelineBarrier2(commandBuffer, info);
}

VKAPI_ATTR void VKAPI_CALL cmdBindPipeline(VkCommandBuffer commandBuffer,
                                           VkPipelineBindPoint point,
                                           VkPipeline pipeline) {
    // Resolved now rather than at the dispatch, so each dispatch logs the name found at the time
    // of binding. The bind point is forwarded but not noted.
    bound[commandBuffer] = pipelineName(pipeline);
    active->real.vkCmdBindPipeline(commandBuffer, point, pipeline);
}

VKAPI_ATTR void VKAPI_CALL cmdDispatch(VkCommandBuffer commandBuffer,
                                       std::uint32_t x,
                                       std::uint32_t y,
                                       std::uint32_t z) {
    Command command{.kind = Command::dispatch};
    command.commandBuffer = commandBuffer;
    // Without an earlier bind in this command buffer, operator[] adds an empty name, which differs
    // from the "?" of an unknown pipeline. The z group count is forwarded but not logged.
    command.pipeline = bound[commandBuffer];
    command.groupsX = x;
    command.groupsY = y;
    active->commands.push_back(command);
    active->real.vkCmdDispatch(commandBuffer, x, y, z);
}

VKAPI_ATTR void VKAPI_CALL cmdWriteTimestamp2(VkCommandBuffer commandBuffer,
                                              VkPipelineStageFlags2 stage,
                                              VkQueryPool pool,
                                              std::uint32_t query) {
    Command command{.kind = Command::timestamp};
    command.commandBuffer = commandBuffer;
    command.pool = pool;
    command.query = query;
    command.stage = stage;
    active->commands.push_back(command);
    active->real.vkCmdWriteTimestamp2(commandBuffer, stage, pool, query);
}

VKAPI_ATTR void VKAPI_CALL cmdResetQueryPool(VkCommandBuffer commandBuffer,
                                             VkQueryPool pool,
                                             std::uint32_t first,
                                             std::uint32_t count) {
    Command command{.kind = Command::resetQueries};
    command.commandBuffer = commandBuffer;
    command.pool = pool;
    // For a reset, query is the first of count queries: first 4 with count 2 covers queries 4 and
    // 5. A timestamp leaves count at 0.
    command.query = first;
    command.count = count;
    active->commands.push_back(command);
    active->real.vkCmdResetQueryPool(commandBuffer, pool, first, count);
}

VKAPI_ATTR void VKAPI_CALL cmdClearColorImage(VkCommandBuffer commandBuffer,
                                              VkImage image,
                                              VkImageLayout layout,
                                              const VkClearColorValue* colour,
                                              std::uint32_t rangeCount,
                                              const VkImageSubresourceRange* ranges) {
    Command command{.kind = Command::clear};
    command.commandBuffer = commandBuffer;
    command.image = image;
    command.layout = layout;
    const VkClearColorValue zero{};
    // Compares all 16 bytes of the union, so the test holds whether the colour is meant as float,
    // signed or unsigned. A float -0.0 has its sign bit set and does not count as zero.
    command.zeroColour = std::memcmp(colour, &zero, sizeof(zero)) == 0;
    command.ranges.assign(ranges, ranges + rangeCount);
    active->imageCommands.push_back(command);
    active->commands.push_back(command);
    active->real.vkCmdClearColorImage(commandBuffer, image, layout, colour, rangeCount, ranges);
}

// Flattens waits or signals into plain values that outlive the submit call. With a count of 0 the
// pointer is not touched, so it may be null.
std::vector<SemaphoreValue> values(std::uint32_t count, const VkSemaphoreSubmitInfo* infos) {
    std::vector<SemaphoreValue> result;
    for (std::uint32_t i = 0; i < count; ++i)
        result.push_back({infos[i].semaphore, infos[i].value, infos[i].stageMask});
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL queueSubmit2(VkQueue queue,
                                            std::uint32_t count,
                                            const VkSubmitInfo2* submits,
                                            VkFence fence) {
    // One Submission per vkQueueSubmit2 call, with its batches in submit order. A call without
    // batches, such as one that just signals a fence, is logged too.
    Submission submission;
    submission.fence = fence != VK_NULL_HANDLE;
    for (std::uint32_t i = 0; i < count; ++i) {
        Batch batch;
        for (std::uint32_t j = 0; j < submits[i].commandBufferInfoCount; ++j)
            batch.commandBuffers.push_back(submits[i].pCommandBufferInfos[j].commandBuffer);
        batch.waits = values(submits[i].waitSemaphoreInfoCount, submits[i].pWaitSemaphoreInfos);
        batch.signals =
            values(submits[i].signalSemaphoreInfoCount, submits[i].pSignalSemaphoreInfos);
        submission.batches.push_back(batch);
    }
    // Logged before forwarding, so a submission that the driver rejects also appears.
    active->submissions.push_back(submission);
    return active->real.vkQueueSubmit2(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL waitSemaphores(VkDevice device,
                                              const VkSemaphoreWaitInfo* info,
                                              std::uint64_t timeout) {
    // Semaphores and values are parallel arrays, joined here into pairs. They are noted before the
    // wait, so one that times out is recorded as well.
    for (std::uint32_t i = 0; i < info->semaphoreCount; ++i)
        active->hostWaits.emplace_back(info->pSemaphores[i], info->pValues[i]);
    return active->real.vkWaitSemaphores(device, info, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL createDescriptorPool(VkDevice device,
                                                    const VkDescriptorPoolCreateInfo* info,
                                                    const VkAllocationCallbacks* allocator,
                                                    VkDescriptorPool* pool) {
    active->descriptorPools.push_back(*info);
    // The create info saved above still points at the caller's size array, which may be gone
    // afterwards. Read the sizes from this copy, stored at the same index as its create info.
    active->descriptorPoolSizes.emplace_back(info->pPoolSizes,
                                             info->pPoolSizes + info->poolSizeCount);
    ++active->vulkanObjectsCreated;
    return active->real.vkCreateDescriptorPool(device, info, allocator, pool);
}

VKAPI_ATTR VkResult VKAPI_CALL allocateCommandBuffers(VkDevice device,
                                                      const VkCommandBufferAllocateInfo* info,
                                                      VkCommandBuffer* buffers) {
    // Forwarded first because a failed allocation must not raise the live count. Vulkan allocates
    // all the requested buffers or none, so the whole count is added on success.
    const VkResult result = active->real.vkAllocateCommandBuffers(device, info, buffers);
    if (result == VK_SUCCESS)
        active->liveCommandBuffers += info->commandBufferCount;
    return result;
}

VKAPI_ATTR void VKAPI_CALL freeCommandBuffers(VkDevice device,
                                              VkCommandPool pool,
                                              std::uint32_t count,
                                              const VkCommandBuffer* buffers) {
    // Buffers released by destroying their pool do not pass through here and stay in the count.
    active->liveCommandBuffers -= count;
    active->real.vkFreeCommandBuffers(device, pool, count, buffers);
}

VKAPI_ATTR VkResult VKAPI_CALL createImage(VkDevice device,
                                           const VkImageCreateInfo* info,
                                           const VkAllocationCallbacks* allocator,
                                           VkImage* image) {
    // Counted before the real call, so failed creations are included.
    ++active->imagesCreated;
    ++active->vulkanObjectsCreated;
    return active->real.vkCreateImage(device, info, allocator, image);
}

VKAPI_ATTR void VKAPI_CALL destroyImage(VkDevice device,
                                        VkImage image,
                                        const VkAllocationCallbacks* allocator) {
    // Destroying a null handle is legal and does nothing; counting it would make the destroyed
    // total exceed the images really released.
    if (image != VK_NULL_HANDLE)
        ++active->imagesDestroyed;
    active->real.vkDestroyImage(device, image, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL createImageView(VkDevice device,
                                               const VkImageViewCreateInfo* info,
                                               const VkAllocationCallbacks* allocator,
                                               VkImageView* view) {
    // Testing for 0 before counting down lets exactly the set number of calls through. With 2, two
    // calls are forwarded while the counter goes to 1 and then 0; every later call fails without
    // reaching the driver until the field is changed. At -1 neither branch applies.
    if (active->failImageViewAfter == 0)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    if (active->failImageViewAfter > 0)
        --active->failImageViewAfter;
    return active->real.vkCreateImageView(device, info, allocator, view);
}

VKAPI_ATTR VkResult VKAPI_CALL createBuffer(VkDevice device,
                                            const VkBufferCreateInfo* info,
                                            const VkAllocationCallbacks* allocator,
                                            VkBuffer* buffer) {
    ++active->vulkanObjectsCreated;
    return active->real.vkCreateBuffer(device, info, allocator, buffer);
}

VKAPI_ATTR VkResult VKAPI_CALL createSemaphore(VkDevice device,
                                               const VkSemaphoreCreateInfo* info,
                                               const VkAllocationCallbacks* allocator,
                                               VkSemaphore* semaphore) {
    // Adds to the same total as buffers, images and descriptor pools. Image views are left out of
    // it.
    ++active->vulkanObjectsCreated;
    return active->real.vkCreateSemaphore(device, info, allocator, semaphore);
}

} // namespace

// Copies the table into real before any entry is replaced; otherwise the wrappers would forward to
// themselves. A second log throws before touching the table, so the first one keeps working.
CommandLog::CommandLog(fg::Device& owner) : device(owner), real(owner.deviceFunctions) {
    if (active != nullptr)
        throw std::logic_error("one command log at a time");
    // Set before the entries are replaced, so no wrapper can run while the pointer is null.
    active = this;
    // Must be a reference: the wrappers have to land in the device's own table, not in a copy.
    fg::DeviceFunctions& vk = device.deviceFunctions;
    vk.vkBeginCommandBuffer = beginCommandBuffer;
    vk.vkCmdPipelineBarrier2 = cmdPipelineBarrier2;
    vk.vkCmdBindPipeline = cmdBindPipeline;
    vk.vkCmdDispatch = cmdDispatch;
    vk.vkCmdWriteTimestamp2 = cmdWriteTimestamp2;
    vk.vkCmdResetQueryPool = cmdResetQueryPool;
    vk.vkCmdClearColorImage = cmdClearColorImage;
    vk.vkQueueSubmit2 = queueSubmit2;
    vk.vkWaitSemaphores = waitSemaphores;
    vk.vkCreateDescriptorPool = createDescriptorPool;
    vk.vkAllocateCommandBuffers = allocateCommandBuffers;
    vk.vkFreeCommandBuffers = freeCommandBuffers;
    vk.vkCreateImage = createImage;
    vk.vkDestroyImage = destroyImage;
    vk.vkCreateImageView = createImageView;
    vk.vkCreateBuffer = createBuffer;
    vk.vkCreateSemaphore = createSemaphore;
}

CommandLog::~CommandLog() {
    // Puts back the whole table, which also undoes other changes made to it during the log's life.
    // The device must still exist here, as the log holds just a reference.
    device.deviceFunctions = real;
    // Handles can be reused, so names left behind could show up in a later log.
    bound.clear();
    active = nullptr;
}

// Filters the shared list, which holds the commands of all buffers in call order. The result is a
// copy that stays valid when the buffer is recorded again, and is empty for a handle with no
// logged commands.
std::vector<Command> CommandLog::commandsOf(VkCommandBuffer commandBuffer) const {
    std::vector<Command> result;
    for (const Command& command : commands) {
        if (command.commandBuffer == commandBuffer)
            result.push_back(command);
    }
    return result;
}

} // namespace corvane::test

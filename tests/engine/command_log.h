#pragma once

// Records what a context hands to Vulkan by wrapping entries of the device's function table:
// the wrappers log each call and forward it to the real function. Install it before the
// context is built, so recording and submission go through it.

#include "engine/device.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

struct Command {
    enum Kind {
        barrier,
        dispatch,
        timestamp,
        resetQueries,
        clear
    } kind;

    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    std::string pipeline; // dispatch: the bound pipeline's name
    std::uint32_t groupsX = 0, groupsY = 0;
    VkMemoryBarrier2 memory = {}; // barrier: its one memory barrier
    std::uint32_t memoryBarriers = 0;
    std::uint32_t imageBarriers = 0;
    std::vector<VkImageMemoryBarrier2> images; // barrier: its image barriers
    VkImage image = VK_NULL_HANDLE;            // clear: the image, its layout and range
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    bool zeroColour = false;
    std::vector<VkImageSubresourceRange> ranges;
    VkQueryPool pool = VK_NULL_HANDLE; // timestamp, resetQueries
    std::uint32_t query = 0, count = 0;
    VkPipelineStageFlags2 stage = 0;
};

struct SemaphoreValue {
    VkSemaphore semaphore;
    std::uint64_t value;
    VkPipelineStageFlags2 stage;
};

struct Batch {
    std::vector<VkCommandBuffer> commandBuffers;
    std::vector<SemaphoreValue> waits;
    std::vector<SemaphoreValue> signals;
};

struct Submission {
    std::vector<Batch> batches;
    bool fence = false;
};

class CommandLog {
public:
    explicit CommandLog(fg::Device& device);
    ~CommandLog();
    CommandLog(const CommandLog&) = delete;
    CommandLog& operator=(const CommandLog&) = delete;

    // The commands recorded into one command buffer, in order.
    std::vector<Command> commandsOf(VkCommandBuffer commandBuffer) const;

    // Fails the next calls of vkCreateImageView after `after` successful ones (-1: never).
    int failImageViewAfter = -1;

    fg::Device& device;
    fg::DeviceFunctions real;
    std::vector<Command> commands;
    // Barriers with image barriers and image clears, kept when their command buffer is freed
    // or recorded again (only the set-up's one-shot records them).
    std::vector<Command> imageCommands;
    std::vector<Submission> submissions;
    std::vector<std::pair<VkSemaphore, std::uint64_t>> hostWaits;
    std::vector<VkDescriptorPoolCreateInfo> descriptorPools;
    std::vector<std::vector<VkDescriptorPoolSize>> descriptorPoolSizes;
    std::int64_t liveCommandBuffers = 0; // allocated minus freed one by one
    int imagesCreated = 0, imagesDestroyed = 0;
    int vulkanObjectsCreated = 0; // buffers, images, semaphores, pools, fences
};

} // namespace corvane::test

// The per-frame protocol: upload, generate, read back, over two timeline semaphores.

#include "engine/context.h"
#include "engine/vulkan_error.h"

#include <cstring>
#include <stdexcept>

namespace corvane::fg {

namespace {

// Both limits are in nanoseconds: 5 s for the whole previous frame to end in testUpload, 1 s in
// generate for the frame that last used the same ring slot.
constexpr std::uint64_t kPreviousFrameTimeoutNs = 5'000'000'000ull;
constexpr std::uint64_t kUniformSlotTimeoutNs = 1'000'000'000ull;

// Returns 0 for a format outside the list, which readback turns into an error instead of sizing a
// buffer wrongly.
std::uint32_t bytesPerPixel(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
    case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
        return 4;
    default:
        return 0;
    }
}

} // namespace

// Fills the input image of frame n and signals base(n) + 1, the value the first batch of
// generate(n) waits for. The size check also bounds the memcpy into the staging buffer: at 1920 x
// 1080 exactly 8,294,400 bytes are accepted.
void Context::testUpload(std::uint64_t n, const std::vector<std::uint8_t>& bytes) {
    checkUsable();
    const std::uint64_t frameBytes = std::uint64_t{extent.width} * extent.height * 4;
    if (frameFormat != VK_FORMAT_R8G8B8A8_UNORM || bytes.size() != frameBytes)
        throw std::runtime_error("testUpload expects tightly packed RGBA8 at the context size");
    // base(n) is reached when frame n - 1 ends, so generate(n - 1) must have been submitted or
    // this wait runs into its timeout. It also keeps the timeline rising: base(n) + 1 must not be
    // signalled while lower values of frame n - 1 are still to come.
    if (n > 0)
        waitForProgress(base(n), kPreviousFrameTimeoutNs, "wait for previous frame");
    StagingBuffer staging;
    staging.create(*device, frameBytes);
    try {
        std::memcpy(staging.mapped, bytes.data(), bytes.size());
        const VkCommandBuffer commandBuffer = device->beginOneShot(commandPool);
        const VkBufferImageCopy region = wholeImageRegion(extent);
        // The two inputs alternate: frame 7 overwrites inputs[1] and leaves the picture of frame 6
        // in inputs[0].
        device->deviceFunctions.vkCmdCopyBufferToImage(commandBuffer, staging.buffer,
                                                       inputs[n % 2].image, VK_IMAGE_LAYOUT_GENERAL,
                                                       1, &region);
        const VkSemaphoreSubmitInfo signal{
            .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
            .semaphore = progressSemaphore,
            .value = base(n) + 1,
            .stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
            .deviceIndex = 0,
        };
        submitOneShot(commandBuffer, nullptr, &signal);
    } catch (...) {
        // An error can leave the copy pending, and Vulkan forbids destroying a buffer still in
        // use, so this path goes through keepOrDestroy rather than destroy().
        keepOrDestroy(staging);
        throw;
    }
    staging.destroy();
}

// Submits one preparation batch and one batch per generated frame, then returns without waiting
// for them. With generatedFrames = 3 and count = 3, the upload gives base(n) + 1, the generated
// frames base(n) + 2, + 3 and + 4, and the last of these ends the frame. times may be null, which
// leaves the uniforms as they are; otherwise it must hold count values.
void Context::generate(std::uint64_t n, std::uint32_t count, const float* times) {
    checkUsable();
    if (n != nextFrame)
        throw std::runtime_error("frames must be submitted in order");
    if (count > generatedFrames)
        throw std::runtime_error("more generated frames requested than the context has");
    const DeviceFunctions& vk = device->deviceFunctions;
    const std::uint32_t s = static_cast<std::uint32_t>(n % kRingSlots);

    // Some drivers (lavapipe) wait for the device to go idle inside vkGetQueryPoolResults even
    // without the wait flag: with a batch of this context still waiting for an upload or the
    // consumer, the read would block for as long as that wait lasts. In frame order
    // testUpload(n) has already waited for frame n - 1, so the check costs no measurement.
    std::uint64_t progress = 0;
    // Before frame kRingSlots - 1 the slot read below has not run yet. Progress at base(n) means
    // every earlier frame has ended, so no batch of theirs is left waiting.
    const bool settled =
        timingQueryPool != VK_NULL_HANDLE && n >= kRingSlots - 1 &&
        vk.vkGetSemaphoreCounterValue(device->device, progressSemaphore, &progress) == VK_SUCCESS &&
        progress >= base(n);
    if (settled) {
        // Ring slot (n + 1) mod kRingSlots last ran frame n - 5: read without waiting, so
        // measuring never stalls; a frame that is not complete yet just leaves the old value.
        const std::uint32_t r = static_cast<std::uint32_t>((n + 1) % kRingSlots);
        std::uint64_t ticks[2] = {};
        const VkResult result =
            vk.vkGetQueryPoolResults(device->device, timingQueryPool, 2 * r, 2, sizeof(ticks),
                                     ticks, sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT);
        // The subtraction is unsigned, so an end not after its start would give a huge time.
        // timestampPeriod is nanoseconds per tick: 2,000,000 ticks at 1 ns make 2 ms.
        if (result == VK_SUCCESS && ticks[1] > ticks[0])
            lastGpuMs = static_cast<double>(ticks[1] - ticks[0]) *
                        static_cast<double>(device->timestampPeriod) / 1'000'000.0;
    }

    if (times != nullptr && count > 0) {
        // Slot s last served frame n - kRingSlots, which ends at base(n - kRingSlots + 1). With 6
        // slots, frame 6 reuses slot 0 and waits for base(1), the end of frame 0; writing sooner
        // could change a uniform the GPU still reads.
        if (n >= kRingSlots)
            waitForProgress(base(n - (kRingSlots - 1)), kUniformSlotTimeoutNs,
                            "wait for uniform slot");
        for (std::uint32_t i = 0; i < count; ++i) {
            float t = times[i];
            // A comparison with NaN is false, so the negated test catches it, where t < 0.0f would
            // let it through.
            if (!(t >= 0.0f))
                t = 0.0f; // NaN included
            else if (t > 1.0f)
                t = 1.0f;
            std::memcpy(static_cast<std::uint8_t*>(uniformMapped) + mainUniformOffsets[s][i] + 4,
                        &t, sizeof(t));
        }
    }

    // The end value depends on generatedFrames, not on count, so a frame with fewer images still
    // ends where the next one expects.
    const std::uint64_t finished = base(n) + generatedFrames + 1;
    // Sized once up front: batches keeps pointers into both vectors, and growing them later would
    // leave those pointers dangling.
    std::vector<VkCommandBufferSubmitInfo> buffers(count + 1);
    std::vector<VkSemaphoreSubmitInfo> signals(count + 1);
    const VkSemaphoreSubmitInfo uploadWait{
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
        .semaphore = progressSemaphore,
        .value = base(n) + 1,
        .stageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
        .deviceIndex = 0,
    };
    const VkSemaphoreSubmitInfo consumedWait{
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
        .semaphore = consumedSemaphore,
        .value = n,
        .stageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
        .deviceIndex = 0,
    };
    std::vector<VkSubmitInfo2> batches(count + 1);
    for (std::uint32_t batch = 0; batch <= count; ++batch) {
        buffers[batch] = VkCommandBufferSubmitInfo{
            .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO,
            .commandBuffer = batch == 0 ? preBuffers[s] : mainBuffers[s][batch - 1],
            .deviceMask = 0,
        };
        // Batch i + 1 makes generated frame i ready; the last one also ends the frame.
        const bool signalsProgress = batch > 0 || count == 0;
        // With count = 1 and generatedFrames = 3, batch 1 jumps straight to base(n) + 4, which
        // also satisfies a wait for base(n) + 2. Batch 0 signals only when it is the sole batch,
        // since its value would otherwise repeat the upload's, and a timeline value must rise.
        signals[batch] = VkSemaphoreSubmitInfo{
            .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
            .semaphore = progressSemaphore,
            .value = batch == count ? finished : base(n) + batch + 1,
            .stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
            .deviceIndex = 0,
        };
        // Only the first generating batch waits for the consumer, so the preparation can run as
        // soon as the upload is in.
        const VkSemaphoreSubmitInfo* wait =
            batch == 0 ? &uploadWait : (batch == 1 ? &consumedWait : nullptr);
        batches[batch] = VkSubmitInfo2{
            .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2,
            .flags = 0,
            .waitSemaphoreInfoCount = wait ? 1u : 0u,
            .pWaitSemaphoreInfos = wait,
            .commandBufferInfoCount = 1,
            .pCommandBufferInfos = &buffers[batch],
            .signalSemaphoreInfoCount = signalsProgress ? 1u : 0u,
            .pSignalSemaphoreInfos = signalsProgress ? &signals[batch] : nullptr,
        };
    }
    checkVk(device->submit(count + 1, batches.data(), VK_NULL_HANDLE), "submit frame generation");
    // Advanced only after the submission succeeded, so a throw above leaves the same n as the next
    // one accepted.
    ++nextFrame;
}

// Waits on the GPU for base(n) + k + 2, the value that marks generated frame k ready. outputs is
// indexed by k alone, so later frames reuse the same image.
std::vector<std::uint8_t> Context::readback(std::uint64_t n, std::uint32_t k) {
    checkUsable();
    if (k >= outputs.size())
        throw std::out_of_range("readback: generated frame " + std::to_string(k) +
                                " of a context with " + std::to_string(outputs.size()));
    if (bytesPerPixel(frameFormat) != 4)
        throw std::runtime_error("readback expects a frame format of 4 bytes per pixel");
    const VkSemaphoreSubmitInfo wait{
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
        .semaphore = progressSemaphore,
        .value = base(n) + k + 2,
        .stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
        .deviceIndex = 0,
    };
    return readImage(outputs[k], 4, &wait);
}

// Copies an image in the general layout to host memory, tightly packed. bytesPerTexel must match
// the image format, because it alone sizes the buffer; a null wait starts the copy without waiting
// for a semaphore.
std::vector<std::uint8_t> Context::readImage(const Image& image,
                                             std::uint32_t bytesPerTexel,
                                             const VkSemaphoreSubmitInfo* wait) {
    const std::uint64_t size =
        std::uint64_t{image.extent.width} * image.extent.height * bytesPerTexel;
    StagingBuffer staging;
    staging.create(*device, size);
    std::vector<std::uint8_t> bytes;
    try {
        const VkCommandBuffer commandBuffer = device->beginOneShot(commandPool);
        const VkBufferImageCopy region = wholeImageRegion(image.extent);
        device->deviceFunctions.vkCmdCopyImageToBuffer(
            commandBuffer, image.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &region);
        submitOneShot(commandBuffer, wait, nullptr);
        // Reading here relies on submitOneShot returning only once the copy has finished.
        const auto* mapped = static_cast<const std::uint8_t*>(staging.mapped);
        bytes.assign(mapped, mapped + size);
    } catch (...) {
        keepOrDestroy(staging);
        throw;
    }
    staging.destroy();
    return bytes;
}

} // namespace corvane::fg

// Context set-up, descriptor sets, one-shot submissions and teardown.

#include "engine/context.h"

#include "engine/release.h"
#include "engine/vulkan_error.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace corvane::fg {

namespace {

// Bounds the fence wait in submitOneShot and the one at the end of releaseWaits, so neither can
// block forever.
constexpr std::uint64_t kOneShotTimeoutNs = 5'000'000'000ull;
// A start and an end timestamp per ring slot.
constexpr std::uint32_t kTimingQueries = 2 * kRingSlots;

} // namespace

Context::Context(Device& owner,
                 VkExtent2D frameExtent,
                 std::uint32_t generated,
                 float scale,
                 bool hdr,
                 bool exportFrames,
                 VkFormat format)
    : device(&owner),
      extent(frameExtent),
      hdrMode(hdr),
      flowScale(scale),
      generatedFrames(generated),
      exportable(exportFrames),
      frameFormat(format) {
    // Stays outside the try block: it throws before any handle exists, so there is nothing for
    // teardown to do.
    checkFrameSupport();
    try {
        // The order matters. The descriptor pool is sized from the pass lists, so buildGraph comes
        // first; the sets refer to the uniform buffer; clearImages needs the command pool, the
        // fence and the images.
        createUniformBuffer();
        createTimelines();
        createPoolsAndFence();
        buildGraph();
        createDescriptorPool();
        for (std::uint32_t s = 0; s < kRingSlots; ++s) {
            writeDescriptorSets(preLists[s]);
            for (std::vector<Pass>& list : mainLists[s])
                writeDescriptorSets(list);
        }
        clearImages();
        recordCommandBuffers();
    } catch (...) {
        // A constructor that throws never gets its destructor run, so the handles made so far are
        // released here. teardown therefore has to cope with a context that is only partly built.
        teardown();
        throw;
    }
}

// The frame count and size, the flow scale clamp and what the GPU allows for the frame images;
// nothing Vulkan exists yet, so a refusal leaves nothing to release.
void Context::checkFrameSupport() {
    if (generatedFrames < 1 || generatedFrames > 7)
        throw std::runtime_error("generated frames must be 1..7");
    if (extent.width < 64 || extent.height < 64)
        throw std::runtime_error("frame too small");
    // NaN fails both comparisons of a plain clamp; it takes the lower bound like any other
    // value below the range.
    if (!(flowScale >= 0.25f))
        flowScale = 0.25f;
    else if (flowScale > 1.0f)
        flowScale = 1.0f;

    const InstanceFunctions& ivk = device->instanceFunctions;
    VkPhysicalDeviceProperties properties{};
    ivk.vkGetPhysicalDeviceProperties(device->gpu, &properties);
    const std::uint32_t maxSide = properties.limits.maxImageDimension2D;
    if (extent.width > maxSide || extent.height > maxSide)
        throw std::runtime_error("frame " + std::to_string(extent.width) + "x" +
                                 std::to_string(extent.height) + " is larger than " +
                                 device->gpuName + " allows for an image (" +
                                 std::to_string(maxSide) + " pixels per side)");

    VkFormatProperties formatProperties{};
    ivk.vkGetPhysicalDeviceFormatProperties(device->gpu, frameFormat, &formatProperties);
    // The frame images are sampled, written by shaders and copied both from and to, so all four
    // features must be present, not just one of them.
    const VkFormatFeatureFlags needed =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT |
        VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    if ((formatProperties.optimalTilingFeatures & needed) != needed)
        throw std::runtime_error(device->gpuName + " can't use frame format " +
                                 std::to_string(static_cast<int>(frameFormat)) +
                                 " for frame generation");
}

// The uniform slots, mapped for the context's whole life.
void Context::createUniformBuffer() {
    const DeviceFunctions& vk = device->deviceFunctions;
    const VkDevice dev = device->device;
    // Slots are spaced by a stride taken from the device's uniform alignment, since Vulkan
    // requires each uniform descriptor's offset to be a multiple of that alignment.
    const VkBufferCreateInfo uniformInfo{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = kUniformSlots * uniformSlotStride(device->uniformAlignment),
        .usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    checkVk(vk.vkCreateBuffer(dev, &uniformInfo, nullptr, &uniformBuffer), "uniform buffer");
    VkMemoryRequirements requirements{};
    vk.vkGetBufferMemoryRequirements(dev, uniformBuffer, &requirements);
    // Host-visible memory can be mapped, and host-coherent memory makes later writes through
    // uniformMapped reach the GPU without explicit flushes.
    const VkMemoryAllocateInfo allocateInfo{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex = chooseMemoryType(device->memoryProperties, requirements.memoryTypeBits,
                                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
    };
    checkVk(vk.vkAllocateMemory(dev, &allocateInfo, nullptr, &uniformMemory), "uniform memory");
    checkVk(vk.vkBindBufferMemory(dev, uniformBuffer, uniformMemory, 0), "bind uniform memory");
    checkVk(vk.vkMapMemory(dev, uniformMemory, 0, VK_WHOLE_SIZE, 0, &uniformMapped),
            "map uniforms");
}

// progressSemaphore, then consumedSemaphore: timelines from 0, exportable with the frames.
void Context::createTimelines() {
    const DeviceFunctions& vk = device->deviceFunctions;
    for (VkSemaphore* semaphore : {&progressSemaphore, &consumedSemaphore}) {
        // Declared inside the loop body next to typeInfo, so the whole chain of pointers is still
        // alive when vkCreateSemaphore reads it.
        VkExportSemaphoreCreateInfo exportInfo{
            .sType = VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO,
            .handleTypes = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT,
        };
        // The export structure joins the chain only for an exportable context; the timeline type
        // applies in both cases.
        VkSemaphoreTypeCreateInfo typeInfo{
            .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
            .pNext = exportable ? &exportInfo : nullptr,
            .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
            .initialValue = 0,
        };
        const VkSemaphoreCreateInfo semaphoreInfo{
            .sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
            .pNext = &typeInfo,
        };
        checkVk(vk.vkCreateSemaphore(device->device, &semaphoreInfo, nullptr, semaphore),
                "timeline semaphore");
    }
}

// The command pool, the one-shot fence and, when the queue has timestamps, the frame timing
// queries (a start and an end per ring slot).
void Context::createPoolsAndFence() {
    const DeviceFunctions& vk = device->deviceFunctions;
    const VkDevice dev = device->device;
    // The flag allows a single command buffer to be reset and recorded again without resetting the
    // whole pool.
    const VkCommandPoolCreateInfo poolInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
        .queueFamilyIndex = device->queueFamily,
    };
    checkVk(vk.vkCreateCommandPool(dev, &poolInfo, nullptr, &commandPool), "command pool");
    const VkFenceCreateInfo fenceInfo{
        .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
        .flags = 0,
    };
    checkVk(vk.vkCreateFence(dev, &fenceInfo, nullptr, &fence), "fence");
    // A period of 0 stands for a queue without timestamps; no query pool is created then.
    if (device->timestampPeriod > 0.0f) {
        const VkQueryPoolCreateInfo queryInfo{
            .sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO,
            .queryType = VK_QUERY_TYPE_TIMESTAMP,
            .queryCount = kTimingQueries,
        };
        checkVk(vk.vkCreateQueryPool(dev, &queryInfo, nullptr, &timingQueryPool), "query pool");
    }
}

// One set per pass of every list: the pool holds exactly the descriptors the graph binds.
void Context::createDescriptorPool() {
    // One counter per DescriptorKind, indexed by the enum's numeric value. The list order doesn't
    // matter, because the pool needs totals only.
    std::uint32_t counts[4] = {};
    std::uint32_t passes = 0;
    auto countList = [&](const std::vector<Pass>& list) {
        for (const Pass& pass : list) {
            ++passes;
            for (const Binding& binding : pass.bindings) {
                const auto kind = static_cast<std::size_t>(binding.kind);
                // Keeps the index inside the four counters.
                if (kind < 4)
                    ++counts[kind];
            }
        }
    };
    for (std::uint32_t s = 0; s < kRingSlots; ++s) {
        countList(preLists[s]);
        for (const std::vector<Pass>& list : mainLists[s])
            countList(list);
    }
    std::vector<VkDescriptorPoolSize> sizes;
    for (std::size_t kind = 0; kind < 4; ++kind) {
        // Vulkan demands a count above zero in each pool size, so kinds that no pass binds are
        // left out.
        if (counts[kind] != 0)
            sizes.push_back(VkDescriptorPoolSize{
                .type = descriptorType(static_cast<DescriptorKind>(kind)),
                .descriptorCount = counts[kind],
            });
    }
    // maxSets equals the number of passes because writeDescriptorSets allocates exactly one set
    // for each. A pass added to a list after this point would find no room in the pool.
    const VkDescriptorPoolCreateInfo descriptorPoolInfo{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
        .flags = 0,
        .maxSets = passes,
        .poolSizeCount = static_cast<std::uint32_t>(sizes.size()),
        .pPoolSizes = sizes.data(),
    };
    checkVk(device->deviceFunctions.vkCreateDescriptorPool(device->device, &descriptorPoolInfo,
                                                           nullptr, &descriptorPool),
            "descriptor pool");
}

// Every image, the still masks included, starts as zeros in the general layout, where it stays.
void Context::clearImages() {
    const DeviceFunctions& vk = device->deviceFunctions;
    VkCommandBuffer commandBuffer = device->beginOneShot(commandPool);
    const VkImageSubresourceRange range = wholeColourRange();
    std::vector<VkImageMemoryBarrier2> barriers;
    for (const std::unique_ptr<Image>& image : images)
        barriers.push_back(toGeneralLayout(image->image));
    const VkDependencyInfo toGeneral{
        .sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
        .dependencyFlags = 0,
        .imageMemoryBarrierCount = static_cast<std::uint32_t>(barriers.size()),
        .pImageMemoryBarriers = barriers.data(),
    };
    // The layout change is recorded ahead of the clears, which name the general layout and need
    // the images to be in it already.
    vk.vkCmdPipelineBarrier2(commandBuffer, &toGeneral);
    const VkClearColorValue zero{};
    for (const std::unique_ptr<Image>& image : images)
        vk.vkCmdClearColorImage(commandBuffer, image->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1,
                                &range);
    // Waits for no semaphore, signals none and returns only after the GPU has finished, so the
    // constructor goes on with images that are already zero.
    submitOneShot(commandBuffer, nullptr, nullptr);
}

Context::~Context() {
    // Does nothing if the context was torn down before, since teardown leaves device null.
    teardown();
}

void Context::writeDescriptorSets(std::vector<Pass>& list) {
    const DeviceFunctions& vk = device->deviceFunctions;
    for (Pass& pass : list) {
        const VkDescriptorSetAllocateInfo allocateInfo{
            .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
            .descriptorPool = descriptorPool,
            .descriptorSetCount = 1,
            .pSetLayouts = &pass.pipeline->setLayout,
        };
        checkVk(vk.vkAllocateDescriptorSets(device->device, &allocateInfo, &pass.descriptorSet),
                "descriptor set");
        const std::size_t count = pass.bindings.size();
        // Both arrays get their full size up front because the writes keep pointers into them;
        // growing them with push_back could move the elements and leave those pointers dangling.
        std::vector<VkDescriptorBufferInfo> bufferInfos(count);
        std::vector<VkDescriptorImageInfo> imageInfos(count);
        std::vector<VkWriteDescriptorSet> writes;
        for (std::size_t j = 0; j < count; ++j) {
            // Bindings are paired by position: entry j of the pass supplies entry j of the
            // pipeline's bindings. The two lists must have the same order, and the pipeline's must
            // be at least as long.
            const Binding& binding = pass.bindings[j];
            VkWriteDescriptorSet write{
                .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                .dstSet = pass.descriptorSet,
                .dstBinding = pass.pipeline->bindings[j].binding,
                .dstArrayElement = 0,
                .descriptorCount = 1,
                .descriptorType = descriptorType(binding.kind),
            };
            if (binding.kind == DescriptorKind::uniformBuffer) {
                // Each uniform binding sees 16 bytes of the shared buffer, starting at its own
                // offset.
                bufferInfos[j] = VkDescriptorBufferInfo{
                    .buffer = uniformBuffer,
                    .offset = binding.uniformOffset,
                    .range = 16,
                };
                write.pBufferInfo = &bufferInfos[j];
            } else {
                // The general layout named here has to match the layout clearImages puts the
                // images in.
                imageInfos[j] = VkDescriptorImageInfo{
                    .sampler = binding.sampler,
                    .imageView = binding.view,
                    .imageLayout = VK_IMAGE_LAYOUT_GENERAL,
                };
                write.pImageInfo = &imageInfos[j];
            }
            writes.push_back(write);
        }
        // The driver reads the writes during the call, so the local arrays may go out of scope
        // afterwards.
        vk.vkUpdateDescriptorSets(device->device, static_cast<std::uint32_t>(writes.size()),
                                  writes.data(), 0, nullptr);
    }
}

void Context::submitOneShot(VkCommandBuffer commandBuffer,
                            const VkSemaphoreSubmitInfo* wait,
                            const VkSemaphoreSubmitInfo* signal) {
    // Remembers the highest value a one-shot has waited for, so releaseWaits can signal it if no
    // batch ever does.
    if (wait != nullptr)
        progressWaitMax = std::max(progressWaitMax, wait->value);
    const DeviceFunctions& vk = device->deviceFunctions;
    const VkDevice dev = device->device;
    // Until the GPU has the buffer, a failure may free it; afterwards only the fence says when.
    auto freeBuffer = [&] { vk.vkFreeCommandBuffers(dev, commandPool, 1, &commandBuffer); };
    VkResult result = vk.vkEndCommandBuffer(commandBuffer);
    if (result != VK_SUCCESS) {
        freeBuffer();
        throwVulkanError(result, "end command buffer");
    }
    // A fence must be unsignalled when it is submitted. All one-shots share this one, so they have
    // to run one after another.
    result = vk.vkResetFences(dev, 1, &fence);
    if (result != VK_SUCCESS) {
        freeBuffer();
        throwVulkanError(result, "reset fence");
    }
    const VkCommandBufferSubmitInfo bufferInfo{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO,
        .commandBuffer = commandBuffer,
        .deviceMask = 0,
    };
    const VkSubmitInfo2 submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2,
        .flags = 0,
        .waitSemaphoreInfoCount = wait ? 1u : 0u,
        .pWaitSemaphoreInfos = wait,
        .commandBufferInfoCount = 1,
        .pCommandBufferInfos = &bufferInfo,
        .signalSemaphoreInfoCount = signal ? 1u : 0u,
        .pSignalSemaphoreInfos = signal,
    };
    result = device->submit(1, &submit, fence);
    if (result != VK_SUCCESS) {
        freeBuffer();
        throwVulkanError(result, "submit");
    }
    // Set as soon as the submission succeeds, because from here on teardown has to reckon with the
    // GPU using the buffer. The second flag tells releaseWaits whether the GPU itself still has a
    // signal to give.
    oneShotInFlight = true;
    oneShotSignals = signal != nullptr;
    result = vk.vkWaitForFences(dev, 1, &fence, VK_TRUE, kOneShotTimeoutNs);
    // A timeout comes back as VK_TIMEOUT, which isn't VK_SUCCESS, so it takes this branch like a
    // real error.
    if (result != VK_SUCCESS) {
        // The GPU may still run this buffer: it, its fence and the caller's staging buffer stay
        // untouched until teardown, and the context takes no more work.
        unusable = true;
        throwVulkanError(result, "wait (one-shot)");
    }
    // Reached only after the fence has signalled, so the GPU is done with the buffer and it can be
    // freed.
    oneShotInFlight = false;
    freeBuffer();
}

void Context::checkUsable() const {
    // After a failed wait the shared fence may still belong to a running submission, and Vulkan
    // doesn't allow resetting it then.
    if (unusable)
        throw std::runtime_error("context unusable: an earlier GPU wait timed out");
}

void Context::keepOrDestroy(StagingBuffer& staging) noexcept {
    // After a failed wait the GPU may still be copying to or from this buffer, so it is parked in
    // abandonedStaging and destroyed by teardown once the fence has signalled.
    if (unusable)
        abandonedStaging.push_back(staging);
    else
        staging.destroy();
}

std::uint64_t Context::base(std::uint64_t n) const {
    // Each frame owns generatedFrames + 1 values on progressSemaphore. With 3 generated frames,
    // base(0) is 0, base(1) is 4 and base(2) is 8; frame 1 moves the semaphore from 4 to 8, with 5
    // standing for its upload.
    return n * (std::uint64_t{generatedFrames} + 1);
}

// Blocks the calling thread until progressSemaphore reaches value or the time runs out; a value
// already reached returns at once.
void Context::waitForProgress(std::uint64_t value,
                              std::uint64_t timeoutNs,
                              const char* what) const {
    const VkSemaphoreWaitInfo info{
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
        .semaphoreCount = 1,
        .pSemaphores = &progressSemaphore,
        .pValues = &value,
    };
    checkVk(device->deviceFunctions.vkWaitSemaphores(device->device, &info, timeoutNs), what);
}

// Unblocks whatever the GPU still waits for by signalling from the host, then waits for the
// batches and any one-shot. False means the GPU may still be using the context's objects. Results
// are compared directly rather than passed to checkVk, because nothing may be thrown from here.
bool Context::releaseWaits() noexcept {
    const DeviceFunctions& vk = device->deviceFunctions;
    const VkDevice dev = device->device;
    auto value = [&](VkSemaphore semaphore) {
        std::uint64_t current = 0;
        // A failed query reads as the largest value, which is below no target, so it never leads
        // to a host signal. In the loop below, repeated failures look like a value that stands
        // still and use up the idle count.
        if (vk.vkGetSemaphoreCounterValue(dev, semaphore, &current) != VK_SUCCESS)
            return ~std::uint64_t{0};
        return current;
    };
    // A timeline may only move forward, so each caller first makes sure that the current value is
    // below target.
    auto hostSignal = [&](VkSemaphore semaphore, std::uint64_t target) {
        const VkSemaphoreSignalInfo info{
            .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO,
            .semaphore = semaphore,
            .value = target,
        };
        vk.vkSignalSemaphore(dev, &info);
    };
    auto waitProgress = [&](std::uint64_t target, std::uint64_t timeoutNs) {
        const VkSemaphoreWaitInfo info{
            .sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
            .semaphoreCount = 1,
            .pSemaphores = &progressSemaphore,
            .pValues = &target,
        };
        return vk.vkWaitSemaphores(dev, &info, timeoutNs) == VK_SUCCESS;
    };

    // Only the consumer signals this semaphore and only on the host, so no GPU signal can be
    // pending on it: moving it to the last submitted frame lets every main batch run.
    if (consumedSemaphore != VK_NULL_HANDLE && value(consumedSemaphore) < nextFrame)
        hostSignal(consumedSemaphore, nextFrame);

    // The value progressSemaphore holds once every submitted frame is complete. With 3 generated
    // frames and nextFrame at 2, that is 8.
    const std::uint64_t finished = base(nextFrame);
    // The semaphore is null when the constructor failed before creating it, and 0 means no frame
    // was submitted; neither leaves a batch to wait for.
    bool done = progressSemaphore == VK_NULL_HANDLE || finished == 0;
    // A frame whose upload never came holds the semaphore at base(n); its own batches signal
    // only values above base(n) + 1, so the host may stand in for the upload.
    // Slow work is waited for as long as the value keeps moving; only 20 s without any
    // progress counts as a GPU that will never finish.
    std::uint64_t last = ~std::uint64_t{0};
    // Each round waits up to one second and idle counts the rounds in a row without movement. Any
    // change of the value sets it back to 0, so the total time has no fixed limit.
    for (int idle = 0; !done && idle < 20;) {
        if (waitProgress(finished, 1'000'000'000ull)) {
            done = true;
            break;
        }
        const std::uint64_t current = value(progressSemaphore);
        // A multiple of the frame's stride means the semaphore rests at some base(n). With 3
        // generated frames and finished at 8, a value of 4 is raised to 5, and frame 1 can run. If
        // an unfinished one-shot will signal by itself, the host keeps out, since both could
        // signal the same value.
        if (current % (std::uint64_t{generatedFrames} + 1) == 0 && current < finished &&
            !(oneShotInFlight && oneShotSignals)) {
            hostSignal(progressSemaphore, current + 1);
            idle = 0;
        } else if (current == last) {
            ++idle;
        } else {
            idle = 0;
        }
        last = current;
    }
    // The caller must not destroy anything after this result.
    if (!done)
        return false;
    if (oneShotInFlight) {
        // A read-back of a frame that was never generated waits for a value no batch signals;
        // every batch has finished, so nothing else can signal it either.
        if (!oneShotSignals && value(progressSemaphore) < progressWaitMax)
            hostSignal(progressSemaphore, progressWaitMax);
        // The batches don't cover the one-shot's own command buffer, so its fence is waited for
        // separately, again with a time limit.
        if (vk.vkWaitForFences(dev, 1, &fence, VK_TRUE, kOneShotTimeoutNs) != VK_SUCCESS)
            return false;
        oneShotInFlight = false;
    }
    return true;
}

void Context::teardown() noexcept {
    // Null after an earlier teardown, which makes a second call harmless.
    if (device == nullptr)
        return;
    const DeviceFunctions& vk = device->deviceFunctions;
    const VkDevice dev = device->device;
    if (!releaseWaits()) {
        // The GPU never finished this context's work; destroying what it may still use would be
        // worse than leaving it to the device's end.
        device = nullptr;
        // With device cleared, a later call returns at once instead of going through the long wait
        // again.
        return;
    }
    // The last wait before the first handle goes, because Vulkan forbids destroying objects that
    // pending work still uses.
    device->waitIdle();
    release(dev, vk.vkDestroyQueryPool, timingQueryPool);
    release(dev, vk.vkDestroyQueryPool, profileQueryPool);
    release(dev, vk.vkDestroyFence, fence);
    release(dev, vk.vkDestroyCommandPool, commandPool);       // frees every command buffer
    release(dev, vk.vkDestroyDescriptorPool, descriptorPool); // frees every set
    release(dev, vk.vkDestroySemaphore, progressSemaphore);
    release(dev, vk.vkDestroySemaphore, consumedSemaphore);
    // The buffer goes before the memory it is bound to.
    release(dev, vk.vkDestroyBuffer, uniformBuffer);
    release(dev, vk.vkFreeMemory, uniformMemory); // freeing ends the mapping
    // The pointer led into the memory just freed, so it must not outlive it.
    uniformMapped = nullptr;
    // These buffers were left over from a one-shot whose wait failed. releaseWaits has seen its
    // fence signal by now, so the GPU no longer uses them.
    for (StagingBuffer& staging : abandonedStaging)
        staging.destroy();
    abandonedStaging.clear();
    // destroyImage needs the device, so the images are released before the pointer is cleared.
    for (const std::unique_ptr<Image>& image : images)
        destroyImage(*device, *image);
    images.clear();
    device = nullptr;
}

} // namespace corvane::fg

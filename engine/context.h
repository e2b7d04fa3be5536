#pragma once

// fg::Context: frame generation for one frame size and G generated frames per real frame. It
// borrows an fg::Device (which must outlive it) and owns its images, uniform buffer, timeline
// semaphores, pools, fence, timing queries and the recorded pass graph.

#include "engine/device.h"
#include "engine/image.h"
#include "engine/pass_graph.h"
#include "engine/pipeline.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::fg {

class Context {
public:
    Context(Device& device,
            VkExtent2D extent,
            std::uint32_t generatedFrames,
            float flowScale,
            bool hdrMode,
            bool exportable,
            VkFormat frameFormat);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Per-frame protocol: upload real frame n, generate its in-between frames, read the wanted
    // ones back, then the consumer signals consumed() to n + 1.
    void testUpload(std::uint64_t n, const std::vector<std::uint8_t>& bytes);
    void generate(std::uint64_t n, std::uint32_t count, const float* times);
    std::vector<std::uint8_t> readback(std::uint64_t n, std::uint32_t k);
    std::vector<std::string> debugReport();

    // The timeline the consumer signals to n + 1 once it is done with real frame n.
    VkSemaphore consumed() const { return consumedSemaphore; }

    // Compute dispatches one real frame records.
    std::uint64_t dispatchCount() const { return dispatchesPerFrame; }

    // GPU time of the last timed generate in milliseconds; 0 until one has been timed.
    double gpuMs() const { return lastGpuMs; }

private:
    // Tests reach the set-up steps and the state through this one access point (tests/engine).
    friend struct ContextTestAccess;

    Device* device = nullptr;
    VkExtent2D extent = {};
    bool hdrMode = false;
    float flowScale = 1.0f;
    std::uint32_t generatedFrames = 0;
    bool exportable = false;
    VkFormat frameFormat = VK_FORMAT_UNDEFINED;
    std::vector<std::unique_ptr<Image>> images;
    Image inputs[2] = {};
    std::vector<Image> outputs;
    VkBuffer uniformBuffer = VK_NULL_HANDLE;
    VkDeviceMemory uniformMemory = VK_NULL_HANDLE;
    void* uniformMapped = nullptr;
    std::vector<UniformSlot> uniformSlots;
    VkSemaphore progressSemaphore = VK_NULL_HANDLE;
    VkSemaphore consumedSemaphore = VK_NULL_HANDLE;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkQueryPool timingQueryPool = VK_NULL_HANDLE;
    VkQueryPool profileQueryPool = VK_NULL_HANDLE;
    std::vector<std::string> profileLabels;
    VkFence fence = VK_NULL_HANDLE;
    std::vector<Pass> preLists[kRingSlots];
    std::vector<std::vector<Pass>> mainLists[kRingSlots];
    std::vector<std::uint64_t> mainUniformOffsets[kRingSlots];
    VkCommandBuffer preBuffers[kRingSlots] = {};
    std::vector<VkCommandBuffer> mainBuffers[kRingSlots];
    std::uint64_t dispatchesPerFrame = 0;
    std::vector<DebugImage> debugImages;
    double lastGpuMs = 0.0;
    std::uint64_t nextFrame = 0;

    // The set-up steps, in the order the constructor runs them.
    void checkFrameSupport();
    void createUniformBuffer();
    void createTimelines();
    void createPoolsAndFence();
    void buildGraph();
    void createDescriptorPool();
    void writeDescriptorSets(std::vector<Pass>& list);
    void clearImages();
    void recordCommandBuffers();
    // Image records the graph builds; the context owns them until teardown.
    Image* createImage(VkExtent2D imageExtent, VkFormat format, bool exportableImage);
    Image* createInternalImage(VkExtent2D imageExtent, VkFormat format);
    // Ends, submits and waits (5 s) for a one-shot command buffer; wait and signal may be null.
    void submitOneShot(VkCommandBuffer commandBuffer,
                       const VkSemaphoreSubmitInfo* wait,
                       const VkSemaphoreSubmitInfo* signal);

    void teardown() noexcept;
    // Lets every submitted batch finish: signals the waits that nothing else would signal any
    // more and waits, bounded, for the context's work. False when the GPU never finished it.
    bool releaseWaits() noexcept;
    void checkUsable() const;
    void keepOrDestroy(StagingBuffer& staging) noexcept;
    std::uint64_t base(std::uint64_t n) const;
    // Throws what when progressSemaphore has not reached value within timeoutNs.
    void waitForProgress(std::uint64_t value, std::uint64_t timeoutNs, const char* what) const;
    // Copies the whole image out through a staging buffer; wait may be null.
    std::vector<std::uint8_t>
    readImage(const Image& image, std::uint32_t bytesPerTexel, const VkSemaphoreSubmitInfo* wait);

    // Set when a one-shot wait ran out: the GPU may still use that submission's fence, command
    // buffer and staging buffer, so they are kept until teardown and the context refuses work.
    bool unusable = false;
    bool oneShotInFlight = false;
    bool oneShotSignals = false; // the one-shot in flight signals progressSemaphore
    std::vector<StagingBuffer> abandonedStaging;
    // The highest progress value a read-back waited for; teardown releases such a wait.
    std::uint64_t progressWaitMax = 0;
};

} // namespace corvane::fg

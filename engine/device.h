#pragma once

// fg::Device: the engine's own Vulkan 1.3 instance, the chosen GPU, a logical device with one
// compute queue, the function tables every later call goes through, three samplers and the
// eight compute pipelines. Contexts borrow all of it and must be destroyed first.

#include "engine/pipeline.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::fg {

struct DeviceOptions {
    std::string gpuUuid;         // 32 lower-case hex digits; empty: first suitable GPU
    bool performance = false;    // the pass graph halves the flow pyramid once more
    bool requireInterop = false; // fail without the external memory/semaphore fd extensions
    bool hostImport = false;     // require and enable VK_EXT_external_memory_host
    bool present = false;        // surface extensions, VK_KHR_swapchain, a present queue
};

// Entries whose prototypes the platform headers only declare behind window-system macros, or
// that this header version lacks, are kept as untyped pointers: nothing here calls them.
//
// X(type, name, required)
#define CORVANE_FG_INSTANCE_FUNCTIONS(X)                                                           \
    X(PFN_vkDestroyInstance, vkDestroyInstance, true)                                              \
    X(PFN_vkEnumeratePhysicalDevices, vkEnumeratePhysicalDevices, true)                            \
    X(PFN_vkGetPhysicalDeviceProperties, vkGetPhysicalDeviceProperties, true)                      \
    X(PFN_vkGetPhysicalDeviceProperties2, vkGetPhysicalDeviceProperties2, true)                    \
    X(PFN_vkGetPhysicalDeviceFeatures2, vkGetPhysicalDeviceFeatures2, true)                        \
    X(PFN_vkGetPhysicalDeviceQueueFamilyProperties, vkGetPhysicalDeviceQueueFamilyProperties,      \
      true)                                                                                        \
    X(PFN_vkGetPhysicalDeviceMemoryProperties, vkGetPhysicalDeviceMemoryProperties, true)          \
    X(PFN_vkGetPhysicalDeviceFormatProperties, vkGetPhysicalDeviceFormatProperties, true)          \
    X(PFN_vkEnumerateDeviceExtensionProperties, vkEnumerateDeviceExtensionProperties, true)        \
    X(PFN_vkCreateDevice, vkCreateDevice, true)                                                    \
    X(PFN_vkGetDeviceProcAddr, vkGetDeviceProcAddr, true)                                          \
    X(PFN_vkDestroySurfaceKHR, vkDestroySurfaceKHR, false)                                         \
    X(PFN_vkGetPhysicalDeviceSurfaceSupportKHR, vkGetPhysicalDeviceSurfaceSupportKHR, false)       \
    X(PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR, vkGetPhysicalDeviceSurfaceCapabilitiesKHR,    \
      false)                                                                                       \
    X(PFN_vkGetPhysicalDeviceSurfaceFormatsKHR, vkGetPhysicalDeviceSurfaceFormatsKHR, false)       \
    X(PFN_vkGetPhysicalDeviceSurfacePresentModesKHR, vkGetPhysicalDeviceSurfacePresentModesKHR,    \
      false)                                                                                       \
    X(PFN_vkGetPhysicalDeviceSurfaceCapabilities2KHR, vkGetPhysicalDeviceSurfaceCapabilities2KHR,  \
      false)                                                                                       \
    X(PFN_vkVoidFunction, vkCreateXcbSurfaceKHR, false)                                            \
    X(PFN_vkVoidFunction, vkCreateXlibSurfaceKHR, false)                                           \
    X(PFN_vkVoidFunction, vkCreateWaylandSurfaceKHR, false)

// vkFreeCommandBuffers returns each one-shot command buffer to the pool once its work is done,
// so a long run does not grow the pool.
#define CORVANE_FG_DEVICE_FUNCTIONS(X)                                                             \
    X(PFN_vkDestroyDevice, vkDestroyDevice, true)                                                  \
    X(PFN_vkGetDeviceQueue, vkGetDeviceQueue, true)                                                \
    X(PFN_vkDeviceWaitIdle, vkDeviceWaitIdle, true)                                                \
    X(PFN_vkQueueWaitIdle, vkQueueWaitIdle, true)                                                  \
    X(PFN_vkQueueSubmit2, vkQueueSubmit2, true)                                                    \
    X(PFN_vkCreateImage, vkCreateImage, true)                                                      \
    X(PFN_vkDestroyImage, vkDestroyImage, true)                                                    \
    X(PFN_vkGetImageMemoryRequirements, vkGetImageMemoryRequirements, true)                        \
    X(PFN_vkCreateImageView, vkCreateImageView, true)                                              \
    X(PFN_vkDestroyImageView, vkDestroyImageView, true)                                            \
    X(PFN_vkCreateBuffer, vkCreateBuffer, true)                                                    \
    X(PFN_vkDestroyBuffer, vkDestroyBuffer, true)                                                  \
    X(PFN_vkGetBufferMemoryRequirements, vkGetBufferMemoryRequirements, true)                      \
    X(PFN_vkAllocateMemory, vkAllocateMemory, true)                                                \
    X(PFN_vkFreeMemory, vkFreeMemory, true)                                                        \
    X(PFN_vkBindImageMemory, vkBindImageMemory, true)                                              \
    X(PFN_vkBindBufferMemory, vkBindBufferMemory, true)                                            \
    X(PFN_vkMapMemory, vkMapMemory, true)                                                          \
    X(PFN_vkUnmapMemory, vkUnmapMemory, true)                                                      \
    X(PFN_vkCreateSampler, vkCreateSampler, true)                                                  \
    X(PFN_vkDestroySampler, vkDestroySampler, true)                                                \
    X(PFN_vkCreateShaderModule, vkCreateShaderModule, true)                                        \
    X(PFN_vkDestroyShaderModule, vkDestroyShaderModule, true)                                      \
    X(PFN_vkCreateDescriptorSetLayout, vkCreateDescriptorSetLayout, true)                          \
    X(PFN_vkDestroyDescriptorSetLayout, vkDestroyDescriptorSetLayout, true)                        \
    X(PFN_vkCreatePipelineLayout, vkCreatePipelineLayout, true)                                    \
    X(PFN_vkDestroyPipelineLayout, vkDestroyPipelineLayout, true)                                  \
    X(PFN_vkCreateComputePipelines, vkCreateComputePipelines, true)                                \
    X(PFN_vkDestroyPipeline, vkDestroyPipeline, true)                                              \
    X(PFN_vkCreateDescriptorPool, vkCreateDescriptorPool, true)                                    \
    X(PFN_vkDestroyDescriptorPool, vkDestroyDescriptorPool, true)                                  \
    X(PFN_vkAllocateDescriptorSets, vkAllocateDescriptorSets, true)                                \
    X(PFN_vkUpdateDescriptorSets, vkUpdateDescriptorSets, true)                                    \
    X(PFN_vkCreateCommandPool, vkCreateCommandPool, true)                                          \
    X(PFN_vkDestroyCommandPool, vkDestroyCommandPool, true)                                        \
    X(PFN_vkAllocateCommandBuffers, vkAllocateCommandBuffers, true)                                \
    X(PFN_vkBeginCommandBuffer, vkBeginCommandBuffer, true)                                        \
    X(PFN_vkResetCommandBuffer, vkResetCommandBuffer, true)                                        \
    X(PFN_vkEndCommandBuffer, vkEndCommandBuffer, true)                                            \
    X(PFN_vkCmdBindPipeline, vkCmdBindPipeline, true)                                              \
    X(PFN_vkCmdBindDescriptorSets, vkCmdBindDescriptorSets, true)                                  \
    X(PFN_vkCmdDispatch, vkCmdDispatch, true)                                                      \
    X(PFN_vkCmdPipelineBarrier2, vkCmdPipelineBarrier2, true)                                      \
    X(PFN_vkCmdCopyBufferToImage, vkCmdCopyBufferToImage, true)                                    \
    X(PFN_vkCmdCopyImageToBuffer, vkCmdCopyImageToBuffer, true)                                    \
    X(PFN_vkCmdClearColorImage, vkCmdClearColorImage, true)                                        \
    X(PFN_vkCmdResetQueryPool, vkCmdResetQueryPool, true)                                          \
    X(PFN_vkCmdWriteTimestamp2, vkCmdWriteTimestamp2, true)                                        \
    X(PFN_vkCreateQueryPool, vkCreateQueryPool, true)                                              \
    X(PFN_vkDestroyQueryPool, vkDestroyQueryPool, true)                                            \
    X(PFN_vkGetQueryPoolResults, vkGetQueryPoolResults, true)                                      \
    X(PFN_vkCreateSemaphore, vkCreateSemaphore, true)                                              \
    X(PFN_vkDestroySemaphore, vkDestroySemaphore, true)                                            \
    X(PFN_vkWaitSemaphores, vkWaitSemaphores, true)                                                \
    X(PFN_vkSignalSemaphore, vkSignalSemaphore, true)                                              \
    X(PFN_vkGetSemaphoreCounterValue, vkGetSemaphoreCounterValue, true)                            \
    X(PFN_vkCreateFence, vkCreateFence, true)                                                      \
    X(PFN_vkDestroyFence, vkDestroyFence, true)                                                    \
    X(PFN_vkWaitForFences, vkWaitForFences, true)                                                  \
    X(PFN_vkResetFences, vkResetFences, true)                                                      \
    X(PFN_vkFreeCommandBuffers, vkFreeCommandBuffers, true)                                        \
    X(PFN_vkGetMemoryFdKHR, vkGetMemoryFdKHR, false)                                               \
    X(PFN_vkGetSemaphoreFdKHR, vkGetSemaphoreFdKHR, false)                                         \
    X(PFN_vkGetMemoryHostPointerPropertiesEXT, vkGetMemoryHostPointerPropertiesEXT, false)         \
    X(PFN_vkVoidFunction, vkSetSwapchainPresentTimingQueueSizeEXT, false)                          \
    X(PFN_vkVoidFunction, vkGetSwapchainTimingPropertiesEXT, false)                                \
    X(PFN_vkVoidFunction, vkGetPastPresentationTimingEXT, false)                                   \
    X(PFN_vkCreateSwapchainKHR, vkCreateSwapchainKHR, false)                                       \
    X(PFN_vkDestroySwapchainKHR, vkDestroySwapchainKHR, false)                                     \
    X(PFN_vkGetSwapchainImagesKHR, vkGetSwapchainImagesKHR, false)                                 \
    X(PFN_vkAcquireNextImageKHR, vkAcquireNextImageKHR, false)                                     \
    X(PFN_vkQueuePresentKHR, vkQueuePresentKHR, false)                                             \
    X(PFN_vkCmdCopyImage, vkCmdCopyImage, false)                                                   \
    X(PFN_vkCmdBlitImage, vkCmdBlitImage, false)

#define CORVANE_FG_FUNCTION_MEMBER(type, name, required) type name = nullptr;

struct InstanceFunctions {
    CORVANE_FG_INSTANCE_FUNCTIONS(CORVANE_FG_FUNCTION_MEMBER)
};

struct DeviceFunctions {
    CORVANE_FG_DEVICE_FUNCTIONS(CORVANE_FG_FUNCTION_MEMBER)
};

#undef CORVANE_FG_FUNCTION_MEMBER

// ---- Pure halves of the device choices, over plain records ----

// 16 bytes as 32 lower-case hex digits.
std::string hexUuid(const std::uint8_t (&uuid)[16]);

struct GpuRecord {
    std::uint32_t apiVersion = 0;
    VkPhysicalDeviceType deviceType = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    std::uint8_t uuid[16] = {};
};

struct GpuChoice {
    std::optional<std::size_t> index; // none: no suitable GPU
    bool uuidNotFound = false;        // a UUID was asked for and matched no Vulkan 1.3 GPU
};

// The GPU of the given UUID (any type) or else the first Vulkan 1.3 GPU that is not a CPU
// device. Throws "no Vulkan GPUs" for an empty list.
GpuChoice chooseGpu(const std::vector<GpuRecord>& gpus, const std::string& wantedUuid);

struct ExtensionPlan {
    std::vector<std::string> enabled; // in the order they were added
    bool hostImportEnabled = false;
    std::string calibratedTimestamps; // the extension to enable with present timing, or empty
    bool presentTimingCandidate = false;
};

// The device extensions to enable; throws with gpuName first when a required one is missing.
ExtensionPlan planDeviceExtensions(const std::set<std::string>& available,
                                   const DeviceOptions& options,
                                   const std::string& gpuName);

struct RequiredFeatures {
    bool nullDescriptor = false;
    bool timelineSemaphore = false;
    bool synchronization2 = false;
    bool shaderStorageImageWriteWithoutFormat = false;
};

// The first missing feature as " lacks ..." (to follow the GPU name), or nullptr.
const char* missingFeature(const RequiredFeatures& features);

struct QueueChoice {
    std::uint32_t queueFamily = 0;
    std::uint32_t presentFamily = 0;
    bool timestamps = false; // the compute family reports timestamp bits
};

// A compute family without graphics is preferred; throws with gpuName first when there is no
// compute family, or (present) no graphics family to present from.
QueueChoice chooseQueueFamilies(const std::vector<VkQueueFamilyProperties>& families,
                                bool present,
                                const std::string& gpuName);

class Device {
public:
    explicit Device(DeviceOptions options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Releases everything in reverse creation order; safe to call again and never throws.
    void destroy() noexcept;

    void createPipeline(const std::string& name,
                        const std::uint32_t* code,
                        std::size_t words,
                        std::vector<ShaderBinding> bindings,
                        const std::uint32_t (&workGroupSize)[2]);
    // Checks bindings against the named pipeline's declared ones and appends one pass.
    void addPass(std::vector<Pass>& passes,
                 const std::string& name,
                 const std::vector<Binding>& bindings,
                 std::uint32_t width,
                 std::uint32_t height) const;
    // A primary command buffer from pool, begun for one submission.
    VkCommandBuffer beginOneShot(VkCommandPool pool) const;

    // Every use of the queue goes through these two, which hold queueMutex for the call only:
    // Vulkan requires a queue's users to be externally synchronised, and contexts on several
    // threads share this one queue. The lock is never held across a host wait for the GPU other
    // than the idle wait itself, which only teardown and the debug report make.
    VkResult submit(std::uint32_t count, const VkSubmitInfo2* submits, VkFence fence);
    // vkQueueWaitIdle; its result is not examined (its callers tear down or report regardless).
    void waitIdle() noexcept;

private:
    // The set-up steps of the logical device, in the order they run.
    void createLogicalDevice();
    ExtensionPlan planExtensions();
    void chooseQueues();
    void createDeviceAndQueues(const ExtensionPlan& plan,
                               const VkPhysicalDeviceFeatures2& features);
    void createSamplers();

public:
    InstanceFunctions instanceFunctions;
    DeviceFunctions deviceFunctions;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queueFamily = 0;
    std::string gpuName;
    std::uint8_t gpuUuid[16] = {};
    bool performance = false;
    bool requireInterop = false;
    bool hostImportEnabled = false;
    bool present = false;
    bool presentEnabled = false;
    bool presentTiming = false;
    VkQueue presentQueue = VK_NULL_HANDLE;
    std::uint32_t presentFamily = 0;
    std::mutex queueMutex;
    bool hostImport = false;
    float timestampPeriod = 1.0f; // ns per tick; 0 when the queue has no timestamps
    std::uint64_t uniformAlignment = 256;
    VkPhysicalDeviceMemoryProperties memoryProperties = {};
    std::map<std::string, Pipeline> pipelines;
    VkSampler borderBlackSampler = VK_NULL_HANDLE;
    VkSampler borderWhiteSampler = VK_NULL_HANDLE;
    VkSampler edgeSampler = VK_NULL_HANDLE;
};

} // namespace corvane::fg

#include "desktop/shell/window_renderer.h"

#include "desktop/shell/x11_window.h"

#include <vulkan/vulkan.h>
#include <vulkan/vulkan_xcb.h>
#include <xcb/xcb.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace corvane {
namespace {

// The swapchain keeps at least this many images, and the backend sizes its per-frame buffers
// for it; offscreen there is no swapchain, but the backend still wants a count.
constexpr std::uint32_t kMinImageCount = 2;

// The backend makes its own descriptor pool of this many sets (the font atlas needs one).
constexpr std::uint32_t kDescriptorPoolSize = 16;

VkClearValue clearValue() {
    VkClearValue value{};
    value.color = kClearColour;
    return value;
}

// The first memory type that allowed (a requirements bit mask) admits and that has every flag
// of wanted; throws when there is none.
std::uint32_t
memoryTypeIndex(VkPhysicalDevice gpu, std::uint32_t allowed, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(gpu, &properties);
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & wanted) == wanted)
            return i;
    }
    throw std::runtime_error("no suitable memory type");
}

// The library's swapchain creation, given to it in place of the loader's. A failure throws
// "swapchain failed (N)": before the backend is set up the library has no result hook, and it
// would go on with a null swapchain into calls that crash in the driver.
VKAPI_ATTR VkResult VKAPI_CALL createSwapchainOrThrow(VkDevice device,
                                                      const VkSwapchainCreateInfoKHR* info,
                                                      const VkAllocationCallbacks* allocator,
                                                      VkSwapchainKHR* swapchain) {
    const VkResult result = vkCreateSwapchainKHR(device, info, allocator, swapchain);
    if (result != VK_SUCCESS) {
        *swapchain = VK_NULL_HANDLE;
        checkVk(result, "swapchain");
    }
    return result;
}

// The library's other Vulkan functions are the loader's exported ones, the same it would call
// when linked against them.
PFN_vkVoidFunction backendFunction(const char* name, void* /*unused*/) {
    if (std::strcmp(name, "vkCreateSwapchainKHR") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&createSwapchainOrThrow);
    return reinterpret_cast<PFN_vkVoidFunction>(::dlsym(RTLD_DEFAULT, name));
}

void loadBackendFunctions() {
    if (!ImGui_ImplVulkan_LoadFunctions(VK_API_VERSION_1_1, backendFunction))
        throw std::runtime_error("the Vulkan loader lacks a function the interface needs");
}

void createInstance(WindowRenderer& r) {
    const VkApplicationInfo app{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pApplicationName = "Corvane",
        .applicationVersion = 0,
        .pEngineName = nullptr,
        .engineVersion = 0,
        .apiVersion = VK_API_VERSION_1_1,
    };
    const char* const extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME,
                                      VK_KHR_XCB_SURFACE_EXTENSION_NAME};
    const VkInstanceCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pApplicationInfo = &app,
        .enabledExtensionCount = r.window != nullptr ? 2u : 0u,
        .ppEnabledExtensionNames = r.window != nullptr ? extensions : nullptr,
    };
    checkVk(vkCreateInstance(&info, nullptr, &r.instance), "Vulkan instance for the window");
}

void createSurface(WindowRenderer& r) {
    const VkXcbSurfaceCreateInfoKHR info{
        .sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR,
        .connection = r.window->connection,
        .window = r.window->window,
    };
    checkVk(vkCreateXcbSurfaceKHR(r.instance, &info, nullptr, &r.surface), "window surface");
}

void chooseGpu(WindowRenderer& r) {
    // The library's choice asserts when there is no device at all; count them first so that a
    // machine without a Vulkan driver gets a message instead.
    std::uint32_t count = 0;
    const VkResult result = vkEnumeratePhysicalDevices(r.instance, &count, nullptr);
    if (result != VK_SUCCESS || count == 0)
        throw std::runtime_error("no Vulkan GPU");
    r.gpu = ImGui_ImplVulkanH_SelectPhysicalDevice(r.instance);
    if (r.gpu == VK_NULL_HANDLE)
        throw std::runtime_error("no Vulkan GPU");
}

void chooseQueueFamily(WindowRenderer& r) {
    r.queueFamily = ImGui_ImplVulkanH_SelectQueueFamilyIndex(r.gpu);
    if (r.queueFamily == 0xFFFFFFFFu)
        throw std::runtime_error("no graphics queue");
    if (r.window == nullptr)
        return;
    VkBool32 presents = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(r.gpu, r.queueFamily, r.surface, &presents) !=
            VK_SUCCESS ||
        presents != VK_TRUE)
        throw std::runtime_error("the GPU can't show the window");
}

OffscreenLimits offscreenLimits(VkPhysicalDevice gpu) {
    VkPhysicalDeviceMaintenance3Properties maintenance3{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES,
    };
    VkPhysicalDeviceProperties2 properties{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
        .pNext = &maintenance3,
    };
    vkGetPhysicalDeviceProperties2(gpu, &properties);
    const VkPhysicalDeviceLimits& limits = properties.properties.limits;
    // The read-back buffer lives in host-visible memory; no allocation outgrows its heap.
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(gpu, &memory);
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkDeviceSize largestHeap = 0;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((memory.memoryTypes[i].propertyFlags & wanted) == wanted)
            largestHeap =
                std::max(largestHeap, memory.memoryHeaps[memory.memoryTypes[i].heapIndex].size);
    }
    return OffscreenLimits{
        .maxWidth = std::min(limits.maxImageDimension2D, limits.maxFramebufferWidth),
        .maxHeight = std::min(limits.maxImageDimension2D, limits.maxFramebufferHeight),
        .maxReadbackBytes =
            std::min<std::uint64_t>(maintenance3.maxMemoryAllocationSize, largestHeap),
    };
}

// A driver given an image beyond its limits may do anything, crashing included: the size is
// checked against the chosen GPU before any offscreen object exists.
void checkOffscreenSize(WindowRenderer& r, std::int64_t width, std::int64_t height) {
    const std::string problem = offscreenSizeProblem(width, height, offscreenLimits(r.gpu));
    if (!problem.empty())
        throw std::runtime_error(problem);
    r.offscreenWidth = static_cast<std::int32_t>(width);
    r.offscreenHeight = static_cast<std::int32_t>(height);
}

void createDevice(WindowRenderer& r) {
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue{
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
        .queueFamilyIndex = r.queueFamily,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };
    const char* const extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    const VkDeviceCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queue,
        .enabledExtensionCount = r.window != nullptr ? 1u : 0u,
        .ppEnabledExtensionNames = r.window != nullptr ? extensions : nullptr,
    };
    checkVk(vkCreateDevice(r.gpu, &info, nullptr, &r.device), "Vulkan device for the window");
    vkGetDeviceQueue(r.device, r.queueFamily, 0, &r.queue);
}

// The library destroys the old frames, semaphores and render pass before it creates the new
// swapchain, and an exception out of that leaves their counts and handles behind: cleared here,
// so that its window destruction later finds nothing twice. The old swapchain, which the library
// destroys only after the new one's images, goes too. That order was read in the backend of the
// tested version; another may destroy in another order, so there the record keeps only the
// surface: what the failed rebuild left is not destroyed at all, which leaks it until the
// program ends (it ends on this failure) but never destroys a handle twice.
void forgetUnfinishedSwapchain(WindowRenderer& r, VkSwapchainKHR old) {
    ImGui_ImplVulkanH_Window& wd = r.vulkanWindow;
#if IMGUI_VERSION_NUM == CORVANE_IMGUI_TESTED_VERSION_NUM
    if (!wd.Frames.empty()) {
        // The library takes the old swapchain out of the record first and then waits for the
        // device: a failed wait leaves the frames whole but the swapchain in no one's hands, and
        // the device would be destroyed with it alive. Put back, it goes with the frames.
        if (wd.Swapchain == VK_NULL_HANDLE)
            wd.Swapchain = old;
        return;
    }
    wd.ImageCount = 0;
    wd.SemaphoreCount = 0;
    wd.FrameSemaphores.clear();
    wd.RenderPass = VK_NULL_HANDLE;
    wd.Pipeline = VK_NULL_HANDLE;
    if (old != VK_NULL_HANDLE && old != wd.Swapchain)
        vkDestroySwapchainKHR(r.device, old, nullptr);
#else
    (void)old;
    const VkSurfaceKHR surface = wd.Surface;
    wd = ImGui_ImplVulkanH_Window();
    wd.Surface = surface;
#endif
}

// Whether the library's window record holds everything a frame uses; it reports no failure of
// its own before the backend exists.
bool swapchainComplete(const ImGui_ImplVulkanH_Window& wd) {
    if (wd.Swapchain == VK_NULL_HANDLE || wd.RenderPass == VK_NULL_HANDLE || wd.ImageCount == 0 ||
        wd.Frames.Size != static_cast<int>(wd.ImageCount) ||
        wd.FrameSemaphores.Size != static_cast<int>(wd.SemaphoreCount))
        return false;
    for (const ImGui_ImplVulkanH_Frame& frame : wd.Frames) {
        if (frame.Framebuffer == VK_NULL_HANDLE || frame.CommandPool == VK_NULL_HANDLE ||
            frame.CommandBuffer == VK_NULL_HANDLE || frame.Fence == VK_NULL_HANDLE)
            return false;
    }
    for (const ImGui_ImplVulkanH_FrameSemaphores& semaphores : wd.FrameSemaphores) {
        if (semaphores.ImageAcquiredSemaphore == VK_NULL_HANDLE ||
            semaphores.RenderCompleteSemaphore == VK_NULL_HANDLE)
            return false;
    }
    return true;
}

// The library's create-or-resize at the window's current size. Every failure throws, with the
// record left as the library's window destruction accepts it.
void createOrResizeSwapchain(WindowRenderer& r) {
    ImGui_ImplVulkanH_Window& wd = r.vulkanWindow;
    const VkSwapchainKHR old = wd.Swapchain;
    try {
        ImGui_ImplVulkanH_CreateOrResizeWindow(r.instance, r.gpu, r.device, &wd, r.queueFamily,
                                               nullptr, r.window->width, r.window->height,
                                               kMinImageCount);
    } catch (...) {
        forgetUnfinishedSwapchain(r, old);
        throw;
    }
    if (!swapchainComplete(wd))
        throw std::runtime_error("swapchain set-up failed");
}

bool surfaceIsLost(const WindowRenderer& r) {
    VkSurfaceCapabilitiesKHR capabilities{};
    return vkGetPhysicalDeviceSurfaceCapabilitiesKHR(r.gpu, r.vulkanWindow.Surface,
                                                     &capabilities) == VK_ERROR_SURFACE_LOST_KHR;
}

void createSwapchain(WindowRenderer& r) {
    ImGui_ImplVulkanH_Window& wd = r.vulkanWindow;
    wd.Surface = r.surface;
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    wd.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(r.gpu, r.surface, formats, 2,
                                                             VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    // FIFO paces the window to the display and is the one mode every surface has.
    const VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
    wd.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(r.gpu, r.surface, modes, 1);
    wd.ClearValue = clearValue();
    createOrResizeSwapchain(r);
}

void createOffscreenRenderPass(WindowRenderer& r) {
    const VkAttachmentDescription attachment{
        .format = kOffscreenFormat,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
        .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
        .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
        .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        // Left ready for the copy that reads the pixels back.
        .finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
    };
    const VkAttachmentReference colour{
        .attachment = 0,
        .layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
    };
    const VkSubpassDescription subpass{
        .pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS,
        .colorAttachmentCount = 1,
        .pColorAttachments = &colour,
    };
    const VkRenderPassCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
        .attachmentCount = 1,
        .pAttachments = &attachment,
        .subpassCount = 1,
        .pSubpasses = &subpass,
    };
    checkVk(vkCreateRenderPass(r.device, &info, nullptr, &r.offscreenRenderPass),
            "offscreen render pass");
}

void createOffscreenImage(WindowRenderer& r) {
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = kOffscreenFormat,
        .extent = {static_cast<std::uint32_t>(r.offscreenWidth),
                   static_cast<std::uint32_t>(r.offscreenHeight), 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    checkVk(vkCreateImage(r.device, &info, nullptr, &r.offscreenImage), "offscreen image");

    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(r.device, r.offscreenImage, &requirements);
    const VkMemoryAllocateInfo allocation{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex = memoryTypeIndex(r.gpu, requirements.memoryTypeBits,
                                           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT),
    };
    checkVk(vkAllocateMemory(r.device, &allocation, nullptr, &r.offscreenMemory),
            "offscreen memory");
    vkBindImageMemory(r.device, r.offscreenImage, r.offscreenMemory, 0);

    const VkImageViewCreateInfo view{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = r.offscreenImage,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = kOffscreenFormat,
        .components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY},
        .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
    };
    checkVk(vkCreateImageView(r.device, &view, nullptr, &r.offscreenView), "offscreen view");

    const VkFramebufferCreateInfo framebuffer{
        .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
        .renderPass = r.offscreenRenderPass,
        .attachmentCount = 1,
        .pAttachments = &r.offscreenView,
        .width = static_cast<std::uint32_t>(r.offscreenWidth),
        .height = static_cast<std::uint32_t>(r.offscreenHeight),
        .layers = 1,
    };
    checkVk(vkCreateFramebuffer(r.device, &framebuffer, nullptr, &r.offscreenFramebuffer),
            "offscreen framebuffer");
}

void createOffscreenCommands(WindowRenderer& r) {
    const VkCommandPoolCreateInfo pool{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
        .queueFamilyIndex = r.queueFamily,
    };
    checkVk(vkCreateCommandPool(r.device, &pool, nullptr, &r.commandPool), "command pool");
    const VkCommandBufferAllocateInfo buffer{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .commandPool = r.commandPool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    checkVk(vkAllocateCommandBuffers(r.device, &buffer, &r.commandBuffer), "command buffer");
    const VkFenceCreateInfo fence{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    checkVk(vkCreateFence(r.device, &fence, nullptr, &r.fence), "fence");
}

void initBackend(WindowRenderer& r) {
    ImGui_ImplVulkan_InitInfo info{};
    info.ApiVersion = VK_API_VERSION_1_1;
    info.Instance = r.instance;
    info.PhysicalDevice = r.gpu;
    info.Device = r.device;
    info.QueueFamily = r.queueFamily;
    info.Queue = r.queue;
    info.DescriptorPool = VK_NULL_HANDLE;
    info.DescriptorPoolSize = kDescriptorPoolSize;
    info.MinImageCount = kMinImageCount;
    info.ImageCount = r.window != nullptr ? r.vulkanWindow.ImageCount : kMinImageCount;
    info.PipelineCache = VK_NULL_HANDLE;
    const VkRenderPass renderPass =
        r.window != nullptr ? r.vulkanWindow.RenderPass : r.offscreenRenderPass;
    // Later versions of the backend moved the render pass into the main pipeline's own info.
#if IMGUI_VERSION_NUM >= 19240
    info.PipelineInfoMain.RenderPass = renderPass;
    info.PipelineInfoMain.Subpass = 0;
    info.PipelineInfoMain.MSAASamples = static_cast<VkSampleCountFlagBits>(0);
#else
    info.RenderPass = renderPass;
    info.Subpass = 0;
    info.MSAASamples = static_cast<VkSampleCountFlagBits>(0); // the backend reads 0 as one sample
#endif
    info.UseDynamicRendering = false;
    info.Allocator = nullptr;
    info.CheckVkResultFn = checkVkResult;
    // Set first: the backend's record exists before its first Vulkan call, so a failure that
    // checkVkResult throws out of the set-up still needs the shut-down.
    r.backendReady = true;
    ImGui_ImplVulkan_Init(&info);
}

// Releases whatever the record holds, in reverse order of creation; used by destroyRenderer
// and by a createRenderer that failed part way.
void release(WindowRenderer& r) {
    if (r.device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(r.device);
        if (r.backendReady) {
            ImGui_ImplVulkan_Shutdown();
            r.backendReady = false;
        }
        if (r.vulkanWindow.Surface != VK_NULL_HANDLE) {
            // This destroys the surface as well, and resets the record to its defaults.
            ImGui_ImplVulkanH_DestroyWindow(r.instance, r.device, &r.vulkanWindow, nullptr);
            r.surface = VK_NULL_HANDLE;
        }
        if (r.offscreenFramebuffer != VK_NULL_HANDLE)
            vkDestroyFramebuffer(r.device, r.offscreenFramebuffer, nullptr);
        if (r.offscreenView != VK_NULL_HANDLE)
            vkDestroyImageView(r.device, r.offscreenView, nullptr);
        if (r.offscreenImage != VK_NULL_HANDLE)
            vkDestroyImage(r.device, r.offscreenImage, nullptr);
        if (r.offscreenMemory != VK_NULL_HANDLE)
            vkFreeMemory(r.device, r.offscreenMemory, nullptr);
        if (r.fence != VK_NULL_HANDLE)
            vkDestroyFence(r.device, r.fence, nullptr);
        if (r.commandPool != VK_NULL_HANDLE)
            vkDestroyCommandPool(r.device, r.commandPool, nullptr); // frees its command buffer
        if (r.offscreenRenderPass != VK_NULL_HANDLE)
            vkDestroyRenderPass(r.device, r.offscreenRenderPass, nullptr);
        r.offscreenFramebuffer = VK_NULL_HANDLE;
        r.offscreenView = VK_NULL_HANDLE;
        r.offscreenImage = VK_NULL_HANDLE;
        r.offscreenMemory = VK_NULL_HANDLE;
        r.fence = VK_NULL_HANDLE;
        r.commandPool = VK_NULL_HANDLE;
        r.commandBuffer = VK_NULL_HANDLE;
        r.offscreenRenderPass = VK_NULL_HANDLE;
        vkDestroyDevice(r.device, nullptr);
        r.device = VK_NULL_HANDLE;
        r.queue = VK_NULL_HANDLE;
    }
    // Only a surface that never reached the library's record is still ours to destroy.
    if (r.surface != VK_NULL_HANDLE) {
        vkDestroySurfaceKHR(r.instance, r.surface, nullptr);
        r.surface = VK_NULL_HANDLE;
    }
    if (r.instance != VK_NULL_HANDLE) {
        vkDestroyInstance(r.instance, nullptr);
        r.instance = VK_NULL_HANDLE;
    }
}

// Begins renderPass on framebuffer over (0, 0) to extent with the clear colour, draws drawData
// and ends the pass. Without draw data (the library found nothing valid to draw) the frame is
// the clear alone.
void recordDrawPass(VkCommandBuffer commandBuffer,
                    VkRenderPass renderPass,
                    VkFramebuffer framebuffer,
                    VkExtent2D extent,
                    ImDrawData* drawData) {
    const VkClearValue clear = clearValue();
    const VkRenderPassBeginInfo pass{
        .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
        .renderPass = renderPass,
        .framebuffer = framebuffer,
        .renderArea = {{0, 0}, extent},
        .clearValueCount = 1,
        .pClearValues = &clear,
    };
    vkCmdBeginRenderPass(commandBuffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
    if (drawData != nullptr)
        ImGui_ImplVulkan_RenderDrawData(drawData, commandBuffer);
    vkCmdEndRenderPass(commandBuffer);
}

// Records the offscreen command buffer with record, submits it with the renderer's fence (a
// failure throws with the step name submitStep) and waits until the GPU has finished it.
template <typename Record>
void runOffscreenCommands(WindowRenderer& r, const char* submitStep, Record record) {
    checkVk(vkResetCommandBuffer(r.commandBuffer, 0), "command buffer reset");
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    checkVk(vkBeginCommandBuffer(r.commandBuffer, &begin), "command buffer begin");
    record(r.commandBuffer);
    checkVk(vkEndCommandBuffer(r.commandBuffer), "command buffer end");

    checkVk(vkResetFences(r.device, 1, &r.fence), "fence reset");
    const VkSubmitInfo submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .commandBufferCount = 1,
        .pCommandBuffers = &r.commandBuffer,
    };
    checkVk(vkQueueSubmit(r.queue, 1, &submit, r.fence), submitStep);
    vkWaitForFences(r.device, 1, &r.fence, VK_TRUE, UINT64_MAX);
}

void renderOffscreen(WindowRenderer& r, ImDrawData* drawData) {
    const VkExtent2D extent{static_cast<std::uint32_t>(r.offscreenWidth),
                            static_cast<std::uint32_t>(r.offscreenHeight)};
    runOffscreenCommands(r, "submit", [&](VkCommandBuffer commandBuffer) {
        recordDrawPass(commandBuffer, r.offscreenRenderPass, r.offscreenFramebuffer, extent,
                       drawData);
    });
}

bool renderWindow(WindowRenderer& r, ImDrawData* drawData) {
    // A minimised window has nothing to show, and a swapchain cannot be that small.
    if (drawData == nullptr || drawData->DisplaySize.x <= 0.0f || drawData->DisplaySize.y <= 0.0f)
        return false;
    ImGui_ImplVulkanH_Window& wd = r.vulkanWindow;
    const ImGui_ImplVulkanH_FrameSemaphores& semaphores = wd.FrameSemaphores[wd.SemaphoreIndex];

    const VkResult acquired =
        vkAcquireNextImageKHR(r.device, wd.Swapchain, UINT64_MAX, semaphores.ImageAcquiredSemaphore,
                              VK_NULL_HANDLE, &wd.FrameIndex);
    if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
        r.rebuild = true;
        return false;
    }
    if (acquired == VK_ERROR_SURFACE_LOST_KHR) {
        r.surfaceLost = true;
        return false;
    }
    if (acquired == VK_SUBOPTIMAL_KHR)
        r.rebuild = true;
    else
        checkVk(acquired, "acquire");

    // Each image has its own fence and pool, so this waits only for the last use of this image.
    ImGui_ImplVulkanH_Frame& frame = wd.Frames[wd.FrameIndex];
    vkWaitForFences(r.device, 1, &frame.Fence, VK_TRUE, UINT64_MAX);
    checkVk(vkResetFences(r.device, 1, &frame.Fence), "fence reset");
    checkVk(vkResetCommandPool(r.device, frame.CommandPool, 0), "command pool reset");

    const VkCommandBufferBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
    };
    checkVk(vkBeginCommandBuffer(frame.CommandBuffer, &begin), "command buffer begin");
    recordDrawPass(frame.CommandBuffer, wd.RenderPass, frame.Framebuffer,
                   {static_cast<std::uint32_t>(wd.Width), static_cast<std::uint32_t>(wd.Height)},
                   drawData);
    checkVk(vkEndCommandBuffer(frame.CommandBuffer), "command buffer end");

    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    const VkSubmitInfo submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &semaphores.ImageAcquiredSemaphore,
        .pWaitDstStageMask = &waitStage,
        .commandBufferCount = 1,
        .pCommandBuffers = &frame.CommandBuffer,
        .signalSemaphoreCount = 1,
        .pSignalSemaphores = &semaphores.RenderCompleteSemaphore,
    };
    checkVk(vkQueueSubmit(r.queue, 1, &submit, frame.Fence), "submit");

    const VkPresentInfoKHR present{
        .sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR,
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &semaphores.RenderCompleteSemaphore,
        .swapchainCount = 1,
        .pSwapchains = &wd.Swapchain,
        .pImageIndices = &wd.FrameIndex,
    };
    // Other present failures are left to the next acquire, which reports a lasting one.
    const VkResult presented = vkQueuePresentKHR(r.queue, &present);
    if (presented == VK_ERROR_OUT_OF_DATE_KHR || presented == VK_SUBOPTIMAL_KHR)
        r.rebuild = true;
    if (presented == VK_ERROR_SURFACE_LOST_KHR)
        r.surfaceLost = true;
    wd.SemaphoreIndex = (wd.SemaphoreIndex + 1) % wd.SemaphoreCount;
    return presented == VK_SUCCESS && !r.rebuild;
}

} // namespace

void checkVk(VkResult result, const char* what) {
    if (result != VK_SUCCESS)
        throw std::runtime_error(std::string(what) + " failed (" +
                                 std::to_string(static_cast<int>(result)) + ")");
}

void checkVkResult(VkResult result) {
    if (result < 0)
        throw std::runtime_error("Vulkan error " + std::to_string(static_cast<int>(result)) +
                                 " while drawing the window");
}

std::string
offscreenSizeProblem(std::int64_t width, std::int64_t height, const OffscreenLimits& limits) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width > limits.maxWidth || height > limits.maxHeight)
        return "offscreen size " + size + " is above the GPU's limit of " +
               std::to_string(limits.maxWidth) + "x" + std::to_string(limits.maxHeight);
    // width × height × 4 > maxReadbackBytes, without the product that could overflow.
    if (static_cast<std::uint64_t>(width) >
        limits.maxReadbackBytes / 4 / static_cast<std::uint64_t>(height))
        return "offscreen size " + size + " needs a read-back above the GPU's limit of " +
               std::to_string(limits.maxReadbackBytes) + " bytes";
    return "";
}

WindowRenderer* createRenderer(X11Window* window, std::int64_t width, std::int64_t height) {
    // Vulkan has no images without pixels; a driver given one may do anything.
    if (window == nullptr && (width <= 0 || height <= 0))
        throw std::runtime_error("offscreen size " + std::to_string(width) + "x" +
                                 std::to_string(height) + " is not positive");
    auto* r = new WindowRenderer();
    r->window = window;
    try {
        loadBackendFunctions();
        createInstance(*r);
        if (window != nullptr)
            createSurface(*r);
        chooseGpu(*r);
        if (window == nullptr)
            checkOffscreenSize(*r, width, height);
        chooseQueueFamily(*r);
        createDevice(*r);
        if (window != nullptr) {
            createSwapchain(*r);
        } else {
            createOffscreenRenderPass(*r);
            createOffscreenImage(*r);
            createOffscreenCommands(*r);
        }
        initBackend(*r);
    } catch (...) {
        release(*r);
        delete r;
        throw;
    }
    return r;
}

void beginFrame(WindowRenderer& renderer) {
    if (renderer.window == nullptr)
        return;
    const X11Window& window = *renderer.window;
    ImGui_ImplVulkanH_Window& wd = renderer.vulkanWindow;
    if (!renderer.rebuild && wd.Width == window.width && wd.Height == window.height)
        return;
    // Minimised: keep the rebuild pending until the window has a size again.
    if (window.width <= 0 || window.height <= 0 || renderer.surfaceLost)
        return;
    // A destroyed window's surface cannot get a swapchain; the run ends instead of failing. The
    // window may also go while the swapchain is being made, which then fails.
    if (surfaceIsLost(renderer)) {
        renderer.surfaceLost = true;
        return;
    }
    try {
        // Waits for the device only when the count changes, which it never does here.
        ImGui_ImplVulkan_SetMinImageCount(kMinImageCount);
        createOrResizeSwapchain(renderer);
    } catch (const std::exception&) {
        if (!surfaceIsLost(renderer))
            throw;
        renderer.surfaceLost = true;
        return;
    }
    wd.FrameIndex = 0;
    renderer.rebuild = false;
}

bool renderFrame(WindowRenderer& renderer, ImDrawData* drawData) {
    if (renderer.window != nullptr)
        return !renderer.surfaceLost && renderWindow(renderer, drawData);
    renderOffscreen(renderer, drawData);
    return true;
}

void destroyRenderer(WindowRenderer* renderer) {
    if (renderer == nullptr)
        return;
    release(*renderer);
    delete renderer;
}

std::vector<std::uint8_t> readOffscreenPixels(WindowRenderer& r) {
    const std::size_t width = static_cast<std::size_t>(r.offscreenWidth);
    const std::size_t height = static_cast<std::size_t>(r.offscreenHeight);
    const VkDeviceSize size = width * height * 4;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;

    // The buffer lives for this one read; it goes whether or not the read succeeds.
    struct Guard {
        VkDevice device;
        VkBuffer& buffer;
        VkDeviceMemory& memory;

        ~Guard() {
            if (buffer != VK_NULL_HANDLE)
                vkDestroyBuffer(device, buffer, nullptr);
            if (memory != VK_NULL_HANDLE)
                vkFreeMemory(device, memory, nullptr);
        }
    } guard{r.device, buffer, memory};

    const VkBufferCreateInfo bufferInfo{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = size,
        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    checkVk(vkCreateBuffer(r.device, &bufferInfo, nullptr, &buffer), "readback buffer");
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(r.device, buffer, &requirements);
    const VkMemoryAllocateInfo allocation{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex = memoryTypeIndex(r.gpu, requirements.memoryTypeBits,
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
    };
    checkVk(vkAllocateMemory(r.device, &allocation, nullptr, &memory), "readback memory");
    vkBindBufferMemory(r.device, buffer, memory, 0);

    const VkBufferImageCopy region{
        .bufferOffset = 0,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1},
    };
    runOffscreenCommands(r, "submit readback", [&](VkCommandBuffer commandBuffer) {
        vkCmdCopyImageToBuffer(commandBuffer, r.offscreenImage,
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    });

    void* mapped = nullptr;
    checkVk(vkMapMemory(r.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), "readback map");
    const auto* source = static_cast<const std::uint8_t*>(mapped);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < width * height; ++i) {
        pixels[i * 4 + 0] = source[i * 4 + 2];
        pixels[i * 4 + 1] = source[i * 4 + 1];
        pixels[i * 4 + 2] = source[i * 4 + 0];
        pixels[i * 4 + 3] = 255;
    }
    vkUnmapMemory(r.device, memory);
    return pixels;
}

} // namespace corvane

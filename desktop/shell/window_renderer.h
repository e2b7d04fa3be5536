#pragma once

// Turns the interface library's draw data into pixels with Vulkan: in the X11 window through a
// swapchain, or in an offscreen image whose pixels can be read back (the page screenshots).

#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

// The build checks this when it is configured; a library put in its place afterwards stops here
// rather than in errors about members its backends lack.
static_assert(IMGUI_VERSION_NUM >= CORVANE_IMGUI_OLDEST_VERSION_NUM,
              "Dear ImGui " IMGUI_VERSION " is older than " CORVANE_IMGUI_OLDEST_VERSION
              ", the oldest Corvane builds with; it is tested with " CORVANE_IMGUI_TESTED_VERSION
              ": run scripts/setup.sh");

namespace corvane {

struct X11Window;

// The background of every frame: the window's background pixel and the theme's window
// background, (10, 18, 34) on 255.
inline constexpr VkClearColorValue kClearColour = {
    {10.0f / 255.0f, 18.0f / 255.0f, 34.0f / 255.0f, 1.0f}};

// The offscreen image's format; its pixels read back in this byte order (blue, green, red, alpha).
inline constexpr VkFormat kOffscreenFormat = VK_FORMAT_B8G8R8A8_UNORM;

// Made by createRenderer and released by destroyRenderer, both on the interface thread. The
// fields are public because the read-back of a page screenshot records on the same queue,
// command buffer and fence.
struct WindowRenderer {
    X11Window* window = nullptr; // not owned; none for the offscreen renderer
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    std::uint32_t queueFamily = 0;
    VkQueue queue = VK_NULL_HANDLE;        // queue 0 of queueFamily, used by this renderer alone
    VkSurfaceKHR surface = VK_NULL_HANDLE; // none offscreen

    // The library's swapchain record. It holds the surface too, and destroying the record
    // destroys the surface with it.
    ImGui_ImplVulkanH_Window vulkanWindow;
    bool rebuild = false; // the swapchain must be rebuilt before the next frame
    // The window's surface is gone (another client destroyed the window): nothing more is drawn.
    bool surfaceLost = false;

    std::int32_t offscreenWidth = 0; // 0 for the window renderer
    std::int32_t offscreenHeight = 0;
    VkImage offscreenImage = VK_NULL_HANDLE; // in TRANSFER_SRC_OPTIMAL after each frame
    VkDeviceMemory offscreenMemory = VK_NULL_HANDLE;
    VkImageView offscreenView = VK_NULL_HANDLE;
    VkRenderPass offscreenRenderPass = VK_NULL_HANDLE;
    VkFramebuffer offscreenFramebuffer = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE; // offscreen recording and completion
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    // The library's Vulkan backend was initialised for this renderer and must be shut down.
    bool backendReady = false;
};

// With a window, a swapchain renderer for it (width and height unused); without, an offscreen
// renderer of width × height (both must be above 0 and within the GPU's limits, see
// offscreenSizeProblem). Needs the current interface context, whose backend it initialises.
// Throws std::runtime_error on every failure, after releasing what it had made.
WindowRenderer* createRenderer(X11Window* window, std::int64_t width, std::int64_t height);

// What the chosen GPU allows an offscreen picture: its image and framebuffer dimensions, and the
// bytes one allocation of host-visible memory (the read-back) may hold.
struct OffscreenLimits {
    std::int64_t maxWidth = 0;
    std::int64_t maxHeight = 0;
    std::uint64_t maxReadbackBytes = 0;
};

// Why an offscreen picture of width × height (both above 0) cannot be drawn and read back within
// limits; empty when it can.
std::string
offscreenSizeProblem(std::int64_t width, std::int64_t height, const OffscreenLimits& limits);

// Before the library's NewFrame: rebuilds the swapchain when it is out of date or the window's
// size changed, unless the window is minimised or its surface is lost (which it notes in
// surfaceLost). Does nothing offscreen.
void beginFrame(WindowRenderer& renderer);

// Records and submits one frame of drawData (none: the clear colour alone offscreen, nothing
// in the window). Offscreen it returns once the GPU has finished the frame. True when the frame
// was drawn offscreen, or presented in the window with a swapchain that needs no rebuild; false
// when the window got nothing (minimised, out of date, surface lost: see surfaceLost) or the
// present reported a problem.
bool renderFrame(WindowRenderer& renderer, ImDrawData* drawData);

// Waits for the GPU, shuts the backend down, destroys everything and frees the record.
// Accepts none.
void destroyRenderer(WindowRenderer* renderer);

// Copies the offscreen image left by the last frame to the host: width × height RGBA8
// pixels, rows top to bottom, alpha 255. Throws std::runtime_error on a Vulkan failure
// ("readback buffer", "readback memory", "submit readback", "no suitable memory type").
std::vector<std::uint8_t> readOffscreenPixels(WindowRenderer& renderer);

// Throws std::runtime_error(what + " failed (" + result + ")") for anything but VK_SUCCESS.
void checkVk(VkResult result, const char* what);

// The backend's result callback: a negative result throws std::runtime_error("Vulkan error " +
// result + " while drawing the window"); zero and positive results pass.
void checkVkResult(VkResult result);

} // namespace corvane

// A failing vkCreateSwapchainKHR for tests: preloaded into corvane (LD_PRELOAD) or linked into a
// test executable, where it stands in front of the loader's function. With
// CORVANE_FAIL_SWAPCHAIN=N set, the Nth call since the variable was set to that value fails with
// VK_ERROR_OUT_OF_DEVICE_MEMORY and creates nothing; every other call goes to the loader.

#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

extern "C" VKAPI_ATTR VkResult VKAPI_CALL
vkCreateSwapchainKHR(VkDevice device,
                     const VkSwapchainCreateInfoKHR* info,
                     const VkAllocationCallbacks* allocator,
                     VkSwapchainKHR* swapchain) {
    static std::string armedWith;
    static long calls = 0;
    const char* value = std::getenv("CORVANE_FAIL_SWAPCHAIN");
    if (value == nullptr || *value == '\0') {
        armedWith.clear();
    } else {
        if (armedWith != value) {
            armedWith = value;
            calls = 0;
        }
        if (++calls == std::atol(value))
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    static const auto next =
        reinterpret_cast<PFN_vkCreateSwapchainKHR>(::dlsym(RTLD_NEXT, "vkCreateSwapchainKHR"));
    if (next == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    return next(device, info, allocator, swapchain);
}

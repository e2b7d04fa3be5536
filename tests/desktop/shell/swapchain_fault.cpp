// Failing Vulkan calls for tests: preloaded into corvane (LD_PRELOAD) or linked into a test
// executable, where they stand in front of the loader's functions. With CORVANE_FAIL_SWAPCHAIN=N
// set, the Nth vkCreateSwapchainKHR since the variable was set to that value fails with
// VK_ERROR_OUT_OF_DEVICE_MEMORY and creates nothing; with CORVANE_FAIL_DEVICE_WAIT=N, the Nth
// vkDeviceWaitIdle fails with VK_ERROR_DEVICE_LOST and waits for nothing. Every other call goes
// to the loader.

#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

// One variable's count of calls since it was set to its present value.
struct Fault {
    const char* variable;
    std::string armedWith;
    long calls = 0;

    // True for the call that is to fail.
    bool strikes() {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') {
            armedWith.clear();
            return false;
        }
        if (armedWith != value) {
            armedWith = value;
            calls = 0;
        }
        return ++calls == std::atol(value);
    }
};

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" VKAPI_ATTR VkResult VKAPI_CALL
vkCreateSwapchainKHR(VkDevice device,
                     const VkSwapchainCreateInfoKHR* info,
                     const VkAllocationCallbacks* allocator,
                     VkSwapchainKHR* swapchain) {
    static Fault fault{"CORVANE_FAIL_SWAPCHAIN"};
    if (fault.strikes())
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    static const auto real = next<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR");
    if (real == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    return real(device, info, allocator, swapchain);
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkDeviceWaitIdle(VkDevice device) {
    static Fault fault{"CORVANE_FAIL_DEVICE_WAIT"};
    if (fault.strikes())
        return VK_ERROR_DEVICE_LOST;
    static const auto real = next<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle");
    if (real == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    return real(device);
}

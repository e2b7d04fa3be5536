#pragma once

// The engine's error convention: every tested Vulkan result that is not VK_SUCCESS becomes a
// VulkanError that keeps the result; every other engine failure is a std::runtime_error.

#include <vulkan/vulkan.h>

#include <stdexcept>
#include <string>

namespace corvane::fg {

class VulkanError : public std::runtime_error {
public:
    // The text is what, then " (VkResult ", the result as a signed number, then ")".
    VulkanError(VkResult code, const std::string& what);
    ~VulkanError() override;

    VkResult result;
};

[[noreturn]] void throwVulkanError(VkResult code, const char* what);

// Throws for every result but VK_SUCCESS, positive status codes (VK_TIMEOUT, VK_INCOMPLETE)
// included: a wait that runs out is an error, never a silent return.
inline void checkVk(VkResult result, const char* what) {
    if (result != VK_SUCCESS)
        throwVulkanError(result, what);
}

} // namespace corvane::fg

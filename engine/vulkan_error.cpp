/*
 * Turns a failed Vulkan result into an exception whose text ends in the number, as in "allocate
 * (VkResult -2)" for VK_ERROR_OUT_OF_DEVICE_MEMORY, while the code itself stays readable in a
 * field.
 */
#include "engine/vulkan_error.h"

#include <cstdint>
#include <string>

namespace corvane::fg {

namespace {

std::string vulkanErrorText(VkResult result, const std::string& what) {
    return what + " (VkResult " + std::to_string(static_cast<std::int32_t>(result)) + ")";
}

} // namespace

VulkanError::VulkanError(VkResult code, const std::string& what)
    : std::runtime_error(vulkanErrorText(code, what)),
      result(code) {}

VulkanError::~VulkanError() = default;

void throwVulkanError(VkResult result, const char* what) {
    throw VulkanError(result, what);
}

} // namespace corvane::fg

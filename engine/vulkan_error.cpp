#include "engine/vulkan_error.h"

#include <string>

namespace corvane::fg {

namespace {

std::string vulkanErrorText(VkResult result, const char* what) {
    return std::string(what) + " (VkResult " + std::to_string(static_cast<std::int32_t>(result)) +
           ")";
}

} // namespace

VulkanError::VulkanError(VkResult code, const char* what)
    : std::runtime_error(vulkanErrorText(code, what)),
      result(code) {}

VulkanError::~VulkanError() = default;

void throwVulkanError(VkResult result, const char* what) {
    throw VulkanError(result, what);
}

} // namespace corvane::fg

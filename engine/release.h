#pragma once

// One line per handle in every teardown: a handle is destroyed only when it exists and is then
// cleared, so a teardown that runs twice, or after a half-finished set-up, releases nothing
// twice.

#include <vulkan/vulkan.h>

namespace corvane::fg {

// destroy is the handle's vkDestroy* (or vkFreeMemory) entry of the device's function table.
template <typename Destroy, typename Handle>
void release(VkDevice device, Destroy destroy, Handle& handle) noexcept {
    if (handle != VK_NULL_HANDLE) {
        destroy(device, handle, nullptr);
        handle = VK_NULL_HANDLE;
    }
}

} // namespace corvane::fg

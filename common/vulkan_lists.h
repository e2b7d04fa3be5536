#pragma once

// Vulkan helpers that the engine and the control library share. Header-only on purpose: the
// engine loads the Vulkan loader at run time and depends on nothing of ours, the control library
// links the loader and does not depend on the engine, so neither may gain a link dependency.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// Vulkan's two-call enumeration: the count, then the items. enumerate(count, items) makes one
// call and returns its VkResult (VK_SUCCESS for the calls that return nothing). When the list
// grows between the two calls the driver answers VK_INCOMPLETE and the count is asked for again,
// a bounded number of times. Any other failure gives an empty list; a driver that fills fewer
// items than it counted gives only those.
template <typename T, typename Enumerate>
std::vector<T> enumerateVulkan(const Enumerate& enumerate) {
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::uint32_t count = 0;
        if (enumerate(&count, static_cast<T*>(nullptr)) != VK_SUCCESS)
            return {};
        std::vector<T> items(count);
        if (count == 0)
            return items;
        const VkResult result = enumerate(&count, items.data());
        if (result == VK_INCOMPLETE)
            continue;
        if (result != VK_SUCCESS)
            return {};
        if (count < items.size())
            items.resize(count);
        return items;
    }
    return {};
}

// A device UUID (VK_UUID_SIZE bytes) as 32 lower-case hex digits, byte 0 first: the identity of
// a GPU everywhere in the system.
inline std::string uuidHexDigits(const std::uint8_t* uuid) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * VK_UUID_SIZE);
    for (std::size_t i = 0; i < VK_UUID_SIZE; ++i) {
        out += digits[uuid[i] >> 4];
        out += digits[uuid[i] & 0xf];
    }
    return out;
}

} // namespace corvane

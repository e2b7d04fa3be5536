#pragma once

// Engine images owned by a context, and the host-visible staging buffer that moves frame bytes
// between host memory and them for one upload, read-back or report image.

#include <vulkan/vulkan.h>

#include <cstdint>

namespace corvane::fg {

class Device;

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE; // bound at offset 0
    VkImageView view = VK_NULL_HANDLE;
    VkExtent2D extent = {};
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint64_t allocationSize = 0;
    std::uint32_t memoryTypeIndex = 0;
    VkImageUsageFlags usage = 0;
};

struct StagingBuffer {
    const Device* device = nullptr; // not owned
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr; // the whole allocation, host-coherent

    // A buffer of size bytes with its memory, mapped. Releases what it made when it fails.
    void create(const Device& owner,
                std::uint64_t size,
                VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                           VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    // Destroys the buffer, then frees the memory (which ends the mapping).
    void destroy();
};

// A 2D colour image in device-local memory with its view, usable for transfers, sampling and
// storage; exportable adds opaque-fd export, concurrent shares it between the device's queue and
// present families. Releases what it made when a call fails.
Image createImage(const Device& device,
                  VkExtent2D extent,
                  VkFormat format,
                  bool exportable,
                  bool concurrent);

// Destroys the view, then the image, then frees its memory, each when made, and resets the record.
void destroyImage(const Device& device, Image& image) noexcept;

// Mip 0 and layer 0 of a colour image: every engine image has exactly that.
VkImageSubresourceRange wholeColourRange();

// The barrier that takes a new image from the undefined layout to the general one, where every
// engine image stays, before anything touches it.
VkImageMemoryBarrier2 toGeneralLayout(VkImage image);

// The copy region of a whole single-layer colour image packed tightly in a buffer, the layout of
// every staging transfer.
VkBufferImageCopy wholeImageRegion(VkExtent2D extent);

// The first memory type allowed by typeBits that has every required flag; throws
// "no suitable memory type".
std::uint32_t chooseMemoryType(const VkPhysicalDeviceMemoryProperties& memory,
                               std::uint32_t typeBits,
                               VkMemoryPropertyFlags required);

} // namespace corvane::fg

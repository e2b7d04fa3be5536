/*
 * Creates and destroys the images and staging buffers that frame transfers work on, and supplies
 * the ranges, barriers and copy regions that go with them. Each creation stores a handle in its
 * record only after the call succeeded, so one cleanup routine can release a half-made object as
 * well as a complete one. The free createImage builds a plain record, and the Context methods wrap
 * it and keep the result in the context's list. Neither record type has a destructor, so whoever
 * holds one must release it explicitly. Both kinds of memory are picked by chooseMemoryType.
 */
#include "engine/image.h"

#include "engine/context.h"
#include "engine/device.h"
#include "engine/release.h"
#include "engine/vulkan_error.h"

#include <memory>
#include <stdexcept>

namespace corvane::fg {

// Bit i of typeBits stands for memory type i. With typeBits 0b0110, type 0 is skipped even if its
// flags fit; type 1 is taken if it has all required flags, otherwise type 2 is tried.
std::uint32_t chooseMemoryType(const VkPhysicalDeviceMemoryProperties& memory,
                               std::uint32_t typeBits,
                               VkMemoryPropertyFlags required) {
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        // Comparing with required, not with zero, demands all flags at once: host-visible memory
        // that is not coherent fails a request for both.
        if ((typeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & required) == required)
            return i;
    }
    throw std::runtime_error("no suitable memory type");
}

// The caller owns the returned record and releases it with destroyImage. The image is still in the
// undefined layout, so it needs the toGeneralLayout barrier before its first use.
Image createImage(const Device& device,
                  VkExtent2D imageExtent,
                  VkFormat format,
                  bool exportableImage,
                  bool concurrent) {
    const DeviceFunctions& vk = device.deviceFunctions;
    const VkDevice dev = device.device;
    Image record;
    record.extent = imageExtent;
    record.format = format;
    try {
        // Concurrent sharing requires distinct family indices, so concurrent may be true only when
        // the two families differ; Context::createImage checks that.
        const std::uint32_t families[2] = {device.queueFamily, device.presentFamily};
        // The handle type is declared twice, here for the image and in exportInfo for its memory,
        // and the two must agree for the export to be valid.
        const VkExternalMemoryImageCreateInfo externalInfo{
            .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
            .handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT,
        };
        const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                        VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
        const VkImageCreateInfo imageInfo{
            .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
            .pNext = exportableImage ? &externalInfo : nullptr,
            .flags = 0,
            .imageType = VK_IMAGE_TYPE_2D,
            .format = format,
            .extent = {imageExtent.width, imageExtent.height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .tiling = VK_IMAGE_TILING_OPTIMAL,
            .usage = usage,
            .sharingMode = concurrent ? VK_SHARING_MODE_CONCURRENT : VK_SHARING_MODE_EXCLUSIVE,
            .queueFamilyIndexCount = concurrent ? 2u : 0u,
            .pQueueFamilyIndices = concurrent ? families : nullptr,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        };
        // A failed call leaves its output handle undefined: only a success reaches the record,
        // so the release below never sees a handle that was not made.
        VkImage image = VK_NULL_HANDLE;
        checkVk(vk.vkCreateImage(dev, &imageInfo, nullptr, &image), "image");
        record.image = image;
        VkMemoryRequirements requirements{};
        vk.vkGetImageMemoryRequirements(dev, record.image, &requirements);
        const std::uint32_t typeIndex =
            chooseMemoryType(device.memoryProperties, requirements.memoryTypeBits,
                             VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        // Reaches the allocation only through exportInfo, so an exportable image gets memory
        // dedicated to it and other images a plain allocation.
        const VkMemoryDedicatedAllocateInfo dedicated{
            .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
            .image = record.image,
            .buffer = VK_NULL_HANDLE,
        };
        const VkExportMemoryAllocateInfo exportInfo{
            .sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO,
            .pNext = &dedicated,
            .handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT,
        };
        const VkMemoryAllocateInfo allocateInfo{
            .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
            .pNext = exportableImage ? &exportInfo : nullptr,
            .allocationSize = requirements.size,
            .memoryTypeIndex = typeIndex,
        };
        VkDeviceMemory memory = VK_NULL_HANDLE;
        checkVk(vk.vkAllocateMemory(dev, &allocateInfo, nullptr, &memory), "image memory");
        record.memory = memory;
        // Memory has to be bound before the view is created, as Vulkan requires for a non-sparse
        // image.
        checkVk(vk.vkBindImageMemory(dev, record.image, record.memory, 0), "bind image memory");
        // Kept because an importer of an opaque fd must repeat the exact allocation size and
        // memory type; the size can exceed width x height x texel size.
        record.allocationSize = requirements.size;
        record.memoryTypeIndex = typeIndex;
        record.usage = usage;
        const VkImageViewCreateInfo viewInfo{
            .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
            .image = record.image,
            .viewType = VK_IMAGE_VIEW_TYPE_2D,
            .format = format,
            .components = {},
            .subresourceRange = wholeColourRange(),
        };
        VkImageView view = VK_NULL_HANDLE;
        checkVk(vk.vkCreateImageView(dev, &viewInfo, nullptr, &view), "image view");
        record.view = view;
    } catch (...) {
        // A half-made image releases what it made before the error leaves.
        destroyImage(device, record);
        throw;
    }
    return record;
}

// Returns a pointer that the context's list owns. Each record has its own heap allocation, so the
// pointer stays valid when the list grows.
Image* Context::createImage(VkExtent2D imageExtent, VkFormat format, bool exportableImage) {
    // Frame images are shared with the presenting queue family when that one is apart.
    const bool concurrent = device->presentEnabled &&
                            device->presentFamily != device->queueFamily && format == frameFormat;
    // The fg:: prefix is needed, because inside the class the bare name finds the member function
    // instead.
    Image made = fg::createImage(*device, imageExtent, format, exportableImage, concurrent);
    try {
        images.push_back(std::make_unique<Image>(made));
    } catch (...) {
        // The list holds no copy when push_back throws, so made is the only record of these
        // handles and must be released here.
        destroyImage(*device, made);
        throw;
    }
    return images.back().get();
}

// Works on a partly filled record, which the catch block in createImage relies on, and is noexcept
// so that cleanup cannot replace the error being rethrown. The GPU must be done with the image.
void destroyImage(const Device& device, Image& image) noexcept {
    const DeviceFunctions& vk = device.deviceFunctions;
    release(device.device, vk.vkDestroyImageView, image.view);
    release(device.device, vk.vkDestroyImage, image.image);
    release(device.device, vk.vkFreeMemory, image.memory);
    image = Image{};
}

// Never exportable, but still shared with the presenting family if the format equals frameFormat
// and the families differ.
Image* Context::createInternalImage(VkExtent2D imageExtent, VkFormat format) {
    return createImage(imageExtent, format, false);
}

// Overwrites the handles without releasing them, so a buffer already in use needs destroy() first.
// The owner is kept by pointer and must outlive the buffer.
void StagingBuffer::create(const Device& owner, std::uint64_t size, VkBufferUsageFlags usage) {
    device = &owner;
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    mapped = nullptr;
    const DeviceFunctions& vk = owner.deviceFunctions;
    try {
        const VkBufferCreateInfo info{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
            .flags = 0,
            .size = size,
            .usage = usage,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        };
        VkBuffer made = VK_NULL_HANDLE; // undefined after a failure, so kept apart until then
        checkVk(vk.vkCreateBuffer(owner.device, &info, nullptr, &made), "staging buffer");
        buffer = made;
        VkMemoryRequirements requirements{};
        vk.vkGetBufferMemoryRequirements(owner.device, buffer, &requirements);
        // Takes the size Vulkan reports, which may be larger than the one asked for. Coherent
        // memory lets testUpload write through mapped without a flush.
        const VkMemoryAllocateInfo allocateInfo{
            .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
            .allocationSize = requirements.size,
            .memoryTypeIndex = chooseMemoryType(owner.memoryProperties, requirements.memoryTypeBits,
                                                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                    VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
        };
        VkDeviceMemory allocated = VK_NULL_HANDLE;
        checkVk(vk.vkAllocateMemory(owner.device, &allocateInfo, nullptr, &allocated),
                "staging memory");
        memory = allocated;
        checkVk(vk.vkBindBufferMemory(owner.device, buffer, memory, 0), "bind staging memory");
        checkVk(vk.vkMapMemory(owner.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped),
                "map staging memory");
    } catch (...) {
        // The fields were cleared at the start, so this sees only handles made by this call.
        destroy();
        throw;
    }
}

// Does nothing on a buffer that was never created. The GPU must have finished with it, and
// pointers taken from mapped are invalid afterwards.
void StagingBuffer::destroy() {
    if (device == nullptr)
        return;
    const DeviceFunctions& vk = device->deviceFunctions;
    release(device->device, vk.vkDestroyBuffer, buffer);
    release(device->device, vk.vkFreeMemory, memory); // freeing ends the mapping
    mapped = nullptr;
}

VkImageSubresourceRange wholeColourRange() {
    return VkImageSubresourceRange{
        .aspectMask = VK_IMAGE_ASPECT_COLOR_BIT,
        .baseMipLevel = 0,
        .levelCount = 1,
        .baseArrayLayer = 0,
        .layerCount = 1,
    };
}

// An old layout of undefined lets the driver discard the contents, so using this on an image
// already filled could lose its pixels. No earlier work is waited for, and queue ownership does
// not change.
VkImageMemoryBarrier2 toGeneralLayout(VkImage image) {
    return VkImageMemoryBarrier2{
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
        .srcStageMask = VK_PIPELINE_STAGE_2_NONE,
        .srcAccessMask = 0,
        .dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
        .dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
        .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        .newLayout = VK_IMAGE_LAYOUT_GENERAL,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = wholeColourRange(),
    };
}

// Zero row length and height mean rows follow each other without padding: for 4-byte pixels at
// width 1920, a row takes 7,680 bytes and pixel (x, y) starts at (y * 1920 + x) * 4. The size
// computations in testUpload and readImage depend on this.
VkBufferImageCopy wholeImageRegion(VkExtent2D extent) {
    return VkBufferImageCopy{
        .bufferOffset = 0,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource =
            VkImageSubresourceLayers{
                .aspectMask = VK_IMAGE_ASPECT_COLOR_BIT,
                .mipLevel = 0,
                .baseArrayLayer = 0,
                .layerCount = 1,
            },
        .imageOffset = {0, 0, 0},
        .imageExtent = {extent.width, extent.height, 1},
    };
}

} // namespace corvane::fg

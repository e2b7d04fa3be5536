// The memory type rule shared by images, staging buffers and the uniform buffer.

#include "engine/image.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane::fg {
namespace {

TEST(ChooseMemoryType, FirstAllowedTypeWithEveryRequiredFlag) {
    constexpr VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkPhysicalDeviceMemoryProperties memory{};
    const VkMemoryPropertyFlags types[] = {local, visible, visible | coherent,
                                           local | visible | coherent};
    memory.memoryTypeCount = 4;
    for (std::uint32_t i = 0; i < 4; ++i)
        memory.memoryTypes[i].propertyFlags = types[i];

    struct Case {
        std::uint32_t typeBits;
        VkMemoryPropertyFlags required;
        int expected; // -1: none fits
    };

    const Case cases[] = {
        {0xf, local, 0},
        {0xe, local, 3},
        {0xf, visible | coherent, 2}, // a type with only one of the two flags is not enough
        {0xb, visible | coherent, 3},
        {0xf, 0, 0},
        {0x3, visible | coherent, -1},
        {0x0, 0, -1},
        {0xfffffff0, local, -1}, // bits above memoryTypeCount name no type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.typeBits) + " / " + std::to_string(c.required));
        if (c.expected >= 0) {
            EXPECT_EQ(chooseMemoryType(memory, c.typeBits, c.required),
                      static_cast<std::uint32_t>(c.expected));
            continue;
        }
        try {
            chooseMemoryType(memory, c.typeBits, c.required);
            ADD_FAILURE() << "a type was chosen";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "no suitable memory type");
        }
    }
}

} // namespace
} // namespace corvane::fg

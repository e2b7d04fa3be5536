// The support library's checks on the real driver: a validation log that could never see a
// message would make every "no validation message" check pass for nothing.

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

namespace corvane::test {
namespace {

TEST(ValidationLogGpu, CatchesAnInvalidCall) {
    ValidationLog log;
    ScopedEnv driver("VK_DRIVER_FILES", lavapipeIcd().string());
    const VkApplicationInfo app{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .apiVersion = VK_API_VERSION_1_3,
    };
    const VkInstanceCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pApplicationInfo = &app,
    };
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    std::uint32_t count = 1;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    vkEnumeratePhysicalDevices(instance, &count, &physical);
    ASSERT_EQ(count, 1u);
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue{
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
        .queueFamilyIndex = 0,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };
    const VkDeviceCreateInfo deviceInfo{
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queue,
    };
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDevice(physical, &deviceInfo, nullptr, &device), VK_SUCCESS);
    EXPECT_EQ(log.messages(), "");

    // A buffer with no usage bits is invalid; the layer must say so in its log.
    const VkBufferCreateInfo bufferInfo{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = 16,
        .usage = 0,
    };
    VkBuffer buffer = VK_NULL_HANDLE;
    vkCreateBuffer(device, &bufferInfo, nullptr, &buffer);
    if (buffer != VK_NULL_HANDLE)
        vkDestroyBuffer(device, buffer, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    EXPECT_NE(log.messages().find("VUID-VkBufferCreateInfo-usage-requiredbitmask"),
              std::string::npos);
}

TEST(LavapipeUuid, Is32LowerCaseHexDigits) {
    const std::string uuid = lavapipeUuid();
    ASSERT_EQ(uuid.size(), 32u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
}

} // namespace
} // namespace corvane::test

/*
 * Checks that checkVk lets VK_SUCCESS pass and turns other results into a VulkanError that carries
 * the result code and a message made of the caller's text and the number.
 */
#include "engine/vulkan_error.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace corvane::fg {
namespace {

TEST(CheckVk, ThrowsForEveryResultButSuccess) {
    EXPECT_NO_THROW(checkVk(VK_SUCCESS, "anything"));

    struct Case {
        VkResult result;
        const char* what;
        const char* text;
    };

    // VK_TIMEOUT and VK_INCOMPLETE are positive codes, so a check for negative results alone would
    // fail here.
    const Case cases[] = {
        {VK_ERROR_DEVICE_LOST, "submit", "submit (VkResult -4)"},
        {VK_TIMEOUT, "wait (one-shot)", "wait (one-shot) (VkResult 2)"},
        {VK_INCOMPLETE, "list", "list (VkResult 5)"},
    };
    for (const Case& c : cases) {
        try {
            checkVk(c.result, c.what);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const VulkanError& error) {
            EXPECT_EQ(error.result, c.result);
            const std::exception& plain = error;
            EXPECT_STREQ(plain.what(), c.text);
        }
    }
}

} // namespace
} // namespace corvane::fg

// The shared two-call enumeration over a scripted driver: a list that grows between the calls,
// failures, and a driver that fills fewer items than it counted.

#include "common/vulkan_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvane::test {
namespace {

// Answers like a driver whose list has sizes[r] items at round r (one count call and one fill
// call); the fill call already sees the next round's list, so a growing list overflows it.
struct ScriptedDriver {
    std::vector<int> sizes;
    bool failCount = false; // the first count call fails
    bool fillFewer = false; // the driver fills one item less than it counted
    int calls = 0;

    int sizeAt(int round) const {
        const int last = static_cast<int>(sizes.size()) - 1;
        return sizes[static_cast<std::size_t>(std::min(round, last))];
    }

    VkResult operator()(std::uint32_t* count, int* items) {
        const int round = calls / 2;
        ++calls;
        if (items == nullptr) {
            if (failCount)
                return VK_ERROR_OUT_OF_HOST_MEMORY;
            *count = static_cast<std::uint32_t>(sizeAt(round));
            return VK_SUCCESS;
        }
        const auto listed = static_cast<std::uint32_t>(sizeAt(round + 1) - (fillFewer ? 1 : 0));
        const std::uint32_t written = std::min(*count, listed);
        for (std::uint32_t i = 0; i < written; ++i)
            items[i] = static_cast<int>(i) + 1;
        *count = written;
        return written < listed ? VK_INCOMPLETE : VK_SUCCESS;
    }
};

TEST(EnumerateVulkan, AsksAgainWhileTheListGrowsAndGivesNothingOnFailure) {
    struct Case {
        const char* what;
        ScriptedDriver driver;
        std::vector<int> expected;
        int calls;
    };

    Case cases[] = {
        {"steady list", {.sizes = {3}}, {1, 2, 3}, 2},
        {"empty list", {.sizes = {0}}, {}, 1},
        {"grows between the calls", {.sizes = {2, 4}}, {1, 2, 3, 4}, 4},
        {"count call fails", {.sizes = {3}, .failCount = true}, {}, 1},
        {"fills fewer than counted", {.sizes = {3}, .fillFewer = true}, {1, 2}, 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(enumerateVulkan<int>(
                      [&](std::uint32_t* count, int* items) { return c.driver(count, items); }),
                  c.expected);
        EXPECT_EQ(c.driver.calls, c.calls);
    }
}

TEST(EnumerateVulkan, AListThatNeverStopsGrowingGivesNothing) {
    int calls = 0;
    auto enumerate = [&](std::uint32_t* count, int* items) {
        ++calls;
        *count = items == nullptr ? 2 : 1;
        return items == nullptr ? VK_SUCCESS : VK_INCOMPLETE;
    };
    EXPECT_TRUE(enumerateVulkan<int>(enumerate).empty());
    EXPECT_EQ(calls, 16); // eight rounds of two calls, then it gives up
}

TEST(UuidHexDigits, SixteenBytesAsLowerCaseHexByteZeroFirst) {
    const std::uint8_t uuid[VK_UUID_SIZE] = {0x6d, 0x65, 0x73, 0x61, 0x00, 0x0f, 0xf0, 0xff,
                                             0x10, 0x01, 0xab, 0xcd, 0xef, 0x12, 0x34, 0x56};
    EXPECT_EQ(uuidHexDigits(uuid), "6d657361000ff0ff1001abcdef123456");
}

} // namespace
} // namespace corvane::test

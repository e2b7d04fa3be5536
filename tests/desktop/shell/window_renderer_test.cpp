// The offscreen renderer on lavapipe under the validation layer: frames read back with the
// clear colour and what the interface drew, a second renderer in the same interface context,
// a machine whose Vulkan driver finds no GPU, a size without pixels, and the error texts.

#include "desktop/shell/window_renderer.h"
#include "tests/desktop/shell/renderer_test_support.h"
#include "tests/desktop/support/desktop_env.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

using test::InterfaceContext;
using test::LavapipeEnv;
using test::lavapipeIcd;
using test::ValidationLog;

using Rgba = std::array<std::uint8_t, 4>;

Rgba pixelAt(const std::vector<std::uint8_t>& pixels, int width, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

constexpr Rgba kBackground = {10, 18, 34, 255};
constexpr Rgba kRectColour = {200, 40, 90, 255};

// A filled rectangle covering the pixels x 10..49, y 20..39, and a line of white text whose
// glyphs come from the font texture the backend uploads on the first frame.
void drawScene(ImDrawList* list) {
    list->AddRectFilled(ImVec2(10, 20), ImVec2(50, 40), IM_COL32(200, 40, 90, 255));
    list->AddText(ImVec2(100, 100), IM_COL32(255, 255, 255, 255), "Corvane WWWW");
}

TEST(OffscreenRenderer, FramesReadBackWithClearColourAndDrawnPixels) {
    LavapipeEnv vulkan;
    ValidationLog log(true); // with the synchronisation checks
    InterfaceContext ui;
    constexpr int kWidth = 1180;
    constexpr int kHeight = 800;

    // Twice in one interface context, as a test run or a second screenshot run would: the
    // second backend must upload the font texture again after the first one destroyed it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("renderer " + std::to_string(round + 1));
        WindowRenderer* renderer = createRenderer(nullptr, kWidth, kHeight);
        ASSERT_NE(renderer, nullptr);
        EXPECT_EQ(renderer->window, nullptr);
        EXPECT_EQ(renderer->surface, VK_NULL_HANDLE);

        // No draw data: the frame is the clear colour alone.
        beginFrame(*renderer);
        renderFrame(*renderer, nullptr);
        std::vector<std::uint8_t> pixels = readOffscreenPixels(*renderer);
        ASSERT_EQ(pixels.size(), std::size_t{kWidth} * kHeight * 4);
        bool allBackground = true;
        for (int y = 0; y < kHeight && allBackground; y += 7) {
            for (int x = 0; x < kWidth && allBackground; x += 7)
                allBackground = pixelAt(pixels, kWidth, x, y) == kBackground;
        }
        EXPECT_TRUE(allBackground);

        for (int frame = 0; frame < 2; ++frame) {
            beginFrame(*renderer);
            renderFrame(*renderer, ui.frame(ImVec2(kWidth, kHeight), drawScene));
        }
        pixels = readOffscreenPixels(*renderer);
        EXPECT_EQ(pixelAt(pixels, kWidth, 0, 0), kBackground);
        EXPECT_EQ(pixelAt(pixels, kWidth, kWidth - 1, kHeight - 1), kBackground);
        EXPECT_EQ(pixelAt(pixels, kWidth, 10, 20), kRectColour);
        EXPECT_EQ(pixelAt(pixels, kWidth, 49, 39), kRectColour);
        EXPECT_EQ(pixelAt(pixels, kWidth, 9, 30), kBackground);
        EXPECT_EQ(pixelAt(pixels, kWidth, 50, 30), kBackground);
        EXPECT_EQ(pixelAt(pixels, kWidth, 30, 40), kBackground);

        int white = 0;
        for (int y = 100; y < 120; ++y) {
            for (int x = 100; x < 220; ++x) {
                const Rgba p = pixelAt(pixels, kWidth, x, y);
                white += p[0] > 200 && p[1] > 200 && p[2] > 200;
            }
        }
        EXPECT_GT(white, 50) << "the text's glyphs are missing: no font texture";
        destroyRenderer(renderer);
    }
    EXPECT_EQ(log.messages(), "");
}

TEST(OffscreenRenderer, DriverWithoutDevicesGivesNoVulkanGpu) {
    // A hardware driver on a machine without its hardware loads fine and lists no device.
    const std::filesystem::path icd = lavapipeIcd().parent_path() / "radeon_icd.x86_64.json";
    ASSERT_TRUE(std::filesystem::exists(icd)) << icd;
    LavapipeEnv vulkan(icd);
    InterfaceContext ui;
    try {
        destroyRenderer(createRenderer(nullptr, 64, 64));
        FAIL() << "a renderer without a GPU";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no Vulkan GPU");
    }
    // The failed attempt left the interface context without a backend, so a real one can
    // still be set up in it.
    EXPECT_EQ(ImGui::GetIO().BackendRendererUserData, nullptr);
}

TEST(OffscreenRenderer, RefusesAnImageWithoutPixels) {
    InterfaceContext ui;
    const std::pair<int, int> sizes[] = {{0, 800}, {1180, 0}, {-5, 10}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        try {
            destroyRenderer(createRenderer(nullptr, width, height));
            ADD_FAILURE() << "a renderer without pixels";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "offscreen size " + std::to_string(width) + "x" +
                                                 std::to_string(height) + " is not positive");
        }
    }
}

TEST(OffscreenSizeProblem, DimensionsAndTheReadBackWithinTheGpusLimits) {
    const OffscreenLimits limits{.maxWidth = 4096, .maxHeight = 2048, .maxReadbackBytes = 1 << 20};

    struct Case {
        std::int64_t width;
        std::int64_t height;
        const char* problem;
    };

    const Case cases[] = {
        {512, 512, ""}, // exactly the read-back limit
        {4096, 64, ""},
        {4097, 1, "offscreen size 4097x1 is above the GPU's limit of 4096x2048"},
        {1, 2049, "offscreen size 1x2049 is above the GPU's limit of 4096x2048"},
        {513, 512,
         "offscreen size 513x512 needs a read-back above the GPU's limit of 1048576 bytes"},
        {4096, 2048,
         "offscreen size 4096x2048 needs a read-back above the GPU's limit of 1048576 bytes"},
        {std::numeric_limits<std::int64_t>::max(), 1,
         "offscreen size 9223372036854775807x1 is above the GPU's limit of 4096x2048"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(offscreenSizeProblem(c.width, c.height, limits), c.problem);
    }
    // Limits as wide as 64 bits still compare without overflowing the product.
    const OffscreenLimits huge{.maxWidth = std::int64_t{1} << 40,
                               .maxHeight = std::int64_t{1} << 40,
                               .maxReadbackBytes = ~std::uint64_t{0}};
    EXPECT_NE(offscreenSizeProblem(std::int64_t{1} << 32, std::int64_t{1} << 32, huge), "");
}

TEST(RendererErrors, TextsCarryTheStepAndTheSignedResult) {
    struct Case {
        VkResult result;
        const char* what;
        const char* text; // nullptr: nothing thrown
    };

    const Case checkVkCases[] = {
        {VK_SUCCESS, "fence", nullptr},
        {VK_ERROR_DEVICE_LOST, "fence", "fence failed (-4)"},
        {VK_ERROR_INITIALIZATION_FAILED, "fence", "fence failed (-3)"},
        {VK_TIMEOUT, "submit", "submit failed (2)"},
        {VK_SUBOPTIMAL_KHR, "acquire", "acquire failed (1000001003)"},
    };
    for (const Case& c : checkVkCases) {
        SCOPED_TRACE(c.result);
        if (c.text == nullptr) {
            EXPECT_NO_THROW(checkVk(c.result, c.what));
            continue;
        }
        try {
            checkVk(c.result, c.what);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }

    // The backend's callback lets positive status codes through.
    EXPECT_NO_THROW(checkVkResult(VK_SUCCESS));
    EXPECT_NO_THROW(checkVkResult(VK_SUBOPTIMAL_KHR));
    EXPECT_NO_THROW(checkVkResult(VK_NOT_READY));
    try {
        checkVkResult(VK_ERROR_OUT_OF_DEVICE_MEMORY);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Vulkan error -2 while drawing the window");
    }
}

} // namespace
} // namespace corvane

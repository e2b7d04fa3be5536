// The swapchain renderer on lavapipe in a window of a private X server, under the validation
// layer: presented frames reach the window, a resize rebuilds the swapchain at the next frame,
// and a minimised window keeps the rebuild waiting.

#include "desktop/shell/window_renderer.h"
#include "desktop/shell/x11_window.h"
#include "tests/desktop/shell/renderer_test_support.h"
#include "tests/desktop/support/desktop_env.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane {
namespace {

using test::InterfaceContext;
using test::LavapipeEnv;
using test::lavapipeIcd;
using test::ScopedEnv;
using test::ValidationLog;
using test::waitFor;
using test::Xvfb;

using Rgb = std::array<std::uint8_t, 3>;

constexpr Rgb kBackground = {10, 18, 34};
constexpr Rgb kSquareColour = {200, 40, 90};
constexpr Rgb kCornerColour = {40, 200, 120};

// One pixel of the window as the X server holds it (depth 24: blue, green, red, pad); black
// when the server refuses (the window is not viewable yet).
Rgb windowPixel(const X11Window& window, int x, int y) {
    xcb_get_image_reply_t* reply =
        xcb_get_image_reply(window.connection,
                            xcb_get_image(window.connection, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                          window.window, static_cast<std::int16_t>(x),
                                          static_cast<std::int16_t>(y), 1, 1, 0xFFFFFFFFu),
                            nullptr);
    Rgb pixel{0, 0, 0};
    if (reply != nullptr && xcb_get_image_data_length(reply) >= 3) {
        const std::uint8_t* data = xcb_get_image_data(reply);
        pixel = {data[2], data[1], data[0]};
    }
    std::free(reply);
    return pixel;
}

// Hands every queued event to the window, as the main loop does; true when one was an Expose.
bool drainEvents(X11Window& window) {
    bool exposed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(window.connection)) {
        exposed = exposed || (event->response_type & 0x7F) == XCB_EXPOSE;
        window.handleEvent(event);
        std::free(event);
    }
    return exposed;
}

// A square covering the pixels 100..119 in both directions, and a 20 × 20 square in the
// bottom-right corner of the display, which moves when the size changes. (The window opens
// larger than the server's screen, whose pixels alone can be read back.)
void drawScene(ImDrawList* list) {
    list->AddRectFilled(ImVec2(100, 100), ImVec2(120, 120), IM_COL32(200, 40, 90, 255));
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    list->AddRectFilled(ImVec2(size.x - 20, size.y - 20), size, IM_COL32(40, 200, 120, 255));
}

void drawFrame(WindowRenderer& renderer, InterfaceContext& ui, const X11Window& window) {
    beginFrame(renderer);
    renderFrame(renderer, ui.frame(ImVec2(static_cast<float>(window.width),
                                          static_cast<float>(window.height)),
                                   drawScene));
}

TEST(SwapchainRenderer, PresentsFramesAndSurvivesAResize) {
    Xvfb xvfb;
    ScopedEnv display("DISPLAY", xvfb.display());
    LavapipeEnv vulkan;
    ValidationLog log(true); // with the synchronisation checks
    X11Window window = openWindow();
    InterfaceContext ui;
    xcb_map_window(window.connection, window.window);
    xcb_flush(window.connection);
    ASSERT_TRUE(waitFor([&] { return drainEvents(window); })) << "the window was never exposed";

    WindowRenderer* renderer = createRenderer(&window, 0, 0);
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->window, &window);
    EXPECT_NE(renderer->surface, VK_NULL_HANDLE);
    EXPECT_EQ(renderer->vulkanWindow.Surface, renderer->surface);
    EXPECT_EQ(renderer->vulkanWindow.SurfaceFormat.format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(renderer->vulkanWindow.PresentMode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(renderer->vulkanWindow.Width, window.width);
    EXPECT_EQ(renderer->vulkanWindow.Height, window.height);
    EXPECT_GE(renderer->vulkanWindow.ImageCount, 2u);
    EXPECT_EQ(renderer->offscreenImage, VK_NULL_HANDLE);

    // More frames than swapchain images, so images and semaphores are reused.
    for (int frame = 0; frame < 6; ++frame)
        drawFrame(*renderer, ui, window);
    EXPECT_FALSE(renderer->rebuild);
    EXPECT_TRUE(waitFor([&] { return windowPixel(window, 119, 119) == kSquareColour; }))
        << "the presented frame never reached the window";
    EXPECT_EQ(windowPixel(window, 100, 100), kSquareColour);
    EXPECT_EQ(windowPixel(window, 0, 0), kBackground);
    EXPECT_EQ(windowPixel(window, 99, 110), kBackground);
    EXPECT_EQ(windowPixel(window, 120, 110), kBackground);

    // Shrinking the window: the next frame rebuilds the swapchain at the new size and the
    // corner square follows the window's edge.
    const std::uint32_t size[] = {400, 300};
    xcb_configure_window(window.connection, window.window,
                         XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_flush(window.connection);
    ASSERT_TRUE(waitFor([&] {
        drainEvents(window);
        return window.width == 400 && window.height == 300;
    }));
    // A frame against the old swapchain (no beginFrame after the resize): the driver reports
    // it out of date or suboptimal, which marks the rebuild instead of failing.
    renderFrame(*renderer, ui.frame(ImVec2(400, 300), drawScene));
    EXPECT_TRUE(renderer->rebuild);
    for (int frame = 0; frame < 4; ++frame)
        drawFrame(*renderer, ui, window);
    EXPECT_FALSE(renderer->rebuild);
    EXPECT_EQ(renderer->vulkanWindow.Width, 400);
    EXPECT_EQ(renderer->vulkanWindow.Height, 300);
    EXPECT_TRUE(waitFor([&] { return windowPixel(window, 399, 299) == kCornerColour; }));
    EXPECT_EQ(windowPixel(window, 379, 279), kBackground);
    EXPECT_EQ(windowPixel(window, 110, 110), kSquareColour);

    // Minimised (size 0): nothing is rebuilt or drawn, and the rebuild waits for a size.
    renderer->rebuild = true;
    window.width = 0;
    window.height = 0;
    drawFrame(*renderer, ui, window);
    EXPECT_TRUE(renderer->rebuild);
    EXPECT_EQ(renderer->vulkanWindow.Width, 400);
    window.width = 400;
    window.height = 300;
    drawFrame(*renderer, ui, window);
    EXPECT_FALSE(renderer->rebuild);

    destroyRenderer(renderer);
    EXPECT_EQ(log.messages(), "");
}

TEST(SwapchainRenderer, NoGpuReleasesTheSurfaceItMade) {
    // A hardware driver on a machine without its hardware lists no device; by then the
    // surface exists but the library's record does not hold it yet.
    const std::filesystem::path icd = lavapipeIcd().parent_path() / "radeon_icd.x86_64.json";
    ASSERT_TRUE(std::filesystem::exists(icd)) << icd;
    Xvfb xvfb;
    ScopedEnv display("DISPLAY", xvfb.display());
    LavapipeEnv vulkan(icd);
    ValidationLog log;
    X11Window window = openWindow();
    InterfaceContext ui;
    try {
        destroyRenderer(createRenderer(&window, 0, 0));
        FAIL() << "a renderer without a GPU";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no Vulkan GPU");
    }
    // The layer names every object an instance still had when it was destroyed.
    EXPECT_EQ(log.messages(), "");
}

} // namespace
} // namespace corvane

/*
 * Renders the interface offscreen and saves each view as a PNG. runScreenshots checks the size,
 * then builds the ImGui context, the theme, the renderer and the App, each needing what came
 * before. For each picture it sets the App's state, and writePageScreenshot runs whole frames on
 * it before reading the pixels back.
 */
#include "desktop/shell/screenshots.h"

#include "cli/png_writer.h"
#include "desktop/shell/fonts_theme.h"
#include "desktop/shell/window_renderer.h"
#include "desktop/ui/app.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace corvane {

namespace {

// Only the last frame is read back. ImGui places some items by sizes measured a frame earlier, so
// a first frame alone can show an unsettled layout.
constexpr int kFramesPerPicture = 4;
// A fixed step, not the clock: each picture advances ImGui's time by 4/60 s however long drawing
// takes.
constexpr float kFrameSeconds = 1.0f / 60.0f;

struct ContextDeleter {
    void operator()(ImGuiContext* context) const { ImGui::DestroyContext(context); }
};

struct RendererDeleter {
    void operator()(WindowRenderer* renderer) const { destroyRenderer(renderer); }
};

} // namespace

ScreenshotSize parseScreenshotSize(const char* value) {
    ScreenshotSize size;
    if (value != nullptr) {
        // What does not match keeps its value: "1600" sets only the width.
        int width = size.width;
        int height = size.height;
        // "1600x900" sets both, "x900" matches nothing and leaves 1180 by 800, and "0x900" gives
        // width 0, which runScreenshots refuses.
        std::sscanf(value, "%dx%d", &width, &height);
        size.width = width;
        size.height = height;
    }
    return size;
}

bool writePageScreenshot(ScreenshotRun& run, const std::string& name) {
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < kFramesPerPicture; ++i) {
        io.DeltaTime = kFrameSeconds;
        // NewFrame reads the display size and time step, so both are set before it.
        io.DisplaySize = ImVec2(static_cast<float>(run.width), static_cast<float>(run.height));
        beginFrame(*run.renderer);
        ImGui::NewFrame();
        run.app->frame();
        ImGui::Render();
        ImDrawData* drawData = ImGui::GetDrawData();
        renderFrame(*run.renderer, drawData != nullptr && drawData->Valid ? drawData : nullptr);
    }
    const std::vector<std::uint8_t> pixels = readOffscreenPixels(*run.renderer);
    const std::filesystem::path path = run.directory / name;
    std::string error;
    if (!writePng(path, static_cast<std::uint32_t>(run.width),
                  static_cast<std::uint32_t>(run.height), pixels, error)) {
        std::fprintf(stderr, "corvane: %s\n", error.c_str());
        return false;
    }
    return true;
}

int runScreenshots(const std::string& dir) {
    const ScreenshotSize size = parseScreenshotSize(std::getenv("CORVANE_SCREENSHOT_SIZE"));
    // Vulkan has no images without pixels; say so instead of failing inside the renderer.
    if (size.width <= 0 || size.height <= 0) {
        std::fprintf(stderr,
                     "corvane: CORVANE_SCREENSHOT_SIZE must be WIDTHxHEIGHT with both above 0 "
                     "(got %dx%d)\n",
                     size.width, size.height);
        return 1;
    }

    std::unique_ptr<ImGuiContext, ContextDeleter> context(ImGui::CreateContext());
    setupFontsAndTheme(1.0f);
    std::unique_ptr<WindowRenderer, RendererDeleter> renderer(
        createRenderer(nullptr, size.width, size.height));
    auto app = std::make_unique<ui::App>(nullptr);
    std::filesystem::create_directories(dir);

    ScreenshotRun run{
        .width = size.width,
        .height = size.height,
        .renderer = renderer.get(),
        .app = app.get(),
        .directory = dir,
    };
    bool allWritten = true;
    for (int page = 0; page < 4; ++page) {
        app->page = page;
        // &= does not short-circuit: after a failed file the remaining pictures are still drawn,
        // and the exit status becomes 1.
        allWritten &= writePageScreenshot(run, "page-" + std::to_string(page) + ".png");
    }
    app->page = static_cast<int>(ui::Page::games);
    app->gamesSelection = 1;
    app->loadProfileEditor();
    allWritten &= writePageScreenshot(run, "page-1-game.png");

    // Reverse order of creation, the same order unwinding takes when something above throws. The
    // raw pointers in run dangle from here on.
    app.reset();
    renderer.reset();
    context.reset();
    return allWritten ? 0 : 1;
}

} // namespace corvane

#include "desktop/shell/screenshots.h"

#include "cli/png_writer.h"
#include "control/atomic_write.h"
#include "control/terminal_text.h"
#include "desktop/shell/fonts_theme.h"
#include "desktop/shell/window_renderer.h"
#include "desktop/ui/app.h"

#include <imgui.h>

#include <sys/types.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace corvane {

namespace {

constexpr int kFramesPerPicture = 4;
constexpr float kFrameSeconds = 1.0f / 60.0f;
constexpr mode_t kPictureMode = 0644;

// What "%d" matches at the start of text: white space, an optional sign and at least one digit.
// The number goes to out, held at the 64-bit range's end when it lies beyond; text keeps what
// follows. False, with both untouched, when there is no number.
bool scanInteger(std::string_view& text, std::int64_t& out) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0)
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t digits = i;
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        magnitude = magnitude > (kLimit - digit) / 10 ? kLimit : magnitude * 10 + digit;
    }
    if (i == digits)
        return false;
    if (negative)
        out = magnitude >= kLimit ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
    else
        out = magnitude >= kLimit ? std::numeric_limits<std::int64_t>::max()
                                  : static_cast<std::int64_t>(magnitude);
    text.remove_prefix(i);
    return true;
}

struct ContextDeleter {
    void operator()(ImGuiContext* context) const { ImGui::DestroyContext(context); }
};

struct RendererDeleter {
    void operator()(WindowRenderer* renderer) const { destroyRenderer(renderer); }
};

} // namespace

ScreenshotSize parseScreenshotSize(const char* value) {
    ScreenshotSize size;
    if (value == nullptr)
        return size;
    // What does not match keeps its value: "1600" sets only the width.
    std::string_view rest(value);
    if (!scanInteger(rest, size.width))
        return size;
    if (rest.empty() || rest.front() != 'x')
        return size;
    rest.remove_prefix(1);
    scanInteger(rest, size.height);
    return size;
}

bool writePageScreenshot(ScreenshotRun& run, const std::string& name) {
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < kFramesPerPicture; ++i) {
        io.DeltaTime = kFrameSeconds;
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
    const std::optional<std::vector<std::uint8_t>> png =
        encodePng(static_cast<std::uint32_t>(run.width), static_cast<std::uint32_t>(run.height),
                  pixels, error);
    if (!png) {
        std::fprintf(stderr, "corvane: %s: %s\n", error.c_str(),
                     escapeControlChars(path.string()).c_str());
        return false;
    }
    // Written beside the name and renamed over it: a link planted there is replaced rather than
    // followed, a FIFO cannot block the run, and a full disk leaves no half picture behind.
    removeStaleTemporaries(path, ".tmp");
    const AtomicWriteResult written = writeFileAtomically(
        path, temporaryPathFor(path, ".tmp"),
        std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), kPictureMode);
    if (!written.ok()) {
        std::fprintf(stderr, "corvane: cannot write %s: %s\n",
                     escapeControlChars(path.string()).c_str(), written.error.message().c_str());
        return false;
    }
    return true;
}

int runScreenshots(const std::string& dir) {
    const ScreenshotSize size = parseScreenshotSize(std::getenv("CORVANE_SCREENSHOT_SIZE"));
    // Vulkan has no images without pixels; say so instead of failing inside the renderer. The
    // renderer refuses a size above the GPU's limits before anything is drawn or written.
    if (size.width <= 0 || size.height <= 0) {
        std::fprintf(stderr,
                     "corvane: CORVANE_SCREENSHOT_SIZE must be WIDTHxHEIGHT with both above 0 "
                     "(got %lldx%lld)\n",
                     static_cast<long long>(size.width), static_cast<long long>(size.height));
        return 1;
    }

    std::unique_ptr<ImGuiContext, ContextDeleter> context(ImGui::CreateContext());
    setupFontsAndTheme(1.0f);
    std::unique_ptr<WindowRenderer, RendererDeleter> renderer(
        createRenderer(nullptr, size.width, size.height));
    auto app = std::make_unique<ui::App>(nullptr);
    std::filesystem::create_directories(dir);

    ScreenshotRun run{
        .width = renderer->offscreenWidth,
        .height = renderer->offscreenHeight,
        .renderer = renderer.get(),
        .app = app.get(),
        .directory = dir,
    };
    bool allWritten = true;
    for (int page = 0; page < 4; ++page) {
        app->page = page;
        allWritten &= writePageScreenshot(run, "page-" + std::to_string(page) + ".png");
    }
    app->page = static_cast<int>(ui::Page::games);
    app->gamesSelection = 1;
    app->loadProfileEditor();
    allWritten &= writePageScreenshot(run, "page-1-game.png");

    app.reset();
    renderer.reset();
    context.reset();
    return allWritten ? 0 : 1;
}

} // namespace corvane

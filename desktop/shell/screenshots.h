// The page screenshots: with CORVANE_SCREENSHOT set, every page is drawn offscreen and written
// as a PNG file into that directory, without a window or an X server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {

struct WindowRenderer;

namespace ui {
class App;
} // namespace ui

// Draws the five pictures into dir, created with its parents. 0 when every file was written;
// 1 after a refused size or a file that could not be written (each said on standard error).
// Throws std::exception for Vulkan and directory failures, which main reports.
int runScreenshots(const std::string& dir);

// The picture size: 1180 × 800, with what CORVANE_SCREENSHOT_SIZE's "%dx%d" matches put over
// it ("1600" sets the width alone). null: unset. Width or height may come out 0 or negative;
// a number past the 64-bit range stays at that range's end instead of wrapping.
struct ScreenshotSize {
    std::int64_t width = 1180;
    std::int64_t height = 800;
};

ScreenshotSize parseScreenshotSize(const char* value);

// What one run draws with.
struct ScreenshotRun {
    int width = 0;
    int height = 0;
    WindowRenderer* renderer = nullptr; // offscreen, width × height
    ui::App* app = nullptr;
    std::filesystem::path directory;
};

// Four frames of the App's current page, then the image read back and written to
// run.directory / name; false (said on standard error) when the file could not be written.
bool writePageScreenshot(ScreenshotRun& run, const std::string& name);

} // namespace corvane

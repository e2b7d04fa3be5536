// corvane's windowed run: the window, the interface context, the renderer and the application
// object, the event and frame loop, and the shut-down in order.
#pragma once

#include "desktop/ui/frame_pacing.h"

#include <functional>

namespace corvane {

namespace ui {
class App;
} // namespace ui

// Returns the exit status; failures throw std::exception for main's handler, after the
// objects already built are released (the interface context excepted).
int runWindowed();

// For tests and benchmarks that run the whole loop in their own process.
struct WindowedRunHooks {
    std::function<void(ui::App&)> beforeLoop; // once, after the window is mapped
    // Before each frame is drawn, with why the pacer draws it.
    std::function<void(ui::App&, ui::FrameCause)> beforeFrame;
    // After each drawn frame, with whether it was rendered or left the picture on screen as it was.
    std::function<void(ui::App&, bool rendered)> afterFrame;
};

int runWindowed(const WindowedRunHooks& hooks);

} // namespace corvane

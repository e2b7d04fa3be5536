#pragma once

// Environments the desktop tests run the program's own code in: Vulkan on lavapipe without the
// implicit layer, the windowed run on a private X server with no session bus to find, and files
// written into a temporary home.

#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <xcb/xcb.h>

#include <filesystem>
#include <string>

namespace corvane::test {

// The program's Vulkan instances on the driver icd, with the layer kept out of them.
struct LavapipeEnv {
    explicit LavapipeEnv(const std::filesystem::path& icd = lavapipeIcd())
        : disable("DISABLE_CORVANE", "1"),
          driver("VK_DRIVER_FILES", icd.string()) {}

    ScopedEnv disable;
    ScopedEnv driver;
};

// A windowed run on xvfb's display, on lavapipe, whose bus connection finds no daemon.
struct WindowedRunEnv {
    explicit WindowedRunEnv(const Xvfb& xvfb)
        : display("DISPLAY", xvfb.display()),
          bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus") {}

    ScopedEnv display;
    LavapipeEnv vulkan;
    ScopedEnv bus;
};

// Writes a configuration file (or a layer manifest), making the directories it sits in first.
inline void writeConfig(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, text);
}

// A key press on window (a letter key on the server's default map), sent as another client
// would send it.
inline void sendKeyPress(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    xcb_key_press_event_t key{};
    key.response_type = XCB_KEY_PRESS;
    key.detail = 38;
    key.event = window;
    key.root = root;
    key.same_screen = 1;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_KEY_PRESS, reinterpret_cast<const char*>(&key));
    xcb_flush(c);
}

} // namespace corvane::test

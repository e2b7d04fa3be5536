#pragma once

// A Dear ImGui context with the program's fonts and theme and no renderer, for tests of the
// interface: frames run on demand, input is queued as the window shell would queue it.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <ostream>

// Readable ImVec2 values in test failures (comparison comes from IMGUI_DEFINE_MATH_OPERATORS,
// which the fixture's target defines for its users).
inline void PrintTo(const ImVec2& v, std::ostream* out) {
    *out << "(" << v.x << ", " << v.y << ")";
}

namespace corvane::test {

// The rectangle of an item, as the interface library laid it out.
struct ItemRect {
    ImVec2 min;
    ImVec2 max;

    ImVec2 centre() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }

    float width() const { return max.x - min.x; }

    float height() const { return max.y - min.y; }
};

// The last item's rectangle; call right after the widget, inside a frame.
ItemRect lastItemRect();

// The child region that parent made with BeginChild(id), as the library names it; null when
// parent is null or there is none.
ImGuiWindow* childWindow(ImGuiWindow* parent, const char* id);

// Creates its own context (made current) with setupFontsAndTheme(scale) and destroys it at the
// end, restoring the context that was current before. Set-up fonts and sizes are the real
// ones found on the machine through fontconfig.
class HeadlessUi {
public:
    explicit HeadlessUi(float scale = 1.0f, ImVec2 displaySize = ImVec2(1280, 800));
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    ImGuiContext* context() const { return ctx; }

    // One frame of 1/60 s: NewFrame, draw, Render, and the texture requests a renderer would
    // honour. draw builds its own windows.
    void frame(const std::function<void()>& draw);

    // One frame with draw inside a borderless, unmoving window that covers the display and
    // starts at (0, 0) (window padding is 0 in the theme).
    void windowFrame(const std::function<void()>& draw);

    // Input for the next frame.
    void moveMouse(ImVec2 position);
    void mouseButton(bool down, ImGuiMouseButton button = ImGuiMouseButton_Left);
    void key(ImGuiKey key, bool down);
    void typeText(const char* utf8);

    // A left click at position over three frames: hover, press, release. draw runs in each of
    // them, so a widget reports its click in the last one. click runs bare frames, windowClick
    // window frames. The library finds the hovered window from the frame before, so the
    // window under the mouse must have been drawn at least once before the click (a frame that
    // lays out and finds the item's rectangle does it).
    void click(ImVec2 position, const std::function<void()>& draw);
    void windowClick(ImVec2 position, const std::function<void()>& draw);

    // The mouse cursor the last frame asked for.
    ImGuiMouseCursor cursor() const { return lastCursor; }

private:
    ImGuiContext* ctx = nullptr;
    ImGuiContext* previous = nullptr;
    ImGuiMouseCursor lastCursor = ImGuiMouseCursor_Arrow;
};

} // namespace corvane::test

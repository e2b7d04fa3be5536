#pragma once

// An interface context with the library's built-in font for renderer tests: frames of draw
// list primitives, handed to the renderer as the program hands its pages.

#include <imgui.h>

#include <functional>

namespace corvane::test {

class InterfaceContext {
public:
    InterfaceContext() : ctx(ImGui::CreateContext()) {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
    }

    ~InterfaceContext() { ImGui::DestroyContext(ctx); }

    InterfaceContext(const InterfaceContext&) = delete;
    InterfaceContext& operator=(const InterfaceContext&) = delete;

    // One frame of 1/60 s whose foreground list draw fills; the draw data as the program
    // passes it (none when the library marks it not valid).
    ImDrawData* frame(ImVec2 displaySize, const std::function<void(ImDrawList*)>& draw) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = displaySize;
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        draw(ImGui::GetForegroundDrawList());
        ImGui::Render();
        ImDrawData* data = ImGui::GetDrawData();
        return data != nullptr && data->Valid ? data : nullptr;
    }

private:
    ImGuiContext* ctx;
};

} // namespace corvane::test

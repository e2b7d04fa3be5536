/*
 * Drives Dear ImGui frame by frame without a window or renderer. Each instance owns a context;
 * input calls queue events in it, and the next frame applies them, runs the test's drawing code
 * and then answers the texture requests. Every entry point that queues input or draws first makes
 * its own context current, so tests may switch between instances.
 */
#include "tests/desktop/support/headless_ui.h"

#include "desktop/shell/fonts_theme.h"

#include <cstdio>

namespace corvane::test {

namespace {

constexpr float kFrameSeconds = 1.0f / 60.0f;

// What a renderer does with the atlas's texture requests, minus the pixels: without it the
// atlas would ask for the same texture every frame.
void honourTextureRequests() {
    for (ImTextureData* texture : ImGui::GetPlatformIO().Textures) {
        switch (texture->Status) {
        case ImTextureStatus_WantCreate:
            // No texture exists behind this id; the library's own unique number serves as one.
            texture->SetTexID(static_cast<ImTextureID>(texture->UniqueID));
            texture->SetStatus(ImTextureStatus_OK);
            break;
        case ImTextureStatus_WantUpdates:
            texture->SetStatus(ImTextureStatus_OK);
            break;
        case ImTextureStatus_WantDestroy:
            texture->SetTexID(ImTextureID_Invalid);
            texture->SetStatus(ImTextureStatus_Destroyed);
            break;
        case ImTextureStatus_OK:
        case ImTextureStatus_Destroyed:
            break;
        }
    }
}

void windowFrameBody(const std::function<void()>& draw) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus;
    // The fixed name makes this the same window in each frame, so focus and item ids carry over
    // from one frame to the next.
    ImGui::Begin("##headless", nullptr, flags);
    if (draw)
        draw();
    ImGui::End();
}

} // namespace

ItemRect lastItemRect() {
    return ItemRect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}

ImGuiWindow* childWindow(ImGuiWindow* parent, const char* id) {
    if (parent == nullptr)
        return nullptr;
    char name[512];
    // Must match the name BeginChild builds: for parent "##root", id "list" and a hash of 0x1A2B
    // it is "##root/list_00001A2B".
    std::snprintf(name, sizeof name, "%s/%s_%08X", parent->Name, id, parent->GetID(id));
    return ImGui::FindWindowByName(name);
}

HeadlessUi::HeadlessUi(float scale, ImVec2 displaySize) {
    previous = ImGui::GetCurrentContext();
    ctx = ImGui::CreateContext();
    // Needed because CreateContext leaves an already current context in place.
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    // Set before the fonts and the first frame, so that the atlas hands over its textures as
    // requests.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    io.DisplaySize = displaySize;
    io.DeltaTime = kFrameSeconds;
    setupFontsAndTheme(scale);
}

HeadlessUi::~HeadlessUi() {
    ImGui::DestroyContext(ctx);
    // The fonts lived in the context's atlas.
    fontRegular = nullptr;
    fontBold = nullptr;
    // The earlier context is only pointed to, not owned, so it must outlive this object.
    ImGui::SetCurrentContext(previous);
}

void HeadlessUi::frame(const std::function<void()>& draw) {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().DeltaTime = kFrameSeconds;
    ImGui::NewFrame();
    if (draw)
        draw();
    // Read after draw, since NewFrame sets the cursor back to the arrow.
    lastCursor = ImGui::GetMouseCursor();
    ImGui::Render();
    honourTextureRequests();
}

void HeadlessUi::windowFrame(const std::function<void()>& draw) {
    frame([&] { windowFrameBody(draw); });
}

void HeadlessUi::moveMouse(ImVec2 position) {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().AddMousePosEvent(position.x, position.y);
}

void HeadlessUi::mouseButton(bool down, ImGuiMouseButton button) {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().AddMouseButtonEvent(button, down);
}

void HeadlessUi::key(ImGuiKey keyCode, bool down) {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().AddKeyEvent(keyCode, down);
}

void HeadlessUi::typeText(const char* utf8) {
    // Text goes to whichever field is active in the next frame; typing does not activate one.
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().AddInputCharactersUTF8(utf8);
}

void HeadlessUi::click(ImVec2 position, const std::function<void()>& draw) {
    moveMouse(position);
    frame(draw);
    mouseButton(true);
    frame(draw);
    mouseButton(false);
    frame(draw);
}

void HeadlessUi::windowClick(ImVec2 position, const std::function<void()>& draw) {
    // Wraps only the window's body, because click already runs each of its three frames through
    // frame; windowFrame here would start a frame inside a frame.
    click(position, [&] { windowFrameBody(draw); });
}

} // namespace corvane::test

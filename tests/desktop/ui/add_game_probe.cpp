// Presses Add game on the Games page, headless, and prints whether the New game dialog opened
// and how many running programs it offers: "dialog=1 programs=N".

#include "desktop/ui/app.h"
#include "tests/desktop/support/headless_ui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>

// The probe also runs with an empty /proc, where a sanitizer build's leak checker cannot work
// (and its options cannot be read from the environment either, so the sanitizer pass's
// preloaded library must be accepted here too).
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0:verify_asan_link_order=0";
}

int main() {
    using namespace corvane;
    test::HeadlessUi ui(1.0f, ImVec2(1180, 800));
    ui::App app(nullptr);
    app.page = static_cast<int>(ui::Page::games);
    const auto frame = [&] { ui.frame([&] { app.frame(); }); };
    frame();
    ImGuiWindow* page =
        test::childWindow(ImGui::FindWindowByName("##root"), ui::pageRegionId(ui::Page::games));
    if (page == nullptr)
        return 2;
    ImGui::ActivateItemByID(page->GetID("Add game"));
    frame();
    frame();
    ImGuiWindow* dialog = ImGui::FindWindowByName("New game");
    std::printf("dialog=%d programs=%zu\n", dialog != nullptr && dialog->Active ? 1 : 0,
                app.pickerLabels.size());
    return 0;
}

// Recognising a frame that would draw exactly the pixels already on screen, over draw data that
// the interface library builds headless: only an unchanged frame with nothing left to upload
// matches.

#include "desktop/shell/shown_frame.h"
#include "desktop/ui/widgets.h"
#include "tests/desktop/support/headless_ui.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

namespace corvane {
namespace {

using test::HeadlessUi;

void noDrawing(const ImDrawList*, const ImDrawCmd*) {}

// A status line over an orb, as the pages draw them; optionally with a user callback.
void drawScene(const std::string& status, bool callback) {
    ImGui::TextUnformatted(status.c_str());
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    ui::drawGradientDisc(drawList, ImVec2(200, 200), 80, IM_COL32(103, 232, 249, 255),
                         IM_COL32(16, 185, 129, 255));
    if (callback)
        drawList->AddCallback(noDrawing, nullptr);
}

TEST(ShownFrame, OnlyAnUnchangedFrameWithNothingToUploadMatches) {
    struct Case {
        const char* name;
        const char* nextStatus;
        ImVec2 nextDisplay;
        bool callback;
        bool uploadPending; // the font texture must be made again before the next frame
        bool forgotten;     // the shown frame did not reach the window
        bool same;
    };

    const ImVec2 display(640, 480);
    const Case cases[] = {
        {"the same frame again", "Ready.", display, false, false, false, true},
        {"a changed status line", "Cancelled.", display, false, false, false, false},
        {"a resized display", "Ready.", ImVec2(640, 481), false, false, false, false},
        {"the font texture to be made again", "Ready.", display, false, true, false, false},
        {"the shown frame forgotten", "Ready.", display, false, false, true, false},
        {"a user callback draws", "Ready.", display, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessUi ui(1.0f, display);
        ShownFrame shown;
        // The first frames create the font texture and settle the layout.
        for (int i = 0; i < 3; ++i) {
            ui.windowFrame([&] { drawScene("Ready.", c.callback); });
            shown.sameAsShown(ImGui::GetDrawData());
            shown.markShown();
        }
        if (c.forgotten)
            shown.forget();

        ImGui::GetIO().DisplaySize = c.nextDisplay;
        ui.windowFrame([&] { drawScene(c.nextStatus, c.callback); });
        ImDrawData* drawData = ImGui::GetDrawData();
        ASSERT_NE(drawData->Textures, nullptr);
        ImTextureData* atlas = (*drawData->Textures)[0];
        const ImTextureID uploaded = atlas->TexID;
        if (c.uploadPending) {
            // As the library asks when the renderer lost the texture: it has no id until the
            // renderer makes it again.
            atlas->SetTexID(ImTextureID_Invalid);
            atlas->SetStatus(ImTextureStatus_WantCreate);
        }
        EXPECT_EQ(shown.sameAsShown(drawData), c.same);
        atlas->SetTexID(uploaded);
        atlas->SetStatus(ImTextureStatus_OK);
    }
}

TEST(ShownFrame, NoDrawDataNeverMatches) {
    HeadlessUi ui;
    ShownFrame shown;
    ui.windowFrame([] { drawScene("Ready.", false); });
    shown.sameAsShown(ImGui::GetDrawData());
    shown.markShown();
    EXPECT_FALSE(shown.sameAsShown(nullptr));
    // Nothing reached the window in between: the unchanged frame that follows must not match.
    shown.markShown();
    ui.windowFrame([] { drawScene("Ready.", false); });
    EXPECT_FALSE(shown.sameAsShown(ImGui::GetDrawData()));
}

} // namespace
} // namespace corvane

#include "tests/desktop/support/headless_ui.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

namespace corvane::test {
namespace {

// The fixture's input reaches the library the way the window shell's does: a click focuses a
// text field, typed text and keys edit it.
TEST(HeadlessUi, ClickTypedTextAndKeysReachAField) {
    HeadlessUi ui;
    char buffer[32] = "";
    ItemRect field;
    const auto draw = [&] {
        ImGui::InputText("##name", buffer, sizeof buffer);
        field = lastItemRect();
    };
    ui.windowFrame(draw);
    ui.windowClick(field.centre(), draw);
    ui.typeText("Dark Söuls");
    ui.windowFrame(draw);
    ui.key(ImGuiKey_Backspace, true);
    ui.windowFrame(draw);
    ui.key(ImGuiKey_Backspace, false);
    ui.windowFrame(draw);
    EXPECT_EQ(std::string(buffer), "Dark Söul");
}

} // namespace
} // namespace corvane::test

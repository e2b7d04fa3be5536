#pragma once

// Typing into the Games page's Game card from a whole windowed run: finding its text fields
// in the interface library's state between frames and giving them the keyboard, and xdotool on
// the test's X server.

#include "desktop/ui/app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace corvane::test {

// Opens the Games page on the first game profile, as a windowed run's beforeLoop.
inline void showFirstGame(ui::App& app) {
    app.page = static_cast<int>(ui::Page::games);
    app.gamesSelection = 1;
    app.loadProfileEditor();
}

// The id of the Game card's field label ("##name", "##match"); 0 when the card is not drawn.
inline ImGuiID gameCardFieldId(const char* label) {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && std::strstr(window->Name, "/##ident_") != nullptr)
            return ImHashStr(label, 0, window->ID);
    }
    return 0;
}

// Between frames: the field takes the keyboard in the next frame, as after a click.
inline void activateField(ImGuiID field) {
    ImGui::ActivateItemByID(field);
    ImGui::GetCurrentContext()->NavNextActivateFlags = ImGuiActivateFlags_PreferInput;
}

// Runs xdotool with args on displayEnv ("DISPLAY=:N") and expects it to succeed.
inline void xdotool(const std::string& displayEnv, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = runCapture(argv, {.env = {displayEnv}, .timeout = kStepLimit});
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
}

} // namespace corvane::test

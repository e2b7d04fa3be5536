// Typing around focus changes, headless: the New game dialog takes text from the frame it
// appears in on, and characters queued in the same frame as a Tab reach the field that Tab
// gives the keyboard to, whether or not a field had it before.

#include "desktop/ui/app.h"
#include "tests/control/runtime_fixture.h"
#include "tests/desktop/support/desktop_env.h"
#include "tests/desktop/support/game_card_input.h"
#include "tests/desktop/support/headless_ui.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <memory>
#include <string>

namespace corvane::ui {
namespace {

using test::ScopedEnv;

class TypingFocusTest : public test::RuntimeDirTest {
protected:
    std::unique_ptr<App> makeApp() {
        return std::make_unique<App>(nullptr, [] { return std::int64_t{1'000'000'000}; });
    }

    // Tab and the characters typed while it is still down, in one frame's input (a release
    // in between would make the library leave them to the next frame anyway), then frames
    // enough for the library to move the focus and hand the characters out.
    void tabThenType(const char* text) {
        ui.key(ImGuiKey_Tab, true);
        ui.typeText(text);
        ui.key(ImGuiKey_Tab, false);
        for (int i = 0; i < 4; ++i)
            ui.frame(draw);
    }

    // The Games page on a profile "Old" (matching old.exe), its Name field given the keyboard
    // and "New" typed into it.
    void typeNameIntoAGameCard() {
        test::writeConfig(home.configFile(), "[[game]]\nname = \"Old\"\nmatch = [\"old.exe\"]\n");
        app = makeApp();
        test::showFirstGame(*app);
        ui.frame(draw);
        test::activateField(test::gameCardFieldId("##name"));
        ui.frame(draw);
        ui.typeText("New");
        ui.frame(draw);
        ui.frame(draw);
    }

    test::ScopedHome home;
    ScopedEnv noDisplay{"DISPLAY", std::nullopt};
    ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"};
    ScopedEnv noDriver{"VK_DRIVER_FILES", "/nonexistent/corvane-test-icd.json"};
    test::HeadlessUi ui{1.0f, ImVec2(1180, 800)};
    std::unique_ptr<App> app;
    std::function<void()> draw = [this] { app->frame(); };
};

TEST_F(TypingFocusTest, TheNewGameDialogTypesIntoItsNameFieldAndTabMovesTheText) {
    app = makeApp();
    app->page = static_cast<int>(Page::games);
    ui.frame(draw);
    app->openNewGame = true;
    // Typed in the frame the dialog appears, and in the one after, where the name field takes
    // the keyboard.
    ui.typeText("El");
    ui.frame(draw);
    ui.typeText("den");
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_STREQ(app->newNameBuf, "Elden");

    tabThenType("eldenring.exe");
    EXPECT_STREQ(app->newNameBuf, "Elden");
    EXPECT_STREQ(app->newExeBuf, "eldenring.exe");
}

TEST_F(TypingFocusTest, TabInTheGameCardTypesIntoTheNextField) {
    typeNameIntoAGameCard();
    ASSERT_STREQ(app->nameBuf, "New"); // taking the field selected its text

    // Tab selects the whole next field, so what follows replaces it.
    tabThenType("new.exe");
    EXPECT_STREQ(app->nameBuf, "New");
    EXPECT_STREQ(app->exesBuf, "new.exe");
    EXPECT_EQ(ImGui::GetActiveID(), test::gameCardFieldId("##match"));
}

// Enter applies the name and leaves no field with the keyboard; the Tab that follows gives it
// to a field again (the one it left, its cursor where it was), and what is typed with that Tab
// goes there.
TEST_F(TypingFocusTest, TabFromNoActiveFieldTypesIntoTheFieldItActivates) {
    typeNameIntoAGameCard();
    ui.key(ImGuiKey_Enter, true);
    ui.frame(draw);
    ui.key(ImGuiKey_Enter, false);
    ui.frame(draw);
    ASSERT_EQ(ImGui::GetActiveID(), 0u);
    ASSERT_EQ(app->config.games.at(0).name, "New");

    tabThenType("er");
    EXPECT_EQ(ImGui::GetActiveID(), test::gameCardFieldId("##name"));
    EXPECT_STREQ(app->nameBuf, "Newer");
    EXPECT_STREQ(app->exesBuf, "old.exe");
}

} // namespace
} // namespace corvane::ui

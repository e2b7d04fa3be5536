// The four pages drawn headless through the application object: every page in several states
// without a recovered interface error, and the pages' actions driven through their controls.
// Controls are found by the identity the interface library gives them and pressed through its
// navigation activation, which runs the same code as a click.

#include "control/hook.h"
#include "control/layer.h"
#include "desktop/ui/app.h"
#include "desktop/ui/page_text.h"
#include "tests/control/private_mounts.h"
#include "tests/desktop/support/desktop_env.h"
#include "tests/desktop/support/headless_ui.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace corvane::ui {
namespace {

using test::HeadlessUi;
using test::ScopedEnv;
using test::ScopedHome;
using test::writeConfig;

const char* const kTwoProfiles = "hook_delay = 5\n"
                                 "[[game]]\nname = \"Elden Ring\"\nmatch = [\"eldenring.exe\"]\n"
                                 "scaling = \"fsr1\"\n"
                                 "[[game]]\nname = \"Hades\"\nmatch = [\"Hades.exe\"]\n";

GpuInfo fakeGpu(const char* name, std::uint8_t id, bool capable) {
    GpuInfo gpu;
    gpu.name = name;
    gpu.type = GpuType::Discrete;
    gpu.vendor = GpuVendor::AMD;
    gpu.uuid[0] = id;
    gpu.memory = 8ull << 30;
    gpu.externalMemoryFd = capable;
    gpu.externalSemaphoreFd = capable;
    gpu.externalMemoryHost = capable;
    return gpu;
}

HookStatus hooked(int pid,
                  const char* process,
                  bool active,
                  double fps,
                  double outputFps,
                  const char* note = "") {
    HookStatus game;
    game.pid = pid;
    game.process = process;
    game.active = active;
    game.profile = "auto";
    game.width = fps > 0 ? 1920 : 0;
    game.height = fps > 0 ? 1080 : 0;
    game.fps = fps;
    game.output_fps = outputFps;
    game.note = note;
    return game;
}

// A temporary home, no GPU driver and no session bus, the interface at 1180 × 800 and an App
// on a clock that only moves when a test moves it.
class PagesTest : public ::testing::Test {
protected:
    // A tall display keeps every card of a page in view, so none of its controls is clipped.
    void start(const char* config = nullptr, float height = 800, float scale = 1) {
        if (config != nullptr)
            writeConfig(home.configFile(), config);
        ui = std::make_unique<HeadlessUi>(scale, ImVec2(1180 * scale, height * scale));
        app = std::make_unique<App>(nullptr, [this] { return nowNs; });
    }

    void TearDown() override {
        if (ui != nullptr) {
            EXPECT_TRUE(ui->context()->ErrorFirst) << "the interface library recovered an error";
        }
        app.reset();
        ui.reset();
    }

    void frame() {
        ui->frame([this] { app->frame(); });
    }

    void showPage(Page page) {
        app->page = static_cast<int>(page);
        frame();
        frame();
    }

    static ImGuiWindow* window(const std::string& name) {
        ImGuiWindow* found = ImGui::FindWindowByName(name.c_str());
        EXPECT_NE(found, nullptr) << "no window " << name;
        return found;
    }

    // A child region of parent made with BeginChild(id).
    static ImGuiWindow* child(ImGuiWindow* parent, const char* id) {
        ImGuiWindow* found = test::childWindow(parent, id);
        EXPECT_NE(found, nullptr) << "no child " << id;
        return found;
    }

    // The region of the page shown.
    ImGuiWindow* page() const {
        return child(window("##root"), pageRegionId(static_cast<Page>(app->page)));
    }

    ImGuiWindow* card(const char* id) const { return child(page(), id); }

    static ImGuiWindow* combo() { return window("##Combo_00"); }

    // Presses the item with this identity in the next frame, as a click would.
    void press(ImGuiID id) {
        ImGui::SetCurrentContext(ui->context());
        ImGui::ActivateItemByID(id);
        frame();
        frame();
    }

    void press(ImGuiWindow* in, const char* label) {
        ASSERT_NE(in, nullptr) << label;
        press(in->GetID(label));
    }

    // Presses the item with this identity in window in and gives its rectangle, which the press
    // leaves with the navigation.
    ImRect pressedRect(ImGuiWindow* in, ImGuiID id) {
        press(id);
        EXPECT_EQ(ImGui::GetCurrentContext()->NavId, id) << "the item was not laid out";
        return ImGui::WindowRectRelToAbs(in, in->NavRectRel[0]);
    }

    // Opens the combo of that label in window in, then picks the item of that label.
    void choose(ImGuiWindow* in, const char* comboLabel, const char* itemLabel) {
        press(in, comboLabel);
        ImGuiWindow* list = combo();
        ASSERT_NE(list, nullptr) << comboLabel;
        ASSERT_TRUE(list->Active) << comboLabel << " did not open";
        press(list, itemLabel);
    }

    // Keys pressed together for one frame, then released.
    void chord(std::initializer_list<ImGuiKey> keys) {
        for (const ImGuiKey k : keys)
            ui->key(k, true);
        frame();
        for (const ImGuiKey k : keys)
            ui->key(k, false);
        frame();
    }

    // Focuses the text field of that label in window in (which selects its text), then types,
    // pastes or only presses Enter.
    void editField(ImGuiWindow* in, const char* label, const char* typed, const char* pasted) {
        press(in, label);
        if (pasted != nullptr) {
            ImGui::SetClipboardText(pasted);
            chord({ImGuiMod_Ctrl, ImGuiKey_V});
        }
        if (typed != nullptr) {
            ui->typeText(typed);
            frame();
        }
        chord({ImGuiKey_Enter});
    }

    // An entry shown verbatim, under its list position in window in.
    static ImGuiID entryId(ImGuiWindow* in, int position) {
        return ImHashStr("##entry", 0, ImHashData(&position, sizeof position, in->ID));
    }

    ScopedHome home;
    ScopedEnv noDriver{"VK_DRIVER_FILES", "/nonexistent/icd.json"};
    ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
    ScopedEnv noDisplay{"DISPLAY", std::nullopt};
    std::int64_t nowNs = 5'000'000'000'000;
    std::unique_ptr<HeadlessUi> ui;
    std::unique_ptr<App> app;
};

TEST_F(PagesTest, EveryPageDrawsInEachState) {
    struct State {
        const char* what;
        const char* config;
        int selection;
        bool games;
        bool gpus;
        bool installed, systemWide, thisCopy, clickMode;
    };

    const State states[] = {
        {"no profiles, nothing found", nullptr, 0, false, false, false, false, false, false},
        {"two profiles, the fsr1 one edited", kTwoProfiles, 1, false, true, true, false, true,
         true},
        {"second profile, hooked games", kTwoProfiles, 2, true, true, true, false, false, true},
        {"launch option mode", kTwoProfiles, 0, true, false, true, false, true, false},
        {"system-wide only", nullptr, 0, false, true, false, true, false, false},
    };
    for (const float scale : {1.0f, 2.0f}) {
        for (const State& s : states) {
            SCOPED_TRACE(s.what);
            SCOPED_TRACE(scale);
            if (s.config != nullptr)
                writeConfig(home.configFile(), s.config);
            else
                std::filesystem::remove(home.configFile());
            start(nullptr, 800, scale);
            app->gamesSelection = s.selection;
            app->loadProfileEditor();
            if (s.games)
                app->runningGames = {hooked(101, "eldenring.exe", true, 60, 120),
                                     hooked(102, "hades.exe", true, 0, 0),
                                     hooked(103, "vkcube", false, 0, 0, "no swapchain yet")};
            if (s.gpus)
                app->gpus = {fakeGpu("Radeon RX 7900 XTX (RADV NAVI31)", 1, true),
                             fakeGpu("llvmpipe (LLVM 15.0.6, 256 bits)", 2, false)};
            app->layer.installed = s.installed;
            app->layer.system_wide = s.systemWide;
            app->layer.this_copy = s.thisCopy;
            app->layer.click_mode = s.clickMode;
            for (const Page p :
                 {Page::home, Page::games, Page::gpus, Page::settings, static_cast<Page>(7)})
                showPage(p);
            EXPECT_TRUE(ui->context()->ErrorFirst);
            app.reset();
            ui.reset();
        }
    }
}

TEST_F(PagesTest, HomeOrbStartsCancelsAndWaitsForTheProbe) {
    start(kTwoProfiles);
    showPage(Page::home);
    ImGuiWindow* hero = child(page(), "##hero");
    press(hero, "##orb");
    EXPECT_EQ(app->countdown, 5);
    EXPECT_EQ(app->status, "Click your game window now. Hooking the focused window in 5 s...");
    press(hero, "##orb");
    EXPECT_EQ(app->countdown, 0);
    EXPECT_EQ(app->status, "Cancelled.");

    app->probePending = true;
    app->status.clear();
    press(hero, "##orb");
    EXPECT_EQ(app->countdown, 0);
    EXPECT_EQ(app->status, "");
}

TEST_F(PagesTest, HomeOrbCountsAClickWhosePressAndReleaseStraddleACountdownStep) {
    start(kTwoProfiles);
    showPage(Page::home);
    ImGuiWindow* hero = child(page(), "##hero");
    const ImVec2 orb = pressedRect(hero, hero->GetID("##orb")).GetCenter();
    ASSERT_EQ(app->countdown, 5);

    ui->moveMouse(orb);
    frame();
    ui->mouseButton(true);
    frame();
    nowNs += kCountdownStepNs;
    frame();
    ASSERT_EQ(app->countdown, 4) << "the step came while the button was held";
    ui->mouseButton(false);
    frame();
    EXPECT_EQ(app->countdown, 0);
    EXPECT_EQ(app->status, "Cancelled.");
}

TEST_F(PagesTest, HomeLongProfileNameIsCutBeforeTheCountdownAndTheOrb) {
    // A 300-byte name with no place to break it.
    const std::string name(300, 'N');
    start(("[[game]]\nname = \"" + name + "\"\n").c_str());
    app->homeProfile = name;
    showPage(Page::home);
    ImGuiWindow* hero = child(page(), "##hero");
    ASSERT_NE(hero, nullptr);

    // The Countdown's + button lies left of the orb, and a click on it counts.
    const ImRect plus = pressedRect(hero, ImHashStr("+", 0, hero->GetID("##delay")));
    ASSERT_EQ(app->config.hook_delay, 11);
    const ImRect orb = pressedRect(hero, hero->GetID("##orb"));
    EXPECT_LT(plus.Max.x, orb.Min.x);
    ui->click(plus.GetCenter(), [this] { app->frame(); });
    EXPECT_EQ(app->config.hook_delay, 12);

    // The box ends before the Countdown and cuts the name; hovering it shows the whole name,
    // which a box whose name fits does not.
    press(hero, "##profile");
    ASSERT_TRUE(combo()->Active);
    const ImRect box = ImGui::WindowRectRelToAbs(hero, hero->NavRectRel[0]);
    ui->click(ImVec2(1, 1), [this] { app->frame(); }); // closes the list again
    ASSERT_FALSE(combo()->Active);
    EXPECT_LT(box.Max.x, plus.Min.x);
    EXPECT_GE(box.GetWidth(), 250);
    EXPECT_LT(box.GetWidth(), ImGui::CalcTextSize(name.c_str()).x);
    const auto hoverTooltip = [&] {
        ui->moveMouse(box.GetCenter());
        for (int i = 0; i < 30; ++i)
            frame();
        ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        return tooltip != nullptr && tooltip->Active ? tooltip : nullptr;
    };
    ImGuiWindow* tooltip = hoverTooltip();
    ASSERT_NE(tooltip, nullptr);
    EXPECT_GT(tooltip->ContentSize.y, 2 * ImGui::GetFontSize()) << "the name wraps in it";
    app->homeProfile = kDefaultProfileName;
    ui->moveMouse(ImVec2(1, 1));
    frame();
    EXPECT_EQ(hoverTooltip(), nullptr);
}

TEST_F(PagesTest, HomeProfileChoiceShowsANameWithHashesWhole) {
    // A profile removed since it was chosen, whose name holds "##": the closed box shows all of
    // it, so it is made wide enough for all of it.
    start(kTwoProfiles);
    app->homeProfile = "Old##profile with a name far longer than the box is wide";
    showPage(Page::home);
    float nameWidth = 0;
    ui->frame([&] { nameWidth = ImGui::CalcTextSize(app->homeProfile.c_str()).x; });
    press(child(page(), "##hero"), "##profile");
    ASSERT_NE(combo(), nullptr);
    ASSERT_TRUE(combo()->Active);
    EXPECT_GT(combo()->Size.x, nameWidth);
}

TEST_F(PagesTest, HomeDelayIsClampedAndSaved) {
    start(kTwoProfiles);
    showPage(Page::home);
    ImGuiWindow* hero = child(page(), "##hero");

    struct Case {
        const char* typed;
        int delay;
    };

    for (const Case& c : {Case{"0", 1}, Case{"99", 60}, Case{"7", 7}}) {
        SCOPED_TRACE(c.typed);
        press(hero, "##delay");
        // Select what is there, replace it and confirm.
        ui->key(ImGuiMod_Ctrl, true);
        ui->key(ImGuiKey_A, true);
        frame();
        ui->key(ImGuiKey_A, false);
        ui->key(ImGuiMod_Ctrl, false);
        ui->typeText(c.typed);
        frame();
        ui->key(ImGuiKey_Enter, true);
        frame();
        ui->key(ImGuiKey_Enter, false);
        frame();
        EXPECT_EQ(app->config.hook_delay, c.delay);
        EXPECT_TRUE(app->sync.dirty);
    }
    nowNs += 400'000'000;
    frame();
    EXPECT_FALSE(app->sync.dirty);
    EXPECT_EQ(loadConfig(home.configFile()).hook_delay, 7);
}

TEST_F(PagesTest, HomeRowButtonsSendCommands) {
    start();
    const int pid = static_cast<int>(::getpid());
    app->runningGames = {hooked(pid, "corvane_pages_tests", false, 0, 0)};
    app->homeProfile = "Hades";
    showPage(Page::home);
    ImGuiWindow* running = card("##running");
    ASSERT_NE(running, nullptr);
    const ImGuiID table = running->GetID("##run");
    const ImGuiID row = ImHashData(&pid, sizeof pid, table);
    press(ImHashStr("Hook", 0, row));
    const std::map<std::string, std::string> command = readKvFile(commandPath(pid));
    EXPECT_EQ(command.count("active") ? command.at("active") : "", "1");
    EXPECT_EQ(command.count("profile") ? command.at("profile") : "", "Hades");
    EXPECT_EQ(app->gamesRefreshedAt, nowNs - kGamesRefreshAfterHookNs);
}

TEST_F(PagesTest, GamesListActions) {
    start();
    showPage(Page::games);
    ImGuiWindow* content = page();
    ASSERT_NE(content, nullptr);

    // No game profiles: Remove is disabled and the launch option has no profile.
    press(content, "Remove");
    EXPECT_TRUE(app->config.games.empty());
    EXPECT_FALSE(app->sync.dirty);
    press(card("##launch"), "Copy");
    EXPECT_STREQ(ImGui::GetClipboardText(), "CORVANE=1 %command%");

    // Add game opens the dialog; picking a Wine program fills both fields.
    press(content, "Add game");
    ImGuiWindow* dialog = window("New game");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->Active);
    app->pickerLabels = {"game.EXE  (Wine/Proton)", "vkcube"};
    press(dialog, "##running");
    ImGuiWindow* list = combo();
    ASSERT_NE(list, nullptr);
    press(entryId(list, 0));
    EXPECT_STREQ(app->newExeBuf, "game.EXE");
    EXPECT_STREQ(app->newNameBuf, "game");
    // A name already typed stays.
    std::snprintf(app->newNameBuf, sizeof app->newNameBuf, "My game");
    press(dialog, "##running");
    press(entryId(combo(), 1));
    EXPECT_STREQ(app->newExeBuf, "vkcube");
    EXPECT_STREQ(app->newNameBuf, "My game");
    press(dialog, "Add");
    ASSERT_EQ(app->config.games.size(), 1u);
    EXPECT_EQ(app->config.games[0].name, "My game");
    EXPECT_EQ(app->config.games[0].match, std::vector<std::string>{"vkcube"});
    EXPECT_EQ(app->gamesSelection, 1);
    EXPECT_STREQ(app->nameBuf, "My game");
    EXPECT_TRUE(app->sync.dirty);
    EXPECT_FALSE(dialog->Active);

    // The same name again is refused.
    press(content, "Add game");
    std::snprintf(app->newNameBuf, sizeof app->newNameBuf, "My game");
    press(window("New game"), "Add");
    EXPECT_EQ(app->config.games.size(), 1u);
    press(window("New game"), "Cancel");
    EXPECT_FALSE(window("New game")->Active);

    // Duplicate twice: two profiles of one name, still separate entries.
    press(content, "Duplicate");
    press(content, "Duplicate");
    ASSERT_EQ(app->config.games.size(), 3u);
    EXPECT_EQ(app->config.games[1].name, "My game (copy)");
    EXPECT_EQ(app->config.games[2].name, "My game (copy) (copy)");
    app->config.games[2].name = "My game (copy)";
    frame();
    ImGuiWindow* entries = child(content, "##list");
    ASSERT_NE(entries, nullptr);
    press(entryId(entries, 1));
    EXPECT_EQ(app->gamesSelection, 2);
    press(entryId(entries, 2));
    EXPECT_EQ(app->gamesSelection, 3);

    // Remove the selected last one, then every other; Default is left selected.
    press(content, "Remove");
    EXPECT_EQ(app->gamesSelection, 2);
    press(content, "Remove");
    press(content, "Remove");
    EXPECT_TRUE(app->config.games.empty());
    EXPECT_EQ(app->gamesSelection, 0);
}

TEST_F(PagesTest, GamesEscapeClosesTheNewGameDialog) {
    start();
    // Keyboard navigation as the program runs it: the library closes an open list on Escape.
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    showPage(Page::games);
    const auto escape = [this] {
        ui->key(ImGuiKey_Escape, true);
        frame();
        ui->key(ImGuiKey_Escape, false);
        frame();
    };

    struct Case {
        const char* what;
        const char* pressFirst; // in the dialog, or nothing
        int escapesBeforeItCloses;
    };

    const Case cases[] = {
        {"just opened", nullptr, 1},
        {"typing a name", "##nn", 1},
        {"the program list open: the first Escape closes only the list", "##running", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        press(page(), "Add game");
        ImGuiWindow* dialog = window("New game");
        ASSERT_TRUE(dialog->Active);
        if (c.pressFirst != nullptr)
            press(dialog, c.pressFirst);
        for (int i = 1; i < c.escapesBeforeItCloses; ++i) {
            escape();
            EXPECT_TRUE(dialog->Active);
            EXPECT_FALSE(combo()->Active);
        }
        escape();
        EXPECT_FALSE(dialog->Active);
    }
    EXPECT_TRUE(app->config.games.empty());
}

TEST_F(PagesTest, GamesEditorControls) {
    start(kTwoProfiles, 2000);
    app->gpus = {fakeGpu("Radeon RX 7900 XTX (RADV NAVI31)", 1, true)};
    app->gamesSelection = 1;
    app->loadProfileEditor();
    showPage(Page::games);
    Profile& edited = app->config.games[0];

    // The launch option of a game profile, as copied.
    press(card("##launch"), "Copy");
    EXPECT_STREQ(ImGui::GetClipboardText(), "CORVANE=1 CORVANE_PROFILE=\"Elden Ring\" %command%");

    // Choosing an item, even the shown one, counts as an edit.
    choose(card("##fg"), "##present", presentModeLabel(PresentMode::mailbox));
    EXPECT_EQ(edited.present_mode, PresentMode::mailbox);
    EXPECT_TRUE(app->sync.dirty);
    nowNs += 400'000'000;
    frame();
    EXPECT_FALSE(app->sync.dirty);
    choose(card("##scale"), "##scaler", scalingModeLabel(ScalingMode::fsr1));
    EXPECT_TRUE(app->sync.dirty);

    choose(card("##fg"), "##mult", multiplierText(4).c_str());
    EXPECT_EQ(edited.multiplier, 4);
    // Where the combo is: pressing it put the navigation focus on it.
    const ImRect multiplier = ImGui::WindowRectRelToAbs(card("##fg"), card("##fg")->NavRectRel[0]);
    // A GPU item is told apart by its identity; choosing it shows the monitor check box.
    const std::string uuid = uuidHex(app->gpus[0]);
    choose(card("##fg"), "##fggpu", ("Radeon RX 7900 XTX##" + uuid).c_str());
    EXPECT_EQ(edited.frame_gen_gpu, uuid);
    press(card("##fg"), "My monitor is connected to the frame generation GPU");
    EXPECT_TRUE(edited.display_on_frame_gen_gpu);

    // Frame generation off: the multiplier no longer opens on a click; the present mode still
    // changes.
    const auto draw = [this] { app->frame(); };
    ui->click(multiplier.GetCenter(), draw);
    ASSERT_TRUE(combo()->Active) << "the click missed the multiplier";
    // A click on the page beside the cards closes the list.
    ui->click(ImVec2(1170, 300), draw);
    ASSERT_FALSE(combo()->Active);
    press(card("##fg"), "Generate frames");
    EXPECT_FALSE(edited.frame_gen);
    ui->click(multiplier.GetCenter(), draw);
    EXPECT_FALSE(combo()->Active);
    choose(card("##fg"), "##present", presentModeLabel(PresentMode::fifo));
    EXPECT_EQ(edited.present_mode, PresentMode::fifo);
}

TEST_F(PagesTest, GamesNameFieldRenamesOnEnter) {
    start(kTwoProfiles);
    app->gamesSelection = 2;
    app->loadProfileEditor();
    showPage(Page::games);
    press(card("##ident"), "##name");
    // Activation selects the whole text; type after it.
    ui->key(ImGuiKey_End, true);
    frame();
    ui->key(ImGuiKey_End, false);
    ui->typeText(" II  ");
    frame();
    ui->key(ImGuiKey_Enter, true);
    frame();
    ui->key(ImGuiKey_Enter, false);
    frame();
    EXPECT_EQ(app->config.games[1].name, "Hades II");
    EXPECT_TRUE(app->sync.dirty);
}

TEST_F(PagesTest, GamesTextFieldRules) {
    const std::string e = "\xc3\xa9"; // é
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string edgeName = std::string(126, 'a') + e + e;          // 130 bytes
    const std::string longPaste = std::string(120, 'p') + e + e + e + e; // 128 bytes
    std::string manyExes;
    for (int i = 0; i < 60; ++i)
        manyExes += "game-number-" + std::to_string(i) + ".exe, ";

    struct Case {
        const char* what;
        std::string name; // the profile's name in the file
        const char* field;
        const char* typed;
        std::string pasted; // "" = no paste
        std::string wantName;
        std::string wantShown; // the Name field afterwards
        bool dirty;
        std::string notice;
    };

    const Case cases[] = {
        {"Enter without an edit on a long name with two-byte characters", edgeName, "##name",
         nullptr, "", edgeName, std::string(124, 'a') + ellipsis, false, ""},
        {"a paste longer than the field keeps what fits, whole characters", "Elden Ring", "##name",
         nullptr, longPaste, std::string(120, 'p') + e + e + e, std::string(120, 'p') + e + e + e,
         true, fieldCutText(128)},
        {"a refused name says why and is put back", "Elden Ring", "##name", "Default", "",
         "Elden Ring", "Elden Ring", false,
         "\"Default\" is the name of the profile for all games; choose another name."},
        {"spaces around a new name are dropped", "Elden Ring", "##name", "  Sekiro  ", "", "Sekiro",
         "Sekiro", true, ""},
        {"a long paste into Executables keeps what fits", "Elden Ring", "##match", nullptr,
         manyExes, "Elden Ring", "Elden Ring", true, fieldCutText(512)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(("[[game]]\nname = \"" + c.name + "\"\nmatch = [\"game.exe\"]\n").c_str());
        app->gamesSelection = 1;
        app->loadProfileEditor();
        showPage(Page::games);
        editField(card("##ident"), c.field, c.typed, c.pasted.empty() ? nullptr : c.pasted.c_str());
        ASSERT_EQ(app->config.games.size(), 1u);
        EXPECT_EQ(app->config.games[0].name, c.wantName);
        EXPECT_EQ(std::string(app->nameBuf), c.wantShown);
        EXPECT_EQ(app->sync.dirty, c.dirty);
        EXPECT_EQ(app->statusBarText().text, c.notice);
        if (std::string(c.field) == "##match") {
            const std::string shown = app->exesBuf;
            EXPECT_LE(shown.size(), 511u);
            EXPECT_EQ(app->config.games[0].match.front(), "game-number-0.exe");
        }
        // Whatever happened, the configuration still saves, with the name whole.
        app->markConfigDirty();
        app->saveConfigIfDirty();
        EXPECT_EQ(app->sync.error, "");
        EXPECT_EQ(loadConfig(home.configFile()).games.at(0).name, c.wantName);
        app.reset();
        ui.reset();
    }
}

TEST_F(PagesTest, NewGameTrimsTheNameAndSaysWhyOneIsRefused) {
    start(kTwoProfiles);
    showPage(Page::games);
    press(page(), "Add game");
    ImGuiWindow* dialog = window("New game");
    ASSERT_NE(dialog, nullptr);
    // The name field has the keyboard from the start.
    ui->typeText(" Hades ");
    frame();
    press(dialog, "Add");
    EXPECT_EQ(app->config.games.size(), 2u) << "a taken name once trimmed";
    // The refused Add leaves the field its keyboard.
    chord({ImGuiMod_Ctrl, ImGuiKey_A});
    ui->typeText("  Sekiro ");
    frame();
    std::snprintf(app->newExeBuf, sizeof app->newExeBuf, " sekiro.exe ");
    press(dialog, "Add");
    ASSERT_EQ(app->config.games.size(), 3u);
    EXPECT_EQ(app->config.games[2].name, "Sekiro");
    EXPECT_EQ(app->config.games[2].match, std::vector<std::string>{"sekiro.exe"});
}

TEST_F(PagesTest, HomeTellsTheAutomaticChoiceFromAProfileNamedAuto) {
    start("[[game]]\nname = \"auto\"\nmatch = []\n");
    showPage(Page::home);
    ImGuiWindow* hero = child(page(), "##hero");
    press(hero, "##profile");
    ASSERT_NE(combo(), nullptr);
    press(entryId(combo(), 0));
    EXPECT_EQ(app->homeProfile, "auto");
    EXPECT_FALSE(app->homeIsAuto());
    EXPECT_EQ(homeProfilePreview(app->homeProfile, app->homeIsAuto()), "auto");
    choose(hero, "##profile", kAutoProfileLabel);
    EXPECT_TRUE(app->homeIsAuto());
}

TEST_F(PagesTest, SetUpIsNotOfferedWithoutTheLayerLibrary) {
    start();
    showPage(Page::home);
    app->layer.library.clear();
    frame();
    press(child(page(), "##hero"), "Set up click to hook");
    EXPECT_FALSE(std::filesystem::exists(manifestPath()));
    // The library is looked for again on a page switch.
    press(window("##root"), "Settings");
    EXPECT_EQ(app->page, static_cast<int>(Page::settings));
    EXPECT_FALSE(app->layer.library.empty());
    // And by the periodic refresh, more than a second after the last one.
    app->layer.library.clear();
    nowNs += 1'000'000'001;
    frame();
    EXPECT_FALSE(app->layer.library.empty());
}

TEST_F(PagesTest, SettingsShowsAConfigErrorWholeAndCopyable) {
    start("[[game]]\nname = \"x\"\nmatch = [\"a\" \"b\"]\n");
    ASSERT_NE(app->sync.error.find('\n'), std::string::npos) << app->sync.error;
    showPage(Page::settings);
    ImGuiWindow* errorText = child(card("##cfgfile"), "##cfgerror");
    ASSERT_NE(errorText, nullptr);
    press(card("##cfgfile"), "##cfgerror");
    chord({ImGuiMod_Ctrl, ImGuiKey_A});
    chord({ImGuiMod_Ctrl, ImGuiKey_C});
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), app->sync.error);
    EXPECT_EQ(app->statusBarText().text.find('\n'), std::string::npos);
    EXPECT_NE(app->statusBarText().text.find("(line 3)"), std::string::npos)
        << app->statusBarText().text;
}

TEST_F(PagesTest, OpenersSayWhenThereIsNoXdgOpen) {
    start();
    test::TempDir emptyBin;
    ScopedEnv path("PATH", emptyBin.path().string());
    showPage(Page::settings);
    press(card("##cfgfile"), "Open folder");
    EXPECT_EQ(app->statusBarText().text, "Cannot open the folder: xdg-open is not installed.");
    EXPECT_TRUE(app->statusBarText().isError);
    app->notice.clear();
    press(card("##about"), "Website");
    EXPECT_EQ(app->statusBarText().text, "Cannot open the link: xdg-open is not installed.");
}

TEST_F(PagesTest, GpusRescanReadsTheListAgain) {
    start();
    app->gpus = {fakeGpu("Radeon", 1, true)};
    showPage(Page::gpus);
    press(page(), "Rescan");
    EXPECT_TRUE(app->gpus.empty());
    EXPECT_FALSE(app->gpuError.empty());
}

TEST_F(PagesTest, SettingsLayerActions) {
    start();
    ASSERT_FALSE(app->layer.library.empty()) << "the test's own copy of the layer library";
    showPage(Page::settings);
    ImGuiWindow* layerCard = card("##layerset");
    ASSERT_NE(layerCard, nullptr);

    // Not installed: a hook mode change only edits the configuration.
    choose(layerCard, "##hookmode", "Launch option only: programs started with CORVANE=1");
    EXPECT_EQ(app->config.hook_mode, HookMode::launch);
    EXPECT_TRUE(app->sync.dirty);
    EXPECT_FALSE(std::filesystem::exists(manifestPath()));

    // Install writes the manifest for the configured mode, and says so on the page.
    press(layerCard, "Install");
    ASSERT_TRUE(app->layer.installed);
    EXPECT_EQ(app->layerResult, "Installed.");
    EXPECT_TRUE(app->layer.this_copy);
    EXPECT_FALSE(app->layer.click_mode);
    // Installed from this copy, Install is disabled.
    const std::string before = test::readFile(manifestPath());
    std::filesystem::remove(manifestPath());
    press(layerCard, "Install");
    EXPECT_FALSE(std::filesystem::exists(manifestPath()));
    writeConfig(manifestPath(), before);
    app->refreshLayerStatus();

    // A manifest of another copy: the mode change rewrites it to point here.
    writeConfig(manifestPath(), manifestText("/elsewhere/libVkLayer_corvane.so", false));
    app->refreshLayerStatus();
    frame();
    choose(layerCard, "##hookmode", "Click to hook: load idle into every Vulkan program");
    EXPECT_TRUE(app->layer.this_copy);
    EXPECT_TRUE(app->layer.click_mode);

    // Uninstall removes it; when removal fails the status line says why.
    press(layerCard, "Uninstall");
    EXPECT_FALSE(app->layer.installed);
    EXPECT_FALSE(std::filesystem::exists(manifestPath()));
    std::filesystem::create_directories(manifestPath() / "in-the-way");
    app->refreshLayerStatus();
    app->layer.installed = true;
    frame();
    press(layerCard, "Uninstall");
    EXPECT_TRUE(app->statusIsError);
    EXPECT_FALSE(app->status.empty());
    EXPECT_EQ(app->layerResult, app->status);
    EXPECT_TRUE(app->layerResultIsError);
    // Once the removal goes through, the error is gone from both places.
    std::filesystem::remove_all(manifestPath());
    writeConfig(manifestPath(), before);
    app->refreshLayerStatus();
    frame();
    press(layerCard, "Uninstall");
    EXPECT_EQ(app->status, "");
    EXPECT_EQ(app->layerResult, "Uninstalled.");
    EXPECT_FALSE(app->layerResultIsError);
}

TEST_F(PagesTest, HomeSetUpInstallsClickToHook) {
    start();
    app->config.hook_mode = HookMode::launch;
    showPage(Page::home);
    press(child(page(), "##hero"), "Set up click to hook");
    EXPECT_EQ(app->config.hook_mode, HookMode::click);
    EXPECT_TRUE(app->sync.dirty);
    EXPECT_TRUE(app->layer.installed);
    EXPECT_TRUE(app->layer.click_mode);
}

TEST(AddGame, OpensTheDialogWhenRunningProgramsCannotBeRead) {
    ScopedHome home;
    std::vector<std::string> env = home.environment();
    env.push_back("VK_DRIVER_FILES=/nonexistent/icd.json");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    env.push_back("DISPLAY");
    const test::ProcessResult seen = test::runCapture({CORVANE_ADD_GAME_PROBE}, {.env = env});
    ASSERT_EQ(seen.status, 0) << seen.err;
    EXPECT_EQ(seen.out.rfind("dialog=1 programs=", 0), 0u) << seen.out;
    // An empty /proc: no process can be read at all.
    const test::ProcessResult covered = test::runWithPrivateMounts(
        {{"/proc"}}, [] {}, {CORVANE_ADD_GAME_PROBE}, env);
    ASSERT_EQ(covered.status, 0) << covered.err;
    EXPECT_EQ(covered.out, "dialog=1 programs=0\n");
}

} // namespace
} // namespace corvane::ui

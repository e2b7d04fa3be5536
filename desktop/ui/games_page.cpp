// Games: the profile list with Add game, Duplicate and Remove, the editor of the selected
// profile in four cards, and the New game dialog. Every edit arms the App's autosave.

#include "control/proc.h"
#include "desktop/shell/fonts_theme.h"
#include "desktop/ui/app.h"
#include "desktop/ui/page_parts.h"
#include "desktop/ui/page_text.h"
#include "desktop/ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace corvane::ui {

namespace {

const ImU32 kTitleColour = IM_COL32(125, 211, 252, 255);
const ImU32 kRefusalColour = IM_COL32(252, 165, 165, 255);
constexpr float kListWidth = 270;

// Runs once per press of Add game, so the list of running programs is a snapshot from that moment.
// The dialog itself opens later in the frame: openNewGame asks drawNewGameDialog to do it, because
// the library finds a popup by the ID stack in force at the call, and here the list's group is
// being drawn instead of the page's end.
void startNewGame(App& app) {
    app.pickerLabels.clear();
    app.openNewGame = true;
    app.newNameBuf[0] = '\0';
    app.newExeBuf[0] = '\0';
    app.pickerLabels = pickerLabels(listRunningPrograms());
}

// gamesSelection numbers the entries: 0 is Default and i + 1 is config.games[i]. Each branch here
// that changes it calls loadProfileEditor straight after, since the editor's text fields work on
// buffers of the App and not on the profile itself.
void drawProfileList(App& app) {
    const float s = uiScale;
    // At scale 1 an entry is 270 - 20 = 250 wide. The height of 0 leaves it to the entry to take
    // the height of its text.
    const ImVec2 entrySize((kListWidth - 20) * s, 0);
    // The group turns the panel and its buttons into one item, so the page's SameLine returns to
    // the top of the whole column and not to the last button.
    ImGui::BeginGroup();
    beginPanel("##list", nullptr, IM_COL32(13, 24, 48, 255), 10, kListWidth);
    if (ImGui::Selectable("Default (all games)", app.gamesSelection == 0, 0, entrySize)) {
        app.gamesSelection = 0;
        app.loadProfileEditor();
    }
    for (std::size_t i = 0; i < app.config.games.size(); ++i) {
        // Scoped by position, so profiles of the same name stay separate entries.
        ImGui::PushID(static_cast<int>(i));
        // Shifted by one because 0 belongs to Default: games[0] is selection 1, games[2] is
        // selection 3.
        const int position = static_cast<int>(i) + 1;
        if (verbatimSelectable(app.config.games[i].name, app.gamesSelection == position,
                               entrySize)) {
            app.gamesSelection = position;
            app.loadProfileEditor();
        }
        ImGui::PopID();
    }
    ImGui::Dummy(ImVec2((kListWidth - 20) * s, 8 * s));
    endCard();

    if (accentButton("Add game"))
        startNewGame(app);
    ImGui::SameLine();
    // Duplicate and Remove change config.games only here, after the loop over it has ended. Both
    // return the selection to show next, and the editor is loaded after that assignment because it
    // has to match the new selection.
    if (pillButton("Duplicate")) {
        app.gamesSelection = duplicateProfile(app.config, app.gamesSelection);
        app.loadProfileEditor();
        app.markConfigDirty();
    }
    ImGui::SameLine();
    // isGameSelection is passed along because Default is not an element of config.games and so has
    // nothing to remove.
    if (secondaryButton("Remove", isGameSelection(app.config, app.gamesSelection))) {
        app.gamesSelection = removeProfile(app.config, app.gamesSelection);
        app.loadProfileEditor();
        app.markConfigDirty();
    }
    ImGui::EndGroup();
}

// A text field of the page; a text cut to fit it is reported in the status bar.
template <std::size_t N>
bool textField(App& app, const char* id, const char* hint, char (&buffer)[N], bool enter) {
    // N is deduced from the array, so the limit always matches the real buffer: an array of 64
    // holds at most 63 bytes of text and the terminator. With enter set the result means that
    // Enter was pressed, otherwise that the text was edited.
    bool cut = false;
    const bool result = boundedInputText(id, hint, buffer, N,
                                         enter ? ImGuiInputTextFlags_EnterReturnsTrue : 0, cut);
    if (cut)
        app.setNotice(fieldCutText(N), true);
    return result;
}

// The two fields are applied on Enter or when the field is left after an edit, not on each
// keystroke, so a half-typed name never reaches the profile. These edits go through
// applyProfileEdits and are not part of drawEditor's changed flag.
void drawGameCard(App& app, float width) {
    beginCard("##ident", "Game");
    rowLabel("Name");
    ImGui::SetNextItemWidth(width);
    // IsItemDeactivatedAfterEdit asks about the last item submitted, so no other widget may come
    // between it and the field. Where Enter also deactivates the field in the same frame, the ||
    // still gives a single call.
    if (textField(app, "##name", nullptr, app.nameBuf, true) || ImGui::IsItemDeactivatedAfterEdit())
        app.applyProfileEdits(ProfileField::name);
    rowLabel("Executables");
    ImGui::SetNextItemWidth(width);
    if (textField(app, "##match", nullptr, app.exesBuf, true) ||
        ImGui::IsItemDeactivatedAfterEdit())
        app.applyProfileEdits(ProfileField::executables);
    mutedText("Comma-separated. Proton games match their Windows .exe name; native games their "
              "Linux binary name.");
    endCard();
}

// A combo over the integers [first, last]; true when an item was chosen, even the shown one.
template <typename Text>
bool intCombo(const char* id, int& value, int first, int last, float width, Text text) {
    // Both ends are offered: 2 to 8 gives seven entries. A value outside the range is still shown
    // in the closed box, no entry is highlighted, and it stays as it is until the user picks one.
    bool chosen = false;
    ImGui::SetNextItemWidth(width);
    // The string that text returns lives until the end of this condition, which is long enough for
    // the library to draw the preview from it.
    if (ImGui::BeginCombo(id, text(value).c_str())) {
        for (int v = first; v <= last; ++v) {
            if (ImGui::Selectable(text(v).c_str(), v == value)) {
                value = v;
                chosen = true;
            }
        }
        ImGui::EndCombo();
    }
    return chosen;
}

// Entries carry their own values, so the order of the table, or gaps in it, do not matter: what is
// stored is entry.value, not the position in the list.
template <typename Enum>
bool enumCombo(const char* id, Enum& value, std::span<const EnumEntry> table, float width) {
    bool chosen = false;
    ImGui::SetNextItemWidth(width);
    const auto current = static_cast<std::int32_t>(value);
    if (ImGui::BeginCombo(id, enumLabel(table, current))) {
        for (const EnumEntry& entry : table) {
            if (ImGui::Selectable(entry.label, entry.value == current)) {
                value = static_cast<Enum>(entry.value);
                chosen = true;
            }
        }
        ImGui::EndCombo();
    }
    return chosen;
}

// A slider over a fraction shown in per cent; stores the chosen integer / 100.
bool percentSlider(const char* id, double& value, int min, int max, float width) {
    // Rounded, not truncated: 0.29 * 100.0 comes out just below 29 in binary floating point, and a
    // plain cast would show 28.
    int percent = static_cast<int>(std::lround(value * 100.0));
    // The stored fraction is written only when the slider moves. A value such as 0.333 is shown as
    // 33% and keeps its precision until then.
    if (!intSlider(id, &percent, min, max, "%d%%", width))
        return false;
    value = percent / 100.0;
    return true;
}

// An empty frame_gen_gpu means the GPU that renders the game, otherwise it holds the chosen GPU's
// UUID in hex. A stored UUID that matches no entry of app.gpus highlights nothing and is kept
// until another choice is made.
bool drawFrameGenGpu(App& app, Profile& profile, float width) {
    bool changed = false;
    rowLabel("Frame gen GPU");
    ImGui::SetNextItemWidth(width);
    const std::string preview = frameGenGpuPreview(profile, app.gpus);
    // The lambda may capture locals by reference because verbatimCombo runs it before it returns,
    // and only while the list is open.
    verbatimCombo("##fggpu", preview, [&] {
        if (ImGui::Selectable("Same GPU as the game", profile.frame_gen_gpu.empty())) {
            profile.frame_gen_gpu.clear();
            changed = true;
        }
        for (const GpuInfo& gpu : app.gpus) {
            const std::string uuid = uuidHex(gpu);
            // The library displays the text before ## but hashes all of it for the identity, so
            // two cards of the same model remain two separate entries.
            const std::string label = gpuDisplayName(gpu) + "##" + uuid;
            if (ImGui::Selectable(label.c_str(), profile.frame_gen_gpu == uuid)) {
                profile.frame_gen_gpu = uuid;
                changed = true;
            }
        }
    });
    // Tested after the combo, so a choice made in this frame already decides which hint is drawn
    // and whether the monitor checkbox appears.
    if (profile.frame_gen_gpu.empty()) {
        mutedText("Frame generation runs on the GPU that renders the game.");
    } else {
        // The |= matters: the right side is evaluated even when changed is already true. With ||
        // the checkbox would vanish for the frame in which the combo changed.
        changed |= checkbox("My monitor is connected to the frame generation GPU",
                            &profile.display_on_frame_gen_gpu);
        mutedText("Dual-GPU: the game renders on its GPU and this one generates the frames. With "
                  "the monitor on this GPU, it shows them too and nothing goes back over PCIe.");
    }
    return changed;
}

// Settings that do not apply are greyed out rather than hidden, and they keep their values. The
// fixed multiplier needs frame generation without adaptive, the limits below it need both, and the
// remaining options need frame generation alone.
bool drawFrameGenCard(App& app, Profile& profile, float width) {
    bool changed = false;
    beginCard("##fg", "Frame generation");
    changed |= checkbox("Generate frames", &profile.frame_gen);
    // Read after the checkbox, so a click on it affects the controls below in the same frame.
    const bool off = !profile.frame_gen;

    ImGui::BeginDisabled(off || profile.adaptive);
    rowLabel("Multiplier");
    changed |= intCombo("##mult", profile.multiplier, 2, 8, width, multiplierText);
    ImGui::EndDisabled();

    ImGui::BeginDisabled(off);
    changed |= checkbox("Adaptive: fill the display's refresh rate", &profile.adaptive);
    ImGui::EndDisabled();

    // profile.adaptive is read again here, after its checkbox: this block follows a click at once,
    // while the Multiplier above was already drawn and follows in the next frame.
    ImGui::BeginDisabled(off || !profile.adaptive);
    rowLabel("Up to");
    changed |= intCombo("##maxm", profile.max_multiplier, 2, 8, width, maxMultiplierText);
    rowLabel("Real frames only below");
    int minFps = static_cast<int>(std::lround(profile.min_base_fps));
    // A format without a number placeholder shows its text alone, so the slider reads Off at 0
    // and, for example, 30 fps at 30. As with the percentages, the profile is written only when
    // the slider moves.
    if (intSlider("##minfps", &minFps, 0, 120, minFps == 0 ? "Off" : "%d fps", width)) {
        profile.min_base_fps = minFps;
        changed = true;
    }
    ImGui::EndDisabled();

    ImGui::BeginDisabled(off);
    mutedText("Adaptive generates as many frames as your display shows (2.5x, 3.2x...) and times "
              "each one to when it's shown: the smoothest option. Use it with V-Sync.");
    rowLabel("Flow scale");
    changed |= percentSlider("##flow", profile.flow_scale, 25, 100, width);
    mutedText("Lower flow scale is faster; 50-75% suits 1440p and 4K.");
    changed |= checkbox("Performance mode (faster motion estimation, for weaker GPUs)",
                        &profile.performance_mode);
    changed |= checkbox("HDR", &profile.hdr);
    ImGui::EndDisabled();

    // Left outside the disabled blocks on purpose of use: the present mode can be chosen with
    // frame generation off too.
    rowLabel("Present mode");
    changed |= enumCombo("##present", profile.present_mode, presentModeTable, width);

    ImGui::BeginDisabled(off);
    changed |= drawFrameGenGpu(app, profile, width);
    ImGui::EndDisabled();
    endCard();
    return changed;
}

// The scaler is drawn first and profile.scaling is read again for each block after it, so a new
// choice enables or greys the rest in the same frame. With fsr1 all of them are active, with off
// none, and with any other mode only Sharpness is greyed.
bool drawUpscalingCard(Profile& profile, float width) {
    bool changed = false;
    beginCard("##scale", "Upscaling");
    rowLabel("Scaler");
    changed |= enumCombo("##scaler", profile.scaling, scalingModeTable, width);

    ImGui::BeginDisabled(profile.scaling == ScalingMode::off);
    rowLabel("Render resolution");
    changed |= percentSlider("##rs", profile.render_scale, 33, 100, width);
    ImGui::EndDisabled();

    ImGui::BeginDisabled(profile.scaling != ScalingMode::fsr1);
    rowLabel("Sharpness");
    changed |= percentSlider("##sharp", profile.sharpness, 0, 100, width);
    ImGui::EndDisabled();

    ImGui::BeginDisabled(profile.scaling == ScalingMode::off);
    changed |= checkbox("Make the game fullscreen when hooked", &profile.fullscreen_on_hook);
    ImGui::EndDisabled();

    mutedText("When hooked, the game renders at the render resolution and is upscaled to the full "
              "window. Set the game itself to windowed or borderless. Integer and nearest neighbor "
              "suit pixel-art games.");
    endCard();
    return changed;
}

// The text is built anew each frame from the config and the selection, so it follows edits without
// being stored. Nothing here changes the profile, so there is no result for drawEditor to collect.
void drawLaunchCard(App& app) {
    beginCard("##launch", "Steam launch option");
    const std::string launch = launchOptionText(app.config, app.gamesSelection);
    mutedText("Instead of hooking from Home, start the game with frame generation on:");
    ImGui::PushStyleColor(ImGuiCol_Text, kTitleColour);
    ImGui::TextUnformatted(launch.c_str());
    ImGui::PopStyleColor();
    ImGui::SameLine();
    if (pillButton("Copy"))
        ImGui::SetClipboardText(launch.c_str());
    endCard();
}

void drawEditor(App& app) {
    const float s = uiScale;
    // Leaves 230 units of the column free, but never goes below 200. At scale 1, 700 available
    // gives 470, and 400 available gives 200 instead of 170.
    const float width = std::max(ImGui::GetContentRegionAvail().x - 230 * s, 200 * s);
    ImGui::BeginGroup();
    if (isGameSelection(app.config, app.gamesSelection))
        drawGameCard(app, width);
    // The reference is taken after the Game card has applied its edits and is used only within
    // this call. Duplicate, Remove and Add change the list outside drawEditor, so none of them can
    // invalidate it while it is in use.
    Profile& profile = editedProfile(app.config, app.gamesSelection);
    bool changed = drawFrameGenCard(app, profile, width);
    changed |= drawUpscalingCard(profile, width);
    drawLaunchCard(app);
    ImGui::EndGroup();
    if (changed)
        app.markConfigDirty();
}

// The executable is always replaced by the pick, but the name is filled only while it is empty, so
// a name the user has typed is kept.
void pickRunningProgram(App& app, const std::string& label) {
    const std::string exe = pickerExecutable(label);
    copyCut(app.newExeBuf, exe);
    if (app.newNameBuf[0] == '\0')
        copyCut(app.newNameBuf, nameFromExecutable(exe));
}

void drawNewGameDialog(App& app) {
    const float s = uiScale;
    // Opened here, at the same ID level as BeginPopupModal, and the flag is dropped at once. Left
    // set, it would open the dialog again after every close.
    if (app.openNewGame) {
        ImGui::OpenPopup("New game");
        app.openNewGame = false;
    }
    ImGui::SetNextWindowSize(ImVec2(520 * s, 0), ImGuiCond_Always);
    // The library reads the padding when the window begins, so it is pushed before the popup. For
    // that reason the pop stands outside the if: it has to run on frames without the dialog as
    // well.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22 * s, 20 * s));
    if (ImGui::BeginPopupModal("New game", nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize)) {
        ImGui::PushFont(fontBold, uiFontSize);
        ImGui::PushStyleColor(ImGuiCol_Text, kTitleColour);
        ImGui::TextUnformatted("New game");
        ImGui::PopStyleColor();
        ImGui::PopFont();

        // Escape closes the dialog as Cancel does. An Escape that closes the open program list
        // is the library's, and it has closed the list before this runs: the dialog stays.
        ImGuiStorage* storage = ImGui::GetStateStorage();
        const ImGuiID listOpen = ImGui::GetID("##running list open");
        // The stored flag still describes the previous frame here. When Escape has just closed the
        // list it reads true and the dialog stays; the flag turns false below, and the next Escape
        // closes the dialog. Without key repeat, holding the key down does not count as that
        // second press.
        if (!storage->GetBool(listOpen) && ImGui::IsWindowFocused() &&
            ImGui::IsKeyPressed(ImGuiKey_Escape, false))
            ImGui::CloseCurrentPopup();

        ImGui::SetNextItemWidth(-FLT_MIN);
        const bool listShown = ImGui::BeginCombo("##running", "Pick a running program...");
        // Written whether or not the list is open, because the check above has to see it turn
        // false again.
        storage->SetBool(listOpen, listShown);
        if (listShown) {
            for (std::size_t i = 0; i < app.pickerLabels.size(); ++i) {
                ImGui::PushID(static_cast<int>(i));
                if (verbatimSelectable(app.pickerLabels[i], false))
                    pickRunningProgram(app, app.pickerLabels[i]);
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        // The name field has the keyboard from the dialog's first frame on.
        if (ImGui::IsWindowAppearing())
            ImGui::SetKeyboardFocusHere();
        // The focus request applies to the next widget submitted, so the name field has to remain
        // the first one after it.
        ImGui::SetNextItemWidth(-FLT_MIN);
        textField(app, "##nn", "Profile name, e.g. Elden Ring", app.newNameBuf, false);
        ImGui::SetNextItemWidth(-FLT_MIN);
        textField(app, "##ne", "Executable, e.g. eldenring.exe", app.newExeBuf, false);
        mutedText("Start the game first to pick it from the list. Proton games match their Windows "
                  ".exe name; native games match the Linux binary name.");
        // The rename's rules: the name is trimmed, and a refused one says why once typed.
        const std::string name = trimSpaces(app.newNameBuf);
        // The check runs each frame on the trimmed name, the same string that Add stores, so what
        // was checked and what is added cannot differ.
        const std::optional<std::string> refusal = profileNameRefusal(app.config, name);
        if (refusal && !name.empty()) {
            ImGui::PushStyleColor(ImGuiCol_Text, kRefusalColour);
            // Passed as an argument, so a percent sign in the message is not taken for a format.
            ImGui::TextWrapped("%s", refusal->c_str());
            ImGui::PopStyleColor();
        }
        // The button follows the refusal alone; only the message also waits for a name that is not
        // blank.
        if (accentButton("Add", !refusal)) {
            app.gamesSelection = addGameProfile(app.config, name, trimSpaces(app.newExeBuf));
            app.loadProfileEditor();
            app.markConfigDirty();
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (pillButton("Cancel"))
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();
}

} // namespace

// The list comes first, so a click on an entry is already reflected by the editor in the same
// frame. The dialog comes last, and a profile it adds appears in the list and the editor on the
// next frame.
void App::drawGamesPage() {
    const float s = uiScale;
    pageTitle("Games");
    mutedText("Each game can have its own settings. Games without a profile use Default. Changes "
              "are saved automatically and apply the next time the game starts.");
    drawProfileList(*this);
    // The editor starts 320 units from the content's left edge: the list's 270 and a gap of 50.
    ImGui::SameLine(ImGui::GetCursorStartPos().x + 320 * s);
    drawEditor(*this);
    drawNewGameDialog(*this);
}

} // namespace corvane::ui

// Settings: the layer install with the hook mode, the configuration file, and About.

#include "control/config.h"
#include "control/layer.h"
#include "control/paths.h"
#include "desktop/shell/fonts_theme.h"
#include "desktop/ui/app.h"
#include "desktop/ui/page_parts.h"
#include "desktop/ui/page_text.h"
#include "desktop/ui/widgets.h"

#include <imgui.h>

#include <algorithm>
#include <string>

namespace corvane::ui {

namespace {

// Same values as the text of the bad badge and, for the info colour, the card title in
// widgets.cpp. They are separate constants, so a palette change there has to be repeated here.
const ImU32 kErrorColour = IM_COL32(252, 165, 165, 255);
const ImU32 kInfoColour = IM_COL32(125, 211, 252, 255);

// A link or folder handed to the opener; without one the status bar says so.
void open(App& app, const std::string& target, const char* what) {
    // An empty string means success. The phrase in what lands in the middle of a sentence, so
    // callers pass it with its article: "the folder" gives "Cannot open the folder: ...".
    const std::string error = openExternal(target);
    if (!error.empty())
        app.setNotice(std::string("Cannot open ") + what + ": " + error + ".", true);
}

// Text that can be selected and copied: a read-only field as tall as its lines, up to a
// scrolled maximum.
void copyableText(const char* id, std::string& text, ImU32 colour) {
    // Lines are newlines plus one: "a\nb" counts as 2 and an empty string still gets 1. Above 12
    // lines the field stops growing and scrolls instead.
    const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    const float height = static_cast<float>(std::min(lines, 12)) * ImGui::GetTextLineHeight() +
                         ImGui::GetStyle().FramePadding.y * 2 + 2;
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // The size includes the terminating zero that std::string keeps behind its characters.
    // ReadOnly also stops ImGui from editing the string's buffer, which would leave the string's
    // own length wrong. A width of -FLT_MIN stretches the field to the right edge.
    ImGui::InputTextMultiline(id, text.data(), text.size() + 1, ImVec2(-FLT_MIN, height),
                              ImGuiInputTextFlags_ReadOnly);
    ImGui::PopStyleColor();
}

void drawHookModeRow(App& app) {
    const float s = uiScale;

    struct Mode {
        HookMode mode;
        const char* label;
    };

    // The preview picks its label by index, so the click entry has to stay first; any other mode
    // shows the second label.
    const Mode modes[] = {
        {HookMode::click, "Click to hook: load idle into every Vulkan program"},
        {HookMode::launch, "Launch option only: programs started with CORVANE=1"},
    };
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Hook mode");
    ImGui::SameLine(130 * s);
    ImGui::SetNextItemWidth(-1);
    const char* preview = app.config.hook_mode == HookMode::click ? modes[0].label : modes[1].label;
    // EndCombo may only follow a BeginCombo that returned true, so a closed combo leaves here.
    if (!ImGui::BeginCombo("##hookmode", preview))
        return;
    for (const Mode& mode : modes) {
        const bool shown = app.config.hook_mode == mode.mode;
        // Picking the mode that is already set does nothing: the config is not marked dirty and
        // the manifest is not rewritten.
        if (ImGui::Selectable(mode.label, shown) && !shown) {
            app.config.hook_mode = mode.mode;
            // The new mode stays in the config even when the reinstall below fails; the failure
            // only goes to finishLayerAction.
            app.markConfigDirty();
            if (app.layer.installed) {
                // The manifest carries the mode, so an installed layer is rewritten for it.
                std::string error;
                const bool ok = installLayer(mode.mode == HookMode::click, error);
                app.finishLayerAction(ok, error, "The layer was set up again for the new mode.");
            }
        }
    }
    ImGui::EndCombo();
}

// The badge and detail text are drawn before the controls, so a click further down shows in them
// no sooner than the next frame.
void drawLayerCard(App& app) {
    beginCard("##layerset", "Click to hook");
    mutedText("Installed per user in ~/.local/share/vulkan/implicit_layer.d (no root). In "
              "click-to-hook mode it loads idle into Vulkan programs and only acts on the one you "
              "hook; DISABLE_CORVANE=1 always keeps it out of a program.");
    const LayerState state = layerState(app.layer);
    // Every state other than these two gets the warning badge; the bad kind is not used here.
    const bool good = state == LayerState::installed || state == LayerState::systemWide;
    statusBadge(layerBadgeText(state), good ? BadgeKind::Good : BadgeKind::Warning);
    mutedText(layerDetailText(app.layer, displayPath).c_str());
    drawHookModeRow(app);

    const char* installLabel = installButtonLabel(app.layer);
    if (accentButton(installLabel, installButtonEnabled(app.layer))) {
        // Read before the install runs, so the message can tell a first install from replacing one
        // that was already there.
        const bool switching = app.layer.installed;
        std::string error;
        // The flag is true for click mode and false for launch mode, as in drawHookModeRow; both
        // calls have to agree or the manifest would not match the config.
        const bool ok = installLayer(app.config.hook_mode == HookMode::click, error);
        app.finishLayerAction(ok, error, switching ? "Switched to this copy." : "Installed.");
    }
    ImGui::SameLine();
    if (secondaryButton("Uninstall", app.layer.installed)) {
        std::string error;
        const bool ok = uninstallLayer(error);
        app.finishLayerAction(ok, error, "Uninstalled.");
    }
    if (!app.layerResult.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, app.layerResultIsError ? kErrorColour : kInfoColour);
        ImGui::TextWrapped("%s", app.layerResult.c_str());
        ImGui::PopStyleColor();
    }
    endCard();
}

// The path is shortened for reading only. The folder button passes on the parent of the full path,
// because "~" is shell notation and not a real directory.
void drawConfigCard(App& app) {
    beginCard("##cfgfile", "Configuration file");
    const std::filesystem::path path = configPath();
    const std::string text = displayPath(path.string()) +
                             "\nPlain TOML; the layer reads it when a game starts. Set "
                             "CORVANE_CONFIG to use another file.";
    mutedText(text.c_str());
    // The status bar has room for one line of an error; the whole of it is here.
    if (!app.sync.error.empty()) {
        // A copy, because copyableText needs a string it can hand to ImGui as a writable buffer.
        std::string error = app.sync.error;
        copyableText("##cfgerror", error, kErrorColour);
    }
    if (pillButton("Open folder"))
        open(app, path.parent_path().string(), "the folder");
    endCard();
}

// The hover test and the rectangle refer to the last submitted item, so no other widget may come
// between the button and these queries. The heart goes straight to the draw list after the button,
// which puts it on top and leaves the layout alone.
void drawSupportButton(App& app) {
    if (pillButton("     Support Corvane"))
        open(app, kSupportUrl, "the link");
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // A heart over the five spaces at the start of the label.
    const float size = ImGui::GetFontSize() * 0.62f;
    // The heart is 3.9 r wide: two circles 0.95 r either side of cx, each of radius r. With a 16
    // px font, size is 9.92, r about 2.88 and the heart about 11.2 px wide.
    const float r = 0.29f * size;
    const float cx = min.x + ImGui::GetStyle().FramePadding.x + 0.6f * size;
    // The shape reaches 1.35 r above cy but 2.1 r below it, so cy sits slightly above the button's
    // middle to look centred.
    const float cy = min.y + (max.y - min.y) * 0.5f - 0.08f * size;
    const ImU32 pink = IM_COL32(244, 114, 182, 255);
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    drawList->AddCircleFilled(ImVec2(cx - 0.95f * r, cy - 0.35f * r), r, pink, 20);
    drawList->AddCircleFilled(ImVec2(cx + 0.95f * r, cy - 0.35f * r), r, pink, 20);
    drawList->AddTriangleFilled(ImVec2(cx - 1.9f * r, cy - 0.05f * r),
                                ImVec2(cx + 1.9f * r, cy - 0.05f * r), ImVec2(cx, cy + 2.1f * r),
                                pink);
    if (hovered)
        ImGui::SetTooltip("%s", "If you like Corvane, you can support its development with any "
                                "amount.");
}

void drawAboutCard(App& app) {
    beginCard("##about", "About");
    ImGui::PushFont(fontBold, 0.0f);
    ImGui::TextUnformatted("Corvane 0.1.0");
    ImGui::PopFont();
    mutedText("Copyright (c) 2026 the Corvane developers.");
    mutedText("Frame generation: Tarnwick Motion, Corvane's own engine.");
    mutedText("Third-party components (MIT): AMD FidelityFX Super Resolution 1, Dear ImGui, "
              "toml11, Vulkan-Headers. Their licences are in THIRD_PARTY_NOTICES.md.");
    ImGui::Dummy(ImVec2(0, 4));
    drawSupportButton(app);
    ImGui::SameLine();
    if (pillButton("Help & feedback"))
        open(app, kHelpUrl, "the link");
    ImGui::SameLine();
    if (pillButton("Website"))
        open(app, kWebsiteUrl, "the link");
    endCard();
}

} // namespace

// Runs once per drawn frame. The cards share nothing but the App: a click in one changes its state
// at once, and cards drawn later in the same frame already see the change.
void App::drawSettingsPage() {
    pageTitle("Settings");
    drawLayerCard(*this);
    drawConfigCard(*this);
    drawAboutCard(*this);
}

} // namespace corvane::ui

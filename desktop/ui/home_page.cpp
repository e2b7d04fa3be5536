// Home: click to hook with the orb and its countdown, the games that have the layer loaded,
// the three tiles (engine, layer install, GPUs) and "How it works".

#include "control/layer.h"
#include "desktop/shell/fonts_theme.h"
#include "desktop/ui/app.h"
#include "desktop/ui/page_parts.h"
#include "desktop/ui/page_text.h"
#include "desktop/ui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace corvane::ui {

namespace {

const ImU32 kStatusError = IM_COL32(252, 165, 165, 255);
const ImU32 kStatusInfo = IM_COL32(125, 211, 252, 255);
const ImU32 kTextOnGradient = IM_COL32(4, 21, 28, 255);
const ImU32 kGradientStart = IM_COL32(34, 211, 238, 255);
const ImU32 kGradientEnd = IM_COL32(52, 211, 153, 255);
const ImU32 kTilesBackground = IM_COL32(15, 27, 49, 255);

// The installer's result goes to the status line; the layer is read again either way.
void installFromHome(App& app, bool clickMode) {
    // Shared by the hero's setup button and the layer tile. A failure is passed on together with
    // its error text, so neither caller has a result to check.
    std::string error;
    const bool ok = installLayer(clickMode, error);
    app.finishLayerAction(ok, error, "Installed.");
}

// The row ends by rowEnd (in window coordinates), an item spacing before the orb.
void drawProfileRow(App& app, float rowEnd) {
    const float s = uiScale;
    // Lowers the text to the baseline of the framed controls that follow it on the same row.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Profile");
    ImGui::SameLine();
    const std::string preview = homeProfilePreview(app.homeProfile, app.homeIsAuto());
    // 250 wide, or wider when the choice shown would be cut (the Auto label is), but never so
    // wide that the Countdown controls after it reach under the orb: there a long name is cut.
    const ImGuiStyle& style = ImGui::GetStyle();
    // The text, the padding on both sides and the square arrow button, whose side is the frame
    // height. The false argument measures the whole string, including anything after a ##, because
    // the preview shows names verbatim.
    const float fitted = ImGui::CalcTextSize(preview.c_str(), nullptr, false).x +
                         style.FramePadding.x * 2 + ImGui::GetFrameHeight();
    // Adds up what is drawn after the combo: the gap of 18, the Countdown label, the field of 110,
    // the s and the spacings between them. A change to those widgets below has to be repeated
    // here, or the row no longer ends by rowEnd.
    const float countdownWidth = 18 * s + ImGui::CalcTextSize("Countdown").x + style.ItemSpacing.x +
                                 110 * s + style.ItemSpacing.x + ImGui::CalcTextSize("s").x;
    const float room = std::floor(rowEnd - ImGui::GetCursorPosX() - countdownWidth);
    // At scale 1, a fitted width of 180 with room for 400 gives 250, a fitted 310 gives 310, and
    // with room for only 280 it gives 280.
    const float width = std::min(std::max(250 * s, std::ceil(fitted)), room);
    // In a narrow window room can be zero or negative, which the library would read as a default
    // or right-aligned width. The frame height, enough for the arrow button, is the lower bound.
    ImGui::SetNextItemWidth(std::max(width, ImGui::GetFrameHeight()));
    // Entries are told apart by which one was chosen, not by the name alone: a game profile
    // may be named "auto".
    const bool automatic = app.homeIsAuto();
    // The name and the flag are set together, since the pair identifies the choice: the name
    // "auto" with the flag is the automatic entry, and without it a game's profile of that name.
    const auto choose = [&app](const std::string& name, bool isAuto) {
        app.homeProfile = name;
        app.homeAuto = isAuto;
    };
    verbatimCombo("##profile", preview, [&] {
        if (ImGui::Selectable(kAutoProfileLabel, automatic))
            choose("auto", true);
        if (ImGui::Selectable(kDefaultProfileName,
                              !automatic && app.homeProfile == kDefaultProfileName))
            choose(kDefaultProfileName, false);
        for (std::size_t i = 0; i < app.config.games.size(); ++i) {
            // Scoped by position because each verbatim entry uses the same internal ID.
            ImGui::PushID(static_cast<int>(i));
            const std::string name = app.config.games[i].name;
            if (verbatimSelectable(name, !automatic && app.homeProfile == name))
                choose(name, false);
            ImGui::PopID();
        }
    });

    ImGui::SameLine(0, 18 * s);
    ImGui::TextUnformatted("Countdown");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110 * s);
    // The field edits a copy, so a number outside the limits never gets into the config: a typed
    // value above kHookDelayMax is stored as kHookDelayMax. The buttons step by 1, or by 5 with
    // Ctrl held.
    int delay = app.config.hook_delay;
    if (ImGui::InputInt("##delay", &delay, 1, 5)) {
        app.config.hook_delay = std::clamp(delay, kHookDelayMin, kHookDelayMax);
        app.markConfigDirty();
    }
    ImGui::SameLine();
    ImGui::TextUnformatted("s");
}

// orbLeft: the orb's left edge in window coordinates; text wraps 30s before it.
void drawHeroText(App& app, float orbLeft) {
    // Everything from here to the final pop wraps at the same position, which keeps it clear of
    // the orb. TextWrapped uses a wrap position that is already set, so it obeys this limit too.
    const float s = uiScale;
    ImGui::PushTextWrapPos(orbLeft - 30 * s);
    ImGui::PushFont(fontBold, scaledFontSize(30));
    ImGui::TextUnformatted("Make a game smoother");
    ImGui::PopFont();
    ImGui::PushFont(fontRegular, scaledFontSize(16));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(180, 198, 228, 255));
    ImGui::TextWrapped("%s", "Press Start, then click the game's window. When the countdown ends, "
                             "Tarnwick Motion starts generating frames in that game.");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 2 * s));

    // The row is given a wider limit than the text: it may run up to one item spacing before the
    // orb, while the text stops 30 units before it.
    drawProfileRow(app, orbLeft - ImGui::GetStyle().ItemSpacing.x);

    if (!app.status.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, app.statusIsError ? kStatusError : kStatusInfo);
        ImGui::TextWrapped("%s", app.status.c_str());
        ImGui::PopStyleColor();
    }

    if (const std::optional<HeroLayerNote> note = heroLayerNote(app.layer)) {
        mutedText(note->text.c_str());
        // The button is submitted only when the note offers it, because && stops before the call
        // otherwise.
        if (note->offerSetup && accentButton("Set up click to hook")) {
            // The mode is stored as well as installed. The layer tile reads hook_mode for its own
            // button, so a later install from there uses click mode too.
            app.config.hook_mode = HookMode::click;
            app.markConfigDirty();
            installFromHome(app, true);
        }
    }
    ImGui::PopTextWrapPos();
}

// The orb is a widget built from the library's internal calls: it reserves its square, registers
// it under a fixed ID, asks for button behaviour and paints itself. A pending probe takes
// precedence over the countdown, and Start is shown when neither applies.
void drawOrb(App& app) {
    const float s = uiScale;
    const float side = 160 * s;
    const float r = 80 * s;
    std::string label = "Start";
    if (app.probePending)
        label = "...";
    else if (app.countdown > 0)
        label = std::to_string(app.countdown);

    // One identity whatever the label says: the countdown changes the label every second, and
    // a press and release on two identities would not count as a click.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = window->GetID("##orb");
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, ImVec2(pos.x + side, pos.y + side));
    // Reserves the space before the visibility test, so the layout stays the same when the orb is
    // scrolled out of view. ItemAdd then returns false and there is nothing to paint or click.
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, id))
        return;
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    const ImVec2 centre = bb.GetCenter();
    ImU32 labelColour = kTextOnGradient;
    // While a probe is pending the button behaviour is not requested at all, so the orb takes no
    // clicks and is drawn flat and grey.
    if (app.probePending) {
        drawList->AddCircleFilled(centre, r, IM_COL32(28, 44, 74, 255), 96);
        labelColour = IM_COL32(95, 118, 158, 255);
    } else {
        bool hovered = false;
        bool held = false;
        // Reports a press when the mouse is released over the item it went down on. The whole
        // 160-unit square reacts, not just the disc.
        const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
        if (hovered)
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // Each pair is an extra radius and an alpha, drawn from the widest and faintest inwards.
        // The translucent discs add up: 10 units outside the edge only the first covers, 2 units
        // outside all four do, so the glow fades outwards.
        const float glow[4][2] = {{12, 6}, {9, 12}, {6, 18}, {3, 24}};
        for (const auto& ring : glow)
            drawList->AddCircleFilled(centre, r + ring[0] * s,
                                      IM_COL32(34, 211, 238, static_cast<int>(ring[1])), 96);
        if (hovered)
            drawGradientDisc(drawList, centre, r, IM_COL32(165, 243, 252, 255),
                             IM_COL32(52, 211, 153, 255));
        else
            drawGradientDisc(drawList, centre, r, IM_COL32(103, 232, 249, 255),
                             IM_COL32(16, 185, 129, 255));
        // A highlight up and to the left. Its centre lies about 0.43 r from the orb's centre and
        // its radius is 0.42 r, so it reaches about 0.85 r and stays inside the disc.
        drawList->AddCircleFilled(
            ImVec2(centre.x - 0.28f * r, centre.y - 0.32f * r), 0.42f * r,
            hovered ? IM_COL32(255, 255, 255, 40) : IM_COL32(255, 255, 255, 28), 64);
        // The label was chosen before this call, so whatever the press changes is shown from the
        // next frame on.
        if (pressed)
            app.pressOrb();
    }
    ImGui::PushFont(fontBold, scaledFontSize(24));
    drawCenteredText(label.c_str(), labelColour, bb.Min, bb.Max);
    ImGui::PopFont();
}

// A child window that grows with its content and paints its own background, hence the transparent
// child colours. The text is laid out first and measured, then the orb is placed in the last 160
// units of the row and centred against it.
void drawHero(App& app) {
    const float s = uiScale;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(34 * s, 30 * s));
    ImGui::BeginChild("##hero", ImVec2(0, 0),
                      ImGuiChildFlags_AutoResizeY | ImGuiChildFlags_AlwaysUseWindowPadding |
                          ImGuiChildFlags_Borders);

    // The background goes to a channel under the content, which is laid out after it.
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    drawList->ChannelsSplit(2);
    drawList->ChannelsSetCurrent(0);
    const ImVec2 min = ImGui::GetWindowPos();
    // With automatic height this is the size known when the frame's child began, so the background
    // follows a change in the content one frame later.
    const ImVec2 size = ImGui::GetWindowSize();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    // Taken before the rectangle is added, so the range up to the buffer's new end covers exactly
    // its vertices. Channels divide the draw commands and indices but share one vertex buffer, so
    // the positions stay valid.
    const int firstVertex = drawList->VtxBuffer.Size;
    // White is only a carrier: the shading below replaces the colour of these vertices and keeps
    // their alpha, which preserves the smooth edge of the rounded corners. The outline is added
    // afterwards so that it keeps its own colour.
    drawList->AddRectFilled(min, max, IM_COL32(255, 255, 255, 255), 22 * s);
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(drawList, firstVertex, drawList->VtxBuffer.Size,
                                                  min, max, IM_COL32(16, 41, 74, 255),
                                                  IM_COL32(11, 42, 53, 255));
    drawList->AddRect(min, max, IM_COL32(31, 58, 95, 255), 22 * s, 0, 1.0f);
    drawList->ChannelsSetCurrent(1);

    // Both are read before the text moves the cursor. At scale 1 in a child 1000 wide, the padding
    // of 34 on each side leaves 932, and the orb's left edge falls at 34 + 932 - 160 = 806.
    const float avail = ImGui::GetContentRegionAvail().x;
    const float columnLeft = ImGui::GetCursorPosX();
    ImGui::BeginGroup();
    drawHeroText(app, columnLeft + avail - 160 * s);
    ImGui::EndGroup();
    // Right after EndGroup the last item is the group as a whole, so this is the height of all the
    // text together.
    const float groupHeight = ImGui::GetItemRectSize().y;

    ImGui::SameLine(columnLeft + avail - 160 * s);
    // SameLine puts the cursor at the top of the text. A text 260 high moves the orb down by 50;
    // one shorter than the orb leaves it at the top.
    if (groupHeight > 160 * s)
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (groupHeight - 160 * s) * 0.5f);
    drawOrb(app);

    // The channels have to be joined before the child ends, while its draw list is still the
    // current one.
    drawList->ChannelsMerge();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
}

// Refers to the item submitted just before the call, so it has to follow that item directly. The
// text is passed as an argument, so percent signs in it are harmless.
void shortTooltip(const char* text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_DelayShort))
        ImGui::SetTooltip("%s", text);
}

void dimmedDash() {
    ImGui::TextDisabled("-");
}

void drawRunningGames(App& app) {
    beginCard("##running", "Running games");
    // The empty case closes the card itself before it leaves, since each beginCard needs its
    // endCard.
    if (app.runningGames.empty()) {
        mutedText("No games with Corvane are running yet. Vulkan, DXVK and VKD3D-Proton games pick "
                  "it up when they start, once click to hook is set up.");
        endCard();
        return;
    }
    const ImGuiTableFlags flags =
        ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_PadOuterX;
    if (ImGui::BeginTable("##run", 6, flags)) {
        ImGui::TableSetupColumn("Program", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("PID");
        ImGui::TableSetupColumn("Size");
        ImGui::TableSetupColumn("State");
        ImGui::TableSetupColumn("FPS");
        ImGui::TableSetupColumn("");
        ImGui::TableHeadersRow();
        // A copy per row: the buttons act on the row as it was drawn.
        const std::vector<HookStatus> rows = app.runningGames;
        for (const HookStatus& game : rows) {
            // The buttons carry the same label in every row; the process ID in the scope tells
            // them apart, and keeps a row's identity when others appear or go.
            ImGui::PushID(game.pid);
            ImGui::TableNextRow();

            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(game.process.c_str());
            if (!game.note.empty())
                shortTooltip(game.note.c_str());

            ImGui::TableNextColumn();
            ImGui::Text("%d", game.pid);

            ImGui::TableNextColumn();
            const std::string size = runningSizeText(game);
            if (size.empty())
                dimmedDash();
            else
                ImGui::TextUnformatted(size.c_str());

            ImGui::TableNextColumn();
            ImGui::PushStyleColor(ImGuiCol_Text, runningStateColour(game));
            ImGui::TextUnformatted(runningStateText(game).c_str());
            ImGui::PopStyleColor();
            if (!game.note.empty())
                shortTooltip(game.note.c_str());

            ImGui::TableNextColumn();
            const std::string fps = runningFpsText(game);
            if (fps.empty()) {
                dimmedDash();
            } else {
                ImGui::TextUnformatted(fps.c_str());
                shortTooltip("Game frames per second -> frames shown, including generated frames");
            }

            ImGui::TableNextColumn();
            // The label is part of the button's identity, so Unhook and Hook are separate items
            // and a press begun on one is not completed on the other.
            const bool pressed = game.active ? pillButton("Unhook") : accentButton("Hook");
            if (pressed)
                app.toggleHook(game);
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    endCard();
}

// One GPU that supports frame generation is enough for Ready. With no GPUs at all any_of is false,
// so an empty list gives the Bad badge.
void drawEngineTile(App& app) {
    const bool ready = std::any_of(app.gpus.begin(), app.gpus.end(),
                                   [](const GpuInfo& gpu) { return supportsFrameGen(gpu); });
    if (ready)
        statusBadge("Ready", BadgeKind::Good);
    else
        statusBadge("No suitable GPU", BadgeKind::Bad);
    mutedText("Tarnwick Motion, built in.");
    mutedText(engineDefaultText(app.config.defaults).c_str());
}

void drawLayerTile(App& app) {
    const LayerTile tile = layerTile(app.layer);
    statusBadge(tile.badge, tile.badgeGood ? BadgeKind::Good : BadgeKind::Warning);
    mutedText(tile.text);
    // A null button means there is nothing to offer and the tile is text only. Unlike the hero's
    // setup button, this one installs in the mode the config already has.
    if (tile.button != nullptr && accentButton(tile.button))
        installFromHome(app, app.config.hook_mode == HookMode::click);
}

void drawGpusTile(App& app) {
    // Without a GPU the tile shows the text in gpuError instead of names, and returns before the
    // badge that summarises the list.
    if (app.gpus.empty()) {
        statusBadge("None", BadgeKind::Bad);
        mutedText(app.gpuError.c_str());
        return;
    }
    statusBadge(gpuTileBadge(app.gpus).c_str(), BadgeKind::Good);
    for (const GpuInfo& gpu : app.gpus)
        mutedText(gpuDisplayName(gpu).c_str());
}

void drawTiles(App& app) {
    if (!ImGui::BeginTable("##tiles", 3, ImGuiTableFlags_SizingStretchSame))
        return;

    struct Tile {
        const char* id;
        const char* title;
        void (*draw)(App&);
    };

    // The order here is the order from left to right. The column count given to BeginTable has to
    // match it, or the tiles wrap to another row.
    const Tile tiles[] = {
        {"##engine", "Engine", drawEngineTile},
        {"##layer", "Click to hook", drawLayerTile},
        {"##gpus", "GPUs", drawGpusTile},
    };
    for (const Tile& tile : tiles) {
        ImGui::TableNextColumn();
        // The tile function draws only the content; the panel around it is opened and closed here,
        // so an early return inside a tile, as with no GPUs, leaves nothing open.
        beginPanel(tile.id, tile.title, kTilesBackground, 18, 0);
        tile.draw(app);
        endCard();
    }
    ImGui::EndTable();
}

void drawHowItWorks(App& app) {
    const float s = uiScale;
    beginCard("##how", "How it works");
    if (ImGui::BeginTable("##steps", 3, ImGuiTableFlags_SizingStretchSame)) {
        struct Step {
            const char* title;
            const char* text;
        };

        const Step steps[] = {
            {"Set up once", "Click to hook installs a small Vulkan layer for your user. No root, "
                            "nothing else to install."},
            {"Start your game",
             "Vulkan, DXVK and VKD3D-Proton games: most Steam and Proton games."},
            {"Press Start, click the game", "Tarnwick Motion adds frames in between the real ones. "
                                            "Adaptive mode fills your display's refresh rate."},
        };
        int number = 1;
        for (const Step& step : steps) {
            ImGui::TableNextColumn();
            // Read before Dummy moves the cursor. Dummy reserves the 26 by 26 square in the
            // layout, which painting on the draw list does not do by itself; the disc then has its
            // centre at 13, 13 and a radius of 13.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const ImVec2 discMax(at.x + 26 * s, at.y + 26 * s);
            ImGui::Dummy(ImVec2(26 * s, 26 * s));
            ImDrawList* drawList = ImGui::GetWindowDrawList();
            drawGradientDisc(drawList, ImVec2(at.x + 13 * s, at.y + 13 * s), 13 * s, kGradientStart,
                             kGradientEnd);
            const std::string digit = std::to_string(number++);
            // A size of 0 keeps the current font size and changes only the face.
            ImGui::PushFont(fontBold, 0.0f);
            drawCenteredText(digit.c_str(), kTextOnGradient, at, discMax);
            ImGui::PopFont();
            ImGui::SameLine(0, 12 * s);
            // Inside the group new lines start at its left edge, so the text stays in a column
            // beside the disc instead of running back under it.
            ImGui::BeginGroup();
            ImGui::PushFont(fontBold, 0.0f);
            ImGui::TextUnformatted(step.title);
            ImGui::PopFont();
            mutedText(step.text);
            ImGui::EndGroup();
        }
        ImGui::EndTable();
    }
    mutedText(gameProfilesLine(app.config.games.size()).c_str());
    endCard();
}

} // namespace

// The hero is drawn before the tiles, so the result of an install started from the layer tile
// shows in its status line on the next frame.
void App::drawHomePage() {
    drawHero(*this);
    drawRunningGames(*this);
    drawTiles(*this);
    drawHowItWorks(*this);
}

} // namespace corvane::ui

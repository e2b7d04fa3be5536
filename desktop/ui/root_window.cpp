// The root window that fills the display: the navigation bar on top, the current page in a
// padded region, and the one-line status bar at the bottom.

#include "control/paths.h"
#include "desktop/shell/fonts_theme.h"
#include "desktop/ui/app.h"
#include "desktop/ui/page_parts.h"
#include "desktop/ui/page_text.h"
#include "desktop/ui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::ui {
namespace {

constexpr std::array<const char*, 4> kTabLabels = {"Home", "Games", "GPUs", "Settings"};
constexpr const char* kEngineName = "Tarnwick Motion";
constexpr const char* kVersionText = "v0.1.0";

// The root window's and the page region's backgrounds have the renderer's clear colour
// (10, 18, 34), so filling them changes no pixel; on a software renderer those two layers
// were most of an idle frame's cost. The page region still pushes its colour for the children
// that pages open inside it.
constexpr ImGuiWindowFlags kNoFill = ImGuiWindowFlags_NoBackground;

float scaled(float pixels) {
    return pixels * uiScale;
}

// A given font size is scaled, then rounded to a whole pixel (half away from zero).
float fontPixels(float size) {
    return std::round(size * uiScale);
}

// 2 × the vertical frame padding + the font size: one framed line.
float statusBarHeight() {
    return 2.0f * ImGui::GetStyle().FramePadding.y + ImGui::GetFontSize();
}

// Recolours the vertices added since start with a left-to-right gradient over [left, right],
// keeping their alpha.
void shadeHorizontal(
    ImDrawList* drawList, int start, float left, float right, ImU32 from, ImU32 to) {
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(drawList, start, drawList->VtxBuffer.Size,
                                                  ImVec2(left, 0.0f), ImVec2(right, 0.0f), from,
                                                  to);
}

// The page drawn for App::page: any value outside the table draws Settings.
Page shownPage(int page) {
    switch (page) {
    case static_cast<int>(Page::home):
    case static_cast<int>(Page::games):
    case static_cast<int>(Page::gpus):
        return static_cast<Page>(page);
    default:
        return Page::settings;
    }
}

void drawPage(App& app, Page page) {
    switch (page) {
    case Page::home:
        app.drawHomePage();
        break;
    case Page::games:
        app.drawGamesPage();
        break;
    case Page::gpus:
        app.drawGpusPage();
        break;
    case Page::settings:
        app.drawSettingsPage();
        break;
    }
}

} // namespace

const char* pageRegionId(Page page) {
    // One region for all pages would open every page at the last one's scroll position.
    constexpr std::array<const char*, 4> ids = {"##page-home", "##page-games", "##page-gpus",
                                                "##page-settings"};
    return ids[static_cast<std::size_t>(shownPage(static_cast<int>(page)))];
}

void App::applyFieldBeingEdited() {
    if (ImGui::GetCurrentContext() == nullptr || ImGui::GetActiveID() == 0)
        return;
    ImGui::NewFrame();
    // Cleared inside the frame, so the field learns in this very frame that it lost the focus,
    // takes the library's copy of its text and reports the edit.
    ImGui::ClearActiveID();
    frame();
    ImGui::EndFrame();
}

void App::frame() {
    tick();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoScrollWithMouse |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus | kNoFill;
    ImGui::Begin("##root", nullptr, flags);
    drawNavBar();

    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(scaled(32), scaled(26)));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(10, 18, 34, 255));
    const Page shown = shownPage(page);
    ImGui::BeginChild(pageRegionId(shown), ImVec2(0.0f, -statusBarHeight()),
                      ImGuiChildFlags_AlwaysUseWindowPadding, kNoFill);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(scaled(14), scaled(16)));
    drawPage(*this, shown);
    ImGui::PopStyleVar();
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();

    drawStatusBar();
    ImGui::End();
    keepCharactersForMovingFocus();
}

void App::drawNavBar() {
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    const float x0 = origin.x;
    const float y0 = origin.y;
    const float x1 = x0 + ImGui::GetWindowWidth();
    const float barHeight = scaled(62);

    const ImU32 left = IM_COL32(13, 26, 51, 255);
    const ImU32 right = IM_COL32(10, 22, 48, 255);
    drawList->AddRectFilledMultiColor(ImVec2(x0, y0), ImVec2(x1, y0 + barHeight), left, right,
                                      right, left);
    drawList->AddLine(ImVec2(x0, y0 + barHeight - 1.0f), ImVec2(x1, y0 + barHeight - 1.0f),
                      IM_COL32(29, 45, 79, 255), 1.0f);

    const ImU32 cyan = IM_COL32(34, 211, 238, 255);
    const ImU32 emerald = IM_COL32(52, 211, 153, 255);

    // Title, its glyphs shaded across the text's own width.
    ImGui::SetCursorScreenPos(ImVec2(x0 + scaled(24), y0 + scaled(16)));
    ImGui::PushFont(fontBold, fontPixels(22));
    const int titleStart = drawList->VtxBuffer.Size;
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    ImGui::TextUnformatted("Corvane");
    ImGui::PopStyleColor();
    shadeHorizontal(drawList, titleStart, ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().x,
                    cyan, emerald);
    ImGui::PopFont();

    // Tabs. Positions on the bar are set directly rather than with same-line spacing, which
    // would keep the previous item's line and so its top. The look of each tab follows the
    // page as it was before this tab's click, so a clicked tab shows as current from the next
    // frame while the tabs after it and the page already use the new value.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetItemRectMax().x + scaled(34), y0 + scaled(13)));
    ImGui::PushFont(fontBold, 0.0f);
    for (std::size_t i = 0; i < kTabLabels.size(); ++i) {
        if (i > 0)
            ImGui::SameLine(0.0f, scaled(6));
        const bool current = page == static_cast<int>(i);
        ImVec2 min;
        ImVec2 max;
        bool hovered = false;
        bool held = false;
        const bool clicked = textItemBehavior(kTabLabels[i], min, max, hovered, held, true, 18.0f);
        const float radius = (max.y - min.y) * 0.5f;
        ImU32 text = IM_COL32(169, 187, 219, 255);
        if (current) {
            const int start = drawList->VtxBuffer.Size;
            drawList->AddRectFilled(min, max, IM_COL32(255, 255, 255, 255), radius);
            shadeHorizontal(drawList, start, min.x, max.x, cyan, emerald);
            text = IM_COL32(4, 21, 28, 255);
        } else if (hovered) {
            drawList->AddRectFilled(min, max, IM_COL32(255, 255, 255, 13), radius);
            text = IM_COL32(255, 255, 255, 255);
        }
        drawCenteredText(kTabLabels[i], text, min, max);
        if (clicked && page != static_cast<int>(i)) {
            page = static_cast<int>(i);
            // The layer library may have appeared since (a build, an unpacked update).
            refreshLayerStatus();
        }
    }
    ImGui::PopFont();

    // Right-hand group: the engine pill, then the version.
    ImGui::PushFont(fontBold, fontPixels(12.5f));
    const ImVec2 engineText = ImGui::CalcTextSize(kEngineName);
    ImGui::PopFont();
    const float pillWidth = engineText.x + scaled(22);
    ImGui::PushFont(fontRegular, 0.0f);
    const float versionWidth = ImGui::CalcTextSize(kVersionText).x;
    ImGui::PopFont();
    ImGui::SetCursorScreenPos(
        ImVec2(x1 - scaled(24) - versionWidth - scaled(12) - pillWidth, y0 + scaled(17)));
    ImGui::PushFont(fontBold, fontPixels(12.5f));
    const ImVec2 pillMin = ImGui::GetCursorScreenPos();
    const ImVec2 pillSize(engineText.x + scaled(22), engineText.y + scaled(8));
    ImGui::Dummy(pillSize);
    const ImVec2 pillMax(pillMin.x + pillSize.x, pillMin.y + pillSize.y);
    drawList->AddRectFilled(pillMin, pillMax, IM_COL32(34, 211, 238, 26), scaled(10));
    drawList->AddRect(pillMin, pillMax, IM_COL32(34, 211, 238, 90), scaled(10), 0, 1.0f);
    drawCenteredText(kEngineName, IM_COL32(125, 211, 252, 255), pillMin, pillMax);
    ImGui::PopFont();

    ImGui::SetCursorScreenPos(ImVec2(pillMax.x + scaled(12), y0 + scaled(21)));
    ImGui::PushFont(fontRegular, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(95, 118, 158, 255));
    ImGui::TextUnformatted(kVersionText);
    ImGui::PopStyleColor();
    ImGui::PopFont();

    ImGui::SetCursorScreenPos(ImVec2(x0, y0 + barHeight));
}

App::StatusBarText App::statusBarText() const {
    if (!notice.empty())
        return {.text = notice, .isError = noticeIsError};
    // One line of it; the Settings page shows the whole text.
    if (!sync.error.empty())
        return {.text = errorSummary(sync.error), .isError = true};
    if (!sync.saved)
        return {};
    if (!sync.backupPath.empty()) {
        return {.text = "Saved. The unreadable config file was kept as " +
                        displayPath(sync.backupPath)};
    }
    return {.text = "Saved"};
}

void App::drawStatusBar() {
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    const float x0 = origin.x;
    const float x1 = x0 + ImGui::GetWindowWidth();
    const float y1 = origin.y + ImGui::GetWindowHeight();
    const float y0 = y1 - statusBarHeight();

    drawList->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), IM_COL32(8, 16, 31, 255));
    drawList->AddLine(ImVec2(x0, y0), ImVec2(x1, y0), IM_COL32(22, 36, 63, 255), 1.0f);

    const float y = y0 + ((y1 - y0) - ImGui::GetFontSize()) * 0.5f;
    const ImU32 muted = IM_COL32(95, 118, 158, 255);
    const std::string left = "Config: " + displayPath(configPath().string());
    const StatusBarText right = statusBarText();
    const float leftX = x0 + scaled(10);
    const float rightEnd = x1 - scaled(10);

    // When both texts do not fit, the status (what just happened) wins: the config path is cut
    // short of it, and a status wider than the bar is cut itself.
    float leftEnd = rightEnd;
    if (!right.text.empty()) {
        const float width = ImGui::CalcTextSize(right.text.c_str()).x;
        const float rightX = std::max(leftX, rightEnd - width);
        ImGui::PushStyleColor(ImGuiCol_Text, right.isError ? IM_COL32(252, 165, 165, 255) : muted);
        drawCutText(drawList, ImVec2(rightX, y), rightEnd, right.text);
        ImGui::PopStyleColor();
        leftEnd = rightX - scaled(20);
    }
    if (leftEnd > leftX) {
        ImGui::PushStyleColor(ImGuiCol_Text, muted);
        drawCutText(drawList, ImVec2(leftX, y), leftEnd, left);
        ImGui::PopStyleColor();
    }
}

} // namespace corvane::ui

#include "desktop/ui/page_parts.h"

#include "desktop/shell/fonts_theme.h"

#include <imgui_internal.h>

#include <cmath>

namespace corvane::ui {

float scaledFontSize(float size) {
    return std::round(size * uiScale);
}

void pageTitle(const char* title) {
    ImGui::PushFont(fontBold, scaledFontSize(26));
    ImGui::TextUnformatted(title);
    ImGui::PopFont();
}

bool verbatimSelectable(const std::string& text, bool selected, ImVec2 size) {
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    const ImVec2 textSize = ImGui::CalcTextSize(begin, end, false);
    if (size.y == 0)
        size.y = textSize.y;
    // With no width given the entry spans the available width like a labelled one, and still
    // reserves the text's width so a combo's list grows to fit it.
    ImGuiSelectableFlags flags = 0;
    if (size.x == 0) {
        size.x = textSize.x;
        flags = ImGuiSelectableFlags_SpanAvailWidth;
    }
    const bool clicked = ImGui::Selectable("##entry", selected, flags, size);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    // The entry's rectangle reaches half the item spacing past the text on the left, as the
    // library's own selectables draw it.
    const float left = min.x + std::floor(ImGui::GetStyle().ItemSpacing.x * 0.5f);
    const ImVec2 at(left, std::floor(min.y + (max.y - min.y - textSize.y) * 0.5f));
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
    drawList->PushClipRect(min, max, true);
    drawList->AddText(at, colour, begin, end);
    drawList->PopClipRect();
    return clicked;
}

void verbatimCombo(const char* id, const std::string& preview, const std::function<void()>& items) {
    if (ImGui::BeginCombo(id, "", ImGuiComboFlags_CustomPreview)) {
        items();
        ImGui::EndCombo();
    }
    // After the list has ended the combo box is the last item again, as the preview needs.
    bool cut = false;
    if (ImGui::BeginComboPreview()) {
        // Drawn rather than laid out, so a long text does not widen the window's content.
        const ImRect box = ImGui::GetCurrentContext()->ComboPreviewData.PreviewRect;
        const ImVec2 at = ImGui::GetCursorScreenPos();
        cut = drawCutText(ImGui::GetWindowDrawList(), at, box.Max.x, preview);
        ImGui::EndComboPreview();
    }
    if (cut && ImGui::IsItemHovered(ImGuiHoveredFlags_DelayShort) && ImGui::BeginTooltip()) {
        // Wrapped, since a name may be wider than the window.
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40);
        ImGui::TextUnformatted(preview.c_str(), preview.c_str() + preview.size());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

bool drawCutText(ImDrawList* drawList, ImVec2 pos, float maxX, const std::string& text) {
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    const ImVec2 size = ImGui::CalcTextSize(begin, end, false);
    ImGui::RenderTextEllipsis(drawList, pos, ImVec2(maxX, pos.y + size.y), maxX, begin, end, &size);
    return pos.x + size.x > maxX;
}

} // namespace corvane::ui

#include "desktop/ui/page_parts.h"

#include "desktop/shell/fonts_theme.h"
#include "desktop/ui/page_text.h"

#include <imgui_internal.h>

#include <string.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::ui {
namespace {

struct BoundedField {
    std::string* text;
    std::size_t limit; // bytes, the terminator not counted
    bool cut;
};

// The field is declared resizable, so the library lets its own copy of the text grow past the
// buffer while it is edited: a paste that does not fit is taken whole instead of refused, and
// the edit event cuts that copy back to the limit, between two characters. Before the library
// copies its text out, the resize event asks for room for it, given the way the library asks:
// the string takes the length and the library writes into the string's storage.
int boundedFieldCallback(ImGuiInputTextCallbackData* data) {
    auto* field = static_cast<BoundedField*>(data->UserData);
    const int limit = static_cast<int>(field->limit);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        field->text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = field->text->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && data->BufTextLen > limit) {
        const auto text = std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen));
        const int keep = static_cast<int>(utf8Cut(text, field->limit));
        data->DeleteChars(keep, data->BufTextLen - keep);
        field->cut = true;
    }
    return 0;
}

// The library drops the characters of the frame in which keyboard navigation (Tab, or a
// focus asked for by the page) activates a field. They are put back at the front of the queue,
// so the field, active from now on, takes them in the next frame before anything typed later.
// The event queue is the library's private state, whose layout was read on the tested version
// only: on another the characters of that one frame are left to the library.
void requeueCharacters(const ImVector<ImWchar>& characters) {
#if IMGUI_VERSION_NUM != CORVANE_IMGUI_TESTED_VERSION_NUM
    (void)characters;
#else
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImVector<ImGuiInputEvent> events;
    events.reserve(characters.Size + g.InputEventsQueue.Size);
    for (const ImWchar c : characters) {
        ImGuiInputEvent event;
        event.Type = ImGuiInputEventType_Text;
        event.Source = ImGuiInputSource_Keyboard;
        event.EventId = g.InputEventsNextEventId++;
        event.Text.Char = c;
        events.push_back(event);
    }
    for (const ImGuiInputEvent& event : g.InputEventsQueue)
        events.push_back(event);
    g.InputEventsQueue.swap(events);
#endif
}

} // namespace

void keepCharactersForMovingFocus() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // A move submitted this frame lands in the next one; no field took this frame's characters.
    if (g.NavMoveSubmitted && g.ActiveId == 0 && !g.IO.InputQueueCharacters.empty())
        requeueCharacters(g.IO.InputQueueCharacters);
}

bool boundedInputText(const char* id,
                      const char* hint,
                      char* buffer,
                      std::size_t size,
                      ImGuiInputTextFlags flags,
                      bool& cut) {
    std::string text(buffer, ::strnlen(buffer, size - 1));
    BoundedField field{&text, size - 1, false};
    flags |= ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiID item = ImGui::GetID(id);
    const bool navigatedTo = g.ActiveId != item && g.NavActivateId == item;
    const ImVector<ImWchar> typed = navigatedTo ? g.IO.InputQueueCharacters : ImVector<ImWchar>();
    const bool result = ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1, flags,
                                                 boundedFieldCallback, &field);
    if (!typed.empty() && g.ActiveId == item)
        requeueCharacters(typed);
    // The edit event keeps the library's text within the limit; a text that came back longer
    // all the same is cut here, the same way.
    const std::size_t length = utf8Cut(text, size - 1);
    if (length < text.size())
        field.cut = true;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    cut = field.cut;
    return result;
}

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

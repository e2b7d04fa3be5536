/*
 * Draws the custom controls of the desktop pages on top of ImGui's internal API: buttons, badges,
 * cards, a slider, a checkbox and a gradient disc, plus two helpers that shorten text for display.
 * The interactive controls follow one pattern: measure, reserve the space with ItemSize, register
 * with ItemAdd, ask ButtonBehavior about the mouse, then paint into the window's draw list.
 * Gradients are made by drawing a plain shape and recolouring the vertices it added. Sizes are
 * mostly multiplied by the shared uiScale, and bold text uses the shared fontBold, so both have to
 * be set up before a page is drawn. Cards and panels stay open until endCard, which undoes their
 * pushes in reverse order.
 */
#include "desktop/ui/widgets.h"

#include "control/config_text.h"
#include "control/gpu_list.h"
#include "control/paths.h"
#include "desktop/shell/fonts_theme.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane::ui {

namespace {

// The alpha of a control inside a disabled scope.
constexpr int kDisabledAlpha = 114;

const ImU32 kGradientStart = IM_COL32(34, 211, 238, 255);
const ImU32 kGradientEnd = IM_COL32(52, 211, 153, 255);
const ImU32 kHoveredGradientStart = IM_COL32(103, 232, 249, 255);
const ImU32 kHoveredGradientEnd = IM_COL32(110, 231, 183, 255);
const ImU32 kTextOnGradient = IM_COL32(4, 21, 28, 255);
const ImU32 kTextOnDark = IM_COL32(219, 232, 255, 255);
// Label colour of a disabled accent button; mutedText uses the lighter one below.
const ImU32 kMutedDrawn = IM_COL32(95, 118, 158, 255);
const ImU32 kMutedWrapped = IM_COL32(142, 163, 199, 255);
const ImU32 kCardBackground = IM_COL32(17, 28, 51, 255);
const ImU32 kCardTitle = IM_COL32(125, 211, 252, 255);
const ImU32 kSecondaryFill = IM_COL32(23, 39, 66, 255);
const ImU32 kSecondaryFillHovered = IM_COL32(29, 49, 86, 255);
const ImU32 kSecondaryFillHeld = IM_COL32(36, 64, 110, 255);
const ImU32 kSecondaryBorder = IM_COL32(38, 59, 99, 255);
const ImU32 kSecondaryBorderHovered = IM_COL32(47, 74, 122, 255);
const ImU32 kDisabledAccentFill = IM_COL32(28, 44, 74, 255);
const ImU32 kDisabledSecondaryFill = IM_COL32(18, 30, 54, 255);
const ImU32 kDisabledSecondaryText = IM_COL32(90, 111, 148, 255);
// Base colour for shapes that are shaded afterwards. The gradient replaces its red, green and
// blue, so only its full alpha survives.
const ImU32 kWhite = IM_COL32(255, 255, 255, 255);

struct BadgeColours {
    ImU32 text;
    ImU32 fill;
};

// Indexed by the numeric value of BadgeKind, so the rows must keep the order of that enum, and a
// new kind needs a row here. The low fill alphas (36 and 38 of 255) let the card show through as a
// tint.
constexpr BadgeColours kBadgeColours[] = {
    {IM_COL32(110, 231, 183, 255), IM_COL32(52, 211, 153, 38)},  // good
    {IM_COL32(252, 211, 77, 255), IM_COL32(251, 191, 36, 36)},   // warning
    {IM_COL32(252, 165, 165, 255), IM_COL32(248, 113, 113, 38)}, // bad
    {IM_COL32(103, 232, 249, 255), IM_COL32(34, 211, 238, 36)},  // info
};

// Colours handed straight to a draw list do not pick up the alpha ImGui applies in a disabled
// scope, so the slider and checkbox put the dimming into the colour themselves.
ImU32 withAlpha(int r, int g, int b, int alpha) {
    return IM_COL32(r, g, b, alpha);
}

bool itemDisabled() {
    return (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0;
}

// Recolours the vertices added since vertexStart with a two-colour gradient from p0 to p1,
// keeping each vertex's alpha (anti-aliased fringes stay transparent).
void shadeSince(
    ImDrawList* drawList, int vertexStart, ImVec2 p0, ImVec2 p1, ImU32 start, ImU32 end) {
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(drawList, vertexStart, drawList->VtxBuffer.Size,
                                                  p0, p1, start, end);
}

// A white shape drawn by draw, then shaded from p0 to p1.
template <typename Draw>
void gradientShape(ImDrawList* drawList, ImVec2 p0, ImVec2 p1, ImU32 start, ImU32 end, Draw draw) {
    // The vertex count before drawing marks where the shape begins. The callback must draw into
    // this same list, and anything else it adds there is recoloured too.
    const int vertexStart = drawList->VtxBuffer.Size;
    draw();
    shadeSince(drawList, vertexStart, p0, p1, start, end);
}

void drawSecondary(
    const char* label, ImVec2 min, ImVec2 max, bool hovered, bool held, bool enabled) {
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    // Half the height as corner radius gives fully round ends.
    const float rounding = (max.y - min.y) * 0.5f;
    ImU32 fill = kDisabledSecondaryFill;
    ImU32 border = kSecondaryBorder;
    ImU32 text = kDisabledSecondaryText;
    if (enabled) {
        // A held button takes the pressed fill even while hovered, whereas the border looks at
        // hover alone.
        fill = held ? kSecondaryFillHeld : hovered ? kSecondaryFillHovered : kSecondaryFill;
        border = hovered ? kSecondaryBorderHovered : kSecondaryBorder;
        text = kTextOnDark;
    }
    drawList->AddRectFilled(min, max, fill, rounding);
    drawList->AddRect(min, max, border, rounding, 0, 1.0f);
    drawCenteredText(label, text, min, max);
}

bool secondaryItem(const char* label, bool enabled) {
    ImVec2 min;
    ImVec2 max;
    bool hovered = false;
    bool held = false;
    const bool pressed = textItemBehavior(label, min, max, hovered, held, enabled, 16);
    // A button scrolled out of view keeps its place in the layout but skips the painting.
    if (ImGui::IsItemVisible())
        drawSecondary(label, min, max, hovered, held, enabled);
    return pressed && enabled;
}

} // namespace

// Layout and mouse handling shared by the accent and secondary buttons; painting is left to the
// caller. The four output values are set on every path, so they can be used even after an early
// return. The ID comes from the label, so two buttons in the same window and ID scope need
// different labels, or a "##" suffix that is not displayed.
bool textItemBehavior(const char* label,
                      ImVec2& min,
                      ImVec2& max,
                      bool& hovered,
                      bool& held,
                      bool enabled,
                      float paddingX) {
    hovered = false;
    held = false;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float s = uiScale;
    // A label 100 px wide with paddingX 16 at scale 1.5 gives a width of 100 + 48 = 148 px and a
    // height of the text plus 21 px.
    const ImVec2 size =
        ImGui::CalcTextSize(label, nullptr, true) + ImVec2(2 * paddingX * s, 14 * s);
    min = window->DC.CursorPos;
    max = min + size;
    const ImGuiID id = window->GetID(label);
    const ImRect box(min, max);
    // ItemSize moves the layout cursor on, so it has to come after the position was read and
    // before any return; otherwise a clipped or disabled button would let the next widget overlap
    // it.
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(box, id))
        return false;
    // A disabled button is already registered as an item, so it keeps its space and can be
    // queried, but it never reaches ButtonBehavior and cannot be pressed.
    if (!enabled)
        return false;
    const bool pressed = ImGui::ButtonBehavior(box, id, &hovered, &held);
    if (hovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return pressed;
}

void drawCenteredText(const char* label, ImU32 colour, ImVec2 min, ImVec2 max) {
    // Text from "##" on belongs to the ID and is not drawn; a label with nothing before it draws
    // nothing at all.
    const char* end = ImGui::FindRenderedTextEnd(label);
    if ((colour & IM_COL32_A_MASK) == 0 || end == label)
        return;
    const ImVec2 size = ImGui::CalcTextSize(label, end);
    // Rounded down to whole pixels so the glyphs stay sharp. Text wider than the box sticks out on
    // both sides.
    const ImVec2 position = ImFloor((min + max - size) * 0.5f);
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), position, colour,
                                        label, end);
}

bool accentButton(const char* label, bool enabled) {
    // Pushed before measuring, because the size must come from the same font that draws the label.
    // A size of 0 keeps the current font size.
    ImGui::PushFont(fontBold, 0.0f);
    ImVec2 min;
    ImVec2 max;
    bool hovered = false;
    bool held = false;
    const bool pressed = textItemBehavior(label, min, max, hovered, held, enabled, 18);
    if (ImGui::IsItemVisible()) {
        ImDrawList* drawList = ImGui::GetWindowDrawList();
        const float rounding = (max.y - min.y) * 0.5f;
        if (enabled) {
            // Both ends share the same y, so the colour changes from left to right only.
            gradientShape(drawList, min, ImVec2(max.x, min.y),
                          hovered ? kHoveredGradientStart : kGradientStart,
                          hovered ? kHoveredGradientEnd : kGradientEnd,
                          [&] { drawList->AddRectFilled(min, max, kWhite, rounding); });
        } else {
            drawList->AddRectFilled(min, max, kDisabledAccentFill, rounding);
        }
        drawCenteredText(label, enabled ? kTextOnGradient : kMutedDrawn, min, max);
    }
    ImGui::PopFont();
    return pressed && enabled;
}

bool secondaryButton(const char* label, bool enabled) {
    return secondaryItem(label, enabled);
}

bool pillButton(const char* label) {
    return secondaryItem(label, true);
}

// The caller picks the kind and gets its pair of colours from the table. The badge takes part in
// the layout like a button, but its item ID is 0, so it cannot be clicked or focused.
void statusBadge(const char* label, BadgeKind kind) {
    const BadgeColours& colours = kBadgeColours[static_cast<int>(kind)];
    const float s = uiScale;
    ImGui::PushFont(fontBold, 0.0f);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 size = ImGui::CalcTextSize(label, nullptr, true) + ImVec2(24 * s, 6 * s);
    const ImRect box(window->DC.CursorPos, window->DC.CursorPos + size);
    ImGui::ItemSize(size);
    if (ImGui::ItemAdd(box, 0)) {
        if ((colours.fill & IM_COL32_A_MASK) != 0)
            window->DrawList->AddRectFilled(box.Min, box.Max, colours.fill, size.y * 0.5f);
        drawCenteredText(label, colours.text, box.Min, box.Max);
    }
    ImGui::PopFont();
}

// The text goes through "%s", so a percent sign in a path or message is printed and not read as a
// format.
void mutedText(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, kMutedWrapped);
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

void beginCard(const char* id, const char* title) {
    beginPanel(id, title, kCardBackground, 20, 0);
}

// Opens a child window that endCard must close, whatever BeginChild returns. A width of 0 fills
// the space that is left, and the height follows the content. Vertical padding is 2 less than
// horizontal: 20 gives 20 by 18 at scale 1. A null title leaves out the heading.
void beginPanel(const char* id, const char* title, ImU32 background, float padding, float width) {
    const float s = uiScale;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, background);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding * s, (padding - 2) * s));
    ImGui::BeginChild(id, ImVec2(width * s, 0),
                      ImGuiChildFlags_AutoResizeY | ImGuiChildFlags_AlwaysUseWindowPadding |
                          ImGuiChildFlags_Borders);
    // Pushed inside the child, so it has to be popped before EndChild; ImGui expects each window
    // to leave the style stack as it found it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10 * s, 9 * s));
    if (title != nullptr) {
        ImGui::PushFont(fontBold, uiFontSize);
        ImGui::PushStyleColor(ImGuiCol_Text, kCardTitle);
        ImGui::TextUnformatted(title);
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }
}

// Closes both beginCard and beginPanel. The order mirrors beginPanel: item spacing, the child,
// window padding, then the background colour. A push added there needs its pop at the matching
// place here.
void endCard() {
    ImGui::PopStyleVar();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

void rowLabel(const char* text) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    // The offset counts from the window's left edge and not from the end of the label, so the
    // controls of successive rows line up. A label reaching past it would run under its control.
    ImGui::SameLine(190 * uiScale, 0);
}

// The label only supplies the ID and is never drawn; rowLabel can put text in front. The width is
// in final pixels, unlike that of beginPanel, which is multiplied by uiScale. The result is true
// only in frames where the value changed, so holding the knob still returns false. The value must
// lie behind a valid pointer, and min must not exceed max.
bool intSlider(const char* label, int* value, int min, int max, const char* format, float width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float s = uiScale;
    const float height = ImGui::GetFrameHeight();
    const ImRect box(window->DC.CursorPos, window->DC.CursorPos + ImVec2(width, height));
    const ImGuiID id = window->GetID(label);
    // The frame padding is passed as the text baseline, which keeps the slider level with a label
    // aligned by AlignTextToFramePadding.
    ImGui::ItemSize(box.GetSize(), style.FramePadding.y);
    if (!ImGui::ItemAdd(box, id))
        return false;
    const bool disabled = itemDisabled();

    const float valueBox = 74 * s;
    const float trackStart = box.Min.x + 9 * s;
    // The right 74 units are kept for the number, and 9 units at either end leave room for the
    // knob's radius. At width 300 and scale 1 the track runs from 9 to 217, so it is 208 px long.
    const float trackEnd = box.Max.x - valueBox - 9 * s;
    const float trackWidth = trackEnd - trackStart;
    const ImRect grabArea(box.Min, ImVec2(box.Max.x - valueBox, box.Max.y));

    bool hovered = false;
    bool held = false;
    // The result is not needed because the value follows held. That stays true until the button is
    // released, so a drag goes on when the mouse leaves the area.
    ImGui::ButtonBehavior(grabArea, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
    bool changed = false;
    if (held && !disabled) {
        float t = 0;
        // A very narrow slider could have a zero or negative track; t then stays 0 instead of
        // being divided by it.
        if (trackWidth > 1)
            t = (ImGui::GetIO().MousePos.x - trackStart) / trackWidth;
        t = std::clamp(t, 0.0f, 1.0f);
        // Taken in double because max - min can overflow an int. On a 208 px track for 0 to 10, a
        // mouse 50 px from its start gives 10 * 0.24 = 2.4, which rounds to 2.
        const double range = static_cast<double>(max) - static_cast<double>(min);
        const int picked = static_cast<int>(min + std::round(range * t));
        if (picked != *value) {
            *value = picked;
            changed = true;
        }
    }
    if ((hovered || held) && !disabled)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The library reports no hover for a disabled item; the knob still lights up under the mouse.
    if (disabled)
        hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) &&
                  ImGui::IsMouseHoveringRect(grabArea.Min, grabArea.Max);

    const int alpha = disabled ? kDisabledAlpha : 255;
    ImDrawList* drawList = window->DrawList;
    const float middle = (box.Min.y + box.Max.y) * 0.5f;
    const float halfTrack = 3 * s;
    drawList->AddRectFilled(ImVec2(trackStart, middle - halfTrack),
                            ImVec2(trackEnd, middle + halfTrack), withAlpha(29, 45, 79, alpha),
                            3 * s);
    float fraction = 0;
    // With min equal to max the fraction stays 0, which avoids a division by zero. A value outside
    // the range is clamped for the knob only: 150 in 0 to 100 puts the knob at the end while the
    // number still reads 150.
    if (max > min)
        fraction = static_cast<float>(
            (static_cast<double>(std::clamp(*value, min, max)) - static_cast<double>(min)) /
            (static_cast<double>(max) - static_cast<double>(min)));
    const float knob = trackStart + fraction * trackWidth;
    if (knob > trackStart + 1) {
        // The gradient spans the whole track, so the colour under the knob shows how far it is.
        gradientShape(drawList, ImVec2(trackStart, middle), ImVec2(trackEnd, middle),
                      kGradientStart, kGradientEnd, [&] {
                          drawList->AddRectFilled(ImVec2(trackStart, middle - halfTrack),
                                                  ImVec2(knob, middle + halfTrack), kWhite, 3 * s);
                      });
    }
    const ImU32 knobColour =
        (hovered || held) ? withAlpha(255, 255, 255, alpha) : withAlpha(230, 240, 255, alpha);
    drawList->AddCircleFilled(ImVec2(knob, middle), 9 * s, knobColour, 32);

    char text[64];
    // The pages pass literal formats with at most one int conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(text, sizeof text, format, *value);
#pragma GCC diagnostic pop
    // Right-aligned to the edge of the control, so the number's last digit stays put as its length
    // changes.
    const ImVec2 textSize = ImGui::CalcTextSize(text);
    drawList->AddText(ImFloor(ImVec2(box.Max.x - textSize.x, middle - textSize.y * 0.5f)),
                      withAlpha(230, 240, 255, alpha), text);
    return changed;
}

bool checkbox(const char* label, bool* value) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float s = uiScale;
    const float side = 0.72f * ImGui::GetFrameHeight();
    const ImVec2 labelSize = ImGui::CalcTextSize(label, nullptr, true);
    // The clickable box covers the square, the gap and the label, so a click on the text toggles
    // as well.
    const ImVec2 size(side + 10 * s + labelSize.x, std::max(labelSize.y, side) + 4 * s);
    const ImRect box(window->DC.CursorPos, window->DC.CursorPos + size);
    const ImGuiID id = window->GetID(label);
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(box, id))
        return false;
    const bool disabled = itemDisabled();

    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(box, id, &hovered, &held);
    // Flipped before painting, so the new state already shows in the frame of the click. A clipped
    // checkbox returned earlier and leaves the value alone.
    if (pressed)
        *value = !*value;
    if (hovered && !disabled)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    const int alpha = disabled ? kDisabledAlpha : 255;
    ImDrawList* drawList = window->DrawList;
    const ImVec2 boxMin(box.Min.x, box.Min.y + (size.y - side) * 0.5f);
    const ImVec2 boxMax = boxMin + ImVec2(side, side);
    const float rounding = 6 * s;
    if (*value) {
        gradientShape(drawList, boxMin, boxMax, kGradientStart, kGradientEnd,
                      [&] { drawList->AddRectFilled(boxMin, boxMax, kWhite, rounding); });
        // Corner points as fractions of the square's side. For a side of 20 px the tick runs from
        // (4.8, 10.4) through (8.6, 14) to (15.4, 6.4).
        const ImVec2 mark[] = {
            boxMin + ImVec2(0.24f, 0.52f) * side,
            boxMin + ImVec2(0.43f, 0.70f) * side,
            boxMin + ImVec2(0.77f, 0.32f) * side,
        };
        drawList->AddPolyline(mark, 3, withAlpha(4, 21, 28, alpha), ImDrawFlags_None, 2.2f * s);
    } else {
        drawList->AddRectFilled(boxMin, boxMax, withAlpha(11, 21, 41, alpha), rounding);
        const ImU32 outline =
            hovered ? withAlpha(34, 211, 238, alpha) : withAlpha(47, 74, 122, alpha);
        drawList->AddRect(boxMin, boxMax, outline, rounding, 0, 1.0f);
    }
    const char* end = ImGui::FindRenderedTextEnd(label);
    if (end != label)
        drawList->AddText(ImVec2(boxMax.x + 10 * s, box.Min.y + (size.y - labelSize.y) * 0.5f),
                          withAlpha(230, 240, 255, alpha), label, end);
    return pressed;
}

void drawGradientDisc(ImDrawList* drawList, ImVec2 centre, float radius, ImU32 start, ImU32 end) {
    constexpr int kPoints = 96;
    // The radius below which the disc would be thinner than its anti-aliased edge, about 0.71 at a
    // fringe scale of 1. Smaller discs are drawn at that size and faded instead: radius 0.35 gives
    // alpha 126. Below fringe / 255 the alpha would truncate to 0, so nothing is drawn.
    const float fringe = drawList->_FringeScale * 1.4142135f * 0.5f;
    float drawn = radius;
    int alpha = 255;
    if (radius < fringe / 255) {
        return;
    } else if (radius < fringe) {
        drawn = fringe;
        alpha = static_cast<int>(radius / fringe * 255);
    }
    ImVec2 points[kPoints];
    for (int i = 0; i < kPoints; ++i) {
        // With y pointing down, growing angles run clockwise, the winding ImGui needs to put the
        // anti-aliased fringe on the outside.
        const float angle = 2 * IM_PI * static_cast<float>(i) / kPoints;
        points[i] = centre + ImVec2(std::cos(angle), std::sin(angle)) * drawn;
    }
    // The gradient runs between the corners of the surrounding square, which the circle does not
    // reach, so the rim shows about 15% to 85% of the blend and not the pure end colours.
    gradientShape(
        drawList, centre - ImVec2(radius, radius), centre + ImVec2(radius, radius), start, end,
        [&] { drawList->AddConvexPolyFilled(points, kPoints, IM_COL32(255, 255, 255, alpha)); });
}

std::string displayPath(const std::string& path) {
    // $HOME itself rather than homeDir(): without a home, homeDir() falls back to /tmp, and
    // /tmp shown as "~" would send the user looking in the wrong place.
    const std::string home = envPath("HOME").string();
    // With "/" as home, every absolute path would count as lying inside it, so the path is shown
    // in full.
    if (home.empty() || home == "/")
        return validUtf8(path);
    if (path == home)
        return "~";
    // The length test comes first so that the index below is in range. Asking for a slash after
    // the prefix keeps similar names apart: with home "/home/u", "/home/u/a" becomes "~/a" while
    // "/home/user2" stays whole.
    if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
        path[home.size()] == '/')
        return "~" + validUtf8(path.substr(home.size()));
    return validUtf8(path);
}

// Drops one bracketed suffix from the end of the name: "Model X (driver)" becomes "Model X". A
// name that does not end in ")" is returned unchanged.
std::string gpuDisplayName(const GpuInfo& gpu) {
    const std::string& name = gpu.name;
    if (name.size() < 2 || name.back() != ')')
        return name;
    // Searching from the end removes the last group only, so "A (B) (C)" becomes "A (B)".
    const std::size_t cut = name.rfind(" (");
    return cut == std::string::npos ? name : name.substr(0, cut);
}

} // namespace corvane::ui

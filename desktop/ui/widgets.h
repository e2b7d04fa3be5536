// The program's own controls, drawn instead of the interface library's stock ones so every page
// has one look (gradient pills, dark cards, gradient sliders and check boxes), and two helpers
// that shorten paths and GPU names for display. Sizes are pixels at scale 1, times uiScale.
#pragma once

#include <imgui.h>

#include <string>

namespace corvane {
struct GpuInfo;
}

namespace corvane::ui {

enum class BadgeKind {
    Good = 0,
    Warning = 1,
    Bad = 2,
    Info = 3,
};

// One item at the cursor the size of the label's shown text plus (2 * paddingX, 14), scaled;
// its identity is the whole label, "##" part included. Writes the item's corners, and whether
// it is hovered and held (both false when disabled). True in the frame it is clicked while
// enabled; false as well when the item is clipped away.
bool textItemBehavior(const char* label,
                      ImVec2& min,
                      ImVec2& max,
                      bool& hovered,
                      bool& held,
                      bool enabled,
                      float paddingX);

// The label's shown part centred in [min, max] on whole pixels, in the current font.
void drawCenteredText(const char* label, ImU32 colour, ImVec2 min, ImVec2 max);

// Primary action: a bold label on a cyan-to-emerald pill.
bool accentButton(const char* label, bool enabled = true);

// Secondary action: a dark outlined pill.
bool secondaryButton(const char* label, bool enabled = true);

// A secondary button that is always enabled.
bool pillButton(const char* label);

// A bold label on a tinted pill; no interaction.
void statusBadge(const char* label, BadgeKind kind);

// Text wrapped at the window's edge in the muted colour; never read as a format.
void mutedText(const char* text);

// A dark rounded child region as tall as its content, with an optional bold title. Every
// beginCard or beginPanel is closed by one endCard in the same frame.
void beginCard(const char* id, const char* title);

// As beginCard with its own background, padding (padding, padding - 2) and width (0: all
// available).
void beginPanel(const char* id, const char* title, ImU32 background, float padding, float width);

void endCard();

// The left column of an editor row; the row's control starts 190 from the window's left edge.
void rowLabel(const char* text);

// A gradient slider for an int in [min, max] with the value printed by format (one int
// argument; a format without a conversion, such as "Off", prints as it is) right-aligned in
// the last 74 of the width. width is in pixels, not scaled. Inside a disabled scope it is drawn
// faded and never changes the value. True in the frames it changed the value.
bool intSlider(const char* label, int* value, int min, int max, const char* format, float width);

// A gradient check box with its label; a click on either toggles value and returns true.
bool checkbox(const char* label, bool* value);

// A filled disc shaded diagonally from start (top-left) to end (bottom-right); discs smaller
// than the anti-aliasing fringe fade out instead of vanishing.
void drawGradientDisc(ImDrawList* drawList, ImVec2 centre, float radius, ImU32 start, ImU32 end);

// The path with the home directory ($HOME) shown as "~"; unchanged without a home, with "/"
// as home, or when the path is outside it. Bytes that are not UTF-8 are shown as U+FFFD.
std::string displayPath(const std::string& path);

// The GPU's name without a trailing " (...)" part (driver details).
std::string gpuDisplayName(const GpuInfo& gpu);

} // namespace corvane::ui

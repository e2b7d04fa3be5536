// Helpers the page files share: page titles, list entries that show a user's text as it
// is, and the product's link addresses.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::ui {

inline constexpr const char* kSupportUrl = "https://corvane.org/support";
inline constexpr const char* kHelpUrl = "https://corvane.org/help";
inline constexpr const char* kWebsiteUrl = "https://corvane.org";

// The page's title in the bold font at round(26 × uiScale) pixels.
void pageTitle(const char* title);

// A list or combo entry showing text verbatim: the interface library would hide anything after
// "##" in a label and take the entry's identity from it, so the entry gets a fixed hidden label
// inside the caller's id scope and the text is drawn over it. True when clicked.
bool verbatimSelectable(const std::string& text, bool selected, ImVec2 size = ImVec2(0, 0));

// A combo box whose closed text is shown verbatim (a profile name or a value from the file may
// hold "##", which the library's own preview would cut off); items draws the open list. A text
// wider than the box ends in an ellipsis, and hovering the box shows all of it.
void verbatimCombo(const char* id, const std::string& preview, const std::function<void()>& items);

// At the end of a frame: characters typed in it while no item has the keyboard and the focus
// is on its way somewhere (Tab, a focus asked for by a dialog that appeared) wait for the next
// frame, in which the field the focus lands on takes them.
void keepCharactersForMovingFocus();

// A one-line text field on a fixed buffer of size bytes (hint may be null). An edit that does
// not fit (a long paste, typing at the end) keeps what fits, cut between two characters, and
// sets cut; the library alone would refuse such a paste whole, after deleting the selection
// it replaces. The library edits a string that grows as it asks, copied back into buffer.
// Returns what ImGui::InputText returns.
bool boundedInputText(const char* id,
                      const char* hint,
                      char* buffer,
                      std::size_t size,
                      ImGuiInputTextFlags flags,
                      bool& cut);

// Draws text verbatim into drawList at pos in the current text colour, ending in an ellipsis
// where it would run past maxX. True when it was cut.
bool drawCutText(ImDrawList* drawList, ImVec2 pos, float maxX, const std::string& text);

// A size given at scale 1, scaled and rounded half away from zero to whole pixels.
float scaledFontSize(float size);

} // namespace corvane::ui

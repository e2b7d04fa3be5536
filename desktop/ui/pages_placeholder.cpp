// Stand-in page bodies until the pages themselves are built: each shows its name only.

#include "desktop/ui/pages.h"

#include <imgui.h>

namespace corvane::ui {

void drawHomePage(App&) {
    ImGui::TextUnformatted("Home");
}

void drawGamesPage(App&) {
    ImGui::TextUnformatted("Games");
}

void drawGpusPage(App&) {
    ImGui::TextUnformatted("GPUs");
}

void drawSettingsPage(App&) {
    ImGui::TextUnformatted("Settings");
}

} // namespace corvane::ui

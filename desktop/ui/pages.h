// The four pages, each drawn into the page region of the root window for the current page.
#pragma once

namespace corvane::ui {

class App;

void drawHomePage(App& app);
void drawGamesPage(App& app);
void drawGpusPage(App& app);
void drawSettingsPage(App& app);

} // namespace corvane::ui

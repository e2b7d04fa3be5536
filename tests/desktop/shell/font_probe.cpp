// Sets up the fonts in a fresh interface context and prints what it got, one line:
// "regular=<name> bold=<name> same=<0|1>". Run by the font tests inside a mount namespace
// where /usr/share/fonts holds only what the test put there.

#include "desktop/shell/fonts_theme.h"

#include <imgui.h>

#include <cstdio>

int main() {
    ImGui::CreateContext();
    corvane::setupFontsAndTheme(1.0f);
    std::printf("regular=%s bold=%s same=%d\n", corvane::fontRegular->GetDebugName(),
                corvane::fontBold->GetDebugName(), corvane::fontBold == corvane::fontRegular);
    ImGui::DestroyContext();
    return 0;
}

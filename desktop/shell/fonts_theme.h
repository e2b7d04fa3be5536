// The interface's look: the scale every page multiplies its sizes by, the two fonts, the style
// sizes and the colour theme; and openExternal, which hands a link or folder to xdg-open.
#pragma once

#include <array>
#include <string>
#include <string_view>

struct ImFont;

namespace corvane {

// Written once by setupFontsAndTheme, read by every page and widget.
extern float uiScale;       // 1.0 until set up
extern float uiFontSize;    // roundf(15 * uiScale): the pixel size of both fonts
extern ImFont* fontRegular; // the regular font, or the library's built-in one
extern ImFont* fontBold;    // the bold font, or fontRegular

// The fontconfig pattern and the well-known paths tried after it, in order.
struct FontLookup {
    const char* pattern;
    std::array<const char*, 4> fallbacks;
};

const FontLookup& regularFontLookup();
const FontLookup& boldFontLookup();

// Sets up the current interface context: no settings or log file, the two fonts at
// roundf(15 * scale) pixels, the style sizes scaled by scale, the colours, and Tab as a key that
// moves the focus, never text. Call once, after the context exists and before the renderer is
// created.
void setupFontsAndTheme(float scale);

// The file fontconfig (fc-match) names for pattern when it exists and is a TrueType or
// OpenType file, else the first of fallbacks that exists, else "".
std::string findFontFile(const std::string& pattern, const std::array<const char*, 4>& fallbacks);

bool endsWith(std::string_view text, std::string_view suffix);

// Opens a web address or a local path with xdg-open (found on PATH) and returns at once; the
// opener's output goes to /dev/null and a detached thread reaps it. Returns why the opener could
// not be started (no xdg-open on PATH), or "" once it runs; what it does then is not reported.
std::string openExternal(const std::string& url);

} // namespace corvane

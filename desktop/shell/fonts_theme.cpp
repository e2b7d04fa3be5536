#include "desktop/shell/fonts_theme.h"

#include <imgui.h>
#if IMGUI_VERSION_NUM == CORVANE_IMGUI_TESTED_VERSION_NUM
#include <imgui_internal.h>
#endif

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvane {

float uiScale = 1.0f;
float uiFontSize = 15.0f;
// Null until setupFontsAndTheme has run; afterwards fontBold may be the same font as fontRegular.
// ImGui's font atlas owns them, so they must not be deleted here.
ImFont* fontRegular = nullptr;
ImFont* fontBold = nullptr;

namespace {

// Both fonts are this many pixels high at scale 1.
constexpr float kBaseFontSize = 15.0f;

// The library refuses font data of this size or less with an assertion instead of an error.
constexpr std::uintmax_t kSmallestFontFile = 100;

struct ColourEntry {
    ImGuiCol slot;
    ImU32 colour;
};

// Slots not named here keep the colour that ImGuiStyle() gives them. The numbers are red, green,
// blue and alpha: an alpha of 46 out of 255 makes Header about 18% opaque.
constexpr ColourEntry kColours[] = {
    {ImGuiCol_Text, IM_COL32(230, 240, 255, 255)},
    {ImGuiCol_TextDisabled, IM_COL32(90, 111, 148, 255)},
    {ImGuiCol_WindowBg, IM_COL32(10, 18, 34, 255)},
    {ImGuiCol_ChildBg, IM_COL32(17, 28, 51, 255)},
    {ImGuiCol_PopupBg, IM_COL32(19, 33, 61, 255)},
    {ImGuiCol_Border, IM_COL32(29, 45, 79, 255)},
    {ImGuiCol_FrameBg, IM_COL32(11, 21, 41, 255)},
    {ImGuiCol_FrameBgHovered, IM_COL32(16, 32, 64, 255)},
    {ImGuiCol_FrameBgActive, IM_COL32(18, 38, 74, 255)},
    {ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0)},
    {ImGuiCol_ScrollbarGrab, IM_COL32(34, 53, 90, 255)},
    {ImGuiCol_ScrollbarGrabHovered, IM_COL32(47, 74, 122, 255)},
    {ImGuiCol_ScrollbarGrabActive, IM_COL32(58, 90, 144, 255)},
    {ImGuiCol_CheckMark, IM_COL32(4, 21, 28, 255)},
    {ImGuiCol_SliderGrab, IM_COL32(255, 255, 255, 255)},
    {ImGuiCol_SliderGrabActive, IM_COL32(230, 240, 255, 255)},
    {ImGuiCol_Button, IM_COL32(23, 39, 66, 255)},
    {ImGuiCol_ButtonHovered, IM_COL32(29, 49, 86, 255)},
    {ImGuiCol_ButtonActive, IM_COL32(36, 64, 110, 255)},
    {ImGuiCol_Header, IM_COL32(34, 211, 238, 46)},
    {ImGuiCol_HeaderHovered, IM_COL32(34, 211, 238, 30)},
    {ImGuiCol_HeaderActive, IM_COL32(34, 211, 238, 64)},
    {ImGuiCol_Separator, IM_COL32(29, 45, 79, 255)},
    {ImGuiCol_TableHeaderBg, IM_COL32(19, 33, 61, 255)},
    {ImGuiCol_TableBorderStrong, IM_COL32(29, 45, 79, 255)},
    {ImGuiCol_TableBorderLight, IM_COL32(29, 45, 79, 255)},
    {ImGuiCol_TableRowBg, IM_COL32(0, 0, 0, 0)},
    {ImGuiCol_TableRowBgAlt, IM_COL32(255, 255, 255, 6)},
    {ImGuiCol_TextSelectedBg, IM_COL32(14, 116, 144, 200)},
    {ImGuiCol_NavCursor, IM_COL32(34, 211, 238, 255)},
    {ImGuiCol_ModalWindowDimBg, IM_COL32(5, 10, 20, 170)},
};

bool fileExists(const std::string& path) {
    std::error_code ec;
    // The error_code form gives false on failure instead of throwing.
    return std::filesystem::exists(path, ec);
}

// A directory or a tiny file would trip the library's assertions rather than its load error.
bool plausibleFontFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // On failure file_size gives the largest uintmax_t, which would pass the size test, so ec has
    // to be checked too.
    return !ec && size > kSmallestFontFile;
}

// nullptr when the file cannot be read or parsed. The library reports a file it cannot open
// through ImFontFlags_NoLoadError, but data it cannot parse only through its recoverable-error
// hook, which asserts by default; both must fall back instead of stopping the program.
ImFont* addFontFile(const std::string& path, const ImFontConfig& config) {
    if (path.empty() || !plausibleFontFile(path))
        return nullptr;
    ImGuiIO& io = ImGui::GetIO();
    const bool assertOnError = io.ConfigErrorRecoveryEnableAssert;
    // Switched off for this one load and put back right after, so other ImGui errors are still
    // handled as the program configured.
    io.ConfigErrorRecoveryEnableAssert = false;
    ImFont* font = io.Fonts->AddFontFromFileTTF(path.c_str(), uiFontSize, &config);
    io.ConfigErrorRecoveryEnableAssert = assertOnError;
    return font;
}

void setStyle(float scale) {
    ImGuiStyle& style = ImGui::GetStyle();
    // ScaleAllSizes multiplies whatever is there; starting again from the defaults keeps a second
    // call from scaling twice.
    style = ImGuiStyle();
    style.WindowPadding = ImVec2(0, 0);
    style.WindowBorderSize = 0;
    style.ChildRounding = 16;
    style.PopupRounding = 12;
    style.FramePadding = ImVec2(12, 7);
    style.FrameRounding = 12;
    style.FrameBorderSize = 1;
    style.ItemSpacing = ImVec2(10, 10);
    style.ItemInnerSpacing = ImVec2(8, 6);
    style.ScrollbarSize = 10;
    style.ScrollbarRounding = 6;
    style.GrabMinSize = 18;
    style.GrabRounding = 9;
    style.TabRounding = 17;
    style.SelectableTextAlign = ImVec2(0, 0.5f);
    // Must follow the sizes above, which are written for scale 1: an ItemSpacing of 10 becomes 15
    // at scale 1.5. uiFontSize already includes the scale, so it is assigned afterwards as it is.
    style.ScaleAllSizes(scale);
    style.FontSizeBase = uiFontSize;
    for (const ColourEntry& entry : kColours)
        style.Colors[entry.slot] = ImGui::ColorConvertU32ToFloat4(entry.colour);
}

} // namespace

const FontLookup& regularFontLookup() {
    // Built on the first call and kept, so the returned reference stays valid for later callers.
    static const FontLookup lookup{
        "sans-serif:weight=regular",
        {"/usr/share/fonts/noto/NotoSans-Regular.ttf", "/usr/share/fonts/TTF/DejaVuSans.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
         "/usr/share/fonts/liberation/LiberationSans-Regular.ttf"},
    };
    return lookup;
}

const FontLookup& boldFontLookup() {
    static const FontLookup lookup{
        "sans-serif:weight=bold",
        {"/usr/share/fonts/noto/NotoSans-Bold.ttf", "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
         "/usr/share/fonts/liberation/LiberationSans-Bold.ttf"},
    };
    return lookup;
}

void setupFontsAndTheme(float scale) {
    uiScale = scale;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // No field takes Tab as text, so Tab is a key that moves the focus: the library then handles
    // characters queued after it in a later frame, once the focus has moved, instead of giving
    // them to the field being left. The set is the library's private state, read on the tested
    // version only.
#if IMGUI_VERSION_NUM == CORVANE_IMGUI_TESTED_VERSION_NUM
    ImGui::GetCurrentContext()->KeysMayBeCharInput.ClearBit(ImGuiKey_Tab);
#endif

    const std::string regular =
        findFontFile(regularFontLookup().pattern, regularFontLookup().fallbacks);
    const std::string bold = findFontFile(boldFontLookup().pattern, boldFontLookup().fallbacks);
    uiFontSize = std::round(scale * kBaseFontSize);

    ImFontConfig config;
    config.OversampleH = 2;
    config.Flags |= ImFontFlags_NoLoadError;
    fontRegular = addFontFile(regular, config);
    if (fontRegular == nullptr)
        fontRegular = io.Fonts->AddFontDefault();
    fontBold = addFontFile(bold, config);
    if (fontBold == nullptr)
        fontBold = fontRegular;
    io.FontDefault = fontRegular;

    setStyle(scale);
}

std::string findFontFile(const std::string& pattern, const std::array<const char*, 4>& fallbacks) {
    // pattern stands between single quotes in a shell command, so it must not contain one itself.
    // The format ends without a newline, so the output needs no trimming to serve as a path.
    const std::string command = "fc-match -f '%{file}' '" + pattern + "' 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[1024];
        const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
        ::pclose(pipe);
        const std::string candidate(buffer, got);
        // fc-match answers with the nearest font it knows, which may be in another format; such an
        // answer is passed over for the fixed paths.
        if (!candidate.empty() && fileExists(candidate) &&
            (endsWith(candidate, ".ttf") || endsWith(candidate, ".otf") ||
             endsWith(candidate, ".ttc")))
            return candidate;
    }
    for (const char* path : fallbacks) {
        // Null entries are skipped, so a list may name fewer than four files.
        if (path != nullptr && fileExists(path))
            return path;
    }
    // addFontFile takes the empty path as no font, which leads to the fallbacks in
    // setupFontsAndTheme.
    return "";
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The sizes are compared first: for a text shorter than suffix the subtraction would wrap and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string openExternal(const std::string& url) {
    // xdg-open would read a leading "-" as one of its options; as an absolute path it is the
    // same file.
    std::string target = url;
    if (!target.empty() && target.front() == '-') {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
        if (ec)
            return "cannot make " + target + " an absolute path";
        target = absolute.string();
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return "cannot start xdg-open";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // We ignore SIGPIPE, and an ignored signal survives exec: the opener and whatever it starts
    // get it back at its default.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return "cannot start xdg-open";
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char program[] = "xdg-open";
    char* argv[] = {program, target.data(), nullptr};
    pid_t pid = 0;
    // The C library reports a program it could not run (none on PATH) as the spawn's result.
    const int spawned = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == ENOENT)
        return "xdg-open is not installed";
    if (spawned != 0)
        return std::string("cannot start xdg-open: ") + std::strerror(spawned);
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until we exit; nothing else breaks.
    }
    return {};
}

} // namespace corvane

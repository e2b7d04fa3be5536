#pragma once

// The desktop program's one top-level X11 window: its window-manager properties and icon, the
// interface scale from the display's DPI, the mouse cursors, keyboard and mouse input fed to
// the interface library, and the CLIPBOARD selection in both directions.

#include <imgui.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xkb_compose_state;
struct xkb_compose_table;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace corvane {

// The window's WM_CLASS value, instance and class each ended by a NUL.
inline constexpr std::string_view kWindowClass{"corvane\0Corvane\0", 16};

// One cursor per library mouse cursor from ImGuiMouseCursor_Arrow to ImGuiMouseCursor_Hand.
inline constexpr int kCursorCount = 8;

// Shape glyphs of the X cursor font in the library's cursor order; each glyph's mask is the
// glyph after it.
inline constexpr std::array<std::uint16_t, kCursorCount> cursorGlyphs = {
    68,  // left_ptr
    152, // xterm
    52,  // fleur
    116, // sb_v_double_arrow
    108, // sb_h_double_arrow
    12,  // bottom_left_corner
    14,  // bottom_right_corner
    60,  // hand2
};

// Owned by main for the program's life; it can be moved out of openWindow, nothing more. Fields are
// read by the main loop (running, dirty, size, cursors), the renderer (connection, window, size)
// and the application object (focused).
struct X11Window {
    X11Window() = default;
    ~X11Window();
    X11Window(X11Window&& other) noexcept;
    X11Window& operator=(X11Window&&) = delete;
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    // The atom of name, created when missing; 0 when the server gives no reply.
    std::uint32_t internAtom(std::string_view name) const;

    // One X event into the library's input queue (of the current context) and the flags
    // below. The caller keeps and frees the event.
    void handleEvent(const xcb_generic_event_t* event);

    // Shows cursors[index] for index 0 to 7 and the arrow (cursors[0]) for anything else, and
    // flushes. The caller keeps cursorIndex.
    void showCursor(int index);

    xcb_connection_t* connection = nullptr;
    std::uint32_t window = 0;
    std::uint32_t root = 0; // of the screen the display names
    std::int32_t width = 1180;
    std::int32_t height = 800;
    float scale = 1.0f; // from Xft.dpi, 1 to 3

    bool running = true; // false ends the main loop (close request, window destroyed)
    bool focused = false;
    bool dirty = true; // something happened that needs a frame; main clears it when drawing

    std::uint32_t atomWmProtocols = 0;
    std::uint32_t atomWmDeleteWindow = 0;
    std::uint32_t atomClipboard = 0;
    std::uint32_t atomUtf8String = 0;
    std::uint32_t atomTargets = 0;
    std::uint32_t atomClip = 0; // CORVANE_CLIP: the property on this window that gets pastes

    xkb_context* xkbContext = nullptr;
    xkb_keymap* xkbKeymap = nullptr;
    // The modifiers and group follow the server's state notifications, so a group locked or a
    // Caps Lock set by another client (a panel's layout switcher) applies here too.
    xkb_state* xkbState = nullptr; // none: keys give modifier events only
    // The core keyboard and the XKB extension's first event code; -1 and 0 without XKB. A
    // layout switch or a remapped key announces itself through these events, and the keymap
    // and state are then read again from the server.
    std::int32_t xkbDevice = -1;
    std::uint8_t xkbEventBase = 0;
    // Dead keys and Compose sequences, from the table of the user's locale (and ~/.XCompose);
    // none when the locale has no table: each key then types what the keymap gives it.
    xkb_compose_table* composeTable = nullptr;
    xkb_compose_state* composeState = nullptr;

    // The library cursor last applied to the window; -1 while the library draws its own,
    // -2 before the first frame.
    std::int32_t cursorIndex = -2;
    std::array<std::uint32_t, kCursorCount> cursors{};
    std::uint32_t cursorFont = 0;

    std::string clipboardText; // offered while this window owns CLIPBOARD
    std::string receivedText;  // last paste; the library holds a pointer into it
};

// Connects to $DISPLAY and builds the window with its properties, icon, keyboard and cursors,
// unmapped. Throws std::runtime_error("can't open the display") without a connection.
X11Window openWindow();

// The library's platform clipboard functions. Both find the window through the IO user-data
// pointer of the current context; the returned text stays valid until the next call. Text
// pasted from another client is handed over as valid UTF-8 (broken sequences as U+FFFD).
const char* getClipboardText(ImGuiContext* context);
void setClipboardText(ImGuiContext* context, const char* text);

// Pure pieces of the above.

// The interface scale from the bytes of the root window's RESOURCE_MANAGER property (a
// counted string, not NUL-terminated): Xft.dpi / 96 clamped to [1, 3], else 1.
float scaleFromResources(std::string_view resources);

// base × scale rounded half away from zero.
std::int32_t scaledLength(float scale, int base);

// The 18 words of WM_NORMAL_HINTS: a program-specified minimum size of 960 × 640 scaled.
std::array<std::uint32_t, 18> sizeHints(float scale);

// The drop-shaped icon as size × size ARGB words, rows top to bottom.
std::vector<std::uint32_t> makeIconImage(int size);

// _NET_WM_ICON: for the sizes 32, 64 and 128, width, height and the pixel words.
std::vector<std::uint32_t> iconProperty();

// The locale whose Compose table applies: the first of LC_ALL, LC_CTYPE and LANG that is set
// and not empty (as setlocale takes them), else "C".
std::string composeLocale(const char* lcAll, const char* lcCtype, const char* lang);

// The text a key press types with state (after the press's own modifiers), once compose (may
// be null) has taken its keysym: a finished sequence gives its text, a key inside a sequence
// or one that cancels it gives nothing, any other key what the keymap gives it. Control
// characters are never text.
std::string typedText(xkb_state* state, xkb_compose_state* compose, std::uint32_t keycode);

// The library key for an X keysym; ImGuiKey_None for keys the interface does not use.
ImGuiKey keyFromKeysym(std::uint32_t keysym);

// What a mouse button press or release gives the library.
struct ButtonInput {
    int mouseButton = -1; // library button (0 left, 1 right, 2 middle), -1 none
    float wheelX = 0.0f;
    float wheelY = 0.0f;
};

ButtonInput buttonInput(std::uint8_t button, bool press);

// The text of a pasted property value: UTF8_STRING as it is, STRING (Latin-1) converted to
// UTF-8, any other type (an incremental transfer among them) nothing.
std::string pastedText(std::uint32_t type, std::uint32_t utf8StringAtom, std::string_view bytes);

// The UTF-8 text as Latin-1 (the STRING type's encoding): none when it holds a character beyond
// U+00FF or is not valid UTF-8.
std::optional<std::string> latin1FromUtf8(std::string_view text);

} // namespace corvane

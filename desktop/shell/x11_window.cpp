/*
 * Connects to the X server with xcb, creates the main window, turns its events into Dear ImGui
 * input and serves both directions of the clipboard. openWindow builds the X11Window in order:
 * connection, scale, window, properties, keyboard, cursors. After that handleEvent is the entry
 * point for each event, and it reports to the caller through the window's own fields: dirty when a
 * frame is due, running false when the run should end. The clipboard functions find the window
 * through ImGui's UserData, so a context must exist and point at the window before they run. A
 * paste waits for its answer by taking events itself, so handleEvent can also run from inside
 * getClipboardText.
 */
#include "desktop/shell/x11_window.h"

#include "control/config_text.h"
#include "control/focused_window.h"
#include "control/xcb_handles.h"

#include <xcb/xcb.h>
// The XKB header names a structure field `explicit`, a C++ keyword.
#define explicit explicitComponents
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace corvane {

namespace {

// Sizes at scale 1, which is 96 dpi. scaledLength turns them into pixels, so at 120 dpi (scale
// 1.25) the window opens at 1475 by 1000 and its minimum is 1200 by 800.
constexpr int kBaseWidth = 1180;
constexpr int kBaseHeight = 800;
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 640;

// The theme's window background, so the window never flashes another colour before the first
// frame.
constexpr std::uint32_t kBackgroundPixel = 0x0A1222;

// EnterWindow is left out: the first motion event gives the position.
constexpr std::uint32_t kEventMask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                     XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_POINTER_MOTION |
                                     XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                     XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE;

constexpr std::string_view kWindowName = "Corvane";

constexpr std::uint32_t kSizeHintsMinSize = 16; // PMinSize

// GetProperty counts its limit in units of four bytes, so this one allows 256 KiB and the next 4
// MiB. A longer value is cut at the limit.
constexpr std::uint32_t kResourceUnits = 65536; // RESOURCE_MANAGER, in 32-bit units
constexpr std::uint32_t kPasteUnits = 0x100000; // a pasted value, in 32-bit units
// Together these bound a paste at about half a second of waiting, during which no frame is drawn.
// A wait that another event ends early still uses up one of the twenty.
constexpr int kPasteWaits = 20;                 // waits for the owner's answer
constexpr int kPasteWaitMs = 25;                // each of them

// Edge lengths in pixels; iconProperty puts one image of each into the window's icon.
constexpr std::array<int, 3> kIconSizes = {32, 64, 128};

// Bits of the modifier mask that key and button events carry. Alt is taken to be Mod1 and Super to
// be Mod4, the usual assignment; the server's modifier map is not consulted for them.
constexpr std::uint16_t kModShift = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t kModControl = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t kModAlt = XCB_MOD_MASK_1;
constexpr std::uint16_t kModSuper = XCB_MOD_MASK_4;

// Events sent with SendEvent carry this bit in their type.
constexpr std::uint8_t kSentEventBit = 0x80;

// What readProperty brings back. The type matters to a paste, because the clipboard's owner
// chooses the encoding it answers in.
struct PropertyValue {
    // True once the server has replied, even if the window lacks the property; the type is then
    // None and the bytes are empty.
    bool found = false;
    std::uint32_t type = 0;
    std::string bytes;
};

// One GetProperty; the value size the reply claims is checked against what it carries.
PropertyValue readProperty(xcb_connection_t* connection,
                           std::uint32_t window,
                           std::uint32_t property,
                           std::uint32_t type,
                           std::uint32_t units,
                           bool deleteAfter) {
    // This is a full round trip: the reply call below sends what is buffered and blocks until the
    // server answers. With deleteAfter the server removes the property only when the reply reached
    // its end, so a value cut by the limit stays in place.
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, deleteAfter ? 1 : 0, window, property, type, 0, units);
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, &error));
    ::free(error);
    PropertyValue value;
    if (!reply)
        return value;
    value.found = true;
    value.type = reply->type;
    // value_len counts items of format bits each: 10 items of format 32 claim 40 bytes. A missing
    // property has format 0 and so claims none. The reply's length counts the four-byte units
    // after its header, and the smaller of the two keeps the copy inside the reply.
    const std::uint64_t claimed = std::uint64_t{reply->value_len} * (reply->format / 8u);
    const std::uint64_t carried = std::uint64_t{reply->length} * 4u;
    const std::size_t size = static_cast<std::size_t>(std::min(claimed, carried));
    if (size > 0)
        value.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), size);
    return value;
}

// Replaces the property's whole value. The count is in items of the given format, not in bytes,
// and format 32 expects packed 32-bit words. The request is only buffered, so the server may not
// see it until a later flush or round trip.
void setProperty(xcb_connection_t* connection,
                 std::uint32_t window,
                 std::uint32_t property,
                 std::uint32_t type,
                 std::uint8_t format,
                 std::uint32_t count,
                 const void* data) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, format, count,
                        data);
}

void setText(xcb_connection_t* connection,
             std::uint32_t window,
             std::uint32_t property,
             std::uint32_t type,
             std::string_view text) {
    setProperty(connection, window, property, type, 8, static_cast<std::uint32_t>(text.size()),
                text.data());
}

// Sends all four modifiers from the event's own mask, so a modifier that changed while another
// window had the focus is put right by the next key or button event.
void addModifiers(ImGuiIO& io, std::uint16_t state) {
    io.AddKeyEvent(ImGuiMod_Shift, (state & kModShift) != 0);
    io.AddKeyEvent(ImGuiMod_Ctrl, (state & kModControl) != 0);
    io.AddKeyEvent(ImGuiMod_Alt, (state & kModAlt) != 0);
    io.AddKeyEvent(ImGuiMod_Super, (state & kModSuper) != 0);
}

// Tests a point in pixels against the icon's outline: a disc with a cone rising from it to a tip.
// k is pixels per design unit, so all the lengths scale together.
bool insideDrop(double x, double y, double k) {
    const double cx = 128.0 * k;
    const double cy = 152.0 * k;
    const double r = 78.0 * k;
    const double ay = 18.0 * k;
    // The cone's sides touch the disc.
    const double d = cy - ay;
    // A right triangle joins the tip, the disc's centre and the touching point: r is opposite the
    // angle at the tip and l is the side from the tip to that point. With k = 1, d is 134 and l
    // about 109, which puts the touching point about 63 to the side of the axis at y of about 107.
    const double a = std::asin(r / d);
    const double l = std::sqrt(d * d - r * r);
    const double tx = cx + l * std::sin(a);
    const double ty = ay + l * std::cos(a);
    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
        return true;
    // Between the tip and the touching points the half width grows in proportion to the distance
    // from the tip, from 0 to tx - cx. Below ty the disc alone decides.
    return ay <= y && y <= ty && std::fabs(x - cx) <= (y - ay) / (ty - ay) * (tx - cx);
}

// Linear blend of one colour channel, cut down to a whole number. t must lie between 0 and 1,
// which makeIconImage ensures by giving larger values the end colour.
std::uint32_t gradientChannel(double t, int c0, int c1) {
    return static_cast<std::uint32_t>(c0 * (1.0 - t) + c1 * t);
}

} // namespace

// Scale, sizes and icon ---------------------------------------------------------------------

float scaleFromResources(std::string_view resources) {
    // The resources are lines of a name, a colon and a value. The first match is used, and without
    // one the scale is 1.
    constexpr std::string_view key = "Xft.dpi:";
    const std::size_t at = resources.find(key);
    if (at == std::string_view::npos)
        return 1.0f;
    // strtod needs a terminated text; the property's bytes have no terminator of their own.
    const std::string value(resources.substr(at + key.size()));
    char* end = nullptr;
    const double dpi = std::strtod(value.c_str(), &end);
    // No digits, zero, a negative number and NaN all end here, since NaN fails every comparison;
    // the negated test is what catches it.
    if (end == value.c_str() || !(dpi > 0.0))
        return 1.0f;
    // 96 dpi is scale 1, so 144 gives 1.5. Below 96 the scale stays at 1, so the window never
    // shrinks under its base size, and from 288 upwards it stays at 3.
    return static_cast<float>(std::clamp(dpi / 96.0, 1.0, 3.0));
}

std::int32_t scaledLength(float scale, int base) {
    return static_cast<std::int32_t>(std::lroundf(scale * static_cast<float>(base)));
}

// The property's layout is 18 words: the flags at index 0, the minimum width at 5 and the minimum
// height at 6. Only the flagged fields count, so the zeros elsewhere are not read as a size or
// position.
std::array<std::uint32_t, 18> sizeHints(float scale) {
    std::array<std::uint32_t, 18> hints{};
    hints[0] = kSizeHintsMinSize;
    hints[5] = static_cast<std::uint32_t>(scaledLength(scale, kMinWidth));
    hints[6] = static_cast<std::uint32_t>(scaledLength(scale, kMinHeight));
    return hints;
}

// Draws the icon row by row from the top left, one 32-bit word per pixel with alpha in the top
// byte, then red, green and blue. The smooth edge comes from the share of 16 sample points that
// fall inside the shape.
std::vector<std::uint32_t> makeIconImage(int size) {
    // The drop is designed 256 units across.
    const double k = size * 0.00390625;
    // Centres of a 4 by 4 grid within one pixel. None lies on a pixel's border, so neighbouring
    // pixels never test the same point.
    constexpr double kOffsets[4] = {0.125, 0.375, 0.625, 0.875};
    std::vector<std::uint32_t> pixels;
    pixels.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) {
            std::uint32_t inside = 0;
            for (double dy : kOffsets)
                for (double dx : kOffsets)
                    inside += insideDrop(j + dx, i + dy, k) ? 1u : 0u;
            // Scales 0 to 16 hits to an alpha of 0 to 255: 16 hits give 255 and 8 give 127.
            const std::uint32_t alpha = (inside * 255u) >> 4;
            // Dividing by k returns to design units, so the gradient looks the same at each size.
            // It runs towards the lower right: at size 64, pixel (32, 32) is (128, 128) in design
            // units, so t is 153.6 / 290, about 0.53, and the colour is (24, 197, 180). Near the
            // bottom right corner t passes 1 and the colour stays at the end value.
            const double t = (0.45 * j / k + 0.75 * i / k) / 290.0;
            std::uint32_t r = 34, g = 211, b = 238;
            if (t > 1.0) {
                r = 16;
                g = 185;
                b = 129;
            } else if (t >= 0.0) {
                r = gradientChannel(t, 34, 16);
                g = gradientChannel(t, 211, 185);
                b = gradientChannel(t, 238, 129);
            }
            // The colour is not multiplied by alpha, as _NET_WM_ICON expects.
            pixels.push_back(alpha << 24 | r << 16 | g << 8 | b);
        }
    }
    return pixels;
}

// Each image is its width, its height and then its pixels, one image straight after another, so a
// reader finds the next one only from the sizes. For 32, 64 and 128 that makes 21510 words.
std::vector<std::uint32_t> iconProperty() {
    std::vector<std::uint32_t> words;
    for (int size : kIconSizes) {
        const std::vector<std::uint32_t> pixels = makeIconImage(size);
        words.push_back(static_cast<std::uint32_t>(size));
        words.push_back(static_cast<std::uint32_t>(size));
        words.insert(words.end(), pixels.begin(), pixels.end());
    }
    return words;
}

// Input mapping -----------------------------------------------------------------------------

std::string composeLocale(const char* lcAll, const char* lcCtype, const char* lang) {
    // The order is the one the C library uses for the character type. An empty variable counts as
    // unset: with LC_ALL empty and LANG set to de_DE.UTF-8, the result is de_DE.UTF-8.
    for (const char* value : {lcAll, lcCtype, lang})
        if (value != nullptr && value[0] != '\0')
            return value;
    return "C";
}

// Gives the UTF-8 text of one key press, or an empty string when the key types nothing. The
// compose state moves on with each call, so call it once per press and not for releases. A dead
// acute returns nothing and leaves a sequence open; a following e completes it and returns é. With
// a null compose state the keymap alone decides.
std::string typedText(xkb_state* state, xkb_compose_state* compose, std::uint32_t keycode) {
    char text[64] = {};
    bool fromKeymap = true;
    if (compose != nullptr) {
        const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state, keycode);
        // Modifier keys are ignored by the table and leave a sequence where it was.
        if (xkb_compose_state_feed(compose, keysym) == XKB_COMPOSE_FEED_ACCEPTED) {
            switch (xkb_compose_state_get_status(compose)) {
            case XKB_COMPOSE_COMPOSING:
                return std::string();
            case XKB_COMPOSE_COMPOSED:
                xkb_compose_state_get_utf8(compose, text, sizeof text);
                xkb_compose_state_reset(compose);
                fromKeymap = false;
                break;
            case XKB_COMPOSE_CANCELLED:
                // The key that matched nothing is dropped with the sequence, as native
                // toolkits do.
                xkb_compose_state_reset(compose);
                return std::string();
            case XKB_COMPOSE_NOTHING:
                break;
            }
        } else if (xkb_compose_state_get_status(compose) == XKB_COMPOSE_COMPOSING) {
            return std::string();
        }
    }
    // Reached when no sequence is involved: there is no compose table, the key starts nothing, or
    // it was ignored with no sequence open.
    if (fromKeymap)
        xkb_state_key_get_utf8(state, keycode, text, sizeof text);
    // Keys such as Return, Escape and Delete yield control characters, which reach ImGui as keys
    // and must not be typed as well. A key without text leaves a zero byte here and is dropped by
    // the same test.
    const auto first = static_cast<unsigned char>(text[0]);
    if (first <= 31 || first == 127)
        return std::string();
    return text;
}

// Maps a keysym to ImGui's key, or to ImGuiKey_None for keys ImGui is not told about; those can
// still type text. The ranges rely on letters, digits and F1 to F12 being consecutive in both
// enumerations.
ImGuiKey keyFromKeysym(std::uint32_t keysym) {
    if (keysym >= XKB_KEY_a && keysym <= XKB_KEY_z)
        return static_cast<ImGuiKey>(ImGuiKey_A + static_cast<int>(keysym - XKB_KEY_a));
    // Capitals give the same key as small letters, so a release still matches its press when Shift
    // or Caps Lock changed in between.
    if (keysym >= XKB_KEY_A && keysym <= XKB_KEY_Z)
        return static_cast<ImGuiKey>(ImGuiKey_A + static_cast<int>(keysym - XKB_KEY_A));
    if (keysym >= XKB_KEY_0 && keysym <= XKB_KEY_9)
        return static_cast<ImGuiKey>(ImGuiKey_0 + static_cast<int>(keysym - XKB_KEY_0));
    if (keysym >= XKB_KEY_F1 && keysym <= XKB_KEY_F12)
        return static_cast<ImGuiKey>(ImGuiKey_F1 + static_cast<int>(keysym - XKB_KEY_F1));
    switch (keysym) {
    case XKB_KEY_Tab:
    // What Shift and Tab together commonly produce; without it, moving backwards through the
    // widgets would not work.
    case XKB_KEY_ISO_Left_Tab:
        return ImGuiKey_Tab;
    case XKB_KEY_Left:
        return ImGuiKey_LeftArrow;
    case XKB_KEY_Right:
        return ImGuiKey_RightArrow;
    case XKB_KEY_Up:
        return ImGuiKey_UpArrow;
    case XKB_KEY_Down:
        return ImGuiKey_DownArrow;
    case XKB_KEY_Prior:
        return ImGuiKey_PageUp;
    case XKB_KEY_Next:
        return ImGuiKey_PageDown;
    case XKB_KEY_Home:
        return ImGuiKey_Home;
    case XKB_KEY_End:
        return ImGuiKey_End;
    case XKB_KEY_Insert:
        return ImGuiKey_Insert;
    case XKB_KEY_Delete:
        return ImGuiKey_Delete;
    case XKB_KEY_BackSpace:
        return ImGuiKey_Backspace;
    case XKB_KEY_space:
        return ImGuiKey_Space;
    case XKB_KEY_Return:
        return ImGuiKey_Enter;
    case XKB_KEY_KP_Enter:
        return ImGuiKey_KeypadEnter;
    case XKB_KEY_Escape:
        return ImGuiKey_Escape;
    case XKB_KEY_Control_L:
        return ImGuiKey_LeftCtrl;
    case XKB_KEY_Control_R:
        return ImGuiKey_RightCtrl;
    case XKB_KEY_Shift_L:
        return ImGuiKey_LeftShift;
    case XKB_KEY_Shift_R:
        return ImGuiKey_RightShift;
    case XKB_KEY_Alt_L:
        return ImGuiKey_LeftAlt;
    case XKB_KEY_Alt_R:
        return ImGuiKey_RightAlt;
    case XKB_KEY_Super_L:
        return ImGuiKey_LeftSuper;
    case XKB_KEY_Super_R:
        return ImGuiKey_RightSuper;
    default:
        return ImGuiKey_None;
    }
}

// Translates X button numbers: X counts left, middle, right as 1, 2, 3, while ImGui has left 0,
// right 1, middle 2. Buttons above 7 leave the result at its defaults.
ButtonInput buttonInput(std::uint8_t button, bool press) {
    ButtonInput input;
    switch (button) {
    case 1:
        input.mouseButton = 0;
        break;
    case 2:
        input.mouseButton = 2;
        break;
    case 3:
        input.mouseButton = 1;
        break;
    // Wheel buttons: a step per press; their releases mean nothing.
    case 4:
        input.wheelY = press ? 1.0f : 0.0f;
        break;
    case 5:
        input.wheelY = press ? -1.0f : 0.0f;
        break;
    case 6:
        input.wheelX = press ? 1.0f : 0.0f;
        break;
    case 7:
        input.wheelX = press ? -1.0f : 0.0f;
        break;
    default:
        break;
    }
    return input;
}

std::string pastedText(std::uint32_t type, std::uint32_t utf8StringAtom, std::string_view bytes) {
    // The check for None keeps a value without a type from passing as UTF-8 if the atom itself is
    // None.
    if (type == utf8StringAtom && type != XCB_ATOM_NONE)
        return std::string(bytes);
    // STRING is Latin-1 and is converted below. Other types yield an empty paste.
    if (type != XCB_ATOM_STRING)
        return std::string();
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            // A Latin-1 byte is its own code point, so two UTF-8 bytes are enough. é is 0xE9: the
            // top two bits give 0xC3 and the low six give 0xA9.
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

std::optional<std::string> latin1FromUtf8(std::string_view text) {
    // Succeeds for the whole text or not at all, so a requester never gets a text with characters
    // missing.
    std::string latin1;
    latin1.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            latin1.push_back(text[i]);
            continue;
        }
        // U+0080 to U+00FF are the two-byte sequences C2 and C3 lead; every other lead byte is a
        // character Latin-1 lacks, or no character at all.
        if ((byte != 0xC2 && byte != 0xC3) || i + 1 >= text.size())
            return std::nullopt;
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        // The lead byte's low two bits become the top two: C3 A9 gives 0xC0 | 0x29, which is 0xE9.
        // The extra step below skips the second byte.
        latin1.push_back(static_cast<char>(((byte & 0x03) << 6) | (next & 0x3F)));
        ++i;
    }
    return latin1;
}

// The window ---------------------------------------------------------------------------------

X11Window::~X11Window() {
    // Each xkbcommon object holds a reference to what it was made from, so these calls drop only
    // this window's own. Null and 0 mark what was never made or was moved away, which lets a
    // half-built window be destroyed when openWindow throws. The connection closes last because
    // the X resources are released through it.
    if (composeState != nullptr)
        xkb_compose_state_unref(composeState);
    if (composeTable != nullptr)
        xkb_compose_table_unref(composeTable);
    if (xkbState != nullptr)
        xkb_state_unref(xkbState);
    if (xkbKeymap != nullptr)
        xkb_keymap_unref(xkbKeymap);
    if (xkbContext != nullptr)
        xkb_context_unref(xkbContext);
    if (connection != nullptr) {
        for (const std::uint32_t cursor : cursors)
            if (cursor != 0)
                xcb_free_cursor(connection, cursor);
        if (cursorFont != 0)
            xcb_close_font(connection, cursorFont);
        if (window != 0)
            xcb_destroy_window(connection, window);
        xcb_disconnect(connection);
    }
}

// Owned handles are taken and the source is left with null or 0, so its destructor releases
// nothing twice. Atoms, sizes and flags are plain values and are copied. A new field that owns
// something needs the same exchange here.
X11Window::X11Window(X11Window&& other) noexcept
    : connection(std::exchange(other.connection, nullptr)),
      window(std::exchange(other.window, 0)),
      root(other.root),
      width(other.width),
      height(other.height),
      scale(other.scale),
      running(other.running),
      focused(other.focused),
      dirty(other.dirty),
      atomWmProtocols(other.atomWmProtocols),
      atomWmDeleteWindow(other.atomWmDeleteWindow),
      atomClipboard(other.atomClipboard),
      atomUtf8String(other.atomUtf8String),
      atomTargets(other.atomTargets),
      atomClip(other.atomClip),
      xkbContext(std::exchange(other.xkbContext, nullptr)),
      xkbKeymap(std::exchange(other.xkbKeymap, nullptr)),
      xkbState(std::exchange(other.xkbState, nullptr)),
      xkbDevice(other.xkbDevice),
      xkbEventBase(other.xkbEventBase),
      composeTable(std::exchange(other.composeTable, nullptr)),
      composeState(std::exchange(other.composeState, nullptr)),
      cursorIndex(other.cursorIndex),
      cursors(std::exchange(other.cursors, {})),
      cursorFont(std::exchange(other.cursorFont, 0)),
      clipboardText(std::move(other.clipboardText)),
      receivedText(std::move(other.receivedText)) {}

std::uint32_t X11Window::internAtom(std::string_view name) const {
    return corvane::internAtom(connection, name);
}

void X11Window::showCursor(int index) {
    // An index outside the table, negative ones included, shows cursor 0.
    const std::uint32_t cursor =
        cursors[index >= 0 && index < kCursorCount ? static_cast<std::size_t>(index) : 0];
    xcb_change_window_attributes(connection, window, XCB_CW_CURSOR, &cursor);
    // Without the flush the new cursor would appear only when some later request is sent.
    xcb_flush(connection);
}

namespace {

// Reads the keyboard's keymap from the server and starts a state on it (which takes the
// server's current modifiers and group). On failure the keymap in use stays.
void loadKeymap(X11Window& w) {
    // Both new objects are made before the old ones are released; that is what lets a failure at
    // either step keep the keyboard working.
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(w.xkbContext, w.connection, w.xkbDevice,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr)
        return;
    xkb_state* state = xkb_x11_state_new_from_device(keymap, w.connection, w.xkbDevice);
    if (state == nullptr) {
        xkb_keymap_unref(keymap);
        return;
    }
    if (w.xkbState != nullptr)
        xkb_state_unref(w.xkbState);
    if (w.xkbKeymap != nullptr)
        xkb_keymap_unref(w.xkbKeymap);
    w.xkbKeymap = keymap;
    w.xkbState = state;
}

// Layout switches (setxkbmap, a desktop's switcher) and keys remapped for a moment (how xdotool
// types characters the layout lacks) arrive as these events; without them the keymap read at
// start would keep translating keys by the old layout. State notifications carry every change
// of modifiers and group, this window's own keys and other clients' requests alike.
void selectKeyboardEvents(X11Window& w) {
    constexpr std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                     XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                     XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    constexpr std::uint16_t mapParts =
        XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
        XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
        XCB_XKB_MAP_PART_KEY_BEHAVIORS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
        XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    // In each pair the affect mask names the bits to change and the details mask gives their new
    // values, so equal masks switch all the named bits on. The map parts are passed directly in
    // the call; the keyboard and state parts go through this structure.
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    constexpr std::uint16_t stateParts =
        XCB_XKB_STATE_PART_MODIFIER_BASE | XCB_XKB_STATE_PART_MODIFIER_LATCH |
        XCB_XKB_STATE_PART_MODIFIER_LOCK | XCB_XKB_STATE_PART_GROUP_BASE |
        XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
    details.affectState = stateParts;
    details.stateDetails = stateParts;
    xcb_xkb_select_events_aux(w.connection, static_cast<xcb_xkb_device_spec_t>(w.xkbDevice), events,
                              0, 0, mapParts, mapParts, &details);
}

void openCompose(X11Window& w) {
    const std::string locale =
        composeLocale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    w.composeTable = xkb_compose_table_new_from_locale(w.xkbContext, locale.c_str(),
                                                       XKB_COMPOSE_COMPILE_NO_FLAGS);
    // A locale without a compose table leaves both pointers null, and typedText then uses the
    // keymap alone.
    if (w.composeTable != nullptr)
        w.composeState = xkb_compose_state_new(w.composeTable, XKB_COMPOSE_STATE_NO_FLAGS);
}

// Sets up key translation as far as the server allows, and an early return is not an error: the
// window then opens without a key state, and handleKey passes on modifiers only.
void openKeyboard(X11Window& w) {
    w.xkbContext = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (w.xkbContext == nullptr)
        return;
    std::uint8_t eventBase = 0;
    if (xkb_x11_setup_xkb_extension(
            w.connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &eventBase, nullptr) == 0)
        return;
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(w.connection);
    if (device < 0)
        return;
    // Stored only after the extension and the device are both found, because handleEvent takes a
    // device number of 0 or more as the sign that XKB events are to be expected.
    w.xkbDevice = device;
    w.xkbEventBase = eventBase;
    // Selected before the keymap is read, so a layout change between the two steps still brings an
    // event and a fresh read.
    selectKeyboardEvents(w);
    loadKeymap(w);
    openCompose(w);
}

// Makes the pointer shapes from the X server's standard cursor font. The ids are chosen on this
// side, so nothing here waits for the server.
void openCursors(X11Window& w) {
    constexpr std::string_view font = "cursor";
    w.cursorFont = xcb_generate_id(w.connection);
    xcb_open_font(w.connection, w.cursorFont, static_cast<std::uint16_t>(font.size()), font.data());
    for (std::size_t i = 0; i < w.cursors.size(); ++i) {
        w.cursors[i] = xcb_generate_id(w.connection);
        // In the cursor font each shape is followed by its mask, hence the + 1. The shape is drawn
        // black with a white outline.
        xcb_create_glyph_cursor(w.connection, w.cursors[i], w.cursorFont, w.cursorFont,
                                cursorGlyphs[i], static_cast<std::uint16_t>(cursorGlyphs[i] + 1), 0,
                                0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    }
}

// Tells the window manager about the window and fills in the atoms that handleEvent and the
// clipboard compare against later, so it must run before the first event is handled.
void writeProperties(X11Window& w) {
    xcb_connection_t* c = w.connection;
    w.atomUtf8String = w.internAtom("UTF8_STRING");
    setText(c, w.window, w.internAtom("_NET_WM_NAME"), w.atomUtf8String, kWindowName);
    // The older name property, for window managers that do not read _NET_WM_NAME.
    setText(c, w.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kWindowName);
    setText(c, w.window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kWindowClass);
    const std::array<std::uint32_t, 18> hints = sizeHints(w.scale);
    setProperty(c, w.window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                static_cast<std::uint32_t>(hints.size()), hints.data());

    w.atomWmProtocols = w.internAtom("WM_PROTOCOLS");
    w.atomWmDeleteWindow = w.internAtom("WM_DELETE_WINDOW");
    // Announces that the window accepts close requests as messages. Without this a window manager
    // would typically cut the connection on close, and the orderly shut-down would not run.
    setProperty(c, w.window, w.atomWmProtocols, XCB_ATOM_ATOM, 32, 1, &w.atomWmDeleteWindow);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    setProperty(c, w.window, w.internAtom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);

    w.atomClipboard = w.internAtom("CLIPBOARD");
    w.atomTargets = w.internAtom("TARGETS");
    // The property on this window that a clipboard owner writes its answer to; getClipboardText
    // names it in the request and reads it back.
    w.atomClip = w.internAtom("CORVANE_CLIP");

    const std::vector<std::uint32_t> icon = iconProperty();
    setProperty(c, w.window, w.internAtom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                static_cast<std::uint32_t>(icon.size()), icon.data());
}

} // namespace

// Throws when there is no usable display, and the destructor of w then closes the connection. The
// window comes back not yet mapped, so the caller has to show it.
X11Window openWindow() {
    X11Window w;
    int screenNumber = 0;
    w.connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an object even when it fails, so the error has to be asked for; that
    // object still needs disconnecting.
    if (xcb_connection_has_error(w.connection) != 0)
        throw std::runtime_error("can't open the display");
    xcb_connection_t* c = w.connection;

    const xcb_screen_t* screen = screenAt(c, screenNumber);
    if (screen == nullptr)
        throw std::runtime_error("can't open the display");
    w.root = screen->root;

    // The scale is needed first, since both the window's size and its minimum size are computed
    // from it.
    const PropertyValue resources =
        readProperty(c, w.root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, kResourceUnits, false);
    if (resources.found)
        w.scale = scaleFromResources(resources.bytes);
    w.width = scaledLength(w.scale, kBaseWidth);
    w.height = scaledLength(w.scale, kBaseHeight);

    w.window = xcb_generate_id(c);
    // The values must stand in the order of their mask bits, lowest first: the background pixel
    // comes before the event mask.
    const std::uint32_t attributes[] = {kBackgroundPixel, kEventMask};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w.window, w.root, 0, 0,
                      static_cast<std::uint16_t>(w.width), static_cast<std::uint16_t>(w.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, attributes);

    writeProperties(w);
    openKeyboard(w);
    openCursors(w);
    xcb_flush(c);
    return w;
}

// Events -------------------------------------------------------------------------------------

namespace {

// Feeds one key event to ImGui twice over: as a key, for shortcuts and navigation, and on a press
// also as text. Auto-repeat brings further presses, so a held key keeps typing.
void handleKey(X11Window& w, const xcb_key_press_event_t& key, bool press) {
    ImGuiIO& io = ImGui::GetIO();
    addModifiers(io, key.state);
    if (w.xkbState == nullptr)
        return;
    // Looked up in the state as it stands, so Shift and the active layout are already applied to
    // the key code.
    const xkb_keysym_t keysym = xkb_state_key_get_one_sym(w.xkbState, key.detail);
    const ImGuiKey mapped = keyFromKeysym(keysym);
    if (mapped != ImGuiKey_None)
        io.AddKeyEvent(mapped, press);
    // Control chords are shortcuts, never text (nor part of a sequence); Alt chords may type
    // characters.
    if (press && (key.state & kModControl) == 0) {
        const std::string text = typedText(w.xkbState, w.composeState, key.detail);
        if (!text.empty())
            io.AddInputCharactersUTF8(text.c_str());
    }
    // The state itself follows the server's state notifications.
}

// The server's keyboard state: what this window's keys changed and what other clients set.
void updateKeyboardState(X11Window& w, const xcb_xkb_state_notify_event_t& state) {
    if (w.xkbState == nullptr || state.deviceID != w.xkbDevice)
        return;
    // Replaces the whole state with the server's parts. xkbcommon wants a state driven either by
    // such masks or by single key updates, not by both.
    xkb_state_update_mask(w.xkbState, state.baseMods, state.latchedMods, state.lockedMods,
                          static_cast<xkb_layout_index_t>(state.baseGroup),
                          static_cast<xkb_layout_index_t>(state.latchedGroup),
                          static_cast<xkb_layout_index_t>(state.lockedGroup));
}

void handleButton(const xcb_button_press_event_t& event, bool press) {
    ImGuiIO& io = ImGui::GetIO();
    addModifiers(io, event.state);
    // The position goes first, so ImGui applies the click where the pointer was when the button
    // changed.
    io.AddMousePosEvent(event.event_x, event.event_y);
    const ButtonInput input = buttonInput(event.detail, press);
    if (input.mouseButton >= 0)
        io.AddMouseButtonEvent(input.mouseButton, press);
    if (input.wheelX != 0.0f || input.wheelY != 0.0f)
        io.AddMouseWheelEvent(input.wheelX, input.wheelY);
}

// Another client wants the copied text. The data is written to a property on the requester's
// window before the notification goes out, since the requester reads it as soon as it is told. A
// notification whose property is still None means refusal, which is also the answer to a target
// not listed here.
void answerSelectionRequest(X11Window& w, const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = XCB_ATOM_NONE;
    // Clients from before the conventions named a property send None and mean the target.
    const std::uint32_t property =
        request.property != XCB_ATOM_NONE ? request.property : request.target;
    if (request.target == w.atomTargets) {
        // The forms on offer, which a requester asks for first to choose one. This list has to
        // match the branches below.
        const std::uint32_t targets[] = {w.atomTargets, w.atomUtf8String, XCB_ATOM_STRING};
        setProperty(w.connection, request.requestor, property, XCB_ATOM_ATOM, 32, 3, targets);
        notify.property = property;
    } else if (request.target == w.atomUtf8String) {
        setText(w.connection, request.requestor, property, request.target, w.clipboardText);
        notify.property = property;
    } else if (request.target == XCB_ATOM_STRING) {
        // A text Latin-1 cannot hold is refused, and the requester asks for UTF8_STRING.
        if (const std::optional<std::string> latin1 = latin1FromUtf8(w.clipboardText)) {
            setText(w.connection, request.requestor, property, request.target, *latin1);
            notify.property = property;
        }
    }
    xcb_send_event(w.connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(w.connection);
}

} // namespace

void X11Window::handleEvent(const xcb_generic_event_t* event) {
    // The bit is removed because a window manager's close message comes through SendEvent: a
    // ClientMessage is type 33 but arrives as 161, and would otherwise match no case.
    const std::uint8_t type = event->response_type & static_cast<std::uint8_t>(~kSentEventBit);
    if (xkbDevice >= 0 && (type == xkbEventBase || type == XCB_MAPPING_NOTIFY)) {
        // Every XKB event shares the extension's one code and names its kind in the next byte.
        const auto kind = reinterpret_cast<const std::uint8_t*>(event)[1];
        if (type == XCB_MAPPING_NOTIFY || kind == XCB_XKB_NEW_KEYBOARD_NOTIFY ||
            kind == XCB_XKB_MAP_NOTIFY)
            loadKeymap(*this);
        else if (kind == XCB_XKB_STATE_NOTIFY)
            updateKeyboardState(*this,
                                *reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event));
        // Keyboard bookkeeping changes nothing on screen, so no frame is requested.
        return;
    }
    switch (type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
        handleKey(*this, *reinterpret_cast<const xcb_key_press_event_t*>(event),
                  type == XCB_KEY_PRESS);
        dirty = true;
        break;
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
        handleButton(*reinterpret_cast<const xcb_button_press_event_t*>(event),
                     type == XCB_BUTTON_PRESS);
        dirty = true;
        break;
    case XCB_MOTION_NOTIFY: {
        const auto& motion = *reinterpret_cast<const xcb_motion_notify_event_t*>(event);
        ImGui::GetIO().AddMousePosEvent(motion.event_x, motion.event_y);
        dirty = true;
        break;
    }
    case XCB_LEAVE_NOTIFY:
        // ImGui's value for no mouse position, which ends any hover highlight once the pointer has
        // gone.
        ImGui::GetIO().AddMousePosEvent(-FLT_MAX, -FLT_MAX);
        dirty = true;
        break;
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT:
        focused = type == XCB_FOCUS_IN;
        // A sequence begun before the focus left does not go on after it returns.
        if (composeState != nullptr)
            xkb_compose_state_reset(composeState);
        ImGui::GetIO().AddFocusEvent(focused);
        dirty = true;
        break;
    case XCB_EXPOSE:
        dirty = true;
        break;
    case XCB_CONFIGURE_NOTIFY: {
        // A move alone keeps the size and needs no frame.
        const auto& configure = *reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        // Only the new size is recorded here; drawing at that size is left to the frame that dirty
        // asks for.
        if (configure.width != width || configure.height != height) {
            width = configure.width;
            height = configure.height;
            dirty = true;
        }
        break;
    }
    case XCB_SELECTION_CLEAR:
        // Another client has taken the clipboard, so this text can no longer be requested.
        clipboardText.clear();
        break;
    case XCB_SELECTION_REQUEST:
        answerSelectionRequest(*this,
                               *reinterpret_cast<const xcb_selection_request_event_t*>(event));
        break;
    case XCB_DESTROY_NOTIFY:
        // Another client destroyed the window: nothing is left to show, and the run ends as it
        // does on a close request.
        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == window)
            running = false;
        break;
    case XCB_CLIENT_MESSAGE: {
        const auto& message = *reinterpret_cast<const xcb_client_message_event_t*>(event);
        // The message type only says that a window manager protocol is meant; the first data word
        // says which. The window stays open until the caller sees running and shuts down.
        if (message.type == atomWmProtocols && message.data.data32[0] == atomWmDeleteWindow)
            running = false;
        break;
    }
    default:
        break;
    }
}

// Clipboard ----------------------------------------------------------------------------------

namespace {

X11Window& windowOf() {
    // UserData must hold the window's final address: a pointer taken before the X11Window is moved
    // would lead to the emptied source.
    return *static_cast<X11Window*>(ImGui::GetIO().UserData);
}

// Takes the queued events until the owner's answer; the others are handled as usual.
bool takeSelectionNotify(X11Window& w, XcbReply<xcb_generic_event_t>& answer) {
    // Takes what has already arrived and does not wait. Events behind the answer stay queued for
    // the main loop. Since the others go through handleEvent, a paste can change the size, the
    // focus or running before it returns.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(w.connection)) {
        XcbReply<xcb_generic_event_t> event(raw);
        if ((event->response_type & static_cast<std::uint8_t>(~kSentEventBit)) ==
            XCB_SELECTION_NOTIFY) {
            answer = std::move(event);
            return true;
        }
        w.handleEvent(event.get());
    }
    return false;
}

} // namespace

void setClipboardText(ImGuiContext* /*context*/, const char* text) {
    X11Window& w = windowOf();
    // A null text empties the clipboard's contents but still claims ownership. The text stays
    // here, and each requester is served from it later by answerSelectionRequest.
    w.clipboardText = text != nullptr ? text : "";
    xcb_set_selection_owner(w.connection, w.window, w.atomClipboard, XCB_CURRENT_TIME);
    xcb_flush(w.connection);
}

// Fetches the clipboard from its owner and gives an empty string when there is no owner, no answer
// in time or a refusal. The pointer leads into the window's own strings, so it holds only until
// the next paste or change of the copied text.
const char* getClipboardText(ImGuiContext* /*context*/) {
    X11Window& w = windowOf();
    xcb_connection_t* c = w.connection;
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, w.atomClipboard), &error));
    ::free(error);
    if (!owner || owner->owner == XCB_WINDOW_NONE) {
        w.receivedText.clear();
        return w.receivedText.c_str();
    }
    // This window's own copy needs no transfer, which would mean answering its own request from
    // inside the wait.
    if (owner->owner == w.window)
        return w.clipboardText.c_str();

    w.receivedText.clear();
    // The owner is asked to convert its text to UTF-8 and store it in atomClip on this window; a
    // SelectionNotify then reports the outcome.
    xcb_convert_selection(c, w.window, w.atomClipboard, w.atomUtf8String, w.atomClip,
                          XCB_CURRENT_TIME);
    xcb_flush(c);

    // Events already read off the socket never make it readable again, so the queue is drained
    // before each wait.
    XcbReply<xcb_generic_event_t> answer;
    for (int i = 0; i < kPasteWaits && !answer; ++i) {
        if (takeSelectionNotify(w, answer))
            break;
        pollfd fd{.fd = xcb_get_file_descriptor(c), .events = POLLIN, .revents = 0};
        // A readable socket may have brought only other events; they are handled and the next
        // round waits again. A failed poll simply counts as one of the waits.
        if (::poll(&fd, 1, kPasteWaitMs) > 0)
            takeSelectionNotify(w, answer);
    }
    if (!answer)
        return w.receivedText.c_str();
    const auto& notify = *reinterpret_cast<const xcb_selection_notify_event_t*>(answer.get());
    if (notify.property != XCB_ATOM_NONE) {
        // Any type is accepted because the owner decides what it stores, and pastedText sorts it
        // out. Deleting the property after reading tells the owner that the text was received.
        const PropertyValue value =
            readProperty(c, w.window, w.atomClip, XCB_GET_PROPERTY_TYPE_ANY, kPasteUnits, true);
        // Any client can own the clipboard: the library decodes what it is handed without
        // checking where the text ends, so a cut or broken character must not reach it.
        w.receivedText = validUtf8(pastedText(value.type, w.atomUtf8String, value.bytes));
    }
    return w.receivedText.c_str();
}

} // namespace corvane

// The desktop window on a private Xvfb: its properties read back with xprop, the scale from
// the display's DPI, input events into the interface library, the clipboard with xclip and
// with owners that misbehave, and the window manager's close request through openbox.

#include "control/xcb_handles.h"
#include "desktop/shell/x11_window.h"
#include "tests/desktop/support/headless_ui.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <xcb/xcb.h>
// The XKB header names a structure field `explicit`, a C++ keyword.
#define explicit explicitComponents
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Pure pieces ----------------------------------------------------------------------------------

TEST(ScaleFromResources, ReadsXftDpiFromTheCountedBytes) {
    struct Case {
        std::string_view resources;
        float scale;
    };

    // The last row is a view that ends inside the number: reading past it would give 192.
    const std::string_view longer = "Xft.dpi:\t192\n";
    // A row's scale is DPI over 96, held between 1 and 3: 144 gives 1.5, 72 would give 0.75 and is
    // raised to 1, 480 would give 5 and is cut to 3. Of two Xft.dpi lines the first counts, so 192
    // wins over 96. Zero, negative and unparsable values fall back to 1. The cut view ends after
    // the digit 1, so it reads as 1 DPI and is raised to 1.
    const Case cases[] = {
        {"Xft.dpi:\t144\n", 1.5f},
        {"Xft.dpi: 72", 1.0f},
        {"Xft.dpi:480", 3.0f},
        {"Xft.dpi:\t120\n", 1.25f},
        {"*background: #000\nXcursor.size: 24\nXft.dpi:\t192\nXft.dpi:\t96\n", 2.0f},
        {"Xft.antialias: 1\n", 1.0f},
        {"", 1.0f},
        {"Xft.dpi:", 1.0f},
        {"Xft.dpi: 0", 1.0f},
        {"Xft.dpi: -144", 1.0f},
        {"Xft.dpi: nan", 1.0f},
        {"Xft.dpi: high", 1.0f},
        {"Xft.dpi: 1e9", 3.0f},
        {longer.substr(0, 10), 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resources));
        EXPECT_FLOAT_EQ(scaleFromResources(c.resources), c.scale);
    }
}

// Pixels are packed with alpha in the top byte and 24 bits of colour below. The value is unsigned,
// so the shift leaves 0 to 255 with no sign bits to mask.
std::uint32_t alphaOf(std::uint32_t pixel) {
    return pixel >> 24;
}

TEST(IconImage, DrawsTheDropWithSmoothEdgesAndTheGradient) {
    const std::vector<std::uint32_t> icon = makeIconImage(32);
    ASSERT_EQ(icon.size(), 32u * 32u);
    // The image is stored row by row from the top, so (16, 2) is element 2 * 32 + 16 = 80.
    const auto at = [&](int column, int row) { return icon[row * 32 + column]; };
    EXPECT_EQ(alphaOf(at(16, 24)), 255u) << "inside the disc";
    // Three of 16 samples cover 3 / 16 * 255 = 47.8, and the expected 47 shows that the fraction
    // is dropped, not rounded.
    EXPECT_EQ(alphaOf(at(16, 2)), 47u) << "the point: 3 of 16 samples";
    for (const auto& [column, row] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
        EXPECT_EQ(alphaOf(at(column, row)), 0u) << column << "," << row;
    // The corner has alpha 0 and still carries the full colour: the colour is not multiplied by
    // alpha. Code that premultiplied the pixels would give 0 here.
    EXPECT_EQ(at(0, 0) & 0xFFFFFFu, 0x22D3EEu) << "(34, 211, 238) where the gradient starts";
    int opaque = 0;
    int transparent = 0;
    for (const std::uint32_t pixel : icon) {
        opaque += alphaOf(pixel) == 255 ? 1 : 0;
        transparent += alphaOf(pixel) == 0 ? 1 : 0;
    }
    // 306 opaque and 644 transparent pixels leave 1024 - 950 = 74 with an alpha in between, which
    // are the smoothed edge. A change to the shape or the sampling moves these counts.
    EXPECT_EQ(opaque, 306);
    EXPECT_EQ(transparent, 644);

    const std::vector<std::uint32_t> property = iconProperty();
    // The property joins three images, each as width, height and then its pixels, which makes the
    // 6 extra elements. The first block starts at 0, the second at 2 + 1024 = 1026 and the third
    // at 1026 + 2 + 4096 = 5124. A wrong offset in one block shifts those after it, so the checks
    // below look at the start of each.
    ASSERT_EQ(property.size(), 6u + 32u * 32u + 64u * 64u + 128u * 128u);
    EXPECT_EQ(property[0], 32u);
    EXPECT_EQ(property[1], 32u);
    EXPECT_EQ(std::vector<std::uint32_t>(property.begin() + 2, property.begin() + 2 + 1024), icon);
    EXPECT_EQ(property[2 + 1024], 64u);
    EXPECT_EQ(property[2 + 1024 + 2 + 4096], 128u);
}

TEST(PastedText, AcceptsOnlyTextTypes) {
    // UTF8_STRING is not among the protocol's predefined atoms, so its number is known only at run
    // time and pastedText takes it as an argument. The two values here just have to differ from
    // each other and from the predefined atoms used in the rows.
    constexpr std::uint32_t utf8 = 300;
    constexpr std::uint32_t incr = 301;

    struct Case {
        std::uint32_t type;
        std::string_view bytes;
        std::string text;
    };

    // The type alone decides how the bytes are read. The same function returns UTF-8 unchanged,
    // widens Latin-1 bytes above 0x7F to two bytes, and gives an empty string for other types even
    // when they carry bytes, as the ATOM row does.
    const Case cases[] = {
        {utf8, "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        {XCB_ATOM_STRING, "caf\xe9", "caf\xc3\xa9"}, // Latin-1 becomes UTF-8
        {XCB_ATOM_STRING, "plain", "plain"},
        {incr, std::string_view("\x00\x10\x00\x00", 4), ""}, // an incremental transfer
        {XCB_ATOM_ATOM, "abcd", ""},
        {XCB_ATOM_NONE, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(pastedText(c.type, utf8, c.bytes), c.text);
    }
}

TEST(Latin1FromUtf8, ConvertsUpToU00FFAndRefusesTheRest) {
    struct Case {
        std::string_view utf8;
        std::optional<std::string> latin1;
    };

    // An empty text converts to an empty text, which is a different result from nullopt, the
    // refusal. U+0080 and U+00FF are the two ends of what a two-byte form may hold here. The emoji
    // row shows that one character outside the range refuses the whole text, with no partial
    // result for the part before it.
    const Case cases[] = {
        {"plain\ttext\n", "plain\ttext\n"},
        {"", ""},
        {"caf\xc3\xa9 \xc2\xa0\xc2\x80\xc3\xbf", "caf\xe9 \xa0\x80\xff"},
        {"\xe2\x82\xac", std::nullopt},                        // the euro sign, U+20AC
        {"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80", std::nullopt}, // an emoji after Latin-1 text
        {"\xc3", std::nullopt},                                // cut short
        {"\xc3\x28", std::nullopt},                            // no continuation byte
        {"\xc1\xa9", std::nullopt},                            // an overlong form of U+0069
        {"\xe9", std::nullopt},                                // already Latin-1, so not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.utf8));
        EXPECT_EQ(latin1FromUtf8(c.utf8), c.latin1);
    }
}

TEST(KeyFromKeysym, MapsTheEdgesOfEachRange) {
    struct Case {
        std::uint32_t keysym;
        ImGuiKey key;
    };

    // Both letter cases lead to the same key, since the interface library names keys and not
    // characters. ISO_Left_Tab is the symbol Shift+Tab commonly produces, so without its row
    // Shift+Tab would not count as Tab. The None rows sit directly outside the ranges, where an
    // off-by-one comparison would turn '@' or '[' into a letter key.
    const Case cases[] = {
        {XKB_KEY_a, ImGuiKey_A},
        {XKB_KEY_z, ImGuiKey_Z},
        {XKB_KEY_A, ImGuiKey_A},
        {XKB_KEY_Z, ImGuiKey_Z},
        {XKB_KEY_0, ImGuiKey_0},
        {XKB_KEY_9, ImGuiKey_9},
        {XKB_KEY_F1, ImGuiKey_F1},
        {XKB_KEY_F12, ImGuiKey_F12},
        {XKB_KEY_ISO_Left_Tab, ImGuiKey_Tab},
        {XKB_KEY_KP_Enter, ImGuiKey_KeypadEnter},
        {XKB_KEY_Prior, ImGuiKey_PageUp},
        {XKB_KEY_Super_R, ImGuiKey_RightSuper},
        {XKB_KEY_F13, ImGuiKey_None},
        {XKB_KEY_at, ImGuiKey_None},          // just below A
        {XKB_KEY_bracketleft, ImGuiKey_None}, // just above Z
        {XKB_KEY_grave, ImGuiKey_None},       // just below a
        {XKB_KEY_udiaeresis, ImGuiKey_None},
        {XKB_KEY_NoSymbol, ImGuiKey_None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keysym);
        EXPECT_EQ(keyFromKeysym(c.keysym), c.key);
    }
}

// A window on a private server ------------------------------------------------------------------

class X11WindowTest : public ::testing::Test {
protected:
    explicit X11WindowTest(test::XvfbOptions options = {})
        : x(options),
          display("DISPLAY", x.display()) {}

    // Blocks the calling thread and handles no window events meanwhile. It suits commands that
    // talk to the server alone; one that waits for an answer from the window, such as a clipboard
    // read, needs runWhilePumping instead.
    test::ProcessResult run(const std::vector<std::string>& argv) {
        return test::runCapture(argv, {.env = {x.displayEnv()}, .timeout = test::kStepLimit});
    }

    // xprop's line for one property of window.
    std::string xprop(std::uint32_t window, const std::string& property) {
        const test::ProcessResult r = run({"xprop", "-id", std::to_string(window), property});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The "8s" format stores the text as an 8-bit string, and -set replaces the whole property, so
    // nothing of an earlier call remains. A failed ASSERT here leaves only this helper; the
    // calling test goes on.
    void setRootResources(const std::string& text) {
        const test::ProcessResult r = run(
            {"xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", text});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Must stay declared before display, whose initializer asks it for the display name. Members
    // are built in declaration order and destroyed in reverse, so the server outlives the
    // environment setting. Members of derived fixtures come later still and can open windows at
    // once.
    test::Xvfb x;
    test::ScopedEnv display;
};

// Handles the window's events until done() holds or the time runs out.
bool pumpUntil(X11Window& w,
               const std::function<bool()>& done,
               std::chrono::milliseconds timeout = test::kStepLimit) {
    // The condition is tested before the first wait, so a call whose condition already holds
    // returns true without handling an event.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The wait is cut to 10 ms because done() may depend on something that does not wake this
        // connection, such as another thread's flag or another client's connection.
        pollfd fd{.fd = xcb_get_file_descriptor(w.connection), .events = POLLIN, .revents = 0};
        ::poll(&fd, 1, 10);
        // Empties the queue before done() is asked again, so the condition may see the effect of
        // several events at once. handleEvent does not take the event over: it is freed here after
        // the call.
        while (xcb_generic_event_t* event = xcb_poll_for_event(w.connection)) {
            w.handleEvent(event);
            ::free(event);
        }
        // A broken connection brings no more events, so waiting for the deadline would be
        // pointless.
        if (xcb_connection_has_error(w.connection) != 0)
            return false;
    }
    return true;
}

// Runs a command in the background while the window answers what it asks.
test::ProcessResult
runWhilePumping(X11Window& w, const std::vector<std::string>& argv, const std::string& displayEnv) {
    // Written by the child thread and read here only after join(), so it needs no lock. The atomic
    // flag tells the pump when to stop.
    test::ProcessResult result;
    std::atomic<bool> finished{false};
    // runCapture blocks until the command ends, so it gets a thread of its own while the window's
    // events stay on the calling thread. Without this, a command that asks the window for data
    // would wait for an answer that cannot come.
    std::thread child([&] {
        result = test::runCapture(argv, {.env = {displayEnv}, .timeout = test::kStepLimit});
        finished = true;
    });
    // The child's own time-out ends it first.
    pumpUntil(
        w, [&] { return finished.load(); }, 2 * test::kStepLimit);
    // The thread holds references to result and finished, so it must be joined before they go out
    // of scope, also when the pump gave up early.
    child.join();
    return result;
}

TEST_F(X11WindowTest, WritesItsPropertiesForTheWindowManager) {
    X11Window w = openWindow();
    EXPECT_FLOAT_EQ(w.scale, 1.0f);
    EXPECT_EQ(w.width, 1180);
    EXPECT_EQ(w.height, 800);
    EXPECT_NE(w.root, 0u);
    EXPECT_TRUE(w.running);
    EXPECT_FALSE(w.focused);
    EXPECT_TRUE(w.dirty);
    // The value lies below the -1 that the cursor test passes to showCursor, so a new window
    // matches none of the indexes requested there.
    EXPECT_EQ(w.cursorIndex, -2);
    EXPECT_NE(w.xkbState, nullptr) << "Xvfb has XKB";

    EXPECT_EQ(xprop(w.window, "WM_CLASS"), "WM_CLASS(STRING) = \"corvane\", \"Corvane\"\n");
    EXPECT_EQ(xprop(w.window, "_NET_WM_NAME"), "_NET_WM_NAME(UTF8_STRING) = \"Corvane\"\n");
    EXPECT_EQ(xprop(w.window, "WM_NAME"), "WM_NAME(STRING) = \"Corvane\"\n");
    EXPECT_EQ(xprop(w.window, "_NET_WM_PID"),
              "_NET_WM_PID(CARDINAL) = " + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(xprop(w.window, "WM_PROTOCOLS"), "WM_PROTOCOLS(ATOM): protocols  WM_DELETE_WINDOW\n");
    // xprop prints only the hints whose flags are set. The exact match therefore also shows that
    // the window sets no position, maximum size or resize step.
    EXPECT_EQ(xprop(w.window, "WM_NORMAL_HINTS"),
              "WM_NORMAL_HINTS(WM_SIZE_HINTS):\n\t\tprogram specified minimum size: 960 by 640\n");
    // xprop draws the icons as text, which is long, so the test searches for the size headings and
    // a failure prints just the first 200 characters.
    const std::string icon = xprop(w.window, "_NET_WM_ICON");
    for (const char* size : {"Icon (32 x 32)", "Icon (64 x 64)", "Icon (128 x 128)"})
        EXPECT_NE(icon.find(size), std::string::npos) << size << " in\n" << icon.substr(0, 200);

    // The size is read back from the server, independent of the width and height the window object
    // keeps. The last check fixes that openWindow leaves the window unmapped; a test that needs it
    // on screen has to map it.
    const test::ProcessResult geometry = run({"xwininfo", "-id", std::to_string(w.window)});
    EXPECT_NE(geometry.out.find("Width: 1180"), std::string::npos) << geometry.out;
    EXPECT_NE(geometry.out.find("Height: 800"), std::string::npos) << geometry.out;
    EXPECT_NE(geometry.out.find("Map State: IsUnMapped"), std::string::npos) << geometry.out;
}

TEST_F(X11WindowTest, ScalesWithTheDisplaysDpi) {
    struct Case {
        const char* resources;
        float scale;
        int width, height, minWidth, minHeight;
    };

    // The 110 DPI row pins the rounding. The factor is 1.1458, so 1180 becomes 1352.1 and is
    // stored as 1352, while 800 becomes 916.7 and is stored as 917, where truncation would give
    // 916. The minimum of 960 by 640 scales the same way to 1100 by 733. The other rows come out
    // whole and could not tell the two apart.
    const Case cases[] = {
        {"Xft.dpi:\t144\n", 1.5f, 1770, 1200, 1440, 960},
        {"Xft.dpi:\t72\n", 1.0f, 1180, 800, 960, 640},
        {"Xft.dpi:\t480\n", 3.0f, 3540, 2400, 2880, 1920},
        {"Xft.dpi:\t110\n", 110.0f / 96.0f, 1352, 917, 1100, 733},
        {"Xcursor.theme: plain\n", 1.0f, 1180, 800, 960, 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources);
        // Has to come before openWindow, which reads the scale as it opens the window. The last
        // row has no DPI entry and replaces the previous text, so it also shows that the scale of
        // 110 DPI does not carry over.
        setRootResources(c.resources);
        X11Window w = openWindow();
        EXPECT_FLOAT_EQ(w.scale, c.scale);
        EXPECT_EQ(w.width, c.width);
        EXPECT_EQ(w.height, c.height);
        EXPECT_EQ(xprop(w.window, "WM_NORMAL_HINTS"),
                  "WM_NORMAL_HINTS(WM_SIZE_HINTS):\n\t\tprogram specified minimum size: " +
                      std::to_string(c.minWidth) + " by " + std::to_string(c.minHeight) + "\n");
    }
}

TEST_F(X11WindowTest, ItsCursorsAndRequestsRaiseNoXErrors) {
    X11Window w = openWindow();
    // A set drops duplicates, so equal sizes mean that no two cursors share an id. The next check
    // rules out 0, which is no valid resource.
    std::set<std::uint32_t> ids(w.cursors.begin(), w.cursors.end());
    EXPECT_EQ(ids.size(), w.cursors.size());
    EXPECT_EQ(ids.count(0u), 0u);
    EXPECT_NE(w.cursorFont, 0u);
    // Goes one step beyond 0 to kCursorCount - 1 at both ends, so an index outside the table must
    // also pass without a bad request.
    for (int index = -1; index <= kCursorCount; ++index)
        w.showCursor(index);
    // Errors of the requests above arrive as events before the reply to a later request.
    ::free(xcb_get_input_focus_reply(w.connection, xcb_get_input_focus(w.connection), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(w.connection)) {
        // XCB delivers the error of an unchecked request through the event queue with
        // response_type 0; real events have a nonzero type. The casts in the message are evaluated
        // only for such an error.
        EXPECT_NE(event->response_type, 0)
            << "X error " << int(reinterpret_cast<xcb_generic_error_t*>(event)->error_code)
            << " for request " << int(reinterpret_cast<xcb_generic_error_t*>(event)->major_code);
        ::free(event);
    }
}

TEST(X11WindowNoDisplay, OpeningThrowsTheDisplayError) {
    // Stands outside the window fixture, which would start a server and set DISPLAY. With the
    // variable absent there is no display name for the connection to use.
    test::ScopedEnv display("DISPLAY", std::nullopt);
    try {
        openWindow();
        FAIL() << "opened a window without a display";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "can't open the display");
    }
}

// Input ----------------------------------------------------------------------------------------

// The first keycode whose unshifted symbol is keysym.
xcb_keycode_t keycodeOf(xkb_keymap* keymap, xkb_keysym_t keysym) {
    // Looks at layout 0 and level 0 only, so a capital letter is not found: a test asks for the
    // small letter and adds Shift. When several keys carry the symbol, the lowest keycode is
    // returned.
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap);
         code <= xkb_keymap_max_keycode(keymap); ++code) {
        const xkb_keysym_t* syms = nullptr;
        // A keycode without symbols gives a count of 0, and syms may then point at nothing. The
        // count has to be tested before syms[0] is read.
        const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
        if (count >= 1 && syms[0] == keysym)
            return static_cast<xcb_keycode_t>(code);
    }
    // Records a failure without stopping the test. The 0 returned is below 8, the lowest keycode
    // the X protocol allows, so it cannot be taken for a real key.
    ADD_FAILURE() << "no keycode for keysym " << keysym;
    return 0;
}

// Synthetic events in the shape the server sends them.
struct Event {
    enum Kind {
        KeyPress,
        KeyRelease,
        ButtonPress,
        ButtonRelease,
        Motion,
        Leave,
        FocusIn,
        FocusOut,
        Expose,
        Configure,
        Close,
        OtherProtocol,
        Property,
        SentMotion,
        State, // the server's XKB state notification
    } kind;

    std::uint32_t detail = 0; // keysym, button or configure width; locked modifiers
    std::uint16_t state = 0;  // modifier mask; configure height; base modifiers
    std::int16_t x = 0, y = 0;
};

// Returns a pointer into storage, valid until the next call with the same array, and the caller
// must not free it. The window supplies the atoms, the keymap and the XKB numbers, which differ
// from one server or connection to the next.
xcb_generic_event_t* toXcb(const Event& e, const X11Window& w, std::array<char, 32>& storage) {
    // The array is reused for a whole list of events. Clearing it keeps a field that the next kind
    // does not set from holding the previous event's value.
    storage.fill(0);
    auto* generic = reinterpret_cast<xcb_generic_event_t*>(storage.data());
    switch (e.kind) {
    case Event::KeyPress:
    case Event::KeyRelease: {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(storage.data());
        key->response_type = e.kind == Event::KeyPress ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
        // The lookup uses the window's keymap, which stays in place even in the case that drops
        // the XKB state. The keycode therefore depends on the layout of the test server, not on a
        // fixed table.
        key->detail = keycodeOf(w.xkbKeymap, e.detail);
        key->state = e.state;
        key->event = w.window;
        break;
    }
    case Event::ButtonPress:
    case Event::ButtonRelease: {
        auto* button = reinterpret_cast<xcb_button_press_event_t*>(storage.data());
        button->response_type =
            e.kind == Event::ButtonPress ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE;
        button->detail = static_cast<xcb_button_t>(e.detail);
        button->state = e.state;
        button->event_x = e.x;
        button->event_y = e.y;
        break;
    }
    case Event::Motion:
    case Event::SentMotion: {
        auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(storage.data());
        // The top bit marks an event that came through SendEvent. The handler has to strip it
        // before comparing types, or motion sent by another client would be ignored.
        motion->response_type =
            static_cast<std::uint8_t>(XCB_MOTION_NOTIFY | (e.kind == Event::SentMotion ? 0x80 : 0));
        motion->event_x = e.x;
        motion->event_y = e.y;
        break;
    }
    case Event::Leave:
        generic->response_type = XCB_LEAVE_NOTIFY;
        break;
    case Event::FocusIn:
        generic->response_type = XCB_FOCUS_IN;
        break;
    case Event::FocusOut:
        generic->response_type = XCB_FOCUS_OUT;
        break;
    case Event::Expose:
        generic->response_type = XCB_EXPOSE;
        break;
    case Event::Configure: {
        auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(storage.data());
        configure->response_type = XCB_CONFIGURE_NOTIFY;
        configure->x = e.x;
        configure->y = e.y;
        // For this kind detail holds the width and state the height: {Configure, 1300, 900, 0, 0}
        // is a window of 1300 by 900 at the origin.
        configure->width = static_cast<std::uint16_t>(e.detail);
        configure->height = e.state;
        break;
    }
    case Event::Close:
    case Event::OtherProtocol: {
        auto* message = reinterpret_cast<xcb_client_message_event_t*>(storage.data());
        // Close requests reach a window through SendEvent, so the top bit is set here as it would
        // be on a real one.
        message->response_type = XCB_CLIENT_MESSAGE | 0x80;
        message->format = 32;
        message->type = w.atomWmProtocols;
        // Both kinds carry the same message type and differ in this word alone. A handler that
        // looked only at WM_PROTOCOLS would take the second for a close.
        message->data.data32[0] = e.kind == Event::Close ? w.atomWmDeleteWindow : w.atomTargets;
        break;
    }
    case Event::Property:
        generic->response_type = XCB_PROPERTY_NOTIFY;
        break;
    case Event::State: {
        auto* state = reinterpret_cast<xcb_xkb_state_notify_event_t*>(storage.data());
        // XKB events share one event number, which the server assigns to the extension, and
        // xkbType tells them apart. The device is the one the window recorded, so the event counts
        // as its own keyboard's.
        state->response_type = w.xkbEventBase;
        state->xkbType = XCB_XKB_STATE_NOTIFY;
        state->deviceID = static_cast<std::uint8_t>(w.xkbDevice);
        state->baseMods = static_cast<std::uint8_t>(e.state);
        state->lockedMods = static_cast<std::uint8_t>(e.detail);
        // The effective modifiers are the union of the held and the locked ones. For Caps Lock
        // alone, base is 0 and both the locked and the effective mask hold the Lock bit.
        state->mods = static_cast<std::uint8_t>(e.state | e.detail);
        break;
    }
    }
    return generic;
}

// A null pointer stands for a variable that is not set, and an empty string is passed over in the
// same way. When none of the three has a value, the result is "C".
TEST(ComposeLocale, TakesTheFirstOfLcAllLcCtypeAndLangThatIsSet) {
    EXPECT_EQ(composeLocale("fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8"), "fr_FR.UTF-8");
    EXPECT_EQ(composeLocale("", "de_DE.UTF-8", "en_US.UTF-8"), "de_DE.UTF-8");
    EXPECT_EQ(composeLocale(nullptr, "", "en_US.UTF-8"), "en_US.UTF-8");
    EXPECT_EQ(composeLocale(nullptr, nullptr, ""), "C");
}

// Key presses through a French keymap and a small Compose table, each press typing what
// typedText gives; a press is a level-one keysym, or Shift held with one.
TEST(TypedText, DeadKeysAndComposeSequencesGiveTheirText) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    ASSERT_NE(context, nullptr);
    // The ralt option puts the Compose key on right Alt at level one, where keycodeOf can find it.
    // The French layout also has the dead circumflex and the apostrophe unshifted, which a US
    // layout does not offer in full.
    const xkb_rule_names names{.rules = "evdev",
                               .model = "pc105",
                               .layout = "fr",
                               .variant = "",
                               .options = "compose:ralt"};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(keymap, nullptr);
    // The table is given as text, so the results do not depend on the Compose files or the locale
    // of the machine. It holds just two sequences, which makes dead circumflex followed by z a
    // sure mismatch.
    const std::string table = "<dead_circumflex> <e> : \"\xc3\xaa\"\n"
                              "<Multi_key> <apostrophe> <E> : \"\xc3\x89\"\n";
    xkb_compose_table* compose =
        xkb_compose_table_new_from_buffer(context, table.data(), table.size(), "C",
                                          XKB_COMPOSE_FORMAT_TEXT_V1, XKB_COMPOSE_COMPILE_NO_FLAGS);
    ASSERT_NE(compose, nullptr);

    struct Case {
        const char* name;
        std::vector<xkb_keysym_t> presses;
        std::string typed;
        bool withTable = true;
    };

    const Case cases[] = {
        {"keys outside a sequence", {XKB_KEY_a, XKB_KEY_z}, "az"},
        {"dead circumflex then e",
         {XKB_KEY_dead_circumflex, XKB_KEY_e, XKB_KEY_a},
         "\xc3\xaa"
         "a"},
        // Shift is a modifier: the table ignores it inside the sequence.
        {"Compose, apostrophe, Shift and e",
         {XKB_KEY_Multi_key, XKB_KEY_apostrophe, XKB_KEY_Shift_L, XKB_KEY_e},
         "\xc3\x89"},
        {"a sequence that matches nothing gives nothing",
         {XKB_KEY_dead_circumflex, XKB_KEY_z, XKB_KEY_a},
         "a"},
        {"without a table the dead key types nothing and e stays e",
         {XKB_KEY_dead_circumflex, XKB_KEY_e},
         "e",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New key and compose states for each row: a Shift left down or a half-finished sequence
        // must not reach the next one.
        xkb_state* state = xkb_state_new(keymap);
        xkb_compose_state* composing =
            c.withTable ? xkb_compose_state_new(compose, XKB_COMPOSE_STATE_NO_FLAGS) : nullptr;
        std::string typed;
        for (const xkb_keysym_t keysym : c.presses) {
            const xkb_keycode_t key = keycodeOf(keymap, keysym);
            // The text is asked for before the press is applied, since a key is translated by the
            // modifiers in force before it. In the Compose row Shift types nothing, is then put
            // down, and the following e is read as E, which completes the sequence and gives the
            // accented capital.
            typed += typedText(state, composing, key);
            xkb_state_update_key(state, key, XKB_KEY_DOWN);
            // Shift stays down so that it affects the next key. Other keys are released at once,
            // or a modifier such as right Alt could stay active for the rest of the row.
            if (keysym != XKB_KEY_Shift_L)
                xkb_state_update_key(state, key, XKB_KEY_UP);
        }
        EXPECT_EQ(typed, c.typed);
        if (composing != nullptr)
            xkb_compose_state_unref(composing);
        xkb_state_unref(state);
    }
    xkb_compose_table_unref(compose);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
}

// What the interface library made of the input, gathered over a few frames.
struct Seen {
    std::set<int> keysDown; // held in the last frame
    std::set<int> keysPressed;
    std::set<int> buttonsPressed;
    bool shift = false, ctrl = false, alt = false, super = false; // ever held
    std::string text;
    float wheelX = 0, wheelY = 0;
    // Holds the last frame's position, as mouseValid does, while the wheel values above are sums
    // over the frames.
    ImVec2 mouse{0, 0};
    bool mouseValid = false;
    bool focusLost = false; // in any frame
};

// Seen records these keys only. A check that some other key is not down would pass without testing
// anything, so a new case has to add its key here.
constexpr int kKeysWatched[] = {ImGuiKey_A,         ImGuiKey_C,          ImGuiKey_Enter,
                                ImGuiKey_LeftShift, ImGuiKey_LeftCtrl,   ImGuiKey_LeftAlt,
                                ImGuiKey_F5,        ImGuiKey_KeypadEnter};

Seen runFrames(test::HeadlessUi& ui) {
    Seen seen;
    // The library trickles queued input over frames, about one change of a kind per frame.
    for (int frame = 0; frame < 8; ++frame) {
        // The state is read inside the frame because much of it lasts no longer: presses and
        // clicks are reported for one frame, and the typed characters are dropped when it ends.
        ui.frame([&] {
            const ImGuiIO& io = ImGui::GetIO();
            // Cleared in each frame, so the last frame's keys remain. The sets of pressed keys and
            // buttons, the text and the modifier flags build up over the run, which lets a key be
            // seen as pressed and yet no longer down.
            seen.keysDown.clear();
            for (int key : kKeysWatched) {
                if (ImGui::IsKeyDown(static_cast<ImGuiKey>(key)))
                    seen.keysDown.insert(key);
                if (ImGui::IsKeyPressed(static_cast<ImGuiKey>(key), false))
                    seen.keysPressed.insert(key);
            }
            for (int button = 0; button < 3; ++button)
                if (ImGui::IsMouseClicked(button))
                    seen.buttonsPressed.insert(button);
            seen.shift |= io.KeyShift;
            seen.ctrl |= io.KeyCtrl;
            seen.alt |= io.KeyAlt;
            seen.super |= io.KeySuper;
            for (const ImWchar c : io.InputQueueCharacters)
                seen.text.push_back(static_cast<char>(c)); // the cases type ASCII only
            // The library resets the wheel for each frame, so one step shows up in a single frame
            // and has to be added up.
            seen.wheelX += io.MouseWheelH;
            seen.wheelY += io.MouseWheel;
            seen.mouse = io.MousePos;
            seen.mouseValid = ImGui::IsMousePosValid();
            seen.focusLost |= io.AppFocusLost; // true only in the frame that takes the loss
        });
    }
    return seen;
}

TEST_F(X11WindowTest, EventsReachTheInterfaceLibrary) {
    using E = Event;

    struct Case {
        const char* name;
        std::vector<Event> events;
        std::function<void(const Seen&, const X11Window&)> check;
        // What the window's dirty flag should be once the events are handled and before frames
        // run.
        bool dirty = true;
        bool withoutKeymap = false;
    };

    // The modifier mask inside a key event is not what selects the letter. The two rows that
    // expect a capital send a State event first, as the server would, and the key is translated by
    // the state it leaves. The row without a keymap shows the other side: there the modifiers come
    // from the key event's own mask.
    const Case cases[] = {
        {"ctrl+c is a shortcut, no text",
         {{E::KeyPress, XKB_KEY_Control_L}, {E::KeyPress, XKB_KEY_c, XCB_MOD_MASK_CONTROL}},
         [](const Seen& s, const X11Window&) {
             EXPECT_TRUE(s.ctrl);
             EXPECT_TRUE(s.keysDown.count(ImGuiKey_C));
             EXPECT_TRUE(s.keysDown.count(ImGuiKey_LeftCtrl));
             // The letter would type "c" by itself. Held Ctrl must suppress the text, or a copy
             // shortcut would also write into a text field.
             EXPECT_EQ(s.text, "");
         }},
        {"shift+a types the keymap's capital",
         {{E::KeyPress, XKB_KEY_Shift_L},
          {E::State, 0, XCB_MOD_MASK_SHIFT},
          {E::KeyPress, XKB_KEY_a, XCB_MOD_MASK_SHIFT}},
         [](const Seen& s, const X11Window&) {
             EXPECT_TRUE(s.shift);
             EXPECT_TRUE(s.keysDown.count(ImGuiKey_A));
             EXPECT_TRUE(s.keysDown.count(ImGuiKey_LeftShift));
             EXPECT_EQ(s.text, "A");
         }},
        {"a Caps Lock the server reports, set by any client, types capitals",
         {{E::State, XCB_MOD_MASK_LOCK, 0}, {E::KeyPress, XKB_KEY_a, XCB_MOD_MASK_LOCK}},
         [](const Seen& s, const X11Window&) { EXPECT_EQ(s.text, "A"); }},
        {"alt+a still types",
         {{E::KeyPress, XKB_KEY_Alt_L}, {E::KeyPress, XKB_KEY_a, XCB_MOD_MASK_1}},
         [](const Seen& s, const X11Window&) {
             EXPECT_TRUE(s.alt);
             EXPECT_TRUE(s.keysDown.count(ImGuiKey_A));
             EXPECT_EQ(s.text, "a");
         }},
        {"a release types nothing and lets go of the key",
         {{E::KeyPress, XKB_KEY_a}, {E::KeyRelease, XKB_KEY_a}},
         [](const Seen& s, const X11Window&) {
             EXPECT_TRUE(s.keysPressed.count(ImGuiKey_A));
             EXPECT_FALSE(s.keysDown.count(ImGuiKey_A));
             EXPECT_EQ(s.text, "a");
         }},
        {"return and F5 are keys without text",
         {{E::KeyPress, XKB_KEY_Return}, {E::KeyPress, XKB_KEY_F5}},
         [](const Seen& s, const X11Window&) {
             EXPECT_TRUE(s.keysDown.count(ImGuiKey_Enter));
             EXPECT_TRUE(s.keysDown.count(ImGuiKey_F5));
             EXPECT_EQ(s.text, "");
         }},
        {"without a keymap only modifiers arrive",
         {{E::KeyPress, XKB_KEY_a, XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4}},
         [](const Seen& s, const X11Window&) {
             EXPECT_TRUE(s.shift);
             EXPECT_TRUE(s.super);
             EXPECT_FALSE(s.keysPressed.count(ImGuiKey_A));
             EXPECT_EQ(s.text, "");
         },
         true,
         true},
        {"buttons 1, 3 and 2 are left, right and middle",
         {{E::ButtonPress, 1, 0, 5, 6},
          {E::ButtonRelease, 1, 0, 5, 6},
          {E::ButtonPress, 3, 0, 5, 6},
          {E::ButtonRelease, 3, 0, 5, 6},
          {E::ButtonPress, 2, 0, 7, 8}},
         [](const Seen& s, const X11Window&) {
             // The numbering differs: X counts left, middle, right as 1, 2, 3, while the library
             // uses 0 for left, 1 for right and 2 for middle. Buttons 2 and 3 therefore change
             // places.
             EXPECT_EQ(s.buttonsPressed, (std::set<int>{0, 1, 2}));
             EXPECT_EQ(s.mouse, ImVec2(7, 8));
         }},
        {"a wheel step counts on press only",
         {{E::ButtonPress, 4}, {E::ButtonRelease, 4}, {E::ButtonPress, 7}, {E::ButtonRelease, 7}},
         [](const Seen& s, const X11Window&) {
             // X reports a wheel step as a press and release of buttons 4 to 7. Counting both
             // would give 2 here. Button 7 scrolls right, which the library expresses as a
             // negative horizontal value.
             EXPECT_FLOAT_EQ(s.wheelY, 1.0f);
             EXPECT_FLOAT_EQ(s.wheelX, -1.0f);
             EXPECT_TRUE(s.buttonsPressed.empty());
         }},
        {"buttons beyond 7 add nothing but the position",
         {{E::ButtonPress, 8, 0, 3, 4}, {E::ButtonPress, 9, 0, 3, 4}},
         [](const Seen& s, const X11Window&) {
             EXPECT_TRUE(s.buttonsPressed.empty());
             EXPECT_FLOAT_EQ(s.wheelX + s.wheelY, 0.0f);
             EXPECT_EQ(s.mouse, ImVec2(3, 4));
         }},
        {"motion, also when sent by another client",
         {{E::Motion, 0, 0, 10, 20}, {E::SentMotion, 0, 0, 30, 40}},
         [](const Seen& s, const X11Window&) { EXPECT_EQ(s.mouse, ImVec2(30, 40)); }},
        {"leaving the window takes the mouse away",
         {{E::Motion, 0, 0, 10, 20}, {E::Leave}},
         [](const Seen& s, const X11Window&) { EXPECT_FALSE(s.mouseValid); }},
        {"focus in",
         {{E::FocusIn}},
         [](const Seen& s, const X11Window& w) {
             EXPECT_TRUE(w.focused);
             EXPECT_FALSE(s.focusLost);
         }},
        {"focus out lets go of held keys",
         {{E::FocusIn}, {E::KeyPress, XKB_KEY_a}, {E::FocusOut}},
         [](const Seen& s, const X11Window& w) {
             // No release is sent for the key. It goes up through the focus loss alone, which
             // matters because a key released over another window is not reported to this one.
             EXPECT_FALSE(w.focused);
             EXPECT_TRUE(s.focusLost);
             EXPECT_FALSE(s.keysDown.count(ImGuiKey_A));
         }},
        {"exposure needs a frame", {{E::Expose}}, [](const Seen&, const X11Window&) {}},
        {"a new size is stored",
         {{E::Configure, 1300, 900, 0, 0}},
         [](const Seen&, const X11Window& w) {
             EXPECT_EQ(w.width, 1300);
             EXPECT_EQ(w.height, 900);
         }},
        {"a move alone changes nothing",
         {{E::Configure, 1180, 800, 40, 50}},
         [](const Seen&, const X11Window& w) {
             // The event repeats the size the window already has, with another position. That must
             // leave dirty at false, or dragging the window would redraw it without need.
             EXPECT_EQ(w.width, 1180);
             EXPECT_EQ(w.height, 800);
         },
         false},
        {"the close request ends the loop without a frame",
         {{E::Close}},
         [](const Seen&, const X11Window& w) { EXPECT_FALSE(w.running); },
         false},
        {"another protocol message is not a close",
         {{E::OtherProtocol}, {E::Property}},
         [](const Seen&, const X11Window& w) { EXPECT_TRUE(w.running); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X11Window w = openWindow();
        ASSERT_NE(w.xkbState, nullptr);
        // Drops the state and nulls the pointer, so the handler takes its path without a keymap
        // and the released state is not used again. The keymap itself is kept because toXcb needs
        // it to find keycodes.
        if (c.withoutKeymap) {
            xkb_state_unref(w.xkbState);
            w.xkbState = nullptr;
        }
        // Created after the window and so destroyed before it, which keeps the UserData pointer
        // valid for the life of the interface context.
        test::HeadlessUi ui;
        ImGui::GetIO().UserData = &w;
        ui.frame(nullptr); // a first frame, so focus changes have something to change
        // A new window starts dirty. Without this reset the rows that expect false would fail
        // whatever their events did.
        w.dirty = false;
        std::array<char, 32> storage{};
        for (const Event& e : c.events)
            w.handleEvent(toXcb(e, w, storage));
        // Checked before runFrames, so the flag reflects the events alone.
        EXPECT_EQ(w.dirty, c.dirty);
        c.check(runFrames(ui), w);
    }
}

// Clipboard ----------------------------------------------------------------------------------

class ClipboardTest : public X11WindowTest {
protected:
    void SetUp() override {
        // The clipboard functions find their window through UserData: the tests pass null as the
        // argument, so there is no other way to it. SetUp runs after the members are built, when
        // the interface context exists.
        ImGui::GetIO().UserData = &w;
        ImGui::GetPlatformIO().Platform_GetClipboardTextFn = getClipboardText;
        ImGui::GetPlatformIO().Platform_SetClipboardTextFn = setClipboardText;
    }

    // The window owns the selection and has to answer xclip's request itself, so its events must
    // be handled while xclip runs.
    std::string xclipOut(const std::string& target) {
        return runWhilePumping(w, {"xclip", "-selection", "clipboard", "-o", "-t", target},
                               x.displayEnv())
            .out;
    }

    // Waits for a reply, and the server handles one connection's requests in order. A call
    // therefore also confirms that an earlier change of ownership by this window has arrived. 0
    // means that nobody owns the selection, or that no reply came.
    std::uint32_t owner() {
        XcbReply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
            w.connection, xcb_get_selection_owner(w.connection, w.atomClipboard), nullptr));
        return reply ? reply->owner : 0;
    }

    // Opened while the fixture is built, after the base class has started the server and set
    // DISPLAY. The interface follows it and is destroyed first.
    X11Window w = openWindow();
    test::HeadlessUi ui;
};

TEST_F(ClipboardTest, CopiedTextReachesOtherClients) {
    setClipboardText(nullptr, "gr\xc3\xbc\xc3\x9f dich");
    ASSERT_EQ(owner(), w.window);
    EXPECT_EQ(xclipOut("UTF8_STRING"), "gr\xc3\xbc\xc3\x9f dich");
    EXPECT_EQ(xclipOut("TARGETS"), "TARGETS\nUTF8_STRING\nSTRING\n");
    const test::ProcessResult refused = runWhilePumping(
        w, {"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, x.displayEnv());
    EXPECT_NE(refused.status, 0) << "a target the window does not offer is refused";
    EXPECT_EQ(refused.out, "");

    // STRING is Latin-1: the text converted, or refused when Latin-1 cannot hold it.
    EXPECT_EQ(xclipOut("STRING"), "gr\xfc\xdf dich");
    // The euro sign has no place in Latin-1, so STRING has to be refused while UTF8_STRING still
    // delivers the text. The refusal concerns one request, not the ownership.
    setClipboardText(nullptr, "5 \xe2\x82\xac");
    const test::ProcessResult noLatin1 = runWhilePumping(
        w, {"xclip", "-selection", "clipboard", "-o", "-t", "STRING"}, x.displayEnv());
    EXPECT_NE(noLatin1.status, 0);
    EXPECT_EQ(noLatin1.out, "");
    EXPECT_EQ(xclipOut("UTF8_STRING"), "5 \xe2\x82\xac");
    setClipboardText(nullptr, "gr\xc3\xbc\xc3\x9f dich");

    // Pasting its own text takes no round trip through the server.
    EXPECT_EQ(getClipboardText(nullptr), w.clipboardText.c_str());
    EXPECT_EQ(ImGui::GetClipboardText(), std::string("gr\xc3\xbc\xc3\x9f dich"));
}

TEST_F(ClipboardTest, PastesFromAnotherOwnerAndLetsGoOfItsOwnText) {
    // The window takes the clipboard first, so that it has something to lose when xclip claims it.
    setClipboardText(nullptr, "mine");
    test::TempDir dir;
    test::writeFile(dir / "text", "from xclip \xe2\x9c\x93");
    // With -quiet xclip stays in the foreground, so the ChildProcess object still refers to the
    // process that owns the selection.
    test::ChildProcess xclip(
        {"xclip", "-selection", "clipboard", "-i", "-quiet", (dir / "text").string()},
        {x.displayEnv()});
    ASSERT_TRUE(pumpUntil(w, [&] { return owner() != 0 && owner() != w.window; }))
        << "xclip did not take the clipboard";
    // A second wait is needed because the server changes the owner before the window has handled
    // the notice about it. Once the text is empty, the paste below cannot come from the window's
    // own copy.
    ASSERT_TRUE(pumpUntil(w, [&] { return w.clipboardText.empty(); }))
        << "the window kept offering its text after losing the selection";
    EXPECT_EQ(std::string(getClipboardText(nullptr)), "from xclip \xe2\x9c\x93");
}

TEST_F(ClipboardTest, AnEmptyClipboardPastesNothing) {
    // Makes sure the empty result comes from a clipboard without an owner.
    ASSERT_EQ(owner(), 0u);
    EXPECT_EQ(std::string(getClipboardText(nullptr)), "");
}

// Another client that owns CLIPBOARD and answers one request as told (or never).
class ScriptedOwner {
public:
    struct Answer {
        std::uint32_t type = 0; // 0: refuse (property None)
        // Bits per unit, as in a window property: 8 for text, 32 for the incremental case. It has
        // to be 8, 16 or 32, since the unit count is found by dividing by format / 8.
        std::uint8_t format = 8;
        std::string bytes;
    };

    // Without a script the object takes the clipboard and starts no thread, so requests stay
    // unanswered. It has its own connection and so counts as a separate client for the server.
    explicit ScriptedOwner(std::optional<Answer> script) : answer(std::move(script)) {
        connection.reset(xcb_connect(nullptr, nullptr));
        if (xcb_connection_has_error(connection.get()) != 0)
            throw std::runtime_error("the scripted owner cannot connect");
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c())).data;
        window = xcb_generate_id(c());
        xcb_create_window(c(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        clipboard = atom("CLIPBOARD");
        // The reply awaited next shows that the server has processed this request. When the
        // constructor returns, the ownership is in place. The thread starts after that, when the
        // fields it reads are set.
        xcb_set_selection_owner(c(), window, clipboard, XCB_CURRENT_TIME);
        ::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
        if (this->answer)
            server = std::thread([this] { answerOne(); });
    }

    ~ScriptedOwner() {
        // Set before the join, or the destructor would wait for the thread's deadline. The loop
        // looks at the flag again after a wait of at most 10 ms, and the join keeps the thread
        // from using a connection that is being closed.
        stop = true;
        if (server.joinable())
            server.join();
    }

    // Creates the atom if the server does not have it yet. A name has the same number for all
    // clients of one server, so a value found on one connection can be used on another.
    std::uint32_t atom(const char* name) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c(), xcb_intern_atom(c(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : 0;
    }

    // Sends w a close request, as its window manager would, and waits until the server has it.
    void sendClose(const X11Window& w) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = w.window;
        message.type = w.atomWmProtocols;
        message.data.data32[0] = w.atomWmDeleteWindow;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever events that client has selected.
        xcb_send_event(c(), 0, w.window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        ::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
    }

    // Asks owner for CLIPBOARD as UTF8_STRING the way clients from before the conventions
    // did, naming no property, and returns the property named in the answer and its bytes.
    std::pair<std::uint32_t, std::string> convertWithoutProperty(X11Window& owner) {
        const std::uint32_t utf8 = atom("UTF8_STRING");
        xcb_convert_selection(c(), window, clipboard, utf8, XCB_ATOM_NONE, XCB_CURRENT_TIME);
        // The loop below only polls, and polling does not send buffered requests. Without the
        // flush the request could stay in this process.
        xcb_flush(c());
        std::pair<std::uint32_t, std::string> result{XCB_ATOM_NONE, ""};
        // Two connections are served on this thread: pumpUntil handles the owner's events, and the
        // condition looks for the answer on this object's connection, one event per round.
        const bool notified = pumpUntil(owner, [&] {
            XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(c()));
            // The answer comes through SendEvent, so the top bit has to be masked off before the
            // types are compared.
            if (!event || (event->response_type & 0x7F) != XCB_SELECTION_NOTIFY)
                return false;
            result.first =
                reinterpret_cast<const xcb_selection_notify_event_t*>(event.get())->property;
            return true;
        });
        EXPECT_TRUE(notified) << "the owner never answered";
        if (result.first != XCB_ATOM_NONE) {
            // The length counts 32-bit units, so up to 4096 bytes are read. The 1 asks the server
            // to delete the property after the read, as a requestor is expected to do.
            XcbReply<xcb_get_property_reply_t> value(xcb_get_property_reply(
                c(), xcb_get_property(c(), 1, window, result.first, utf8, 0, 1024), nullptr));
            if (value)
                result.second.assign(
                    static_cast<const char*>(xcb_get_property_value(value.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(value.get())));
        }
        return result;
    }

    std::atomic<bool> answered{false};

private:
    xcb_connection_t* c() const { return connection.get(); }

    void answerOne() {
        // The deadline ends the thread even if no request comes and the object is not destroyed
        // for a long time.
        const auto deadline = std::chrono::steady_clock::now() + test::kStepLimit;
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{.fd = xcb_get_file_descriptor(c()), .events = POLLIN, .revents = 0};
            ::poll(&fd, 1, 10);
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
                // Takes the event over, so it is freed on the continue, on the return and at the
                // end of the round alike.
                XcbReply<xcb_generic_event_t> event(raw);
                if ((event->response_type & 0x7F) != XCB_SELECTION_REQUEST)
                    continue;
                const auto& request =
                    *reinterpret_cast<const xcb_selection_request_event_t*>(event.get());
                // Zeroed, so property is None unless the branch below sets it. Sent like that, the
                // notification is a refusal.
                xcb_selection_notify_event_t notify{};
                notify.response_type = XCB_SELECTION_NOTIFY;
                notify.requestor = request.requestor;
                notify.selection = request.selection;
                notify.target = request.target;
                if (answer->type != 0) {
                    // The server counts units, not bytes. Five bytes of text in format 8 are 5
                    // units; the 4 bytes of the incremental answer in format 32 are 1.
                    const std::uint32_t units =
                        static_cast<std::uint32_t>(answer->bytes.size() / (answer->format / 8));
                    // The data must be in place before the notification goes out, since the
                    // requestor reads the property as soon as it is told. Both requests use one
                    // connection, which keeps their order.
                    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor,
                                        request.property, answer->type, answer->format, units,
                                        answer->bytes.data());
                    notify.property = request.property;
                }
                answered = true; // before the window can see the answer
                xcb_send_event(c(), 0, request.requestor, 0,
                               reinterpret_cast<const char*>(&notify));
                xcb_flush(c());
                // Ends the thread after one answer. A second request to the same object would wait
                // in vain.
                return;
            }
        }
    }

    std::optional<Answer> answer;
    XcbConnection connection;
    std::uint32_t window = 0;
    std::uint32_t clipboard = 0;
    std::atomic<bool> stop{false};
    // Started in the constructor's body, once the fields it uses are filled in, and joined in the
    // destructor before they are destroyed.
    std::thread server;
};

TEST_F(ClipboardTest, PastesOnlyTextAnswers) {
    struct Case {
        const char* name;
        // A function and not a value, because some answers contain atoms whose numbers come from
        // the running server.
        std::function<ScriptedOwner::Answer(ScriptedOwner&)> answer;
        std::string pasted;
    };

    const Case cases[] = {
        {"UTF8_STRING",
         [](ScriptedOwner& o) {
             return ScriptedOwner::Answer{o.atom("UTF8_STRING"), 8, "\xc3\xa9t\xc3\xa9"};
         },
         "\xc3\xa9t\xc3\xa9"},
        {"STRING, Latin-1",
         [](ScriptedOwner&) {
             return ScriptedOwner::Answer{XCB_ATOM_STRING, 8, "\xe9t\xe9"};
         },
         "\xc3\xa9t\xc3\xa9"},
        {"an incremental transfer",
         [](ScriptedOwner& o) {
             return ScriptedOwner::Answer{o.atom("INCR"), 32, std::string("\0\0\x10\0", 4)};
         },
         ""},
        {"a refusal", [](ScriptedOwner&) { return ScriptedOwner::Answer{}; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The atoms are interned on a connection of their own before the owner starts.
        ScriptedOwner probe(std::nullopt);
        // The probe owns the clipboard for a moment, and the owner built next takes it over. The
        // probe has no thread, so it cannot answer in the owner's place.
        const ScriptedOwner::Answer answer = c.answer(probe);
        ScriptedOwner owner(answer);
        // The local variable hides the fixture's method, hence this->. If the window still owned
        // the clipboard, the paste would return its own text and ask nobody.
        ASSERT_NE(this->owner(), w.window);
        EXPECT_EQ(std::string(getClipboardText(nullptr)), c.pasted);
        // Two rows expect an empty paste, which a request that ran out of time would give as well.
        // The flag shows that the owner did answer.
        EXPECT_TRUE(owner.answered);
    }
}

TEST_F(ClipboardTest, AnOwnerThatNeverAnswersGivesAnEmptyPasteAndInputKeepsFlowing) {
    ScriptedOwner silent(std::nullopt);
    // Already queued for the window when the paste starts: the wait must still handle it.
    silent.sendClose(w);
    // Text left from an earlier paste. It must not be returned when the new request brings
    // nothing.
    w.receivedText = "stale";
    EXPECT_EQ(std::string(getClipboardText(nullptr)), "");
    EXPECT_FALSE(w.running) << "the event that arrived during the wait was not handled";
}

TEST_F(ClipboardTest, ARequestWithoutAPropertyGetsTheTextInTheTargetsProperty) {
    ScriptedOwner requestor(std::nullopt); // owns CLIPBOARD until the window takes it
    setClipboardText(nullptr, "old client");
    ASSERT_EQ(owner(), w.window); // a round trip: the server has taken the ownership
    const auto [property, bytes] = requestor.convertWithoutProperty(w);
    // A request that names no property is answered in one named after its target. The property
    // returned must therefore be the UTF8_STRING atom, not None, which would read as a refusal.
    EXPECT_EQ(property, requestor.atom("UTF8_STRING"));
    EXPECT_EQ(bytes, "old client");
}

// Window manager -------------------------------------------------------------------------------

class X11WindowManagedTest : public X11WindowTest {
protected:
    X11WindowManagedTest() : X11WindowTest({.windowManager = true}) {}

    // Maps w and has openbox give it the input focus.
    void mapAndFocus(X11Window& w) {
        xcb_map_window(w.connection, w.window);
        // The request has to leave this process before activateWindow runs, as that works through
        // the display name and not through this connection.
        xcb_flush(w.connection);
        ASSERT_TRUE(test::activateWindow(x.display(), w.window));
        ASSERT_TRUE(pumpUntil(w, [&] { return w.focused; })) << "openbox never focused the window";
    }
};

TEST_F(X11WindowManagedTest, TheWindowManagersCloseRequestEndsTheLoop) {
    X11Window w = openWindow();
    test::HeadlessUi ui;
    ImGui::GetIO().UserData = &w;
    mapAndFocus(w);
    // An ASSERT that fails in mapAndFocus returns from that helper only, so the test has to stop
    // itself.
    if (HasFatalFailure())
        return;

    // openbox closes the focused window on Alt+F4 by asking it with WM_DELETE_WINDOW.
    const test::ProcessResult close = run({"xdotool", "key", "alt+F4"});
    ASSERT_EQ(close.status, 0) << close.err;
    // The key was sent with nobody handling events, so the close request may already be waiting.
    // It takes effect when it is pumped here.
    EXPECT_TRUE(pumpUntil(w, [&] { return !w.running; }))
        << "no close request arrived from openbox";
}

// The text characters waiting in the library's input queue, as UTF-8.
std::string queuedText() {
    std::string text;
    for (const ImGuiInputEvent& event : ImGui::GetCurrentContext()->InputEventsQueue) {
        if (event.Type != ImGuiInputEventType_Text)
            continue;
        // Room for the four bytes of the longest UTF-8 form and the terminator, so it can be
        // appended as a C string.
        char utf8[5] = {};
        ImTextCharToUtf8(utf8, event.Text.Char);
        text += utf8;
    }
    return text;
}

TEST_F(X11WindowManagedTest, KeysFollowALayoutSwitchAndKeysRemappedForAMoment) {
    X11Window w = openWindow();
    ASSERT_NE(w.xkbState, nullptr);
    test::HeadlessUi ui;
    ImGui::GetIO().UserData = &w;
    mapAndFocus(w);
    if (HasFatalFailure())
        return;

    // On the German layout Z and Y swap places and "-" sits where "/" is on the US one: keys
    // read by the old keymap would give "yz/". xdotool types by the server's layout.
    const test::ProcessResult layout = runWhilePumping(w, {"setxkbmap", "de"}, x.displayEnv());
    ASSERT_EQ(layout.status, 0) << layout.err;
    const test::ProcessResult moved =
        runWhilePumping(w, {"xdotool", "type", "--delay", "2", "zy-"}, x.displayEnv());
    ASSERT_EQ(moved.status, 0) << moved.err;
    // xdotool may exit before the window has handled the last key, so the test pumps on until the
    // three bytes are there.
    EXPECT_TRUE(pumpUntil(
        w, [&] { return queuedText().size() >= 3; }, 5s))
        << queuedText();
    EXPECT_EQ(queuedText(), "zy-");

    // Characters the layout lacks: xdotool binds each to a spare keycode just before its key
    // events and binds the next character to it a few milliseconds later. The keymap can only
    // be read as it is now, so a window that reads it later than that translates the key by
    // the next binding: the delay leaves the window time to answer on a loaded machine.
    ImGui::GetIO().ClearInputKeys();
    // Without this the three characters from before would count towards the five bytes awaited
    // below and stand in front of the expected text.
    ImGui::GetCurrentContext()->InputEventsQueue.clear();
    const test::ProcessResult remapped = runWhilePumping(
        w, {"xdotool", "type", "--delay", "100", "\xc3\xa9\xe2\x98\x95"}, x.displayEnv());
    ASSERT_EQ(remapped.status, 0) << remapped.err;
    // The text is two characters but five bytes: two for the accented letter and three for the
    // symbol. The size compared is that of the UTF-8 string.
    EXPECT_TRUE(pumpUntil(
        w, [&] { return queuedText().size() >= 5; }, 5s))
        << queuedText();
    EXPECT_EQ(queuedText(), "\xc3\xa9\xe2\x98\x95");
}

} // namespace
} // namespace corvane

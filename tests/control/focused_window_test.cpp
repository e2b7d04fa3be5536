/*
 * Checks how the focused X11 window is traced to a process, a title and a class. Two parsers are
 * fed raw bytes directly. The detection tests start a private X server, point DISPLAY at it, let a
 * child process create a window with chosen properties, and compare what detectFocusedWindowX11
 * returns with that child. The process id comes from the window's own property if that is usable
 * and otherwise from the server's X-Resource extension, so several tests take away one source or
 * both.
 */
#include "control/focused_window.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvane {
namespace {

using test::PipedChild;
using test::ScopedEnv;
using test::Xvfb;

TEST(WmClassFromBytes, TakesTheClassPart) {
    using namespace std::string_literals;
    using namespace std::string_view_literals;

    struct Case {
        std::string_view bytes;
        const char* wmClass;
    };

    // The property holds the instance name, a NUL, the class and a closing NUL. Without any NUL
    // the whole value is the class; with nothing after the first NUL the class is empty. The sv
    // suffix keeps the NULs, where a plain literal would stop at the first.
    const Case cases[] = {
        {"steam_app_42\0Game\0"sv, "Game"},   {"whole"sv, "whole"}, {"instance\0"sv, ""},
        {"instance\0Class\0\0\0"sv, "Class"}, {""sv, ""},           {"\0"sv, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        EXPECT_EQ(wmClassFromBytes(c.bytes), std::string(c.wmClass));
    }
    EXPECT_EQ(wmClassFromBytes("a\0b\0c"sv), "b\0c"s) << "inner NULs of the class stay";
}

// One client id entry as the server sends it: client, mask, byte length, values.
std::vector<std::uint8_t>
clientId(std::uint32_t mask, std::vector<std::uint32_t> values, std::uint32_t length = ~0u) {
    // The default stands for the true length, 4 bytes for each value. Passing another number
    // builds an entry whose length field contradicts its content.
    if (length == ~0u)
        length = static_cast<std::uint32_t>(values.size() * 4);
    std::vector<std::uint32_t> words = {0x00400000, mask, length};
    words.insert(words.end(), values.begin(), values.end());
    // The words are copied in the byte order of the machine, so an entry with one value takes 16
    // bytes: a header of 12 and the value.
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(PidFromClientIds, FirstLocalPidWithinTheReply) {
    // Mask 2 marks an entry that holds a process id, mask 1 one that identifies the client by its
    // X id alone.
    const std::vector<std::uint8_t> pidOnly = clientId(2, {4321});
    const std::vector<std::uint8_t> xidThenPid = join({clientId(1, {}), clientId(2, {777, 1})});
    const std::vector<std::uint8_t> emptyPid = join({clientId(2, {}), clientId(2, {55})});
    const std::vector<std::uint8_t> runsPast = clientId(2, {99}, 400);

    // bytes is a reference, so the vectors above have to outlive the table.
    struct Case {
        const char* what;
        const std::vector<std::uint8_t>& bytes;
        std::size_t size;
        std::uint32_t count;
        std::int32_t pid;
    };

    // Neither count nor length may be trusted beyond size. One entry is 16 bytes: 8 cut the
    // header, 14 cut the value, and a length of 400 points past the end, so all three give 0. A
    // count of 5 does no harm, because the first entry already has the answer. Of the two values
    // 777 and 1, the first is taken.
    const Case cases[] = {
        {"one pid", pidOnly, pidOnly.size(), 1, 4321},
        {"pid after a client xid", xidThenPid, xidThenPid.size(), 2, 777},
        {"pid entry without a value is skipped", emptyPid, emptyPid.size(), 2, 55},
        {"no ids", pidOnly, pidOnly.size(), 0, 0},
        {"count larger than the reply", pidOnly, pidOnly.size(), 5, 4321},
        {"header cut short", pidOnly, 8, 1, 0},
        {"value cut short", pidOnly, 14, 1, 0},
        {"length runs past the reply", runsPast, runsPast.size(), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of exactly size bytes, so reading past it is caught by the sanitizer.
        const std::vector<std::uint8_t> exact(c.bytes.begin(), c.bytes.begin() + c.size);
        EXPECT_EQ(pidFromClientIds(exact.data(), exact.size(), c.count), c.pid);
    }
}

// A child that owns one window made from owner arguments; the window lives until finish().
struct Owner {
    Owner(const std::string& display, const std::vector<std::string>& args)
        : child(argv(args), {"DISPLAY=" + display}) {
        // Waits until the child has printed its window id, so once the constructor returns the
        // window exists and can be queried. It throws because the ASSERT macros return from the
        // function, which a constructor does not allow.
        const std::optional<std::string> line = child.readLine();
        if (!line)
            throw std::runtime_error("the window owner did not report its window");
        window = static_cast<std::uint32_t>(std::stoul(*line));
    }

    // Static because it runs while child is still being constructed.
    static std::vector<std::string> argv(const std::vector<std::string>& args) {
        std::vector<std::string> out = {CORVANE_X11_WINDOW_OWNER};
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }

    PipedChild child;
    std::uint32_t window = 0;
};

// Sets a property on the root window over a short connection of the test's own.
void setRootProperty(const std::string& display,
                     const std::string& name,
                     xcb_atom_t type,
                     std::uint8_t format,
                     const void* data,
                     std::uint32_t count) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    // On failure this leaves just the helper and not the calling test, which carries on with the
    // failure recorded.
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // count is in units of format bits: 8 and 2 mean two bytes, 32 and 1 mean one word. The
    // request has no reply, so a query that has one follows; when it is answered, the server has
    // stored the property, and a detection on another connection will see it.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, internAtom(c, name), type, format, count,
                        data);
    ::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

class FocusedWindowX11 : public ::testing::Test {
protected:
    // Declared before display, whose initializer asks it for its name. The fixture is built anew
    // for each test, so properties set on one root window do not reach the next test.
    Xvfb x;
    ScopedEnv display{"DISPLAY", x.display()};
};

TEST_F(FocusedWindowX11, FindsTheActiveWindowAndItsOwner) {
    using namespace std::string_literals;
    // The letters run through the alphabet and repeat, so a title cut at the wrong place or joined
    // wrongly would differ, which equal letters would hide.
    const std::string longTitle = [] {
        std::string text(20000, 'a');
        for (std::size_t k = 0; k < text.size(); ++k)
            text[k] = static_cast<char>('a' + k % 26);
        return text.substr(0, 16384); // 4096 32-bit units are asked for
    }();
    // The owner's process id is known only once its child runs, so the table names which id to
    // expect and not the number.
    enum class Pid {
        owner,
        one
    };

    struct Case {
        const char* what;
        std::vector<std::string> args;
        Pid pid;
        std::string title;
        std::string wmClass;
    };

    // A process id property is used when it is a CARDINAL above 0 that fits a signed 32-bit
    // number, even if it names another process, as 1 does here. Zero, 2^31 or another type leads
    // to X-Resource. The title is _NET_WM_NAME as UTF8_STRING, or WM_NAME as STRING if that is
    // missing or empty; hex 41 is the letter A. Values of other types are ignored.
    const Case cases[] = {
        {"every property",
         {"pid", "str=_NET_WM_NAME:UTF8_STRING:" + test::hexOf("Spiel \xc3\xbc"),
          "str=WM_NAME:STRING:" + test::hexOf("legacy"),
          "str=WM_CLASS:STRING:" + test::hexOf("spiel\0Spiel\0"s)},
         Pid::owner,
         "Spiel \xc3\xbc",
         "Spiel"},
        {"the pid property is taken as it is", {"card=_NET_WM_PID:CARDINAL:1"}, Pid::one, "", ""},
        {"no pid property: X-Resource",
         {"str=WM_NAME:STRING:" + test::hexOf("legacy")},
         Pid::owner,
         "legacy",
         ""},
        {"pid 0: X-Resource", {"card=_NET_WM_PID:CARDINAL:0"}, Pid::owner, "", ""},
        {"pid 2^31: X-Resource", {"card=_NET_WM_PID:CARDINAL:0x80000000"}, Pid::owner, "", ""},
        {"pid property of another type", {"card=_NET_WM_PID:WINDOW:1"}, Pid::owner, "", ""},
        {"class without NUL",
         {"pid", "str=WM_CLASS:STRING:" + test::hexOf("whole")},
         Pid::owner,
         "",
         "whole"},
        {"class ending after the instance",
         {"pid", "str=WM_CLASS:STRING:" + test::hexOf("inst\0"s)},
         Pid::owner,
         "",
         ""},
        {"empty _NET_WM_NAME",
         {"pid", "str=_NET_WM_NAME:UTF8_STRING:", "str=WM_NAME:STRING:41"},
         Pid::owner,
         "A",
         ""},
        {"title of the wrong types",
         {"pid", "str=_NET_WM_NAME:STRING:" + test::hexOf("latin"),
          "str=WM_NAME:UTF8_STRING:" + test::hexOf("utf8")},
         Pid::owner,
         "",
         ""},
        {"over-long title",
         {"pid", "long=_NET_WM_NAME:UTF8_STRING:20000"},
         Pid::owner,
         longTitle,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // Added last, after the properties, so the window is complete by the time it becomes the
        // active one.
        args.push_back("activate");
        // Lives for one round, so each row has a window and a process of its own.
        Owner owner(x.display(), args);
        std::string error = "untouched";
        const std::optional<FocusedWindow> found = detectFocusedWindowX11(error);
        ASSERT_TRUE(found.has_value()) << error;
        EXPECT_EQ(error, "untouched");
        // The literal 1 shows that the property wins over what the server knows about the
        // connection.
        EXPECT_EQ(found->pid, c.pid == Pid::one ? 1 : owner.child.pid());
        EXPECT_EQ(found->title, c.title);
        EXPECT_EQ(found->wmClass, c.wmClass);
        EXPECT_EQ(found->method, "x11");
    }
}

TEST_F(FocusedWindowX11, ActiveWindowPropertyMissingShortOrZero) {
    // No window manager runs on this server, so at first the root has no such property at all.
    std::string error;
    EXPECT_FALSE(detectFocusedWindowX11(error).has_value());
    EXPECT_EQ(error, "the window manager does not report an active X11 window");

    // Two bytes cannot hold a window id of four, so the value counts as missing and must not be
    // read past its end.
    const std::uint8_t shortValue[2] = {1, 0};
    setRootProperty(x.display(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 8, shortValue, 2);
    error.clear();
    EXPECT_FALSE(detectFocusedWindowX11(error).has_value());
    EXPECT_EQ(error, "the window manager does not report an active X11 window");

    const std::uint32_t zero = 0;
    setRootProperty(x.display(), "_NET_ACTIVE_WINDOW", XCB_ATOM_CARDINAL, 32, &zero, 1);
    error.clear();
    EXPECT_FALSE(detectFocusedWindowX11(error).has_value());
    EXPECT_EQ(error, "the window manager does not report an active X11 window")
        << "a value of another type reads as missing";

    // The same zero, now with the right type, is a proper answer that no window is active, and so
    // it has a message of its own.
    setRootProperty(x.display(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 32, &zero, 1);
    error.clear();
    EXPECT_FALSE(detectFocusedWindowX11(error).has_value());
    EXPECT_EQ(error, "no X11 window has focus (a Wayland window may be active)");
}

TEST_F(FocusedWindowX11, WindowGoneSinceItWasActivated) {
    Owner owner(x.display(), {"str=WM_NAME:STRING:" + test::hexOf("gone"), "activate"});
    // The window goes with its client, but the root property still holds its id, since no window
    // manager is there to clear it.
    ASSERT_EQ(owner.child.finish(), 0);
    // The owner's client slot is free again and goes to the next connection, the detection's
    // own: its pid must not be taken for the vanished window's owner.
    std::string error;
    const std::optional<FocusedWindow> found = detectFocusedWindowX11(error);
    // gtest evaluates the streamed text just when the check fails, so an empty result is not
    // dereferenced here.
    EXPECT_FALSE(found.has_value()) << "pid " << found->pid;
    EXPECT_EQ(error, "cannot tell which process owns the focused window \"\"");
}

TEST(FocusedWindowX11Tcp, RemoteClientHasNoProcess) {
    // The owner connects over TCP while the detection uses the local display. For a TCP client the
    // server has no local process id to report, and the owner sets no property, so both sources
    // are empty. The title is still read and goes into the message with its quotes as they are.
    Xvfb x({.listenTcp = true});
    ScopedEnv display("DISPLAY", x.display());
    Owner owner(x.tcpDisplay(),
                {"str=_NET_WM_NAME:UTF8_STRING:" + test::hexOf("remote \"game\""), "activate"});
    std::string error;
    EXPECT_FALSE(detectFocusedWindowX11(error).has_value());
    EXPECT_EQ(error, "cannot tell which process owns the focused window \"remote \"game\"\"");
}

TEST(FocusedWindowX11WithoutXResource, OnlyThePidPropertyTellsTheOwner) {
    Xvfb x({.xResource = false});
    ScopedEnv display("DISPLAY", x.display());
    {
        Owner owner(x.display(),
                    {"pid", "str=WM_NAME:STRING:" + test::hexOf("with pid"), "activate"});
        std::string error;
        const std::optional<FocusedWindow> found = detectFocusedWindowX11(error);
        ASSERT_TRUE(found.has_value()) << error;
        EXPECT_EQ(found->pid, owner.child.pid());
        EXPECT_EQ(found->title, "with pid");
    }
    {
        Owner owner(x.display(), {"str=WM_NAME:STRING:" + test::hexOf("no pid"), "activate"});
        std::string error;
        EXPECT_FALSE(detectFocusedWindowX11(error).has_value());
        EXPECT_EQ(error, "cannot tell which process owns the focused window \"no pid\"");
    }
}

TEST(FocusedWindowX11NoServer, DisplayUnsetEmptyOrWithoutServer) {
    // A socket path of our own: a display number could be taken by a parallel test's server.
    const test::TempDir dir;
    const std::string noServer = (dir / "X0").string() + ":0";
    // An absent value stands for a variable that is not set, as opposed to one set to the empty
    // string. All three cases have to end in the same message.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(noServer)}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        ScopedEnv display("DISPLAY", value);
        std::string error;
        EXPECT_FALSE(detectFocusedWindowX11(error).has_value());
        EXPECT_EQ(error, "no X server");
    }
}

// The client list of the root, as openbox maintains it.
bool managed(const std::string& display, std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::string list =
        getPropertyBytes(c, root, internAtom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    xcb_disconnect(c);
    // The list is an array of 32-bit window ids. The bound skips an incomplete one at the end, and
    // memcpy is used because the bytes of a string need not be aligned for a word.
    for (std::size_t i = 0; i + 4 <= list.size(); i += 4) {
        std::uint32_t id = 0;
        std::memcpy(&id, list.data() + i, 4);
        if (id == window)
            return true;
    }
    return false;
}

TEST(FocusedWindowX11WindowManager, FollowsTheWindowActivatedThroughOpenbox) {
    Xvfb x({.windowManager = true});
    ScopedEnv display("DISPLAY", x.display());
    // Both windows are mapped, since a window manager takes charge of a window when it asks to be
    // mapped. The first brings a process id property and the second does not, so the second is
    // resolved through X-Resource.
    Owner first(x.display(), {"map", "pid", "str=_NET_WM_NAME:UTF8_STRING:" + test::hexOf("first"),
                              "str=WM_CLASS:STRING:" + test::hexOf(std::string("one\0One\0", 8))});
    Owner second(x.display(), {"map", "str=WM_NAME:STRING:" + test::hexOf("second")});
    // Openbox handles new windows in its own time, and an activation goes through it, so both
    // windows must be on its list first.
    ASSERT_TRUE(test::waitFor([&] { return managed(x.display(), first.window); }));
    ASSERT_TRUE(test::waitFor([&] { return managed(x.display(), second.window); }));

    struct Case {
        const Owner& owner;
        const char* title;
        const char* wmClass;
    };

    // Going back to the first window shows that the answer follows the focus, not the order in
    // which the windows were made or last found.
    const Case cases[] = {{first, "first", "One"}, {second, "second", ""}, {first, "first", "One"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(test::activateWindow(x.display(), c.owner.window));
        std::string error;
        const std::optional<FocusedWindow> found = detectFocusedWindowX11(error);
        ASSERT_TRUE(found.has_value()) << error;
        EXPECT_EQ(found->pid, c.owner.child.pid());
        EXPECT_EQ(found->title, c.title);
        EXPECT_EQ(found->wmClass, c.wmClass);
    }
}

} // namespace
} // namespace corvane

// The corvane program itself opens its window under Xvfb with openbox and ends with status 0
// on the window manager's close request and on SIGTERM.

#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace corvane {
namespace {

// The 0 asks the server to create the atom if nobody has used the name yet, so the result does not
// depend on the window manager having started. XCB_NONE means the request failed. The reply
// belongs to the caller and must be freed.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return value;
}

// Reads a property of 32-bit values. The result is empty when the window is gone, the property is
// missing or its type differs from the one asked for, so callers need no separate error path. The
// limit of 1024 counts 32-bit units, that is 4096 bytes.
std::vector<std::uint32_t>
cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    std::vector<std::uint32_t> values;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1024), nullptr);
    if (reply != nullptr) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        // The length is in bytes: 12 bytes give 3 values.
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        std::free(reply);
    }
    return values;
}

// The managed window whose _NET_WM_PID is pid, once the window manager lists it; 0 when it
// does not appear in time.
xcb_window_t waitForManagedWindow(xcb_connection_t* c, xcb_window_t root, int pid) {
    xcb_window_t found = 0;
    // The list is read afresh on each try, since the window manager adds a window only once it
    // manages it.
    test::waitFor([&] {
        for (const std::uint32_t window :
             cardinals(c, root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
            const std::vector<std::uint32_t> owner =
                cardinals(c, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
            // A window without the property, or one destroyed since the list was read, has an
            // empty owner.
            if (!owner.empty() && static_cast<int>(owner[0]) == pid)
                found = window;
        }
        return found != 0;
    });
    return found;
}

// Waits for the child's end; its exit status, 128 + signal when killed, -1 after the time-out
// (the child is then killed).
int waitForExit(int pid) {
    int status = -1;
    // With WNOHANG waitpid returns 0 while the child runs. The call that returns pid also reaps
    // it, so it must not be waited for again.
    const bool ended = test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                     std::chrono::milliseconds(20000));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return test::decodeStatus(status);
}

class CorvaneWindow : public ::testing::Test {
protected:
    // Only the child changes its environment, and it never returns into the test: execOrDie
    // replaces it or ends it. The parent gets the pid to match the window and to wait for.
    int start() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The bus address points at a socket that does not exist, which keeps the program away
            // from the session bus of whoever runs the tests.
            test::applyEnvironment({xvfb.displayEnv(),
                                    "VK_DRIVER_FILES=" + test::lavapipeIcd().string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
            test::execOrDie({CORVANE_PROGRAM});
        }
        return pid;
    }

    test::ScopedHome home;
    test::Xvfb xvfb{test::XvfbOptions{.windowManager = true}};
};

TEST_F(CorvaneWindow, EndsWithZeroOnCloseAndOnSigterm) {
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

    // Each round needs a new process because the previous one has ended. Matching by pid keeps a
    // leftover window of the earlier round from being taken for the new one.
    for (const bool byWindowManager : {true, false}) {
        SCOPED_TRACE(byWindowManager ? "close request" : "SIGTERM");
        const int pid = start();
        const xcb_window_t window = waitForManagedWindow(c, root, pid);
        ASSERT_NE(window, 0u) << "corvane's window never appeared";
        if (byWindowManager) {
            // The close request goes to the root window with both substructure masks, which is how
            // the window manager receives it; it then asks the program to close.
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = atom(c, "_NET_CLOSE_WINDOW");
            event.data.data32[1] = 2; // source: a pager
            xcb_send_event(c, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char*>(&event));
            // xcb only queues requests. Without the flush the event could stay in the buffer while
            // waitForExit polls until its time-out.
            xcb_flush(c);
        } else {
            ::kill(pid, SIGTERM);
        }
        // Death by an unhandled SIGTERM would give 128 + 15 = 143, so 0 means an orderly end.
        EXPECT_EQ(waitForExit(pid), 0);
    }
    xcb_disconnect(c);
}

TEST(CorvaneWithoutDisplay, SaysSoAndEndsWithOne) {
    const test::ScopedHome home;
    // Bare names remove both variables, leaving no display to try.
    const test::ProcessResult result =
        test::runCapture({CORVANE_PROGRAM}, {.env = {"DISPLAY", "WAYLAND_DISPLAY"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "corvane: can't open the display\n");
}

} // namespace
} // namespace corvane

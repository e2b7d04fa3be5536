// The corvane program itself opens its window under Xvfb with openbox and ends with status 0
// on the window manager's close request and on SIGTERM.

#include "tests/support/local_users.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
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

// corvane on a display with lavapipe and no session bus, its standard error in a file; extra
// environment entries on top. inChild runs in the child before the environment is set (it ends
// the child itself when it fails), and prefix comes before the program (setpriv, to run it as
// another user). A child still running at the end is killed.
class Corvane {
public:
    explicit Corvane(const test::Xvfb& display,
                     const std::vector<std::string>& extra = {},
                     const std::function<void()>& inChild = {},
                     std::vector<std::string> prefix = {}) {
        const std::filesystem::path errors = dir / "err";
        prefix.push_back(CORVANE_PROGRAM);
        childPid = ::fork();
        if (childPid == 0) {
            const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0)
                ::_exit(127);
            if (inChild)
                inChild();
            test::applyEnvironment({display.displayEnv(),
                                    "VK_DRIVER_FILES=" + test::lavapipeIcd().string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
            test::applyEnvironment(extra);
            test::execOrDie(prefix);
        }
    }

    ~Corvane() {
        if (!status && childPid > 0) {
            ::kill(childPid, SIGKILL);
            ::waitpid(childPid, nullptr, 0);
        }
    }

    Corvane(const Corvane&) = delete;
    Corvane& operator=(const Corvane&) = delete;

    int pid() const { return childPid; }

    // Its status once it has ended (as decodeStatus gives it), without waiting.
    std::optional<int> ended() {
        int raw = 0;
        if (!status && ::waitpid(childPid, &raw, WNOHANG) == childPid) {
            status = test::decodeStatus(raw);
            test::expectNoSanitizerReport("corvane", *status, errors());
        }
        return status;
    }

    std::string errors() const {
        std::error_code ec;
        return std::filesystem::exists(dir / "err", ec) ? test::readFile(dir / "err") : "";
    }

    // What the child did, for a failure message: its state and its standard error.
    std::string report() {
        const std::optional<int> end = ended();
        return (end ? "corvane ended with status " + std::to_string(*end) : "corvane still runs") +
               "; its standard error: \"" + errors() + "\"";
    }

    // The managed window whose _NET_WM_PID is the child's, once the window manager lists it; 0
    // when the child ends first or at the step limit.
    xcb_window_t window(xcb_connection_t* c, xcb_window_t root) {
        xcb_window_t found = 0;
        test::waitFor(
            [&] {
                for (const std::uint32_t window :
                     cardinals(c, root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
                    const std::vector<std::uint32_t> owner =
                        cardinals(c, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
                    if (!owner.empty() && static_cast<int>(owner[0]) == childPid)
                        found = window;
                }
                return found != 0 || ended().has_value();
            },
            test::kStepLimit);
        return found;
    }

    // Waits for its end: its exit status, 128 + signal when killed, -1 at the step limit (the
    // child is then killed).
    int finish() {
        if (!test::waitFor([&] { return ended().has_value(); })) {
            ADD_FAILURE() << "corvane did not end; its standard error: \"" << errors() << "\"";
            ::kill(childPid, SIGKILL);
            ::waitpid(childPid, nullptr, 0);
            status = -1;
        }
        return *status;
    }

private:
    test::TempDir dir;
    int childPid = -1;
    std::optional<int> status;
};

class CorvaneWindow : public ::testing::Test {
protected:
    test::ScopedHome home;
    test::Xvfb xvfb{test::XvfbOptions{.windowManager = true}};
};

TEST_F(CorvaneWindow, EndsWithZeroOnCloseAndOnSigterm) {
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

    for (const bool byWindowManager : {true, false}) {
        SCOPED_TRACE(byWindowManager ? "close request" : "SIGTERM");
        Corvane corvane(xvfb);
        const xcb_window_t window = corvane.window(c, root);
        ASSERT_NE(window, 0u) << "corvane's window never appeared: " << corvane.report();
        if (byWindowManager) {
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
            xcb_flush(c);
        } else {
            ::kill(corvane.pid(), SIGTERM);
        }
        EXPECT_EQ(corvane.finish(), 0) << corvane.errors();
    }
    xcb_disconnect(c);
}

// Another client destroying the window ends the run as a close request does.
TEST_F(CorvaneWindow, EndsWithZeroWhenAnotherClientDestroysTheWindow) {
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    Corvane corvane(xvfb);
    const xcb_window_t window = corvane.window(c, root);
    ASSERT_NE(window, 0u) << "corvane's window never appeared: " << corvane.report();
    const test::ProcessResult closed = test::runCapture(
        {"xdotool", "windowclose", std::to_string(window)}, {.env = {xvfb.displayEnv()}});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_EQ(corvane.finish(), 0);
    EXPECT_EQ(corvane.errors(), "");
    xcb_disconnect(c);
}

// A configuration file dated past the year 2262 (its nanoseconds no longer fit an int64; touched
// to the year 3000, which ext4 keeps as 2446): read and watched like any other.
TEST_F(CorvaneWindow, StartsWithAFileDatedFarInTheFuture) {
    std::filesystem::create_directories(home.configFile().parent_path());
    test::writeFile(home.configFile(), "[[game]]\nname = \"Future\"\n");
    const test::ProcessResult touched =
        test::runCapture({"touch", "-d", "3000-01-01", home.configFile().string()});
    ASSERT_EQ(touched.status, 0) << touched.err;
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    Corvane corvane(xvfb);
    ASSERT_NE(corvane.window(c, root), 0u)
        << "corvane's window never appeared: " << corvane.report();
    ::kill(corvane.pid(), SIGTERM);
    EXPECT_EQ(corvane.finish(), 0) << corvane.errors();
    EXPECT_EQ(corvane.errors(), "");
    xcb_disconnect(c);
}

// An X server that ends (SIGTERM) closes the connection at any point of a frame: every run ends
// with status 0 and says nothing.
TEST(CorvaneServerEnd, EndsWithZeroWhenTheServerEnds) {
    const test::ScopedHome home;
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::Xvfb xvfb{test::XvfbOptions{.windowManager = true}};
        xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        Corvane corvane(xvfb);
        ASSERT_NE(corvane.window(c, root), 0u)
            << "corvane's window never appeared: " << corvane.report();
        xcb_disconnect(c);
        ::kill(xvfb.serverPid(), SIGTERM);
        EXPECT_EQ(corvane.finish(), 0);
        EXPECT_EQ(corvane.errors(), "");
    }
}

// The swapchain's creation failing at start (the first call) or when the window's new size
// rebuilds it (the second): one line with the step and the code, and status 1.
TEST_F(CorvaneWindow, SwapchainFailuresEndWithTheirCode) {
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // A sanitizer runtime wants to come first among the libraries; the preloaded one is first.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string asan = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                             (sanitizer && *sanitizer ? ":" : "") + "verify_asan_link_order=0";
    for (const char* call : {"1", "2"}) {
        SCOPED_TRACE(std::string("call ") + call);
        // The fault goes in front of whatever the test run already preloads.
        const char* preloaded = std::getenv("LD_PRELOAD");
        const std::string preload = std::string("LD_PRELOAD=") + CORVANE_SWAPCHAIN_FAULT +
                                    (preloaded && *preloaded ? std::string(":") + preloaded : "");
        Corvane corvane(xvfb, {preload, std::string("CORVANE_FAIL_SWAPCHAIN=") + call, asan});
        if (std::string(call) == "2") {
            // The window manager's own placing of the window can rebuild the swapchain before
            // the window is listed, and the run then ends before the test sees the window.
            const xcb_window_t window = corvane.window(c, root);
            ASSERT_TRUE(window != 0 || corvane.ended().has_value())
                << "corvane's window never appeared: " << corvane.report();
            // The window can be managed before its first swapchain exists, and a size taken
            // before that needs no rebuild: the size changes until the run has ended.
            bool wide = false;
            test::waitFor(
                [&] {
                    wide = !wide;
                    const std::uint32_t size[] = {wide ? 900u : 860u, wide ? 700u : 660u};
                    if (window != 0)
                        xcb_configure_window(
                            c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                    xcb_flush(c);
                    return corvane.ended().has_value();
                },
                test::kStepLimit);
        }
        EXPECT_EQ(corvane.finish(), 1);
        EXPECT_EQ(corvane.errors(), "corvane: swapchain failed (-2)\n");
    }
    xcb_disconnect(c);
}

xcb_window_t activeWindow(xcb_connection_t* c, xcb_window_t root) {
    const std::vector<std::uint32_t> active =
        cardinals(c, root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    return active.empty() ? 0 : active[0];
}

// One window per user: a later start on the same display brings the running window to the
// front and ends; on another display it only says where the window runs; a killed first run
// blocks nothing; the other modes still run.
TEST_F(CorvaneWindow, ASecondStartBringsTheFirstWindowForward) {
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    Corvane first(xvfb);
    const xcb_window_t window = first.window(c, root);
    ASSERT_NE(window, 0u) << "corvane's window never appeared: " << first.report();

    test::ChildProcess xterm({"xterm", "-T", "corvane other window"}, {xvfb.displayEnv()});
    const test::ProcessResult search =
        test::runCapture({"xdotool", "search", "--sync", "--name", "corvane other window"},
                         {.env = {xvfb.displayEnv()}, .timeout = test::kStepLimit});
    ASSERT_EQ(search.status, 0) << search.err;
    const std::string other = search.out.substr(0, search.out.find('\n'));
    test::Xvfb secondDisplay;
    for (const std::string& display : {xvfb.display(), secondDisplay.display()}) {
        SCOPED_TRACE("second start on " + display);
        const bool same = display == xvfb.display();
        ASSERT_TRUE(
            test::activateWindow(xvfb.display(), static_cast<std::uint32_t>(std::stoul(other))));
        ASSERT_NE(activeWindow(c, root), window);
        const test::ProcessResult second = test::runCapture(
            {CORVANE_PROGRAM}, {.env = {"DISPLAY=" + display}, .timeout = test::kStepLimit});
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(second.err,
                  same ? "corvane: already running; its window was brought to the front\n"
                       : "corvane: already running on display " + xvfb.display() + "\n");
        EXPECT_EQ(second.out, "");
        if (same) {
            EXPECT_TRUE(test::waitFor([&] { return activeWindow(c, root) == window; }))
                << "the running window was not activated";
        } else {
            EXPECT_EQ(std::to_string(activeWindow(c, root)), other);
        }
    }

    // --probe is no windowed run: it answers as usual while the window runs.
    const test::ProcessResult probe = test::runCapture(
        {CORVANE_PROGRAM, "--probe"}, {.env = {xvfb.displayEnv()}, .timeout = test::kStepLimit});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    EXPECT_EQ(probe.out.rfind("focused window: ", 0), 0u) << probe.out;

    ::kill(first.pid(), SIGKILL);
    EXPECT_EQ(first.finish(), 128 + SIGKILL);
    Corvane next(xvfb);
    EXPECT_NE(next.window(c, root), 0u) << "a killed run kept the next one out: " << next.report();
    ::kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.finish(), 0) << next.errors();
    xcb_disconnect(c);
}

// For a run of corvane as user: its private runtime directory (/tmp/corvane-<uid>) is a tmpfs
// in a mount namespace of its own, so runs of other tests as the same user never share a lock
// with it; a start given joinPid runs in that process's mount namespace instead, beside its
// lock. Runs in the child; false (in the parent) when the directory cannot be made.
bool privateRuntimeNamespace(const test::LocalUser& user,
                             int joinPid,
                             std::function<void()>& inChild) {
    const std::string privateDir = "/tmp/corvane-" + std::to_string(user.uid);
    if (::mkdir(privateDir.c_str(), 0700) == 0 &&
        ::chown(privateDir.c_str(), user.uid, user.gid) != 0)
        return false;
    const std::string options =
        "mode=0700,uid=" + std::to_string(user.uid) + ",gid=" + std::to_string(user.gid);
    inChild = [=] {
        if (joinPid > 0) {
            const std::string ns = "/proc/" + std::to_string(joinPid) + "/ns/mnt";
            const int nsFd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNS) != 0)
                ::_exit(125);
        } else if (::unshare(CLONE_NEWNS) != 0 ||
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   ::mount("tmpfs", privateDir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ::_exit(125);
        }
    };
    return true;
}

// Another local user plants window.lock in a runtime directory every user can write, holds its
// lock and names a display of theirs that records who connects (once, libxcb sent it the
// victim's X cookie). The victim's corvane passes that lock over: it opens its window with the
// lock in its private directory, a second start brings that window forward, and the planted
// display is never reached.
TEST_F(CorvaneWindow, ALockPlantedInASharedDirectoryIsPassedOver) {
    const test::LocalUser victim = test::localUser("victim");
    const test::LocalUser attacker = test::localUser("attacker");
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const test::TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const std::filesystem::path victimHome = base / "home";
    std::filesystem::create_directory(victimHome);
    ASSERT_EQ(::chown(victimHome.c_str(), victim.uid, victim.gid), 0);
    ASSERT_EQ(::chmod(victimHome.c_str(), 0700), 0);

    const char* planter = R"(
import fcntl, os, select, socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
number = listener.getsockname()[1] - 6000
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
os.write(fd, ("127.0.0.1:%d\n4194308\n%d\n" % (number, os.getpid())).encode())
print("ready", flush=True)
connections = 0
while True:
    readable = select.select([sys.stdin, listener], [], [])[0]
    if listener in readable:
        listener.accept()[0].close()
        connections += 1
    if sys.stdin in readable:
        break
print("connections %d" % connections, flush=True)
)";
    for (const mode_t mode : {mode_t{0777}, mode_t{01777}}) {
        const std::string name = mode == 0777 ? "writable by all" : "sticky and writable by all";
        SCOPED_TRACE(name);
        const std::filesystem::path shared = base / (mode == 0777 ? "shared" : "sticky");
        std::filesystem::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
        test::PipedChild planted(test::asUser(
            attacker, {"/usr/bin/python3", "-c", planter, (shared / "window.lock").string()}));
        ASSERT_EQ(planted.readLine(), std::optional<std::string>("ready"));
        const std::string plantedText = test::readFile(shared / "window.lock");

        const std::vector<std::string> env = {
            "HOME=" + victimHome.string(),
            "XDG_CONFIG_HOME=" + (victimHome / "config").string(),
            "XDG_DATA_HOME=" + (victimHome / "data").string(),
            "CORVANE_CONFIG=" + (victimHome / "config" / "corvane.toml").string(),
            "CORVANE_RUNTIME_DIR=" + shared.string(),
            "XDG_RUNTIME_DIR",
        };
        std::function<void()> ownNamespace;
        ASSERT_TRUE(privateRuntimeNamespace(victim, 0, ownNamespace));
        Corvane first(xvfb, env, ownNamespace, test::asUser(victim, {}));
        const xcb_window_t window = first.window(c, root);
        EXPECT_NE(window, 0u) << "corvane's window never appeared: " << first.report();
        if (window != 0) {
            std::function<void()> firstsNamespace;
            ASSERT_TRUE(privateRuntimeNamespace(victim, first.pid(), firstsNamespace));
            Corvane second(xvfb, env, firstsNamespace, test::asUser(victim, {}));
            EXPECT_EQ(second.finish(), 0);
            EXPECT_EQ(second.errors(),
                      "corvane: already running; its window was brought to the front\n");
        }
        ::kill(first.pid(), SIGTERM);
        EXPECT_EQ(first.finish(), 0);
        EXPECT_EQ(first.errors(), "");
        EXPECT_EQ(planted.finish(), 0);
        EXPECT_EQ(planted.readLine(), std::optional<std::string>("connections 0"));
        EXPECT_EQ(test::readFile(shared / "window.lock"), plantedText);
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

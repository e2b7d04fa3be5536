/*
 * Runs a private X server for tests, on request with openbox on it, and offers a child with piped
 * input and output and a way to activate a window. Xvfb starts the server first, since the window
 * manager needs its display number, and counts openbox as ready once it manages a probe window.
 * Pids are stored as soon as a child exists, so that stop can end it after a later failure.
 * PipedChild keeps unread output between readLine calls, and finish ends the child by closing its
 * input.
 */
#include "tests/support/xvfb.h"

#include "tests/support/reporting_child.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace corvane::test {

namespace {

// The child creates the log, so it can be missing when the child failed early; the error message
// then still gets a text.
std::string logText(const std::filesystem::path& log) {
    std::error_code ec;
    if (!std::filesystem::exists(log, ec))
        return "(no output)";
    return readFile(log);
}

// The 0 passed to xcb_intern_atom makes the server create an unknown name. So the atom is valid
// even before openbox has used it, and openbox later gets the same one. Returns XCB_NONE when the
// request fails.
xcb_atom_t atomNamed(xcb_connection_t* c, const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
    ::free(reply);
    return atom;
}

bool inClientList(xcb_connection_t* c, xcb_window_t root, xcb_atom_t list, xcb_window_t window) {
    // The length is counted in 32-bit units, so up to 4096 windows are looked at. A property not
    // set yet gives an empty value, and so "not found".
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    bool found = false;
    if (reply != nullptr) {
        const int length = xcb_get_property_value_length(reply);
        const auto* ids = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
        // Steps over whole ids of 4 bytes: a value of 8 bytes is read at 0 and 4. memcpy avoids
        // assuming that the bytes are aligned for a 32-bit read.
        for (int i = 0; i + 4 <= length && !found; i += 4) {
            std::uint32_t id = 0;
            std::memcpy(&id, ids + i, 4);
            found = id == window;
        }
    }
    ::free(reply);
    return found;
}

} // namespace

Xvfb::Xvfb(XvfbOptions options) {
    try {
        startServer(options);
        if (options.windowManager)
            startWindowManager(options);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the children
        // already started are ended here.
        stop();
        throw;
    }
}

Xvfb::~Xvfb() {
    stop();
}

std::string Xvfb::display() const {
    return ":" + std::to_string(displayNumber);
}

// Of use only when the server was started with listenTcp; otherwise it is told not to listen on
// TCP.
std::string Xvfb::tcpDisplay() const {
    return "127.0.0.1:" + std::to_string(displayNumber);
}

void Xvfb::startServer(const XvfbOptions& options) {
    const std::filesystem::path log = dir / "xvfb.log";
    const ReportingChild child = startReportingChild(
        [&](int displayFd) {
            // With -displayfd the server picks a free display number itself and writes it to the
            // pipe, so servers of tests running in parallel do not collide. -noreset keeps its
            // state when the last client disconnects.
            std::vector<std::string> argv = {
                "Xvfb",        "-displayfd", std::to_string(displayFd), "-screen", "0",
                "1024x768x24", "-noreset",
            };
            if (options.listenTcp) {
                // -ac turns off access control, so that clients can connect over TCP without an
                // authority entry.
                argv.insert(argv.end(), {"-listen", "tcp", "-ac"});
            } else {
                argv.insert(argv.end(), {"-nolisten", "tcp"});
            }
            if (!options.xResource)
                argv.insert(argv.end(), {"-extension", "X-Resource"});
            return argv;
        },
        log, options.timeout);
    // Stored before the checks below, because the child exists even when it did not report, and
    // the constructor's stop needs the pid.
    server = child.pid;
    if (child.wait == LineWait::timedOut)
        throw std::runtime_error("Xvfb did not report a display in time; its log:\n" +
                                 logText(log));
    if (child.wait == LineWait::ended)
        throw std::runtime_error("Xvfb ended before reporting a display (is it installed?); "
                                 "its log:\n" +
                                 logText(log));
    // The report is a plain number: "99" makes display() return ":99".
    displayNumber = std::stoi(child.report);
}

void Xvfb::startWindowManager(const XvfbOptions& options) {
    const std::filesystem::path home = dir / "home";
    std::filesystem::create_directories(home);
    const std::filesystem::path log = dir / "openbox.log";
    // A home of its own keeps the user's openbox configuration and cache out of the test.
    const std::vector<std::string> env = {
        displayEnv(),
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
    };
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        execWithOutput({"openbox", "--sm-disable"}, log, env);
    windowManager = pid;

    int screen = 0;
    xcb_connection_t* c = xcb_connect(display().c_str(), &screen);
    // xcb_connect returns an object even on failure, so the error has to be asked for, and the
    // object still has to be released.
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        throw std::runtime_error("cannot connect to Xvfb at " + display());
    }
    const xcb_screen_t* data = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t root = data->root;
    const xcb_atom_t clientList = atomNamed(c, "_NET_CLIENT_LIST");
    // openbox publishes its EWMH properties before it handles map requests, and a window
    // mapped in between is never managed. Ready means: it manages a window of ours. A probe
    // mapped too early is mapped again after a while.
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 16, 16, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, data->root_visual, 0, nullptr);
    xcb_map_window(c, probe);
    xcb_flush(c);
    auto mapped = std::chrono::steady_clock::now();
    int status = 0;
    bool exited = false;
    // True has two meanings here, the probe is managed or openbox has ended, so exited has to be
    // checked as well. Ending early saves waiting out the whole timeout, for instance when openbox
    // is not installed.
    const bool ready = waitFor(
        [&] {
            // A match also reaps the child, so from then on its pid must not be used.
            if (::waitpid(windowManager, &status, WNOHANG) == windowManager) {
                exited = true;
                return true;
            }
            if (inClientList(c, root, clientList, probe))
                return true;
            // The condition runs about every 10 ms, but the probe is mapped again only after more
            // than 200 ms, which gives openbox time to handle the last request.
            if (std::chrono::steady_clock::now() - mapped > std::chrono::milliseconds(200)) {
                xcb_unmap_window(c, probe);
                xcb_map_window(c, probe);
                xcb_flush(c);
                mapped = std::chrono::steady_clock::now();
            }
            return false;
        },
        options.timeout);
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    // Tests start from a screen without windows: wait until the probe is forgotten.
    const bool forgotten =
        ready && !exited &&
        waitFor([&] { return !inClientList(c, root, clientList, probe); }, options.timeout);
    xcb_disconnect(c);
    // Tested before the time-out case, because forgotten is false here too and the message would
    // otherwise blame a slow start. The pid was reaped in the wait, so it is cleared before the
    // constructor's stop could signal it.
    if (exited) {
        windowManager = 0;
        throw std::runtime_error("openbox ended at start (is it installed?); its log:\n" +
                                 logText(log));
    }
    if (!ready || !forgotten)
        throw std::runtime_error("openbox did not take over the screen in time; its log:\n" +
                                 logText(log));
}

void Xvfb::stop() {
    // The window manager goes first, as it is a client of the server. terminateChild sets each pid
    // to 0, so calling stop again does nothing.
    terminateChild(windowManager);
    terminateChild(server);
}

PipedChild::PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // The program reads from in and writes to out; its standard error stays that of the test
    // process.
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        applyEnvironment(env);
        execOrDie(argv);
    }
    ::close(in[0]);
    ::close(out[1]);
    childPid = pid;
    input = in[1];
    output = out[0];
}

PipedChild::~PipedChild() {
    // The output pipe is closed only after the child has ended, so that a last write of the child
    // does not hit a closed pipe.
    if (childPid > 0)
        finish(std::chrono::milliseconds(3000));
    if (output >= 0)
        ::close(output);
}

std::optional<std::string> PipedChild::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // At the end of the output the descriptor is closed, but lines already buffered are still
    // handed out by later calls.
    if (output >= 0 && readUntilLineBreak(output, buffered, deadline) == LineWait::ended) {
        ::close(output);
        output = -1;
    }
    // One read may bring several lines: from "a\nb\n" this call returns "a" and the next one "b".
    // A last piece without a line break is not returned; a time-out and the end of the output both
    // give none.
    const std::size_t end = buffered.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = buffered.substr(0, end);
    buffered.erase(0, end + 1);
    return line;
}

int PipedChild::finish(std::chrono::milliseconds timeout) {
    // End of file on its input is the child's signal to finish, so this has to come before the
    // wait.
    if (input >= 0) {
        ::close(input);
        input = -1;
    }
    if (childPid <= 0)
        return -1;
    const std::optional<int> status = reapChild(childPid, timeout);
    // A child that outlasts the timeout is killed and reaped, and the result is -1 instead of a
    // status.
    if (!status) {
        ::kill(childPid, SIGKILL);
        reapChild(childPid, std::chrono::milliseconds(10000));
        childPid = 0;
        return -1;
    }
    childPid = 0;
    return *status;
}

bool activateWindow(const std::string& display, std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_ACTIVE_WINDOW";
    // The length leaves out the terminating null, which is not part of an atom's name.
    xcb_intern_atom_reply_t* interned =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    const xcb_atom_t property = interned != nullptr ? interned->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(interned);
    const auto active = [&] {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
        // Exactly one 32-bit id is expected; a missing or empty property counts as not active.
        const bool is = reply != nullptr && xcb_get_property_value_length(reply) == 4 &&
                        *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) == window;
        std::free(reply);
        return is;
    };
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    bool done = false;
    // xdotool returns without waiting for the effect, so the property decides. If it does not
    // change within 2 seconds, the request is sent again, until kStepLimit has passed.
    while (!done && std::chrono::steady_clock::now() < end) {
        const ProcessResult r = runCapture({"xdotool", "windowactivate", std::to_string(window)},
                                           {.env = {"DISPLAY=" + display}, .timeout = kStepLimit});
        EXPECT_EQ(r.status, 0) << "xdotool windowactivate: " << r.err;
        done = waitFor(active, std::chrono::seconds(2));
    }
    xcb_disconnect(c);
    return done;
}

} // namespace corvane::test

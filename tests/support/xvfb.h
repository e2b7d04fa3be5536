#pragma once

// A private X server (Xvfb on a display number it picks itself) for window tests, optionally
// with the openbox window manager, and a child process that talks to the test line by line.

#include "tests/support/test_support.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

struct XvfbOptions {
    bool windowManager = false; // start openbox and wait until it manages the screen
    bool listenTcp = false;     // also accept TCP clients (X-Resource knows no pid for them)
    bool xResource = true;      // false: the server runs without the X-Resource extension
    std::chrono::milliseconds timeout = kStepLimit;
};

// Starts Xvfb with -displayfd and waits until it reports its display; throws with Xvfb's log
// when it cannot be started. Both processes are stopped at the end.
class Xvfb {
public:
    explicit Xvfb(XvfbOptions options = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    int number() const { return displayNumber; }

    // ":N", and "127.0.0.1:N" for a client over TCP (needs listenTcp).
    std::string display() const;
    std::string tcpDisplay() const;

    // "DISPLAY=:N" for a child's environment.
    std::string displayEnv() const { return "DISPLAY=" + display(); }

    int serverPid() const { return server; }

    // Stops openbox and the server (SIGTERM, then SIGKILL after a bounded wait); idempotent.
    void stop();

private:
    void startServer(const XvfbOptions& options);
    void startWindowManager(const XvfbOptions& options);

    TempDir dir; // server log, and the window manager's home
    int displayNumber = -1;
    int server = 0;
    int windowManager = 0;
};

// Asks the window manager of display (":N") to make window the active one, with xdotool, until
// the root's _NET_ACTIVE_WINDOW names it; false at the step limit. A request made while the
// manager is still taking the window on can be lost, and xdotool's own wait for it (--sync)
// would then never end, so the request is made again every two seconds.
bool activateWindow(const std::string& display, std::uint32_t window);

// A child whose standard input and output are pipes to the test: it reports through lines on
// its output and ends when its input closes (or is killed at the end).
class PipedChild {
public:
    PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    int pid() const { return childPid; }

    // The next line of its output without the line break; none at end of output or time-out.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = kStepLimit);

    // Closes its input and waits for it to end; returns its exit status (128 + signal when
    // killed), or -1 when it had to be killed after the time-out.
    int finish(std::chrono::milliseconds timeout = kStepLimit);

private:
    int childPid = 0;
    int input = -1;
    int output = -1;
    std::string buffered;
};

} // namespace corvane::test

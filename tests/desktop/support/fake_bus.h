#pragma once

// A bus daemon of the test's own on a Unix socket, for the steps a real daemon would not let a
// test stall: it plays the daemon and KWin's scripting service at once, for one client at a
// time, and can hold back authentication or any answer, flood the client with signals after
// `run`, or stop reading while it floods the client with calls to refuse.

#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

class FakeBus {
public:
    enum class Flood {
        none,
        // After answering `run`: signals, faster than a client decodes them, for 20 s or until
        // the client hangs up.
        signalsAfterRun,
        // After answering GetNameOwner: method calls from a stranger, without reading anything
        // more, so the client's refusals fill its socket and its writes block.
        callsWithoutReading,
    };

    struct Options {
        // How long a step is held back: the authentication answer and the answers chosen below.
        std::chrono::nanoseconds stall{0};
        bool stallAuth = false;
        bool stallDaemon = false; // Hello, RequestName, NameHasOwner, GetNameOwner
        bool stallKWin = false;   // unloadScript, loadScript, run
        Flood flood = Flood::none;
        // How a stall passes: a sleep, unless the test moves a clock of its own instead.
        std::function<void(std::chrono::nanoseconds)> pass;
    };

    explicit FakeBus(Options options);
    ~FakeBus();
    FakeBus(const FakeBus&) = delete;
    FakeBus& operator=(const FakeBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    std::string address() const;

    // The calls received so far, in order, each as its member and first text argument
    // ("loadScript /path/x.js"; just the member without one).
    std::vector<std::string> calls() const;

    // How long the first client stayed, from its connection to its hang-up, once it has hung up
    // (waiting for that up to the step limit; nothing after it). The program's own start-up and
    // exit are not in it, only what it does on the bus.
    std::optional<std::chrono::nanoseconds> firstClientTime() const;

    // The unique name the client gets from Hello, and KWin's.
    static constexpr const char* kClientName = ":1.1";
    static constexpr const char* kKWinName = ":1.2";

private:
    void serve();
    void serveClient(int fd);

    Options options;
    TempDir dir;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::optional<std::chrono::nanoseconds> clientTime;
    mutable std::condition_variable clientGone;
    std::thread thread;
};

} // namespace corvane::test

/*
 * Keeps at most one running dbus-daemon per socket kind and hands out its address. The first
 * privateBusAddress call for a kind constructs a Daemon, which blocks until the process has
 * printed its address; later calls return the stored string. Each Daemon owns its process and the
 * temporary directory holding its log.
 */
#include "tests/support/session_bus_daemon.h"

#include "tests/support/reporting_child.h"
#include "tests/support/test_support.h"

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::test {

namespace {

constexpr std::chrono::milliseconds kStartTimeout{15000};

class Daemon {
public:
    explicit Daemon(BusSocket kind) {
        // Both names derive from the temporary directory, which keeps them distinct between
        // daemons. The abstract one creates no file there.
        const std::string listen = kind == BusSocket::path
                                       ? "unix:path=" + (dir / "bus").string()
                                       : "unix:abstract=" + (dir / "abstract-bus").string();
        const std::filesystem::path log = dir / "daemon.log";
        // A test process that is killed (a time-out) must not leave its daemon behind.
        const ReportingChild child = startReportingChild(
            [&](int addressFd) -> std::vector<std::string> {
                // With --nofork the daemon stays the direct child, so the pid recorded below is
                // the one to signal and reap.
                return {"dbus-daemon",
                        "--session",
                        "--nofork",
                        "--nopidfile",
                        "--address=" + listen,
                        "--print-address=" + std::to_string(addressFd)};
            },
            log, kStartTimeout, {.stopWithParent = true});
        pid = child.pid;
        if (child.wait != LineWait::line) {
            // A constructor that throws never gets its destructor run, so the process is stopped
            // by hand. The log is still readable here because dir is destroyed only after the body
            // is left.
            stop();
            throw std::runtime_error(
                "dbus-daemon did not print its address in time; its output:\n" + readFile(log));
        }
        address = child.report;
    }

    // The body runs before the members are destroyed, so the daemon has been stopped by the time
    // its directory goes.
    ~Daemon() { stop(); }

    // A copy would hold the same pid and terminate it a second time.
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    void stop() { terminateChild(pid); }

    TempDir dir;
    std::string address;
    int pid = 0;
};

} // namespace

std::string privateBusAddress(BusSocket kind) {
    // Function-local, so the daemons are stopped by the exit-time destructors.
    static std::map<BusSocket, std::unique_ptr<Daemon>> daemons;
    // The lookup inserts an empty pointer for a new kind. If construction throws, it stays empty
    // and the next call tries again.
    std::unique_ptr<Daemon>& daemon = daemons[kind];
    if (!daemon)
        daemon = std::make_unique<Daemon>(kind);
    return daemon->address;
}

} // namespace corvane::test

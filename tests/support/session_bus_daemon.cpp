#include "tests/support/session_bus_daemon.h"

#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>

namespace corvane::test {

namespace {

constexpr std::chrono::milliseconds kStartTimeout{15000};

class Daemon {
public:
    explicit Daemon(BusSocket kind) {
        const std::string listen = kind == BusSocket::path
                                       ? "unix:path=" + (dir / "bus").string()
                                       : "unix:abstract=" + (dir / "abstract-bus").string();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::filesystem::path log = dir / "daemon.log";
        const pid_t child = ::fork();
        if (child < 0)
            throw std::runtime_error("fork failed");
        if (child == 0) {
            // A test process that is killed (a time-out) must not leave its daemon behind.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // dup drops close-on-exec, so only this copy of the write end reaches the daemon.
            const int addressFd = ::dup(fds[1]);
            const int null = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (null >= 0)
                ::dup2(null, 0);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            execOrDie({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + listen,
                       "--print-address=" + std::to_string(addressFd)});
        }
        ::close(fds[1]);
        pid = child;
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{fds[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[512];
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        const std::size_t end = text.find('\n');
        if (end == std::string::npos) {
            stop();
            throw std::runtime_error(
                "dbus-daemon did not print its address in time; its output:\n" + readFile(log));
        }
        address = text.substr(0, end);
    }

    ~Daemon() { stop(); }

    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    void stop() {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        int status = 0;
        if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) != 0; },
                     std::chrono::milliseconds(3000))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = 0;
    }

    TempDir dir;
    std::string address;
    int pid = 0;
};

} // namespace

std::string privateBusAddress(BusSocket kind) {
    // Function-local, so the daemons are stopped by the exit-time destructors.
    static std::map<BusSocket, std::unique_ptr<Daemon>> daemons;
    std::unique_ptr<Daemon>& daemon = daemons[kind];
    if (!daemon)
        daemon = std::make_unique<Daemon>(kind);
    return daemon->address;
}

} // namespace corvane::test

/*
 * Starts a child process that announces itself with one line on a pipe, and later stops it.
 * startReportingChild forks; the child side goes through execWithOutput, while the parent collects
 * the line with readUntilLineBreak and closes its read end. The returned pid is then the caller's
 * to stop, through terminateChild, which signals and relies on reapChild to collect the exit
 * status.
 */
#include "tests/support/reporting_child.h"

#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace corvane::test {

LineWait
readUntilLineBreak(int fd, std::string& buffered, std::chrono::steady_clock::time_point deadline) {
    // The buffer is searched before any read, so a line left over from an earlier call returns at
    // once, even past the deadline. Text after the break stays in buffered.
    while (buffered.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        // A negative timeout would make poll wait forever, so a passed deadline skips it. The cast
        // truncates, so 0.4 ms left counts as 0 and times out.
        const int ready = left.count() <= 0 ? 0 : ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready == 0)
            return LineWait::timedOut;
        // A read after a failed poll could block past the deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return LineWait::ended;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that every write end is closed; an unfinished line remains in buffered.
        if (n <= 0)
            return LineWait::ended;
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
    return LineWait::line;
}

[[noreturn]] void execWithOutput(const std::vector<std::string>& argv,
                                 const std::filesystem::path& log,
                                 const std::vector<std::string>& env) {
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null >= 0)
        ::dup2(null, 0);
    // If the log cannot be opened, the output streams stay as inherited.
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    applyEnvironment(env);
    execOrDie(argv);
}

ReportingChild startReportingChild(const std::function<std::vector<std::string>(int fd)>& argvFor,
                                   const std::filesystem::path& log,
                                   std::chrono::milliseconds timeout,
                                   ReportingChildOptions options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        if (options.stopWithParent)
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // dup drops close-on-exec, so only this copy of the write end reaches the program.
        const int reportFd = ::dup(fds[1]);
        // argvFor runs in the child, where the number of reportFd is known, so anything it changes
        // in captured variables is lost to the parent.
        execWithOutput(argvFor(reportFd), log);
    }
    ::close(fds[1]);
    // The parent's write end had to be closed first: while it is open, a child that exits silently
    // would never cause an end of file, and the wait would last the whole timeout.
    ReportingChild child;
    child.pid = pid;
    child.wait =
        readUntilLineBreak(fds[0], child.report, std::chrono::steady_clock::now() + timeout);
    ::close(fds[0]);
    // Cuts from the break to the end, so "addr\nmore" becomes "addr".
    if (child.wait == LineWait::line)
        child.report.erase(child.report.find('\n'));
    return child;
}

std::optional<int> reapChild(int pid, std::chrono::milliseconds timeout) {
    int status = 0;
    int decoded = -1;
    const bool ended = waitFor(
        [&] {
            const int r = ::waitpid(pid, &status, WNOHANG);
            // waitpid gives 0 while the child runs. ECHILD also ends the wait, since there is
            // nothing left to collect.
            if (r == pid || (r < 0 && errno == ECHILD)) {
                decoded = r == pid ? decodeStatus(status) : -1;
                return true;
            }
            return false;
        },
        timeout);
    if (!ended)
        return std::nullopt;
    return decoded;
}

void terminateChild(int& pid) {
    // kill treats 0 as the caller's own process group and -1 as every process it may signal, so
    // neither must reach it. The reset to 0 at the end makes a second call harmless.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // Only an empty result means still running; -1 is a value and skips the SIGKILL.
    if (!reapChild(pid, std::chrono::milliseconds(3000))) {
        ::kill(pid, SIGKILL);
        reapChild(pid, std::chrono::milliseconds(10000));
    }
    pid = 0;
}

} // namespace corvane::test

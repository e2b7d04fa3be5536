#pragma once

// Starting a server for tests that reports readiness by writing one line to a pipe it is given
// on its command line (Xvfb's -displayfd, dbus-daemon's --print-address), reading lines from a
// pipe with a deadline, and stopping such a child within bounded waits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

enum class LineWait {
    line,
    timedOut,
    ended
};

// Reads fd into buffered until it holds a line break, the deadline passes or the output ends.
LineWait
readUntilLineBreak(int fd, std::string& buffered, std::chrono::steady_clock::time_point deadline);

// For code between fork and exec: standard input from /dev/null, both output streams appended
// to log, env applied (as applyEnvironment), then argv run (as execOrDie).
[[noreturn]] void execWithOutput(const std::vector<std::string>& argv,
                                 const std::filesystem::path& log,
                                 const std::vector<std::string>& env = {});

struct ReportingChild {
    int pid = 0; // the child, started even when it did not report
    LineWait wait = LineWait::ended;
    std::string report; // what it wrote, up to the first line break when wait is line
};

struct ReportingChildOptions {
    // Ask the kernel to send the child SIGTERM when the test process dies (a time-out), so it
    // is not left behind.
    bool stopWithParent = false;
};

// Forks and runs argvFor(fd), where fd is the child's copy of the pipe's write end, through
// execWithOutput to log, then waits up to timeout for its first line. Throws std::runtime_error
// when the pipe or the fork fails; the caller stops the child when it did not report.
ReportingChild startReportingChild(const std::function<std::vector<std::string>(int fd)>& argvFor,
                                   const std::filesystem::path& log,
                                   std::chrono::milliseconds timeout,
                                   ReportingChildOptions options = {});

// Waits up to timeout for the child pid to end and reaps it; its status as decodeStatus gives it
// (-1 when it is not our child), or none when it still runs.
std::optional<int> reapChild(int pid, std::chrono::milliseconds timeout);

// SIGTERM, a bounded wait, then SIGKILL and another bounded wait; sets pid to 0. Does nothing
// when pid is not positive.
void terminateChild(int& pid);

} // namespace corvane::test

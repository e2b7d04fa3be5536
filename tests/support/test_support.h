#pragma once

// Real things for tests: temporary directories, environment overrides, child processes,
// the software Vulkan driver and the validation layer's log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }

    std::filesystem::path operator/(const std::string& name) const { return dir / name; }

private:
    std::filesystem::path dir;
};

// Sets (or, with std::nullopt, removes) one environment variable and restores the old
// value when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> old;
};

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, CORVANE_CONFIG and CORVANE_RUNTIME_DIR into a
// temporary directory, so nothing a test does reaches the real home or /tmp/corvane-<uid>.
class ScopedHome {
public:
    ScopedHome();

    const std::filesystem::path& path() const { return dir.path(); }

    std::filesystem::path configFile() const;
    std::filesystem::path runtimeDir() const;
    std::filesystem::path dataHome() const;

    // The same variables as KEY=VALUE texts, for child processes.
    std::vector<std::string> environment() const;

private:
    TempDir dir;
    std::vector<std::unique_ptr<ScopedEnv>> vars;
};

// Path of lavapipe's ICD manifest (fails the test when the driver is not installed).
std::filesystem::path lavapipeIcd();

// lavapipe's device UUID as 32 lower-case hex digits, read from the driver at run time.
std::string lavapipeUuid();

// Turns on the Khronos validation layer for every Vulkan instance this process creates from
// now on and collects its messages in a file instead of standard output.
class ValidationLog {
public:
    explicit ValidationLog(bool synchronization = false);
    ValidationLog(const ValidationLog&) = delete;
    ValidationLog& operator=(const ValidationLog&) = delete;

    // Everything the layer reported so far (empty when it was silent).
    std::string messages() const;

    // The variables that do the same for a child process, as KEY=VALUE texts.
    std::vector<std::string> environment() const;

private:
    TempDir dir;
    std::vector<std::unique_ptr<ScopedEnv>> vars;
};

// How long a test waits for one step of another process (a window to appear, a line, a file)
// before it takes the step as stuck. It only ends a stuck test: a loaded machine is slow, and
// no step a test waits for needs a limit of its own.
inline constexpr std::chrono::milliseconds kStepLimit{60000};

struct ProcessResult {
    int status = -1; // exit status, or 128 + signal number when the child was killed
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> env; // KEY=VALUE to set, or KEY alone to remove
    std::string input;            // written to the child's standard input
    std::filesystem::path cwd;    // empty: the current directory
    std::chrono::milliseconds timeout{120000};
    // Runs in the child once its streams are in place, before the directory change, the
    // environment and exec; it ends the child itself (_exit) when it fails.
    std::function<void()> inChild;
};

// Runs a program (argv[0] is searched on PATH when it has no slash) and captures both
// output streams. A child still running at the time-out is killed. A sanitizer's report or an
// abort in the child fails the test (expectNoSanitizerReport).
ProcessResult runCapture(const std::vector<std::string>& argv, const RunOptions& options = {});

// For code between fork and exec in a child: applies KEY=VALUE (set) and KEY (remove) entries.
void applyEnvironment(const std::vector<std::string>& env);

// For code between fork and exec: runs argv (argv[0] searched on PATH when it has no slash) or
// writes "exec <program>: <reason>" to standard error and ends the child with status 127.
[[noreturn]] void execOrDie(const std::vector<std::string>& argv);

// A wait status as ProcessResult gives it: the exit status, or 128 + signal number.
int decodeStatus(int status);

// What shows that a child (status as decodeStatus gives it, err its standard error) was stopped
// by a fault none of our programs reports by itself: the first line of a sanitizer's report, or
// the status of an abort or a crash (the sanitizers abort after their report). Empty when none.
std::string sanitizerReport(int status, std::string_view err);

// Fails the current test with sanitizerReport's finding and the child's whole standard error.
// runCapture calls it for every child; helpers that start a child another way call it too.
void expectNoSanitizerReport(std::string_view program, int status, std::string_view err);

// A child process started in the background and killed (SIGKILL) and reaped at the end.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env = {},
                 bool quiet = true);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return childPid; }

    bool running() const;
    // Kills the child and waits for it; returns its wait status.
    int stop(int signal = 9);

private:
    int childPid = 0;
};

// Polls a condition until it holds or the time runs out.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = kStepLimit);

// Two lower-case hex digits per byte, as the X window owner takes property values.
std::string hexOf(std::string_view bytes);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

} // namespace corvane::test

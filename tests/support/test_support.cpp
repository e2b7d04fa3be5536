/*
 * Provides what tests run on: temporary directories, environment overrides, child processes, and
 * the set-up for the Vulkan driver and the validation log. Cleanup rests on destructors:
 * ScopedHome and ValidationLog hold a TempDir and a list of ScopedEnv, and the variables are
 * restored before the directory they point into is removed. Children start through fork,
 * applyEnvironment and execOrDie; runCapture then serves the pipes, reaps the child and hands its
 * decoded status and standard error to expectNoSanitizerReport, while ChildProcess leaves its
 * child running until stop. The environment belongs to the whole process, so overrides of the same
 * variable have to end in reverse order.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::test {

namespace {

// Keeps an unset variable (none) apart from one set to an empty text, so that ScopedEnv can
// restore either state exactly. The value is copied because a later setenv may invalidate the
// pointer.
std::optional<std::string> getEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

// The result borrows the strings' storage, so argv has to outlive it and stay unchanged. The
// const_cast only satisfies the signature of execvp, which does not write to the arguments.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& arg : argv)
        out.push_back(const_cast<char*>(arg.c_str()));
    // execvp finds the end of the list by this null pointer.
    out.push_back(nullptr);
    return out;
}

} // namespace

void applyEnvironment(const std::vector<std::string>& env) {
    for (const std::string& entry : env) {
        // Only the first '=' separates, so a value may contain more of them: "A=b=c" sets A to
        // "b=c", and "A=" sets A to an empty text.
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos)
            ::unsetenv(entry.c_str());
        else
            ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}

[[noreturn]] void execOrDie(const std::vector<std::string>& argv) {
    std::vector<char*> args = argvPointers(argv);
    ::execvp(args[0], args.data());
    // Reached only when execvp failed, since it does not return on success. The child then leaves
    // through _exit, which skips the exit handlers and stdio buffers it inherited from the test
    // process.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
}

int decodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137, the number a shell would show. An exit status of
    // 137 gives the same result, so the two cannot be told apart afterwards.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string sanitizerReport(int status, std::string_view err) {
    // The marks are tried in this order, so an AddressSanitizer report is returned even when a
    // "runtime error:" line stands before it in the text.
    for (const std::string_view mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        const std::size_t at = err.find(mark);
        if (at == std::string_view::npos)
            continue;
        // Widens the match to its whole line. In "frames\n==12==ERROR: ..." the line break before
        // the mark is at 6, so the line starts at 7; with no break before it, the line starts at
        // 0. With no break after it, the length is larger than the text and substr cuts it at the
        // end.
        const std::size_t start = err.rfind('\n', at);
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        return std::string(err.substr(from, err.find('\n', at) - from));
    }
    // Signals a test sends to end a child (SIGTERM, SIGKILL) are no fault of the child's.
    for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        // SIGABRT is 6 and SIGSEGV is 11 on Linux, so 134 and 139 match here.
        if (status == 128 + signal)
            return "status " + std::to_string(status) + " (" + strsignal(signal) + ")";
    }
    return std::string();
}

// ADD_FAILURE marks the test as failed without leaving it, so runCapture still returns its result
// to the caller.
void expectNoSanitizerReport(std::string_view program, int status, std::string_view err) {
    const std::string report = sanitizerReport(status, err);
    if (!report.empty())
        ADD_FAILURE() << program << " ended with status " << status << " after a fault: " << report
                      << "\nits standard error:\n"
                      << err;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    // mkdtemp has replaced the X characters in pattern with the name it chose, so the path can be
    // taken over only after the call.
    dir = pattern;
}

TempDir::~TempDir() {
    // The calls below report through ec instead of throwing, because an exception leaving a
    // destructor would end the test process.
    std::error_code ec;
    // Tests chmod things to provoke failures; make sure the whole tree can go.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir, ec);
}

// name is declared before old, so it is already initialised when getEnv reads it; swapping the two
// members would break this.
ScopedEnv::ScopedEnv(std::string variable, std::optional<std::string> value)
    : name(std::move(variable)),
      old(getEnv(name)) {
    setEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
    setEnv(name, old);
}

ScopedHome::ScopedHome() {
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "config");
    std::filesystem::create_directories(dir.path() / "data");
    std::filesystem::create_directories(runtimeDir());
    // Replaces the mode left by the umask with access for the owner alone (0700).
    std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
    // Uses the same list that child processes get, so this process and its children cannot
    // disagree about the paths.
    for (const std::string& entry : environment()) {
        const std::size_t eq = entry.find('=');
        vars.push_back(std::make_unique<ScopedEnv>(entry.substr(0, eq), entry.substr(eq + 1)));
    }
}

// The constructor creates "config" but not the "corvane" directory in it, so a test that writes
// this file creates its parent first.
std::filesystem::path ScopedHome::configFile() const {
    return dir.path() / "config" / "corvane" / "corvane.toml";
}

std::filesystem::path ScopedHome::runtimeDir() const {
    return dir.path() / "run";
}

std::filesystem::path ScopedHome::dataHome() const {
    return dir.path() / "data";
}

std::vector<std::string> ScopedHome::environment() const {
    return {
        "HOME=" + (dir.path() / "home").string(),
        "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
        "XDG_DATA_HOME=" + dataHome().string(),
        "CORVANE_CONFIG=" + configFile().string(),
        "CORVANE_RUNTIME_DIR=" + runtimeDir().string(),
    };
}

std::filesystem::path lavapipeIcd() {
    for (const char* dir : {"/usr/share/vulkan/icd.d", "/etc/vulkan/icd.d"}) {
        std::error_code ec;
        // With the error_code overload a missing directory gives an empty loop instead of an
        // exception, and the search goes on with the next one.
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("lvp_icd", 0) == 0)
                return entry.path();
        }
    }
    ADD_FAILURE() << "lavapipe's ICD manifest is not installed (mesa-vulkan-drivers)";
    // The failure above does not stop the test, so callers go on with an empty path.
    return {};
}

std::string lavapipeUuid() {
    // The look-up runs once per process and its result is kept, an empty one included. The
    // overrides inside the lambda end with it, so the caller's environment is back before the UUID
    // is used.
    static const std::string uuid = [] {
        // Only lavapipe, and no implicit layer of ours, may take part in this look-up.
        ScopedEnv driver("VK_DRIVER_FILES", lavapipeIcd().string());
        ScopedEnv disable("DISABLE_CORVANE", "1");
        ScopedEnv layers("VK_INSTANCE_LAYERS", std::nullopt);
        const VkApplicationInfo app{
            .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
            .pApplicationName = "corvane-tests",
            .apiVersion = VK_API_VERSION_1_3,
        };
        const VkInstanceCreateInfo info{
            .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
            .pApplicationInfo = &app,
        };
        VkInstance instance = VK_NULL_HANDLE;
        if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS)
            return std::string();
        std::uint32_t count = 0;
        // The first call asks for the number of devices, the second fills an array of that size.
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
        std::string found;
        for (VkPhysicalDevice device : devices) {
            VkPhysicalDeviceIDProperties id{.sType =
                                                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
            // The UUID is not part of the basic properties; the driver fills id because it is
            // chained through pNext.
            VkPhysicalDeviceProperties2 props{
                .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                .pNext = &id,
            };
            vkGetPhysicalDeviceProperties2(device, &props);
            // lavapipe renders on the processor and reports itself as a CPU device, which tells it
            // from a real GPU.
            if (props.properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU)
                continue;
            // Two digits and the terminating null. The 16 bytes of the UUID give 32 digits, with
            // the leading zero kept: 7 becomes "07".
            char hex[3];
            for (std::uint8_t byte : id.deviceUUID) {
                std::snprintf(hex, sizeof hex, "%02x", byte);
                found += hex;
            }
            // Stops at the first match; a second CPU device would append its digits to found.
            break;
        }
        vkDestroyInstance(instance, nullptr);
        return found;
    }();
    // Outside the cached look-up, so each test that asks for the UUID fails when there is none,
    // not just the first.
    if (uuid.empty())
        ADD_FAILURE() << "no lavapipe device found";
    return uuid;
}

ValidationLog::ValidationLog(bool synchronization) {
    std::string settings = "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                           "khronos_validation.log_filename = " +
                           (dir.path() / "validation.log").string() +
                           "\n"
                           "khronos_validation.report_flags = error,warn,perf\n";
    if (synchronization)
        settings += "khronos_validation.enables = "
                    "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
    // The settings file has to exist before an instance is created, because the layer reads it
    // through the path in VK_LAYER_SETTINGS_PATH.
    writeFile(dir.path() / "vk_layer_settings.txt", settings);
    for (const std::string& entry : environment()) {
        const std::size_t eq = entry.find('=');
        vars.push_back(std::make_unique<ScopedEnv>(entry.substr(0, eq), entry.substr(eq + 1)));
    }
}

std::string ValidationLog::messages() const {
    std::error_code ec;
    // No log file counts as no messages. The file is read anew on each call and never cleared, so
    // later results contain the earlier messages too.
    if (!std::filesystem::exists(dir.path() / "validation.log", ec))
        return std::string();
    return readFile(dir.path() / "validation.log");
}

std::vector<std::string> ValidationLog::environment() const {
    return {
        "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation",
        "VK_LAYER_SETTINGS_PATH=" + (dir.path() / "vk_layer_settings.txt").string(),
    };
}

ProcessResult runCapture(const std::vector<std::string>& argv, const RunOptions& options) {
    ProcessResult result;
    // All ends are close-on-exec, while the copies dup2 makes in the child are not. Otherwise the
    // program would inherit the write end of its own input pipe and never see end of file on it.
    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (options.inChild)
            options.inChild();
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            ::_exit(126);
        applyEnvironment(options.env);
        execOrDie(argv);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The child may never read its input; a full pipe must not block us.
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    // A write to a non-blocking pipe may take just part of the input; this is where the next one
    // continues.
    std::size_t written = 0;
    int inFd = inPipe[1];
    // Closing at once gives the child end of file instead of a read that waits.
    if (options.input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // Counts the output streams that have not ended. Input and both outputs are served in one
    // loop, because a child blocked on a full output pipe would stop reading its input.
    int open = 2;
    while (open > 0) {
        // Built anew each round because descriptors turn to -1 as they close, and poll ignores
        // negative ones.
        pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline covers the whole run, not one poll. The cast drops fractions, so less than
        // a millisecond left counts as none. Output read so far stays in the result.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // After an interrupted poll, revents are still 0, so both steps below are skipped and the
        // loop computes the remaining time again.
        if (::poll(fds, inFd >= 0 ? 3 : 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is handled by reading too: the pipe may still hold data, and the read that
            // returns 0 is what ends the stream.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? outPipe[0] : errPipe[0]) = -1;
                --open;
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n =
                ::write(inFd, options.input.data() + written, options.input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // Once everything is written, closing the pipe tells the child that its input is
            // complete.
            if (n < 0 || written == options.input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
    // Streams that ended were set to -1 above; this closes those left open by a time-out or a
    // failed poll.
    for (int fd : {outPipe[0], errPipe[0], inFd})
        if (fd >= 0)
            ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = decodeStatus(status);
    expectNoSanitizerReport(argv.empty() ? "" : argv[0], result.status, result.err);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env,
                           bool quiet) {
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Standard error stays connected even when quiet, so the child's error messages still show
        // up in the test output.
        if (quiet) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        applyEnvironment(env);
        execOrDie(argv);
    }
    childPid = pid;
}

ChildProcess::~ChildProcess() {
    stop();
}

// Leaves 0 in other, so its destructor does not kill the child that now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : childPid(std::exchange(other.childPid, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this check a self-move would kill the child it is meant to keep.
    if (this != &other) {
        // The child held so far has to go first, or its pid would be lost and nothing would reap
        // it.
        stop();
        childPid = std::exchange(other.childPid, 0);
    }
    return *this;
}

bool ChildProcess::running() const {
    if (childPid <= 0)
        return false;
    int status = 0;
    return ::waitpid(childPid, &status, WNOHANG | WNOWAIT | WEXITED) == 0;
}

// Returns the raw wait status, so pass it to decodeStatus before comparing it with a ProcessResult
// status. The wait has no limit: with a signal the child ignores, this blocks until the child ends
// by itself.
int ChildProcess::stop(int signal) {
    // kill with pid 0 would signal the whole process group, the test process included.
    if (childPid <= 0)
        return -1;
    ::kill(childPid, signal);
    int status = 0;
    while (::waitpid(childPid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be given to another process, so it must not be signalled again; a
    // second stop returns -1.
    childPid = 0;
    return status;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Checked before the time, so the condition is tested at least once even with a timeout of
        // 0, and once more after the last sleep. A slow condition can overrun the timeout, since
        // it is not interrupted.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // unsigned char keeps bytes from 0x80 up from turning into negative indexes: 0xab gives 10 and
    // 11, hence "ab".
    for (const unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    // For an empty file this sets the stream's fail bit because nothing was inserted, but str()
    // still returns the right, empty text.
    text << in.rdbuf();
    return text.str();
}

// Replaces existing content. Parent directories are not created; a missing one throws.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace corvane::test

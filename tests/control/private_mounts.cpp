/*
 * Gives a child process a mount namespace of its own, covers chosen directories with tmpfs and
 * runs a program there. runWithPrivateMounts hands enterPrivateMounts to runCapture as the step to
 * run in the child, so the test process keeps its own view. Setup follows the mounts, so that what
 * it writes below a covered directory lands on the tmpfs. mountPrivateTmpfs instead changes the
 * process that calls it.
 */
#include "tests/control/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

namespace corvane::test {

namespace {

// Uses write and _exit because a forked child holds copies of the parent's stdio buffers and exit
// handlers, which exit would flush and run a second time.
[[noreturn]] void die(int status, const std::string& message) {
    const std::string line = message + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(status);
}

void enterPrivateMounts(const std::filesystem::path& buildDir,
                        const std::vector<CoveredDir>& covered,
                        const std::function<void()>& setup) {
    if (::unshare(CLONE_NEWNS) != 0)
        die(125, std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
    // Without this the tmpfs mounts would propagate back into the real namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die(125, std::string("making mounts private: ") + std::strerror(errno));
    for (const CoveredDir& c : covered) {
        // The build tree may itself lie under a covered directory (a checkout in /tmp): it is
        // reached through a descriptor of the old directory and bound back to its own path.
        const std::filesystem::path kept = buildDir.lexically_relative(c.dir);
        // For /tmp/b against /tmp the relative path is "b", so the build tree is kept; for /home/b
        // it is "../home/b", which lies outside.
        const bool keep = !kept.empty() && *kept.begin() != "..";
        // Must be opened before the mount, after which the same path leads to the empty tmpfs.
        const int old = keep ? ::open(c.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        if (keep && old < 0)
            die(125, "opening " + c.dir.string() + ": " + std::strerror(errno));
        std::string options = std::string("mode=") + c.mode;
        if (c.size != nullptr)
            options += std::string(",size=") + c.size;
        if (::mount("tmpfs", c.dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            die(125, "mounting a tmpfs on " + c.dir.string() + ": " + std::strerror(errno));
        if (keep) {
            std::error_code ec;
            // The new tmpfs is empty, so the mount point has to be made again. An error here is
            // left to the bind mount below, which then fails.
            std::filesystem::create_directories(buildDir, ec);
            const std::string source = "/proc/self/fd/" + std::to_string(old) + "/" + kept.string();
            if (::mount(source.c_str(), buildDir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                die(125, "binding " + buildDir.string() + " back: " + std::strerror(errno));
            ::close(old);
        }
    }
    try {
        setup();
    } catch (const std::exception& e) {
        die(126, std::string("setup: ") + e.what());
    }
}

} // namespace

ProcessResult runWithPrivateMounts(const std::vector<CoveredDir>& covered,
                                   const std::function<void()>& setup,
                                   const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env) {
    std::error_code ec;
    // Links are resolved first because the later comparison with covered directories looks at the
    // text of the paths only.
    const std::filesystem::path buildDir = std::filesystem::weakly_canonical(CORVANE_BUILD_DIR, ec);
    RunOptions options;
    options.env = env;
    options.timeout = std::chrono::seconds(60);
    options.inChild = [&] { enterPrivateMounts(buildDir, covered, setup); };
    return runCapture(argv, options);
}

// The order matters: mounts are made private before the tmpfs is added, or it could spread to the
// parent's namespace. A failed step does not undo the earlier ones.
bool mountPrivateTmpfs(const std::filesystem::path& dir, const char* options) {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
}

} // namespace corvane::test

#include "tests/control/private_mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace corvane::test {

namespace {

[[noreturn]] void die(int status, const std::string& message) {
    const std::string line = message + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(status);
}

void runChild(const std::filesystem::path& buildDir,
              const std::vector<CoveredDir>& covered,
              const std::function<void()>& setup,
              const std::vector<std::string>& argv,
              const std::vector<std::string>& env) {
    if (::unshare(CLONE_NEWNS) != 0)
        die(125, std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
    // Without this the tmpfs mounts would propagate back into the real namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die(125, std::string("making mounts private: ") + std::strerror(errno));
    for (const CoveredDir& c : covered) {
        // The build tree may itself lie under a covered directory (a checkout in /tmp): it is
        // reached through a descriptor of the old directory and bound back to its own path.
        const std::filesystem::path kept = buildDir.lexically_relative(c.dir);
        const bool keep = !kept.empty() && *kept.begin() != "..";
        const int old = keep ? ::open(c.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        if (keep && old < 0)
            die(125, "opening " + c.dir.string() + ": " + std::strerror(errno));
        const std::string options = std::string("mode=") + c.mode;
        if (::mount("tmpfs", c.dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            die(125, "mounting a tmpfs on " + c.dir.string() + ": " + std::strerror(errno));
        if (keep) {
            std::error_code ec;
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
    for (const std::string& entry : env) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos)
            ::unsetenv(entry.c_str());
        else
            ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    die(127, "exec " + argv[0] + ": " + std::strerror(errno));
}

} // namespace

ProcessResult runWithPrivateMounts(const std::vector<CoveredDir>& covered,
                                   const std::function<void()>& setup,
                                   const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env) {
    std::error_code ec;
    const std::filesystem::path buildDir = std::filesystem::weakly_canonical(CORVANE_BUILD_DIR, ec);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        runChild(buildDir, covered, setup, argv, env);
    }
    ::close(out[1]);
    ::close(err[1]);

    ProcessResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace corvane::test

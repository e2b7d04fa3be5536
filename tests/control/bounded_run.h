// Runs inputs through a function in a child process, one after another, with a time limit per
// input: an input that hangs or kills the process fails the caller's test instead of the run.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

struct BoundedRunFailure {
    std::size_t index = 0; // the input that hung or ended the child
    std::string what;
};

// The child reports the index of each input before it starts on it, and a final marker.
inline std::optional<BoundedRunFailure>
runEachBounded(const std::vector<std::string>& inputs,
               const std::function<void(const std::string&)>& run,
               std::chrono::milliseconds perInput) {
    constexpr std::uint32_t kDone = UINT32_MAX;
    int fds[2];
    if (::pipe(fds) != 0)
        return BoundedRunFailure{0, std::string("pipe: ") + std::strerror(errno)};
    const pid_t pid = ::fork();
    if (pid < 0)
        return BoundedRunFailure{0, std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) {
        ::close(fds[0]);
        for (std::uint32_t i = 0; i < inputs.size(); ++i) {
            if (::write(fds[1], &i, sizeof i) != sizeof i)
                ::_exit(3);
            run(inputs[i]);
        }
        const std::uint32_t done = kDone;
        ::_exit(::write(fds[1], &done, sizeof done) == sizeof done ? 0 : 3);
    }
    ::close(fds[1]);

    std::optional<BoundedRunFailure> failure;
    std::size_t current = 0;
    bool finished = false;
    while (!finished && !failure) {
        pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
        const int ready = ::poll(&p, 1, static_cast<int>(perInput.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            failure = BoundedRunFailure{current, "did not finish within " +
                                                     std::to_string(perInput.count()) + " ms"};
            ::kill(pid, SIGKILL);
            break;
        }
        std::uint32_t index = 0;
        const ssize_t n = ::read(fds[0], &index, sizeof index);
        if (n == static_cast<ssize_t>(sizeof index) && index == kDone)
            finished = true;
        else if (n == static_cast<ssize_t>(sizeof index))
            current = index;
        else
            break; // the child ended before its final marker
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!failure && !(finished && WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        failure = BoundedRunFailure{
            current, WIFSIGNALED(status)
                         ? "ended the process with signal " + std::to_string(WTERMSIG(status))
                         : "ended the process with status " + std::to_string(WEXITSTATUS(status))};
    }
    return failure;
}

// The bytes of an input as a C string literal, for failure messages.
inline std::string escaped(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u >= 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace corvane::test

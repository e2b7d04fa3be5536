// The runtime directory is decided once per process, so all hook tests of one executable share
// a private temporary directory, emptied before each test.
#pragma once

#include "control/hook.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace corvane::test {

inline const std::filesystem::path& sharedRuntimeDir() {
    static TempDir dir;
    static const bool set = ::setenv("CORVANE_RUNTIME_DIR", dir.path().c_str(), 1) == 0;
    (void)set;
    return dir.path();
}

class RuntimeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = sharedRuntimeDir();
        ASSERT_EQ(runtimeDir(), dir) << "the runtime directory was decided before the tests set it";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
            std::filesystem::remove_all(entry.path(), ec);
    }

    std::filesystem::path dir;
};

// The pid of a process that has exited and been reaped.
inline int deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

} // namespace corvane::test

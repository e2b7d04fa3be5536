/*
 * Checks how a process id is read out of a file name and how the files of ended processes are
 * picked from a directory. The first test works on strings alone. The second creates files named
 * after pids, then forks a child that changes to another user, makes the checks there and reports
 * by exit status, because a failed gtest assertion in the child would not reach the parent.
 */
#include "control/pid_files.h"
#include "tests/control/runtime_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(PidFromFileName, TakesOnlyTheFormThatNamesOneNumber) {
    struct Case {
        const char* name;
        const char* prefix;
        const char* suffix;
        std::optional<std::int32_t> pid;
    };

    // Whatever lies between prefix and suffix must be the number in its plain form. "lock-12.pid"
    // gives 12 after "lock-" but -12 after "lock", where the dash becomes the sign. -2147483648 is
    // the lowest 32-bit value, and one less is refused.
    const Case cases[] = {
        {"lock-12.pid", "lock-", ".pid", 12},
        {"a.tmp-2147483648", "a.tmp", "", -2147483648},
        {"a.tmp-2147483649", "a.tmp", "", std::nullopt},
        {"a.tmp-", "a.tmp", "", std::nullopt},
        {"a.tmp--1", "a.tmp", "", std::nullopt},
        {"a.tmp-01", "a.tmp", "", std::nullopt},
        {"a.tmp00", "a.tmp", "", std::nullopt},
        {"lock-12.pid", "lock-", ".js", std::nullopt},
        {"lock-12.pid", "lock", ".pid", -12},
        {"lock.pid", "lock", ".pid", std::nullopt},
        {"lock-12.pid", "lock-1", "2.pid", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pidFromFileName(c.name, c.prefix, c.suffix), c.pid);
    }
}

// The sweeps run as any user: a process of another user is refused the check, and still runs.
TEST(ProcessGone, AnotherUsersProcessIsStillRunning) {
    test::TempDir dir;
    // The child has given up root when it adds its own file, so the directory must be open to it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const int dead = test::deadPid();
    const int rootsProcess = ::getpid(); // the child below runs as another user
    for (const int pid : {dead, rootsProcess, 0, -7})
        test::writeFile(dir / ("f" + std::to_string(pid)), "");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its groups.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(90);
        if (processGone(rootsProcess) || processGone(::getpid()))
            ::_exit(1);
        if (!processGone(dead) || !processGone(0) || !processGone(-7))
            ::_exit(2);
        test::writeFile(dir / ("f" + std::to_string(::getpid())), "");
        const std::vector<PidFile> gone = filesOfGoneProcesses(dir.path(), "f", "");
        // processGone counts 0 and -7 as gone, yet the sweep must leave out f0 and f-7 and return
        // the dead pid's file alone.
        if (gone.size() != 1 || gone[0].pid != dead ||
            gone[0].path != dir / ("f" + std::to_string(dead)))
            ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(test::decodeStatus(status), 0)
        << "90 identity, 1 a live process counted gone, 2 a gone one counted live, 3 the sweep";
}

} // namespace
} // namespace corvane

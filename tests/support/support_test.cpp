// The support library's own checks: a validation check that could never see a message, or a
// child runner that loses output, would make every test built on them pass for nothing.

#include "tests/support/test_support.h"

#include "tests/support/local_users.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::test {
namespace {

TEST(RunCapture, KeepsBothStreamsTheStatusAndTheInput) {
    const ProcessResult r =
        runCapture({"sh", "-c", "cat; echo err >&2; exit 3"}, {.env = {}, .input = "hello\n"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timedOut);
}

TEST(RunCapture, AppliesEnvironmentAndKillsAtTheTimeOut) {
    const ProcessResult env =
        runCapture({"sh", "-c", "echo \"$A-${HOME-unset}\""}, {.env = {"A=1", "HOME"}});
    EXPECT_EQ(env.out, "1-unset\n");
    const ProcessResult slow =
        runCapture({"sleep", "30"}, {.timeout = std::chrono::milliseconds(200)});
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.status, 128 + 9);
}

TEST(LocalUser, TwoAccountsThatAreNeitherRootNorEachOther) {
    const LocalUser victim = localUser("victim");
    const LocalUser attacker = localUser("attacker");
    ASSERT_NE(victim.uid, 0u);
    ASSERT_NE(attacker.uid, 0u);
    EXPECT_NE(victim.uid, attacker.uid);
    const ProcessResult id = runCapture(asUser(attacker, {"id", "-u"}));
    EXPECT_EQ(id.out, std::to_string(attacker.uid) + "\n");
}

TEST(ScopedHome, PointsEveryVariableIntoTheTemporaryDirectory) {
    ScopedHome home;
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CORVANE_CONFIG", "CORVANE_RUNTIME_DIR"}) {
        SCOPED_TRACE(name);
        const std::string value = std::getenv(name);
        EXPECT_EQ(value.rfind(home.path().string(), 0), 0u);
    }
}

} // namespace
} // namespace corvane::test

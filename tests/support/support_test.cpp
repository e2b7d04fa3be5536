// The support library's own checks: a validation check that could never see a message, or a
// child runner that loses output, would make every test built on them pass for nothing.

#include "tests/support/local_users.h"
#include "tests/support/test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::test {
namespace {

// The shell's cat copies the input to standard output and ends at end of file, so this also checks
// that runCapture closes the child's standard input after the last byte.
TEST(RunCapture, KeepsBothStreamsTheStatusAndTheInput) {
    const ProcessResult r =
        runCapture({"sh", "-c", "cat; echo err >&2; exit 3"}, {.env = {}, .input = "hello\n"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timedOut);
}

TEST(RunCapture, AppliesEnvironmentAndKillsAtTheTimeOut) {
    // The entry "A=1" sets a variable and the bare "HOME" removes one. The shell's ${HOME-unset}
    // falls back to "unset" for a removed variable but not for an empty one, so the output tells
    // the two apart.
    const ProcessResult env =
        runCapture({"sh", "-c", "echo \"$A-${HOME-unset}\""}, {.env = {"A=1", "HOME"}});
    EXPECT_EQ(env.out, "1-unset\n");
    const ProcessResult slow =
        runCapture({"sleep", "30"}, {.timeout = std::chrono::milliseconds(200)});
    EXPECT_TRUE(slow.timedOut);
    // The time-out ends the child with SIGKILL, signal 9, which decodes to 137.
    EXPECT_EQ(slow.status, 128 + 9);
}

TEST(SanitizerReport, NamesTheReportOrTheFaultsStatus) {
    struct Case {
        int status;
        const char* err;
        const char* report;
    };

    // Each row holds a decoded status, the child's standard error and the expected finding. Plain
    // failures and the two signals tests use to end a child give an empty finding; text from a
    // sanitizer wins over the status, as in the first row with 134.
    const Case cases[] = {
        {0, "", ""},
        {1, "corvane-cli: no such GPU\n", ""},
        {2, "", ""},
        {128 + 9, "", ""},  // killed by the test
        {128 + 15, "", ""}, // ended by the test
        {134,
         "frames\n==12==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 8 bytes\n",
         "==12==ERROR: LeakSanitizer: detected memory leaks"},
        {134, "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1",
         "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1"},
        // UndefinedBehaviorSanitizer halts with an ordinary status.
        {1, "a.cpp:3:5: runtime error: signed integer overflow\n",
         "a.cpp:3:5: runtime error: signed integer overflow"},
        {134, "", "status 134 (Aborted)"},
        {139, "", "status 139 (Segmentation fault)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.err);
        EXPECT_EQ(sanitizerReport(c.status, c.err), c.report);
    }
}

// The second child exits with status 0, so its failure can come from the text on standard error
// alone.
TEST(RunCapture, AChildsAbortOrSanitizerReportFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(runCapture({"sh", "-c", "kill -ABRT $$"}),
                            "sh ended with status 134 after a fault: status 134 (Aborted)");
    EXPECT_NONFATAL_FAILURE(
        runCapture({"sh", "-c", "echo '==1==ERROR: LeakSanitizer: detected memory leaks' >&2"}),
        "==1==ERROR: LeakSanitizer: detected memory leaks");
}

TEST(LocalUser, TwoAccountsThatAreNeitherRootNorEachOther) {
    const LocalUser victim = localUser("victim");
    const LocalUser attacker = localUser("attacker");
    ASSERT_NE(victim.uid, 0u);
    ASSERT_NE(attacker.uid, 0u);
    EXPECT_NE(victim.uid, attacker.uid);
    // Asking the child for its own id shows that the switch of user took effect, not just that an
    // account was found.
    const ProcessResult id = runCapture(asUser(attacker, {"id", "-u"}));
    EXPECT_EQ(id.out, std::to_string(attacker.uid) + "\n");
}

TEST(ScopedHome, PointsEveryVariableIntoTheTemporaryDirectory) {
    ScopedHome home;
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CORVANE_CONFIG", "CORVANE_RUNTIME_DIR"}) {
        SCOPED_TRACE(name);
        const std::string value = std::getenv(name);
        // rfind with position 0 can match at the very start only, so this is a "starts with"
        // check.
        EXPECT_EQ(value.rfind(home.path().string(), 0), 0u);
    }
}

} // namespace
} // namespace corvane::test

/*
 * Runs writeFileAtomically on real files in a temporary directory and checks the outcome through
 * the file system. The first test covers successful replacement: content, permission bits and
 * removal of the temporary. The second covers a planted link and failing steps, where existing
 * data must survive. The caller picks the temporary path, and a failure comes back as the step
 * that failed plus an error code.
 */
#include "control/atomic_write.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace corvane {
namespace {

TEST(WriteFileAtomically, ReplacesTheTargetAndSetsTheMode) {
    test::TempDir dir;
    const std::filesystem::path target = dir / "42.cmd";
    const std::filesystem::path temporary = temporaryPathFor(target, ".tmp");
    // The process id ends the name, so two processes writing one target use different temporaries:
    // process 7 gets "42.cmd.tmp7".
    EXPECT_EQ(temporary.string(), target.string() + ".tmp" + std::to_string(::getpid()));

    test::writeFile(target, "old");
    // A leftover at the temporary path must not block the write or leak into the new content.
    test::writeFile(temporary, "stale temporary from an earlier failure");
    AtomicWriteResult result = writeFileAtomically(target, temporary, "new");
    ASSERT_TRUE(result.ok()) << result.error.message();
    EXPECT_EQ(test::readFile(target), "new");
    EXPECT_FALSE(std::filesystem::exists(temporary));

    struct stat info {};

    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits. No mode was passed, so 0600 is the default.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The file is 0600 now, so 0644 can only come from the argument, not from the file being
    // replaced.
    result = writeFileAtomically(target, temporary, std::string(100000, 'x'), 0644);
    ASSERT_TRUE(result.ok()) << result.error.message();
    EXPECT_EQ(test::readFile(target), std::string(100000, 'x'));
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(WriteFileAtomically, ReportsTheFailedStepAndLeavesTheTarget) {
    test::TempDir dir;
    const std::filesystem::path victim = dir / "victim";
    test::writeFile(victim, "precious");

    // A link planted at the temporary name is removed, not written through.
    const std::filesystem::path target = dir / "file";
    const std::filesystem::path temporary = dir / "file.tmp";
    std::filesystem::create_symlink(victim, temporary);
    ASSERT_TRUE(writeFileAtomically(target, temporary, "data").ok());
    EXPECT_EQ(test::readFile(victim), "precious");
    EXPECT_EQ(test::readFile(target), "data");

    // The temporary's directory is missing.
    AtomicWriteResult result =
        writeFileAtomically(dir / "none" / "file", dir / "none" / "file.tmp", "data");
    EXPECT_EQ(result.failed, AtomicWriteStep::open);
    EXPECT_EQ(result.error, std::errc::no_such_file_or_directory);

    // The target is a non-empty directory: the rename fails and the temporary goes.
    std::filesystem::create_directory(dir / "busy");
    test::writeFile(dir / "busy" / "x", "kept");
    result = writeFileAtomically(dir / "busy", dir / "busy.tmp", "data");
    EXPECT_EQ(result.failed, AtomicWriteStep::rename);
    // On Linux, renaming a file onto a directory gives EISDIR.
    EXPECT_EQ(result.error, std::errc::is_a_directory);
    EXPECT_EQ(test::readFile(dir / "busy" / "x"), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir / "busy.tmp"));
}

} // namespace
} // namespace corvane

/*
 * Checks readRegularFile, which reads a whole file up to a byte limit and names the step that
 * failed, and fileStamp, whose result tells whether a file has changed. The first is run against
 * many kinds of path and against /proc, where the reported size says nothing about the content.
 * The second is run on a date too late for a 64-bit count of nanoseconds.
 */
#include "control/file_read.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
    test::TempDir dir;
    test::writeFile(dir / "small", "abc");
    test::writeFile(dir / "empty", "");
    test::writeFile(dir / "exact", std::string(16, 'x'));
    test::writeFile(dir / "over", std::string(17, 'x'));
    test::writeFile(dir / "sparse", "");
    fs::resize_file(dir / "sparse", std::uintmax_t(1) << 30); // its size alone refuses it
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);     // no writer: must not block
    fs::create_directory(dir / "directory");
    fs::create_symlink(dir / "small", dir / "link");

    struct Case {
        fs::path path;
        FileLinks links;
        FileReadStep failed;
        std::string bytes;
        int error;
    };

    // The limit is inclusive: with 16, the file of 16 bytes is read and the one of 17 is refused.
    // An errno value comes with the open step; a file refused for its kind or size reports 0,
    // since no system call failed. Refused files also return no bytes, not a first part.
    const Case cases[] = {
        {dir / "small", FileLinks::refuse, FileReadStep::none, "abc", 0},
        {dir / "empty", FileLinks::follow, FileReadStep::none, "", 0},
        {dir / "exact", FileLinks::follow, FileReadStep::none, std::string(16, 'x'), 0},
        {dir / "over", FileLinks::follow, FileReadStep::tooLarge, "", 0},
        {dir / "sparse", FileLinks::follow, FileReadStep::tooLarge, "", 0},
        {dir / "fifo", FileLinks::follow, FileReadStep::notRegular, "", 0},
        {dir / "directory", FileLinks::follow, FileReadStep::notRegular, "", 0},
        {"/dev/null", FileLinks::follow, FileReadStep::notRegular, "", 0},
        {dir / "missing", FileLinks::follow, FileReadStep::open, "", ENOENT},
        {dir / "link", FileLinks::follow, FileReadStep::none, "abc", 0},
        {dir / "link", FileLinks::refuse, FileReadStep::open, "", ELOOP},
        {dir / "small" / "below", FileLinks::follow, FileReadStep::open, "", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.links == FileLinks::refuse ? " (no links)" : ""));
        const FileReadResult result = readRegularFile(c.path, 16, c.links);
        EXPECT_EQ(result.failed, c.failed);
        EXPECT_EQ(result.bytes, c.bytes);
        EXPECT_EQ(result.error, c.error);
    }
}

// Files under /proc report size 0 and are read to their end, within the same limit.
TEST(ReadRegularFile, ReadsProcFilesToTheirEnd) {
    const FileReadResult stat = readRegularFile("/proc/self/stat", 4096);
    ASSERT_TRUE(stat.ok());
    // rfind with position 0 tests for a prefix, here the process id and the bracket before the
    // program name that start this file.
    EXPECT_EQ(stat.bytes.rfind(std::to_string(::getpid()) + " (", 0), 0u) << stat.bytes;
    // The line feed ends the file, so finding it shows that nothing was cut off.
    EXPECT_EQ(stat.bytes.back(), '\n');
    // The limit has to be applied to the bytes as they arrive, because the reported size of 0
    // would pass.
    EXPECT_EQ(readRegularFile("/proc/self/stat", 8).failed, FileReadStep::tooLarge);
}

// A date past what int64 nanoseconds hold (they end in 2262; ext4 stores dates up to 2446): the
// stamp keeps it exactly, and a change of one nanosecond still tells the files apart.
TEST(FileStamp, KeepsDatesBeyondTheNanosecondRange) {
    test::TempDir dir;
    const fs::path file = dir / "config.toml";
    test::writeFile(file, "abc");
    // Seconds since 1970 for the start of the year 2400. An int64 of nanoseconds ends at about 9
    // 223 372 036 seconds, well below this.
    constexpr std::int64_t kYear2400 = 13'569'465'600;
    // The first entry sets the access time and the second the modification time; the stamp reports
    // the second.
    struct timespec times[2] = {{.tv_sec = kYear2400, .tv_nsec = 999'999'999},
                                {.tv_sec = kYear2400, .tv_nsec = 999'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
    const FileStamp far = fileStamp(file);
    EXPECT_TRUE(far.exists);
    EXPECT_EQ(far.size, 3);
    EXPECT_EQ(far.modifiedSeconds, kYear2400);
    EXPECT_EQ(far.modifiedNanoseconds, 999'999'999);

    // Size and seconds stay the same, so the nanoseconds alone have to make the stamps unequal.
    times[1].tv_nsec = 999'999'998;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
    const FileStamp touched = fileStamp(file);
    EXPECT_EQ(touched.modifiedNanoseconds, 999'999'998);
    EXPECT_FALSE(touched == far);
    EXPECT_FALSE(fileStamp(dir / "missing").exists);
}

} // namespace
} // namespace corvane

/*
 * Checks the files through which the control side and hooked processes talk: status files are read
 * and listed, command files are written with rising numbers. Most tests put files in the fixture's
 * directory and call readStatus, listHooked or sendCommand in this process. The rules for choosing
 * the runtime directory are tested through a probe program instead, run as another user or with a
 * private /tmp, and its printed lines are compared as a whole. Listing deletes files of dead
 * processes and sending reads the old command file first, so what one step leaves behind affects
 * the next. The tests that change owners or user ids need root.
 */
#include "control/atomic_write.h"
#include "control/hook.h"
#include "tests/control/private_mounts.h"
#include "tests/control/runtime_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::RuntimeDirTest;
using test::writeFile;

// Compares field by field, so a failure names the field that differs. A field added to HookStatus
// needs a line here, or the status tests will not notice it.
void expectSameStatus(const HookStatus& got, const HookStatus& want) {
    EXPECT_EQ(got.pid, want.pid);
    EXPECT_EQ(got.process, want.process);
    EXPECT_EQ(got.active, want.active);
    EXPECT_EQ(got.profile, want.profile);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_DOUBLE_EQ(got.fps, want.fps);
    EXPECT_DOUBLE_EQ(got.output_fps, want.output_fps);
    EXPECT_EQ(got.note, want.note);
    EXPECT_EQ(got.updated, want.updated);
}

using StatusFileTest = RuntimeDirTest;

TEST_F(StatusFileTest, ReadsTheKeysAsTheLayerWritesThem) {
    struct Case {
        const char* text;
        HookStatus want;
    };

    // Expected fields that are not named keep their defaults, and the pid comes from the file
    // name. Values split at the first "=", so "note=a=b" gives "a=b", and the later of two fps
    // lines wins. A carriage return stays in the value: "1\r" is not "1", so active remains false.
    // 4294967297 is 2^32 + 1 and narrows to 1, "2.5x" is read up to the x, and "abc" gives 0. In
    // the last case a single usable line is enough for a record.
    const Case cases[] = {
        {"active=1", {.pid = 4242, .active = true}},
        {"process=game\nactive=1\nprofile=Fast\nwidth=1920\nheight=1080\nfps=59.94\n"
         "output_fps=119.88\nnote=a=b\nupdated=1700000000\nextra=ignored\n",
         {.pid = 4242,
          .process = "game",
          .active = true,
          .profile = "Fast",
          .width = 1920,
          .height = 1080,
          .fps = 59.94,
          .output_fps = 119.88,
          .note = "a=b",
          .updated = 1700000000}},
        {"fps=30\nfps=60\n", {.pid = 4242, .fps = 60.0}},
        {"process=game\r\nactive=1\r\n", {.pid = 4242, .process = "game\r"}},
        {"width=70000\nheight=abc\nupdated=-12\n",
         {.pid = 4242, .width = 70000, .height = 0, .updated = -12}},
        {"width=4294967297\nfps=2.5x\n", {.pid = 4242, .width = 1, .fps = 2.5}},
        {"\n=empty key\nno equals sign\nactive=0\n", {.pid = 4242}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(dir / "4242.status", c.text);
        const std::optional<HookStatus> got = readStatus(4242);
        ASSERT_TRUE(got.has_value());
        expectSameStatus(*got, c.want);
    }
}

// The layer writes frame rates with a decimal point; a program running in a locale whose
// decimal mark is a comma must still read them whole. The locale is built from a definition
// of its number category alone.
TEST_F(StatusFileTest, ReadsFrameRatesWithAPointInACommaLocale) {
    test::TempDir locales;
    writeFile(locales / "comma.def", "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\n"
                                     "grouping -1\nEND LC_NUMERIC\n");
    // The definition covers one category only, so localedef may complain; -c makes it write its
    // output all the same. Success is therefore judged by the LC_NUMERIC file and not by the exit
    // status.
    const test::ProcessResult built =
        test::runCapture({"localedef", "-c", "-i", (locales / "comma.def").string(), "-f", "UTF-8",
                          (locales / "comma.UTF-8").string()});
    ASSERT_TRUE(fs::exists(locales / "comma.UTF-8" / "LC_NUMERIC")) << built.err;

    // glibc searches LOCPATH for compiled locales, which lets setlocale find the new one without
    // installing it.
    test::ScopedEnv locpath("LOCPATH", locales.path().string());
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);

    // Puts the locale back even when an ASSERT leaves the test early. It is declared after
    // previous, so it is destroyed first and its reference is still valid then.
    struct Restore {
        const std::string& name;

        ~Restore() { std::setlocale(LC_NUMERIC, name.c_str()); }
    } restore{previous};

    ASSERT_NE(std::setlocale(LC_NUMERIC, "comma.UTF-8"), nullptr);
    // In this locale strtod stops at the point and gives 59. Without this check the test would
    // also pass where the locale had not taken effect, and prove nothing.
    ASSERT_EQ(std::strtod("59.94", nullptr), 59.0) << "the comma locale is not in effect";

    writeFile(dir / "4242.status", "fps=59.94\noutput_fps=119.88\n");
    const std::optional<HookStatus> got = readStatus(4242);
    ASSERT_TRUE(got.has_value());
    EXPECT_DOUBLE_EQ(got->fps, 59.94);
    EXPECT_DOUBLE_EQ(got->output_fps, 119.88);
}

TEST_F(StatusFileTest, GivesNoRecordForFilesThatAreNotPlainStatusFiles) {
    // A valid status file under another name, so the symbolic link case can fail only because of
    // the link.
    writeFile(dir / "target", "active=1\n");

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };

    // The oversized file starts with a good active=1 line and is 9 bytes over kKvFileLimit, so it
    // must be refused for its size alone and not read in part.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}},
        {"empty", [](const fs::path& p) { writeFile(p, ""); }},
        {"no key=value line", [](const fs::path& p) { writeFile(p, "junk\n\n"); }},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
        // Would block an ordinary reader until someone writes to it.
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a symbolic link to a status file",
         [this](const fs::path& p) { fs::create_symlink(dir / "target", p); }},
        {"larger than the cap",
         [](const fs::path& p) { writeFile(p, "active=1\n" + std::string(kKvFileLimit, 'x')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "4242.status";
        // remove_all is used because one case leaves a directory behind. For a symbolic link it
        // removes the link and keeps the target.
        fs::remove_all(path);
        c.make(path);
        EXPECT_FALSE(readStatus(4242).has_value());
    }
}

TEST(StatusFileNames, OnlyNamesStatusPathWritesCount) {
    struct Case {
        const char* name;
        std::optional<int> pid;
    };

    // A name counts only if writing its number out again gives the same text, which rules out
    // "007", "+7", " 7" and "-0". 2147483647 is the largest int and is accepted; one more is
    // refused instead of wrapping. Zero and negative numbers do count as names, so that listing
    // can clean such files up.
    const Case cases[] = {
        {"4242.status", 4242},
        {"0.status", 0},
        {"-5.status", -5},
        {"2147483647.status", 2147483647},
        {"12abc.status", std::nullopt},
        {"game.status", std::nullopt},
        {".status", std::nullopt},
        {"007.status", std::nullopt},
        {"+7.status", std::nullopt},
        {" 7.status", std::nullopt},
        {"-0.status", std::nullopt},
        {"4294967297.status", std::nullopt}, // wraps to 1 when narrowed
        {"2147483648.status", std::nullopt},
        {"99999999999999999999999.status", std::nullopt},
        {"4242.cmd", std::nullopt},
        {"4242.cmd.tmp977", std::nullopt},
        {"4242.status.tmp", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusFilePid(c.name), c.pid);
    }
}

using ListHookedTest = RuntimeDirTest;

TEST_F(ListHookedTest, ListsLiveProcessesAndCleansUpAfterDeadOnes) {
    // The test's own process and its parent supply live pids. The two dead ones differ in role:
    // dead has a proper status file, otherDead only files whose names look like its own.
    const int self = ::getpid();
    const int dead = test::deadPid();
    const int otherDead = test::deadPid();
    const std::string s = std::to_string(self);
    const std::string d = std::to_string(dead);
    const std::string o = std::to_string(otherDead);

    writeFile(dir / (s + ".status"), "process=me\nactive=1\n");
    writeFile(dir / (s + ".cmd"), "active=1\nprofile=auto\nsequence=1\n");
    // A temporary of a command to a live process is left alone by listing, even though it is
    // empty.
    writeFile(dir / (s + ".cmd.tmp977"), "");
    writeFile(dir / (d + ".status"), "process=gone\n");
    writeFile(dir / (d + ".cmd"), "active=1\nprofile=auto\nsequence=3\n");
    // Zero and negative numbers mean process groups to kill, not one process, so a plain liveness
    // test could find them alive. Their files must go and never be listed.
    writeFile(dir / "0.status", "process=zero\n");
    writeFile(dir / "0.cmd", "");
    writeFile(dir / "-5.status", "process=negative\n");
    writeFile(dir / "-5.cmd", "");
    // A live parent whose status file has no record yet: kept, not listed.
    writeFile(dir / (std::to_string(::getppid()) + ".status"), "starting\n");
    // Names that merely start with a pid, or wrap to one, must not touch that pid's files.
    writeFile(dir / (o + ".cmd"), "sequence=9\n");
    writeFile(dir / (o + "abc.status"), "process=x\n");
    // 4294967296 is 2^32, so this number narrowed to 32 bits would be otherDead, and that pid's
    // command file would be deleted by mistake.
    writeFile(dir / (std::to_string(otherDead + 4294967296LL) + ".status"), "process=x\n");
    writeFile(dir / (s + "abc.status"), "process=impostor\n");
    writeFile(dir / "game.status", "process=x\n");
    writeFile(dir / ".status", "process=x\n");

    const std::vector<HookStatus> list = listHooked();
    // One entry only: the impostor file named after this live pid must not produce a second one.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pid, self);
    EXPECT_EQ(list[0].process, "me");
    EXPECT_TRUE(list[0].active);

    // The command file goes together with the status file of the same pid.
    for (const std::string& gone :
         {d + ".status", d + ".cmd", std::string("0.status"), std::string("0.cmd"),
          std::string("-5.status"), std::string("-5.cmd")}) {
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    }
    for (const std::string& kept :
         {s + ".status", s + ".cmd", s + ".cmd.tmp977", std::to_string(::getppid()) + ".status",
          o + ".cmd", o + "abc.status", std::to_string(otherDead + 4294967296LL) + ".status",
          s + "abc.status", std::string("game.status"), std::string(".status")}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
}

// Seen from an unprivileged user, signal 0 to this root-owned test fails with EPERM: the
// process exists, so it is listed; the directory is not the user's to write, so sending fails.
TEST(ListHookedAsAnotherUser, ProcessesOfOtherUsersAreAlive) {
    test::TempDir temp;
    const fs::path shared = temp / "shared";
    fs::create_directories(shared);
    // The other user has to pass through temp to reach both the probe and the shared directory, so
    // it is opened for reading and entering but not for writing.
    fs::permissions(temp.path(), fs::perms(0755));
    fs::permissions(shared, fs::perms(0755));
    writeFile(shared / (std::to_string(::getpid()) + ".status"), "process=root's\n");
    fs::permissions(shared / (std::to_string(::getpid()) + ".status"), fs::perms(0644));
    // The probe is copied to a place that the other user can reach, which need not be true of the
    // build directory.
    fs::copy_file(CORVANE_RUNTIME_DIR_PROBE, temp / "probe");

    test::RunOptions options;
    options.env = {"CORVANE_RUNTIME_DIR=" + shared.string()};
    // setpriv changes user and group and drops the supplementary groups before it starts the
    // probe, so none of root's access is left.
    const test::ProcessResult result = test::runCapture(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", (temp / "probe").string()},
        options);
    ASSERT_EQ(result.status, 0) << result.err;
    // The mode stays 755: a directory named by CORVANE_RUNTIME_DIR is used as it is, without being
    // tightened to 700.
    EXPECT_EQ(result.out, "dir=" + shared.string() + "\nmode=755\nlisted=1\nsent=0\nexists=1\n");
    // A failing signal 0 alone must not count as death, or the listing would try to clean up after
    // a running process.
    EXPECT_TRUE(fs::exists(shared / (std::to_string(::getpid()) + ".status")));
}

using SendCommandTest = RuntimeDirTest;

TEST_F(SendCommandTest, NumbersEachCommandOneAboveTheFileItReplaces) {
    const fs::path file = dir / "4242.cmd";
    // No number is given, so sendCommand picks one from the old file and stores it in the command,
    // which the caller can read afterwards.
    HookCommand on{.active = true, .profile = "auto"};
    ASSERT_TRUE(sendCommand(4242, on));
    EXPECT_EQ(on.sequence, 1u);
    EXPECT_EQ(readFile(file), "active=1\nprofile=auto\nsequence=1\n");

    HookCommand off{.active = false, .profile = "Fast"};
    ASSERT_TRUE(sendCommand(4242, off));
    EXPECT_EQ(off.sequence, 2u);
    EXPECT_EQ(readFile(file), "active=0\nprofile=Fast\nsequence=2\n");

    // A number set by the caller is kept, even though the old file would have led to 3. Line
    // breaks in the profile turn into blanks; otherwise a profile name could add lines of its own
    // to the file.
    HookCommand given{.active = true, .profile = "two\nline\rname", .sequence = 7};
    ASSERT_TRUE(sendCommand(4242, given));
    EXPECT_EQ(given.sequence, 7u);
    EXPECT_EQ(readFile(file), "active=1\nprofile=two line name\nsequence=7\n");

    // Counting goes on from the 7 in the file, not from the last number that sendCommand chose
    // itself.
    HookCommand next{.active = true, .profile = "auto"};
    ASSERT_TRUE(sendCommand(4242, next));
    EXPECT_EQ(next.sequence, 8u);
    EXPECT_FALSE(fs::exists(temporaryPathFor(file, ".tmp")));
}

TEST_F(SendCommandTest, StartsAtOneWhenTheOldFileGivesNoNumber) {
    const fs::path file = dir / "4242.cmd";
    // If the link were followed, this file would lead to 42. The expected 1 shows that the link's
    // target is not read.
    writeFile(dir / "elsewhere", "sequence=41\n");

    struct Case {
        const char* name;
        std::function<void()> make;
        std::uint64_t want;
    };

    const Case cases[] = {
        {"no file", [] {}, 1},
        {"sequence=41", [&] { writeFile(file, "active=0\nprofile=x\nsequence=41\n"); }, 42},
        {"no sequence line", [&] { writeFile(file, "active=1\nprofile=auto\n"); }, 1},
        {"sequence=x", [&] { writeFile(file, "sequence=x\n"); }, 1},
        {"only lines without =", [&] { writeFile(file, "junk\n"); }, 1},
        {"a symbolic link", [&] { fs::create_symlink(dir / "elsewhere", file); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself in the link case; a missing file is no error.
        fs::remove(file);
        c.make();
        HookCommand command{.active = true, .profile = "auto"};
        ASSERT_TRUE(sendCommand(4242, command));
        EXPECT_EQ(command.sequence, c.want);
        // symlink_status does not follow links, so this holds only if a regular file has taken the
        // place of the link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    }
    // The write must replace the link and not go through it into its target.
    EXPECT_EQ(readFile(dir / "elsewhere"), "sequence=41\n");
}

TEST_F(SendCommandTest, AFailedWriteLeavesTheOldFile) {
    const fs::path file = dir / "4242.cmd";
    const std::string old = "active=0\nprofile=auto\nsequence=3\n";
    // The steps below work only because this is the name sendCommand writes to first when called
    // from this process.
    const fs::path temporary = temporaryPathFor(file, ".tmp");

    // The temporary name is taken by something that cannot be removed or opened over.
    writeFile(file, old);
    // A directory that is not empty can be neither unlinked nor opened for writing, even by root,
    // so the write fails before the old file is touched.
    fs::create_directories(temporary / "busy");
    HookCommand blocked{.active = true, .profile = "auto"};
    EXPECT_FALSE(sendCommand(4242, blocked));
    EXPECT_EQ(readFile(file), old);
    fs::remove_all(temporary);

    // A planted link under the temporary name is replaced, not written through.
    writeFile(dir / "victim", "keep\n");
    fs::create_symlink(dir / "victim", temporary);
    HookCommand linked{.active = true, .profile = "auto"};
    EXPECT_TRUE(sendCommand(4242, linked));
    EXPECT_EQ(readFile(dir / "victim"), "keep\n");
    // The number is 4, following the 3 in the old file: the failed attempt before did not use one
    // up.
    EXPECT_EQ(readFile(file), "active=1\nprofile=auto\nsequence=4\n");

    // The rename cannot put a file over a directory.
    fs::remove(file);
    // Renaming a file onto a directory fails, so this reaches the last step of the write with a
    // finished temporary in place.
    fs::create_directories(file / "x");
    HookCommand onDir{.active = true, .profile = "auto"};
    EXPECT_FALSE(sendCommand(4242, onDir));
    EXPECT_TRUE(fs::is_directory(file / "x"));
    // The temporary must be cleaned up after a failed rename as well.
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(NextSequence, FollowsTheOldNumberUnlessItHasNoSuccessor) {
    struct Case {
        const char* old;
        std::uint64_t next;
    };

    // Leading blanks, a plus sign and trailing text are tolerated, so "12abc" gives 13.
    // 18446744073709551615 is the largest 64-bit value; adding one would wrap to 0, so counting
    // restarts at 1, as it does for numbers that do not fit. Minus signs need a rule of their own,
    // because strtoull would turn "-1" into that same largest value and " -5" into another huge
    // one.
    const Case cases[] = {
        {"41", 42},
        {"", 1},
        {"x", 1},
        {"+7", 8},
        {" 9", 10},
        {"12abc", 13},
        {"18446744073709551614", UINT64_MAX},
        {"18446744073709551615", 1},
        {"18446744073709551616", 1},
        {"99999999999999999999999", 1},
        {"-1", 1},
        {" -5", 1},
        {"-0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old);
        EXPECT_EQ(nextSequence(c.old), c.next);
    }
}

TEST_F(SendCommandTest, AnOldNumberWithoutASuccessorGivesOneNeverZero) {
    const fs::path file = dir / "4242.cmd";
    // The same rule seen through a real command file: the largest value, a negative one and 2^65,
    // which does not fit in 64 bits.
    for (const char* old : {"18446744073709551615", "-1", "36893488147419103232"}) {
        SCOPED_TRACE(old);
        writeFile(file, std::string("active=0\nprofile=auto\nsequence=") + old + "\n");
        HookCommand command{.active = true, .profile = "auto"};
        ASSERT_TRUE(sendCommand(4242, command));
        EXPECT_EQ(command.sequence, 1u);
        EXPECT_EQ(readFile(file), "active=1\nprofile=auto\nsequence=1\n");
    }
}

TEST_F(SendCommandTest, RemovesTemporariesOfWritersThatNoLongerRun) {
    const fs::path file = dir / "4242.cmd";
    const std::string dead = std::to_string(test::deadPid());
    // The parent is certainly running, so its temporary may belong to a write in progress and must
    // stay.
    const std::string live = std::to_string(::getppid());
    const std::vector<std::string> stale = {"4242.cmd.tmp" + dead};
    // Close misses of the stale name: a live writer, a pid with a leading zero, text after the
    // pid, a command file of another pid, a status temporary and no pid at all. Only an exact name
    // with a dead writer may be deleted.
    const std::vector<std::string> kept = {
        "4242.cmd.tmp" + live, "4242.cmd.tmp0" + dead,   "4242.cmd.tmp" + dead + "x",
        "4243.cmd.tmp" + dead, "4242.status.tmp" + dead, "4242.cmd.tmp",
    };
    for (const std::string& name : stale)
        writeFile(dir / name, "active=1\n");
    for (const std::string& name : kept)
        writeFile(dir / name, "active=1\n");
    HookCommand command{.active = true, .profile = "auto"};
    // The clean-up happens as part of an ordinary send for the same pid.
    ASSERT_TRUE(sendCommand(4242, command));
    for (const std::string& name : stale)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    // The leftovers have no influence on the number: with no 4242.cmd present it starts at 1.
    EXPECT_EQ(readFile(file), "active=1\nprofile=auto\nsequence=1\n");
}

// The rule for /tmp/corvane-<uid> and the fallback, each case in a child with a private /tmp.
TEST(RuntimeDirRule, UsesOnlyPrivateDirectoriesOfTheUser) {
    const std::string uid = std::to_string(::getuid());
    // First choice for the runtime directory when the environment names none. The fallback below
    // lies under the home directory that the cases use by default.
    const fs::path tmpDir = "/tmp/corvane-" + uid;
    const std::string fallback = "/tmp/home/.cache/corvane/run";
    // Giving a file away needs root. The throw keeps a case from running on a directory that still
    // belongs to the user, where it would test something else.
    const auto ownedByOther = [](const fs::path& p) {
        if (::chown(p.c_str(), 65534, 65534) != 0)
            throw std::runtime_error("chown failed");
    };

    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> env;
        std::string want;
    };

    // These texts are the probe's complete output. With no usable directory the dir line is empty,
    // nothing is listed and a command cannot be sent.
    const std::string good = "dir=" + tmpDir.string() + "\nmode=700\nlisted=0\nsent=1\nexists=1\n";
    const std::string fellBack = "dir=" + fallback + "\nmode=700\nlisted=0\nsent=1\nexists=1\n";
    const std::string none = "dir=\nmode=none\nlisted=0\nsent=0\nexists=0\n";
    // The two places are treated differently. A first choice with the wrong mode is passed over,
    // while a fallback of the user's own is tightened to 0700 and used. A fallback that is a link
    // or belongs to someone else gives no directory at all, since there is no third place. A
    // directory named in the environment is not created when missing, and nothing replaces it.
    const Case cases[] = {
        {"created when missing", [] {}, {}, good},
        {"an empty CORVANE_RUNTIME_DIR counts as unset", [] {}, {"CORVANE_RUNTIME_DIR="}, good},
        {"a symbolic link to a private directory",
         [&] {
             fs::create_directory("/tmp/private");
             // The target is private and the user's own, so the link itself is the only reason to
             // refuse this path.
             fs::permissions("/tmp/private", fs::perms::owner_all);
             fs::create_directory_symlink("/tmp/private", tmpDir);
         },
         {},
         fellBack},
        {"owned by another user",
         [&] {
             fs::create_directory(tmpDir);
             // Mode 0700 is set so that the owner is the only thing wrong here.
             fs::permissions(tmpDir, fs::perms::owner_all);
             ownedByOther(tmpDir);
         },
         {},
         fellBack},
        {"mode 0750",
         [&] {
             fs::create_directory(tmpDir);
             fs::permissions(tmpDir, fs::perms(0750));
         },
         {},
         fellBack},
        {"a regular file", [&] { writeFile(tmpDir, ""); }, {}, fellBack},
        {"HOME unset: the fallback is under /tmp",
         [&] { writeFile(tmpDir, ""); },
         {"HOME"},
         "dir=/tmp/.cache/corvane/run\nmode=700\nlisted=0\nsent=1\nexists=1\n"},
        {"HOME empty",
         [&] { writeFile(tmpDir, ""); },
         {"HOME="},
         "dir=/tmp/.cache/corvane/run\nmode=700\nlisted=0\nsent=1\nexists=1\n"},
        {"an existing fallback of mode 0755 is tightened to 0700",
         [&] {
             // An ordinary file under the first choice makes it unusable, which brings the
             // fallback into play.
             writeFile(tmpDir, "");
             fs::create_directories(fallback);
             fs::permissions(fallback, fs::perms(0755));
         },
         {},
         fellBack},
        {"the fallback is a symbolic link",
         [&] {
             writeFile(tmpDir, "");
             fs::create_directories("/tmp/home/.cache/corvane");
             fs::create_directory("/tmp/elsewhere");
             fs::create_directory_symlink("/tmp/elsewhere", fallback);
         },
         {},
         none},
        {"the fallback belongs to another user",
         [&] {
             writeFile(tmpDir, "");
             fs::create_directories(fallback);
             ownedByOther(fallback);
         },
         {},
         none},
        {"CORVANE_RUNTIME_DIR names a missing directory",
         [] {},
         {"CORVANE_RUNTIME_DIR=/tmp/gone"},
         "dir=/tmp/gone\nmode=none\nlisted=0\nsent=0\nexists=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"CORVANE_RUNTIME_DIR", "HOME=/tmp/home"};
        // The case's own entries follow the defaults and take precedence, so "HOME" unsets the
        // variable and "HOME=" empties it although /tmp/home was given before.
        env.insert(env.end(), c.env.begin(), c.env.end());
        // Mode 1777 gives the private /tmp the sticky, world-writable mode of an ordinary one, and
        // nothing a case creates there is visible to the next case.
        const test::ProcessResult result = test::runWithPrivateMounts(
            {{"/tmp", "1777"}}, c.setup, {CORVANE_RUNTIME_DIR_PROBE}, env);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.want);
    }
}

} // namespace
} // namespace corvane

namespace corvane {
namespace {

// Without HOME the fallback lies under /tmp, where another user may have made its parents
// first and could swap them: every directory on the way must be one only the user or root can
// change (the sticky /tmp aside), links included.
TEST(RuntimeDirRule, TheFallbackIsUsedOnlyBelowDirectoriesNoOtherUserCanChange) {
    const fs::path tmpDir = "/tmp/corvane-" + std::to_string(::getuid());
    // lchown changes the link itself and not what it points to, which the case with another user's
    // link needs.
    const auto giveAway = [](const fs::path& p) {
        if (::lchown(p.c_str(), 65534, 65534) != 0)
            throw std::runtime_error("lchown failed");
    };

    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string home; // empty: HOME unset
        std::string dir;  // the runtime directory, empty for none
    };

    // The first two refusals give away different levels, so checking only the nearest parent would
    // not be enough. The modes then separate the sticky bit from plain write access: 0777 and 0775
    // are refused, while 01777 is accepted, because in a sticky directory other users cannot
    // rename or remove entries they do not own.
    const Case cases[] = {
        {"parents made by us", [] {}, "", "/tmp/.cache/corvane/run"},
        {"/tmp/.cache made by another user",
         [&] {
             fs::create_directory("/tmp/.cache");
             giveAway("/tmp/.cache");
         },
         "", ""},
        {"/tmp/.cache/corvane made by another user",
         [&] {
             fs::create_directories("/tmp/.cache/corvane");
             giveAway("/tmp/.cache/corvane");
         },
         "", ""},
        {"/tmp/.cache writable by everyone",
         [] {
             fs::create_directory("/tmp/.cache");
             fs::permissions("/tmp/.cache", fs::perms(0777));
         },
         "", ""},
        {"/tmp/.cache writable by its group",
         [] {
             fs::create_directory("/tmp/.cache");
             fs::permissions("/tmp/.cache", fs::perms(0775));
         },
         "", ""},
        {"/tmp/.cache sticky like /tmp",
         [] {
             fs::create_directory("/tmp/.cache");
             fs::permissions("/tmp/.cache", fs::perms(01777));
         },
         "", "/tmp/.cache/corvane/run"},
        {"a home that is our own link to our own directory",
         [] {
             // The link is followed for the check, but the path reported afterwards is still the
             // one through /tmp/home.
             fs::create_directory("/tmp/real");
             fs::create_directory_symlink("/tmp/real", "/tmp/home");
         },
         "/tmp/home", "/tmp/home/.cache/corvane/run"},
        {"a home that is another user's link",
         [&] {
             fs::create_directory("/tmp/real");
             fs::create_directory_symlink("/tmp/real", "/tmp/home");
             // Only the link is given away. The directory behind it stays the user's own, yet the
             // link's owner could point it elsewhere.
             giveAway("/tmp/home");
         },
         "/tmp/home", ""},
        {"a home linked into another user's directory",
         [&] {
             fs::create_directory("/tmp/theirs");
             giveAway("/tmp/theirs");
             // Created after its parent was given away, so this directory and the link to it
             // belong to the user. What rules the path out is /tmp/theirs in between, whose owner
             // could replace the entry "home".
             fs::create_directory("/tmp/theirs/home");
             fs::create_directory_symlink("/tmp/theirs/home", "/tmp/home");
         },
         "/tmp/home", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = {"CORVANE_RUNTIME_DIR"};
        // A bare "HOME" unsets the variable in the child, which moves the fallback to /tmp/.cache.
        env.push_back(c.home.empty() ? std::string("HOME") : "HOME=" + c.home);
        const test::ProcessResult result = test::runWithPrivateMounts(
            {{"/tmp", "1777"}},
            [&] {
                // Done inside the child, before the case's own setup, so that the file lies in the
                // private /tmp and not in the real one.
                writeFile(tmpDir, ""); // the first choice is unusable
                c.setup();
            },
            {CORVANE_RUNTIME_DIR_PROBE}, env);
        ASSERT_EQ(result.status, 0) << result.err;
        // With a usable fallback the probe must also see mode 700 and send a command successfully;
        // a correct path alone would not pass.
        const std::string want = c.dir.empty()
                                     ? "dir=\nmode=none\nlisted=0\nsent=0\nexists=0\n"
                                     : "dir=" + c.dir + "\nmode=700\nlisted=0\nsent=1\nexists=1\n";
        EXPECT_EQ(result.out, want);
    }
}

} // namespace
} // namespace corvane

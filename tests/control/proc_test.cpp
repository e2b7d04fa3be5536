/*
 * Checks the parsing of /proc text, the name rules and sort order for running programs, and the
 * listing of live processes. The parsers and rules are tested on literal input. The
 * RunningProgramsTest cases start idle children with chosen command lines, wait until /proc shows
 * them, and then look up their pids in the result of listRunningPrograms or ask for their parent.
 */
#include "control/proc.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::string_literals;

TEST(ParentPidFromStat, ReadsTheFieldAfterTheLastParenthesis) {
    struct Case {
        std::string stat;
        int ppid;
    };

    // The program name may itself hold parentheses and spaces. In "78 (a) b) S 5 78 78 0" the name
    // is "a) b", so the state S and parent 5 are found only by starting after the last
    // parenthesis; starting after the first would take "b)" for the state. Text that is cut short
    // or has no number there gives 0.
    const Case cases[] = {
        {"1234 (bash) S 1000 1234 1234 0", 1000},
        {"77 (my game) R 12 77 77 0", 12},
        {"78 (a) b) S 5 78 78 0", 5},
        {"79 (x) (y)) S 6 79", 6},
        {"80 (x)\tS\t7 80", 7},
        {"99 (truncated", 0},
        {"99 (no ppid) S", 0},
        {"99 (junk) S abc", 0},
        {"99 (nothing after)", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stat);
        EXPECT_EQ(parentPidFromStat(c.stat), c.ppid);
    }
}

TEST(WindowsExeName, TakesTheFirstExeArgumentAfterEitherSlash) {
    struct Case {
        std::string cmdline;
        std::optional<std::string> name;
    };

    // Arguments are separated by NUL bytes, so the literals need the s suffix to keep what follows
    // the first one. "C:\Games\Foo\Game.EXE" is cut after its last slash and keeps its case. The
    // suffix must include the dot and end the argument: a bare ".exe" counts, "notexe" and
    // "game.exe.bak" do not.
    const Case cases[] = {
        {"wine\0C:\\Games\\Foo\\Game.EXE\0"s, "Game.EXE"},
        {"/opt/proton/wine64\0Z:/games/bar/Bar.exe\0-dx11\0"s, "Bar.exe"},
        {"plain.eXe\0"s, "plain.eXe"},
        {"a\0.exe\0b.exe\0"s, ".exe"},
        {"first.exe\0second.exe\0"s, "first.exe"},
        {"/usr/bin/foo\0--x\0"s, std::nullopt},
        {"exe\0.ex\0notexe\0"s, std::nullopt},
        {"game.exe.bak\0"s, std::nullopt},
        {""s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        EXPECT_EQ(windowsExeName(c.cmdline), c.name);
    }
}

TEST(ToLower, ChangesOnlyAsciiCapitals) {
    // The characters @ and [ sit directly before A and after Z in ASCII, so they catch a range
    // that is one too wide.
    EXPECT_EQ(toLower("Game.EXE azAZ09[@]"), "game.exe azaz09[@]");
    // These bytes are a capital and a small umlaut in UTF-8; both must pass through unchanged.
    EXPECT_EQ(toLower("\xC3\x84\xC3\xB6"), "\xC3\x84\xC3\xB6");
    EXPECT_EQ(toLower("a\0B"s), "a\0b"s);
}

TEST(ExcludedProgramNames, AreExactAndCaseSensitive) {
    const auto& names = excludedProgramNames();
    // Pins the size of the set, so adding or removing a name means changing this number too.
    EXPECT_EQ(names.size(), 37u);
    for (const char* name : {"bash", "sh", "Xwayland", "steam.exe", "pv-adverb", "wineserver"})
        EXPECT_EQ(names.count(name), 1u) << name;
    for (const char* name : {"Steam.exe", "xwayland", "BASH", "steam"})
        EXPECT_EQ(names.count(name), 0u) << name;
}

TEST(RunningProgramLess, WineFirstThenCaseInsensitiveName) {
    std::vector<RunningProgram> programs = {
        {1, "game2", false}, {2, "Beta", false},     {3, "zeta.exe", true},  {4, "game", false},
        {5, "alpha", false}, {6, "Alpha.exe", true}, {7, "\xC3\xA9", false}, {8, "_x", false},
    };
    // The underscore lies between the capitals and the small letters in ASCII. Expecting "_x"
    // before "alpha" therefore fixes that names are compared in lower case; in upper case it would
    // sort after the letters.
    std::sort(programs.begin(), programs.end(), runningProgramLess);
    std::vector<int> order;
    for (const RunningProgram& p : programs)
        order.push_back(p.pid);
    // Non-ASCII bytes compare as unsigned, so they sort after every ASCII letter.
    EXPECT_EQ(order, (std::vector<int>{6, 3, 8, 5, 2, 4, 1, 7}));
}

// Children with a chosen command line (argv[0] included), started through bash's exec -a.
class RunningProgramsTest : public ::testing::Test {
protected:
    static std::string readCmdline(int pid) {
        return test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    }

    // Bash takes argv[0] as $0 and the executable with the remaining arguments as "$@". Each exec
    // replaces the program but keeps the pid, so the pid of the started child is also that of the
    // final program, even behind a prefix command.
    int start(const std::vector<std::string>& argv,
              const std::filesystem::path& exe = CORVANE_IDLE_CHILD,
              const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> command = prefix;
        command.insert(command.end(), {"bash", "-c", "exec -a \"$0\" \"$@\"", argv[0]});
        command.push_back(exe.string());
        command.insert(command.end(), argv.begin() + 1, argv.end());
        children.emplace_back(command);
        const int pid = children.back().pid();
        // /proc ends each argument with a NUL, so {"steam.exe"} is awaited as ten bytes.
        std::string expected;
        for (const std::string& arg : argv)
            expected += arg + '\0';
        // Until the exec, /proc shows the command line of the test or of bash.
        EXPECT_TRUE(test::waitFor([&] { return readCmdline(pid) == expected; }))
            << "child " << pid << " did not reach its command line";
        return pid;
    }

    // The pointer refers into the list passed in and is valid only as long as that list; null
    // means the pid was not listed.
    static const RunningProgram* find(const std::vector<RunningProgram>& list, int pid) {
        for (const RunningProgram& p : list) {
            if (p.pid == pid)
                return &p;
        }
        return nullptr;
    }

    // The test's own pid in the names keeps them apart from those of another test run at the same
    // time, which could otherwise be merged as duplicates.
    std::string tag = std::to_string(::getpid());
    test::TempDir dir;
    // Declared after dir, so the children are destroyed before the directory that holds the
    // executables some of them run.
    std::vector<test::ChildProcess> children;
};

TEST_F(RunningProgramsTest, NamesExclusionsAndDuplicates) {
    // The copy gets a name that differs from the /usr/bin/foo given as argv[0], which shows that a
    // program without an .exe argument is not named after its command line.
    const std::filesystem::path plainExe = dir / ("corvplain" + tag);
    std::filesystem::copy_file(CORVANE_IDLE_CHILD, plainExe);
    std::filesystem::permissions(plainExe, std::filesystem::perms::owner_all);

    const std::string wineName = "CorvGame" + tag + ".EXE";
    const int wine = start({"wine", "C:\\Games\\Foo\\" + wineName, "-windowed"});
    const int forward = start({"Z:/games/CorvFwd" + tag + ".exe"});
    const int plain = start({"/usr/bin/foo", "--flag"}, plainExe);
    const int excluded = start({"steam.exe"});
    const int upper = start({"Steam.exe"});
    const int dupA = start({"CorvDup" + tag + ".exe"});
    const int dupB = start({"corvdup" + tag + ".exe"});

    const std::vector<RunningProgram> list = listRunningPrograms();

    const RunningProgram* p = find(list, wine);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, wineName);
    EXPECT_TRUE(p->wine);

    p = find(list, forward);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "CorvFwd" + tag + ".exe");

    p = find(list, plain);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "corvplain" + tag);
    EXPECT_FALSE(p->wine);

    EXPECT_EQ(find(list, excluded), nullptr);
    EXPECT_NE(find(list, upper), nullptr);

    // The two names differ only in case and count as one program; which of the two pids stays is
    // left open.
    const int dupes = (find(list, dupA) != nullptr) + (find(list, dupB) != nullptr);
    EXPECT_EQ(dupes, 1);

    // Covers the whole list, including whatever else is running on the machine.
    for (const RunningProgram& program : list)
        EXPECT_EQ(excludedProgramNames().count(program.name), 0u) << program.name;
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), runningProgramLess));
}

TEST_F(RunningProgramsTest, OtherUsersProgramsAreLeftOut) {
    ASSERT_EQ(::getuid(), 0u) << "this case starts a child under another uid";
    const int other = start({"CorvOther" + tag + ".exe"}, CORVANE_IDLE_CHILD,
                            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    // The control case: a similar child under the test's own uid must be listed, so the other one
    // is missing because of its user.
    const int own = start({"CorvOwn" + tag + ".exe"});
    const std::vector<RunningProgram> list = listRunningPrograms();
    EXPECT_EQ(find(list, other), nullptr);
    EXPECT_NE(find(list, own), nullptr);
}

TEST_F(RunningProgramsTest, ParentPidOfANameWithParenthesisAndSpace) {
    const std::filesystem::path oddExe = dir / "a) b";
    std::filesystem::copy_file(CORVANE_IDLE_CHILD, oddExe);
    std::filesystem::permissions(oddExe, std::filesystem::perms::owner_all);
    children.emplace_back(std::vector<std::string>{oddExe.string()});
    const int pid = children.back().pid();
    // Until the exec, stat still carries the name inherited from the test process, so the odd name
    // must appear before the parent is read.
    ASSERT_TRUE(test::waitFor([&] {
        return test::readFile("/proc/" + std::to_string(pid) + "/stat").find("(a) b)") !=
               std::string::npos;
    }));
    EXPECT_EQ(parentPid(pid), ::getpid());
    EXPECT_EQ(parentPid(::getpid()), ::getppid());
    // The largest int lies above the highest pid Linux hands out, so no such process can exist and
    // the answer is 0.
    EXPECT_EQ(parentPid(2147483647), 0);
    EXPECT_EQ(parentPid(-1), 0);
}

} // namespace
} // namespace corvane

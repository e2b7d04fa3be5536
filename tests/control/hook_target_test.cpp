/*
 * Checks which hooked process stands for a given pid: the process itself, else a descendant, else
 * an ancestor. The rule is first tested alone through chooseHookTarget, with a fixed list and a
 * made-up parent table. The fixture tests then call resolveHookTarget on real processes from
 * ProcessChain, after writing a status file for those that should count as hooked. A chain must
 * stay alive during the lookups, because a lookup also deletes the status files of dead processes.
 */
#include "control/hook_target.h"
#include "tests/control/runtime_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A line of real processes, each the child of the one before; the first is a child of the test.
// All share one process group, which is killed as a whole at the end.
class ProcessChain {
public:
    // Each level reports its number and pid through one shared pipe, and the constructor returns
    // once all have done so. If a fork fails further down, the chain ends there; the read then
    // meets the end of the pipe and the missing levels keep pid 0.
    explicit ProcessChain(int length) : pids(static_cast<std::size_t>(length), 0) {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t top = ::fork();
        if (top < 0)
            throw std::runtime_error("fork failed");
        if (top == 0) {
            ::close(fds[0]);
            ::setpgid(0, 0);
            // With length 3, level 0 forks and leaves the loop, its child goes on as level 1 and
            // does the same, and level 2 stops without forking because 2 + 1 == 3.
            for (int level = 0;; ++level) {
                const int entry[2] = {level, static_cast<int>(::getpid())};
                // An entry is far smaller than PIPE_BUF, so the write is atomic and entries of
                // different levels cannot mix.
                if (::write(fds[1], entry, sizeof entry) != sizeof entry)
                    ::_exit(1);
                // The next level runs in the child; this process just stays alive.
                if (level + 1 == length || ::fork() != 0)
                    break;
            }
            ::close(fds[1]);
            // pause returns after a handled signal, hence the loop; the process ends only when it
            // is killed.
            for (;;)
                ::pause();
        }
        ::setpgid(top, top);
        // setpgid is called on both sides of the fork, so the group exists no matter which process
        // runs first. The destructor kills by this group id.
        group = top;
        ::close(fds[1]);
        // The parent's write end has to be closed by now, or a chain cut short would leave this
        // read waiting for ever.
        for (int i = 0; i < length; ++i) {
            int entry[2];
            if (::read(fds[0], entry, sizeof entry) != sizeof entry)
                break;
            // The level sent with the pid picks the slot, so the order of arrival does not matter.
            pids.at(static_cast<std::size_t>(entry[0])) = entry[1];
        }
        ::close(fds[0]);
    }

    // The negative pid signals the whole group. Only the top process is a child of the test and
    // can be waited for here; the lower ones pass to another reaper.
    ~ProcessChain() {
        ::kill(-group, SIGKILL);
        int status = 0;
        ::waitpid(group, &status, 0);
    }

    // A copy would kill and wait for the same group a second time.
    ProcessChain(const ProcessChain&) = delete;
    ProcessChain& operator=(const ProcessChain&) = delete;

    int operator[](std::size_t level) const { return pids.at(level); }

    std::vector<int> pids;

private:
    pid_t group = 0;
};

// Over a fixed list and parent table, where the listing order is the test's to choose.
TEST(ChooseHookTarget, TakesTheFirstListedEntryOfTheFirstTestThatMatches) {
    // 10 <- 20 <- 30 <- 40 and 50 <- 60 hang off init; 70's parent cannot be read.
    const std::map<int, int> parents = {{10, 1}, {20, 10}, {30, 20}, {40, 30},
                                        {50, 1}, {60, 50}, {70, 0}};
    // A result of 0 means that the parent is unknown, which ends a walk up the tree.
    const auto parentOf = [&](int child) {
        const auto it = parents.find(child);
        return it == parents.end() ? 0 : it->second;
    };

    struct Case {
        const char* name;
        int pid;
        std::vector<int> listed;
        int want; // 0: none
    };

    // In "another branch", 60 leads to 50 and then 1, while 40 leads through 30, 20 and 10 to 1.
    // The two lines meet only at init, which does not count as a link, so nothing is chosen.
    const Case cases[] = {
        {"exact beats an earlier-listed descendant", 20, {30, 20}, 20},
        {"exact beats an earlier-listed ancestor", 20, {10, 20}, 20},
        {"descendant beats an earlier-listed ancestor", 30, {10, 40}, 40},
        {"two descendants: the first listed", 10, {40, 30}, 40},
        {"two descendants, the other order", 10, {30, 40}, 30},
        {"two ancestors: the first listed", 40, {10, 20}, 10},
        {"two ancestors, the other order", 40, {20, 10}, 20},
        {"another branch", 60, {40, 10}, 0},
        {"an entry for init matches no chain", 20, {1}, 0},
        {"an unreadable parent ends the walk", 70, {10, 50}, 0},
        {"nothing listed", 20, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HookStatus> hooked;
        for (const int pid : c.listed)
            hooked.push_back({.pid = pid, .process = "p" + std::to_string(pid)});
        const std::optional<HookStatus> got = chooseHookTarget(c.pid, hooked, parentOf);
        EXPECT_EQ(got ? got->pid : 0, c.want);
        EXPECT_EQ(got ? got->process : "", c.want == 0 ? "" : "p" + std::to_string(c.want));
    }
}

class HookTargetTest : public test::RuntimeDirTest {
protected:
    // The file says active=0, so being hooked is enough to be found; the process need not be
    // active.
    void hooked(int pid) {
        test::writeFile(dir / (std::to_string(pid) + ".status"),
                        "process=p" + std::to_string(pid) + "\nactive=0\n");
    }

    // Turns "no target" into 0, which is never the pid of a listed process.
    int resolved(int pid) {
        const std::optional<HookStatus> target = resolveHookTarget(pid);
        return target ? target->pid : 0;
    }
};

TEST_F(HookTargetTest, FindsTheProcessItselfADescendantOrAnAncestor) {
    ProcessChain chain(4);
    ProcessChain unrelated(1);
    EXPECT_EQ(resolved(chain[2]), 0) << "nothing hooked yet";

    hooked(chain[2]);
    EXPECT_EQ(resolved(chain[2]), chain[2]);
    EXPECT_EQ(resolved(chain[1]), chain[2]); // child
    EXPECT_EQ(resolved(chain[0]), chain[2]); // grandchild
    EXPECT_EQ(resolved(::getpid()), chain[2]);
    EXPECT_EQ(resolved(chain[3]), chain[2]); // parent
    // The unrelated process shares only the test process as a forebear. Being a sibling of the
    // chain's top is no match.
    EXPECT_EQ(resolved(unrelated[0]), 0);

    const std::optional<HookStatus> target = resolveHookTarget(chain[0]);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->process, "p" + std::to_string(chain[2]));
}

TEST_F(HookTargetTest, PrefersExactThenDescendantThenAncestor) {
    ProcessChain chain(4);
    // chain[1] descends from chain[0] and is an ancestor of chain[3]: whichever is listed
    // first, the descendant wins.
    hooked(chain[0]);
    // chain[1] itself has no file yet, so this step sets a descendant against an ancestor. Adding
    // its own file afterwards must override both.
    hooked(chain[3]);
    EXPECT_EQ(resolved(chain[1]), chain[3]);
    hooked(chain[1]);
    EXPECT_EQ(resolved(chain[1]), chain[1]);
}

TEST_F(HookTargetTest, Pid1MatchesOnlyItsOwnEntry) {
    ProcessChain chain(2);
    hooked(chain[0]);
    // Although chain[0] has init among its forebears on an ordinary system, pid 1 must not match
    // every hooked process in this way.
    EXPECT_EQ(resolved(1), 0);
    hooked(1);
    EXPECT_EQ(resolved(1), 1);
}

TEST_F(HookTargetTest, NonPositivePidsGiveNoneWithoutReadingTheDirectory) {
    const int dead = test::deadPid();
    // The file of a dead process serves as a marker: reading the directory would delete it. It
    // survives the calls with 0 and -4 and disappears with the first real lookup.
    hooked(dead);
    const fs::path file = dir / (std::to_string(dead) + ".status");
    EXPECT_EQ(resolved(0), 0);
    EXPECT_EQ(resolved(-4), 0);
    EXPECT_TRUE(fs::exists(file)) << "no clean-up may happen for pid 0 or below";
    EXPECT_EQ(resolved(::getpid()), 0);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(HookTargetTest, FollowsAChainOver64PidsAtMost) {
    ProcessChain chain(66);
    // A failed fork leaves 0 here, and the checks below would then test a shorter chain than
    // intended.
    ASSERT_NE(chain[65], 0);

    hooked(chain[63]); // chain[63] back to chain[0] is 64 pids
    EXPECT_EQ(resolved(chain[0]), chain[63]);
    EXPECT_EQ(resolved(::getpid()), 0); // 65 pids
    // Without this removal the next lookup would still find chain[63] within the limit.
    fs::remove(dir / (std::to_string(chain[63]) + ".status"));

    // From chain[64] back to chain[0] is 65 pids, one more than the walk covers.
    hooked(chain[64]);
    EXPECT_EQ(resolved(chain[0]), 0);
    fs::remove(dir / (std::to_string(chain[64]) + ".status"));

    // The same limit applies when the hooked process is the ancestor: chain[63] still reaches
    // chain[0], chain[64] does not.
    hooked(chain[0]);
    EXPECT_EQ(resolved(chain[63]), chain[0]);
    EXPECT_EQ(resolved(chain[64]), 0);
}

} // namespace
} // namespace corvane

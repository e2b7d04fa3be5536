/*
 * Checks which symbolic links a write may follow, in three stages: a pure decision on owners and
 * mode bits, path resolution over real directory trees, and whole configuration saves under
 * another user's identity. Setting foreign owners and switching identity both need root. In the
 * resolution tests the process acts as uid 0, so links left with owner 0 count as the user's own
 * and those given to kNobody as someone else's. The save tests instead fork a child that drops to
 * an ordinary account, so the kernel's permission checks apply to it as well.
 */
#include "control/config.h"
#include "control/write_links.h"
#include "tests/support/local_users.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Plain numbers for the decision function alone: they are never given to a file or looked up, so
// no account with these ids has to exist.
constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 2000;

TEST(MayFollowLinkForWriting, OnlyWhereNoOtherUserCouldHavePutTheLink) {
    struct Case {
        const char* name;
        uid_t linkOwner;
        uid_t dirOwner;
        mode_t dirMode;
        bool follow;
    };

    // The directory decides first. If it belongs to the user or root and has no group or other
    // write bit, the link's owner does not matter, as in the 0700 row. 0775 carries the group
    // write bit 0020, so another user could have put the link there and even the user's own is
    // refused. With the sticky bit (01777) others cannot move or remove an entry they do not own,
    // so a link owned by the user or root is accepted again.
    const Case cases[] = {
        {"the user's own directory", kUser, kUser, 0755, true},
        {"a private directory, whoever made the link", kOther, kUser, 0700, true},
        {"a directory of root's", kUser, 0, 0755, true},
        {"the user's directory with group write", kUser, kUser, 0775, false},
        {"the user's directory with other write", kUser, kUser, 0757, false},
        {"another user's directory", kUser, kOther, 0755, false},
        {"a shared directory, the user's own link", kUser, 0, 0777, false},
        {"a shared directory, another user's link", kOther, kOther, 0777, false},
        {"a sticky shared directory, the user's own link", kUser, 0, 01777, true},
        {"a sticky shared directory, root's link", 0, 0, 01777, true},
        {"a sticky shared directory, another user's link", kOther, 0, 01777, false},
        {"another user's sticky directory, the user's own link", kUser, kOther, 01777, true},
        {"another user's sticky directory, their link", kOther, kOther, 01755, false},
        {"the user's sticky group directory, the user's link", kUser, kUser, 01770, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mayFollowLinkForWriting(c.linkOwner, c.dirOwner, c.dirMode, kUser), c.follow);
    }
}

// The tests run as root; links and directories are handed to uid 65534 to stand for another
// user, which needs no account.
constexpr uid_t kNobody = 65534;

// The target is stored as given, so a relative one is read from the directory holding the link.
// lchown changes the link itself; chown would follow it and fail where the target does not exist,
// as in several layouts below.
void link(const fs::path& to, const fs::path& name, uid_t owner = 0) {
    fs::create_symlink(to, name);
    ASSERT_EQ(::lchown(name.c_str(), owner, owner), 0) << name;
}

void sharedDir(const fs::path& dir, mode_t mode, uid_t owner = 0) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
    // The mode create_directories gives is cut by the umask: with 022, a wanted 0777 would end as
    // 0755. The chmod sets it exactly, sticky bit included.
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
}

// There are three outcomes: the path at the end of the followed links, the name of a final link
// that is not followed (a save then replaces that link), or no result when such a link stands for
// a directory on the way. A link that leads to itself yields the name it started from.
TEST(PathForWriting, FollowsTrustedLinksAndStopsAtOthers) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make; // builds the layout in the directory
        const char* path;                          // what is written, in that directory
        std::optional<std::string> result;         // in the directory, none for a refusal
    };

    const Case cases[] = {
        {"a plain file", [](const fs::path& d) { test::writeFile(d / "c.toml", ""); }, "c.toml",
         "c.toml"},
        {"a missing file below missing directories", [](const fs::path&) {}, "new/sub/c.toml",
         "new/sub/c.toml"},
        {"links in a private directory lead to the file",
         [](const fs::path& d) {
             // a leads to b by an absolute path and b to real by a relative one. b is followed
             // although kNobody owns it, because the directory is private; real need not exist.
             link(d / "b", d / "a");
             link("real", d / "b", kNobody);
         },
         "a", "real"},
        {"another user's link in a shared directory is the name itself",
         [](const fs::path& d) {
             // The first link lies in the private directory and is followed. The second lies where
             // everyone can write, so resolution stops at its name and never reaches victim.
             sharedDir(d / "shared", 0777);
             link(d / "shared/c.toml", d / "c.toml");
             link(d / "victim", d / "shared/c.toml", kNobody);
         },
         "c.toml", "shared/c.toml"},
        {"the user's own link in a shared directory that is not sticky is the name itself",
         [](const fs::path& d) {
             // Owning the link does not help here: without the sticky bit, another user could have
             // moved one of the user's links to this name.
             sharedDir(d / "shared", 0777);
             link(d / "real", d / "shared/c.toml");
         },
         "shared/c.toml", "shared/c.toml"},
        {"the user's own link in a sticky directory is followed",
         [](const fs::path& d) {
             sharedDir(d / "sticky", 01777);
             link(d / "real", d / "sticky/c.toml");
         },
         "sticky/c.toml", "real"},
        {"another user's link in a sticky directory is the name itself",
         [](const fs::path& d) {
             sharedDir(d / "sticky", 01777);
             link(d / "real", d / "sticky/c.toml", kNobody);
         },
         "sticky/c.toml", "sticky/c.toml"},
        {"a link in another user's directory is the name itself",
         [](const fs::path& d) {
             // Mode 0755 keeps third parties out, but the directory's owner can still change its
             // entries at will.
             sharedDir(d / "theirs", 0755, kNobody);
             link(d / "real", d / "theirs/c.toml", kNobody);
         },
         "theirs/c.toml", "theirs/c.toml"},
        {"a trusted directory link on the way is followed",
         [](const fs::path& d) {
             fs::create_directory(d / "real");
             link("real", d / "dir");
         },
         "dir/c.toml", "real/c.toml"},
        {"an untrusted directory link on the way is refused",
         [](const fs::path& d) {
             sharedDir(d / "shared", 0777);
             fs::create_directory(d / "real");
             link(d / "real", d / "shared/dir", kNobody);
         },
         "shared/dir/c.toml", std::nullopt},
        {"a trusted link leading through an untrusted one is refused",
         [](const fs::path& d) {
             // Following c.toml is not enough: the path it leads to is checked in its turn, and
             // shared/dir stops it.
             sharedDir(d / "shared", 0777);
             fs::create_directory(d / "real");
             link(d / "real", d / "shared/dir", kNobody);
             link("shared/dir/c.toml", d / "c.toml");
         },
         "c.toml", std::nullopt},
        {"'..' after a followed link is taken from where the link led",
         [](const fs::path& d) {
             // dir leads to real/sub, whose parent is real, hence real/c.toml. Cancelling dir/..
             // as text would give c.toml, a different file.
             fs::create_directories(d / "real/sub");
             link("real/sub", d / "dir");
         },
         "dir/../c.toml", "real/c.toml"},
        {"a loop is written over at its start",
         [](const fs::path& d) { link("c.toml", d / "c.toml"); }, "c.toml", "c.toml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        c.make(dir.path());
        const std::optional<fs::path> result = pathForWriting(dir / c.path);
        if (!c.result) {
            // The message is evaluated only if the expectation fails, which is when result holds a
            // value to print.
            EXPECT_FALSE(result) << *result;
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, dir / *c.result);
    }
}

TEST(PathForWriting, ARelativePathStaysRelative) {
    test::TempDir dir;
    fs::create_directory(dir / "real");
    link("real", dir / "dir");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const std::optional<fs::path> result = pathForWriting("dir/c.toml");
    // The working directory belongs to the whole process, so it is restored before the first
    // assertion: an early return would leave later tests inside a deleted directory.
    fs::current_path(before);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, fs::path("real/c.toml"));
}

TEST(SaveConfig, WritesNothingBelowALinkAnotherUserCouldChange) {
    test::TempDir dir;
    sharedDir(dir / "shared", 0777);
    fs::create_directory(dir / "real");
    link(dir / "real", dir / "shared/dir", kNobody);
    const fs::path path = dir / "shared/dir/c.toml";
    std::string error;
    // The test runs as root, whom the mode bits of these directories do not stop, so the refusal
    // has to come from the link check.
    EXPECT_FALSE(Config().save(path, error));
    EXPECT_EQ(error, "cannot write " + path.string() +
                         ": a directory on the way is a link that other users can change");
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    EXPECT_TRUE(fs::is_symlink(dir / "shared/dir"));
}

// Runs body in a child process with the user's identity; its exit status is the result.
int asUserInChild(const test::LocalUser& user, const std::function<int()>& body) {
    // The identity is dropped for good, so it happens in a child. Changes body makes to captured
    // variables stay in the child; just the exit status comes back. -1 means that fork or waitpid
    // failed, 90 that the identity could not be taken on.
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Groups go first and the user id last: once uid 0 is given up, the process may no longer
        // change its groups. _exit keeps the child from running the parent's exit handlers and
        // destructors, which would delete the temporary directory.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0)
            ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return test::decodeStatus(status);
}

// The victim keeps the configuration in a shared directory behind a link from their own
// configuration directory; the attacker has swapped the shared file for a link to the victim's
// ~/.bashrc.
struct SwappedSharedLink {
    test::LocalUser victim = test::localUser("victim");
    test::LocalUser attacker = test::localUser("attacker");
    test::TempDir dir;
    // Members are initialised in the order declared, so dir must come before the paths built on
    // it, and shared before sharedFile.
    fs::path home = dir / "home";
    fs::path shared = dir / "shared";
    fs::path sharedFile = shared / "corvane.toml";
    fs::path config = home / ".config/corvane/config.toml";

    void make() {
        // Both accounts have to pass through this directory to reach home and shared, but neither
        // may write in it.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        fs::create_directories(home / ".config/corvane");
        test::writeFile(home / ".bashrc", "echo hello\n");
        sharedDir(shared, 0777);
        test::writeFile(sharedFile, "hook_delay = 3\n");
        fs::create_symlink(sharedFile, config);
        // config is itself a link, so lchown is needed to give it to the victim rather than act on
        // the shared file twice.
        for (const fs::path& p : {home, home / ".config", home / ".config/corvane",
                                  home / ".bashrc", config, sharedFile})
            ASSERT_EQ(::lchown(p.c_str(), victim.uid, victim.gid), 0) << p;
        ASSERT_EQ(::chmod(sharedFile.c_str(), 0644), 0);
        // 0604 differs from the shared file's 0644 so that the mode after a save tells which of
        // the two files it was taken from.
        ASSERT_EQ(::chmod((home / ".bashrc").c_str(), 0604), 0);

        // The swap runs under the other account, which proves that the directory's permissions
        // really allow it. -f replaces the existing file, and -n keeps ln from descending into a
        // link to a directory.
        const test::ProcessResult swap = test::runCapture(test::asUser(
            attacker, {"ln", "-sfn", (home / ".bashrc").string(), sharedFile.string()}));
        ASSERT_EQ(swap.status, 0) << swap.err;
        ASSERT_TRUE(fs::is_symlink(sharedFile));
    }

    // Every name below the victim's home, sorted.
    std::vector<std::string> namesInHome() const {
        std::vector<std::string> names;
        // The iterator does not descend through directory links, and its order is unspecified,
        // hence the sort.
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(home))
            names.push_back(e.path().lexically_relative(home).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The victim's save replaces the attacker's link and writes nothing else.
TEST(SaveConfigAsAnotherUser, ALinkSwappedInASharedDirectoryIsReplacedNotFollowed) {
    SwappedSharedLink fixture;
    // A fatal assertion inside make returns from make alone; this wrapper ends the test as well,
    // instead of going on with half a layout.
    ASSERT_NO_FATAL_FAILURE(fixture.make());
    const test::LocalUser& victim = fixture.victim;
    const fs::path& home = fixture.home;
    const fs::path& sharedFile = fixture.sharedFile;
    const fs::path& config = fixture.config;

    Config edited;
    edited.hook_delay = 7;
    // The name holds shell syntax, which a shell would run if the save landed in ~/.bashrc.
    // Comparing with loadConfig below also shows that it is stored and read back unchanged.
    edited.games.push_back(Profile{.name = "$(id > /tmp/owned)"});
    const int saved = asUserInChild(victim, [&] {
        std::string error;
        return edited.save(config, error) ? 0 : 1;
    });
    ASSERT_EQ(saved, 0);

    EXPECT_EQ(test::readFile(home / ".bashrc"), "echo hello\n");
    // The victim's own link still leads to the configuration, now a file of the victim's own.
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_EQ(fs::read_symlink(config), sharedFile);

    struct stat written {};

    // lstat looks at the name itself. stat would follow a link left in place and report a regular
    // file.
    ASSERT_EQ(::lstat(sharedFile.c_str(), &written), 0);
    EXPECT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(written.st_uid, victim.uid);
    // The link led to a file of the victim's own, whose mode the new file takes.
    EXPECT_EQ(written.st_mode & 0777, 0604u);
    EXPECT_EQ(loadConfig(config), edited);
    // Nothing else appeared or changed in the victim's home.
    EXPECT_EQ(fixture.namesInHome(),
              (std::vector<std::string>{".bashrc", ".config", ".config/corvane",
                                        ".config/corvane/config.toml"}));
}

// The file read through the swapped link (~/.bashrc) is no configuration, so the victim's next
// save keeps a copy first. The copy is of what the save replaces, the attacker's link, which
// holds nothing to keep: no second name of ~/.bashrc appears, and ~/.bashrc stays as it was.
TEST(SaveConfigAsAnotherUser, TheCopyBeforeASaveIsNotTakenThroughALinkSwappedByAnother) {
    SwappedSharedLink fixture;
    ASSERT_NO_FATAL_FAILURE(fixture.make());
    const fs::path bashrc = fixture.home / ".bashrc";

    Config edited;
    edited.hook_delay = 7;
    const int saved = asUserInChild(fixture.victim, [&] {
        std::string error;
        loadConfig(fixture.config, &error);
        // Loading must fail first, since an unreadable configuration is what makes the save
        // consider a copy. Without this check the test could pass without reaching that step.
        if (error.empty())
            return 1;
        std::string backup;
        if (!saveConfigKeepingCopy(edited, fixture.config, backup, error))
            return 2;
        return backup.empty() ? 0 : 3;
    });
    ASSERT_EQ(saved, 0) << "1: the file loaded, 2: the save failed, 3: a copy was kept";

    struct stat rc {};

    ASSERT_EQ(::stat(bashrc.c_str(), &rc), 0);
    // A copy made as a hard link would raise the count to 2, even if it lay outside the home
    // directory.
    EXPECT_EQ(rc.st_nlink, 1u);
    EXPECT_EQ(test::readFile(bashrc), "echo hello\n");
    EXPECT_EQ(fixture.namesInHome(),
              (std::vector<std::string>{".bashrc", ".config", ".config/corvane",
                                        ".config/corvane/config.toml"}));
    EXPECT_EQ(loadConfig(fixture.config), edited);
    // symlink_status does not follow links, so a .bak that is a dangling link would be noticed
    // too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fixture.sharedFile.string() + ".bak")));
}

// In a sticky shared directory the victim's own link is trusted and keeps leading to the
// victim's file; a link the attacker puts there is neither followed nor, as the sticky bit
// forbids it, replaced: the save fails and writes nothing.
TEST(SaveConfigAsAnotherUser, InAStickyDirectoryOnlyTheUsersOwnLinkIsFollowed) {
    const test::LocalUser victim = test::localUser("victim");
    const test::LocalUser attacker = test::localUser("attacker");
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path home = dir / "home";
    const fs::path sticky = dir / "sticky";
    fs::create_directories(home);
    sharedDir(sticky, 01777);
    const fs::path real = home / "real.toml";
    test::writeFile(real, "hook_delay = 3\n");
    test::writeFile(home / ".bashrc", "echo hello\n");
    // 0640 is neither a usual default nor the mode of the other files, so finding it after the
    // save shows that it was carried over.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const fs::path mine = sticky / "mine.toml";
    const fs::path theirs = sticky / "theirs.toml";
    fs::create_symlink(real, mine);
    for (const fs::path& p : {home, real, home / ".bashrc", mine})
        ASSERT_EQ(::lchown(p.c_str(), victim.uid, victim.gid), 0) << p;
    const test::ProcessResult plant = test::runCapture(
        test::asUser(attacker, {"ln", "-s", (home / ".bashrc").string(), theirs.string()}));
    ASSERT_EQ(plant.status, 0) << plant.err;

    Config edited;
    edited.hook_delay = 7;
    // Both saves share one child, and the codes tell which went wrong. The first must succeed
    // through the link, the second must fail.
    const int saved = asUserInChild(victim, [&] {
        std::string error;
        if (!edited.save(mine, error))
            return 1;
        // The attacker's entry cannot be replaced in a sticky directory.
        return edited.save(theirs, error) ? 2 : 0;
    });
    ASSERT_EQ(saved, 0) << "1: the own link's save failed, 2: the planted link's succeeded";
    EXPECT_TRUE(fs::is_symlink(mine));
    EXPECT_EQ(loadConfig(real), edited);
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(test::readFile(home / ".bashrc"), "echo hello\n");
    EXPECT_TRUE(fs::is_symlink(theirs));
    // The full listing also shows that neither save left a temporary file in the shared directory.
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(sticky))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mine.toml", "theirs.toml"}));
}

} // namespace
} // namespace corvane

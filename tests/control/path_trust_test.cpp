// The rule that tells a directory no other user can change, swap or reach into, over plain
// records and over real directories owned by two local users.

#include "control/path_trust.h"
#include "tests/support/local_users.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// These ids only have to differ from each other and from 0. The table works on plain records, so
// no such accounts need to exist.
constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;
constexpr uid_t kRoot = 0;

// Builds the value stat would report, type bit plus permission and sticky bits: dir(kRoot, 01777)
// holds mode 041777.
PathRecord dir(uid_t owner, mode_t mode) {
    return {owner, static_cast<mode_t>(S_IFDIR | mode)};
}

// Linux reports 0777 for every symbolic link, so these bits say nothing about who can change it. A
// rule that read them as it does for directories would refuse our own links too; the link's owner
// and the directory holding it have to decide.
PathRecord link(uid_t owner) {
    return {owner, S_IFLNK | 0777};
}

PathRecord file(uid_t owner) {
    return {owner, S_IFREG | 0644};
}

// Parent of the first step in nearly every row. It is root's and 0755, so it gives no cause for
// refusal itself and the expected reason comes from what follows.
const PathRecord kSlash = dir(kRoot, 0755);

TEST(PathTrustRule, ModesOwnersStickyLinksAndParents) {
    struct Case {
        const char* name;
        // A step is the directory searched, the entry found in it and that entry's path. The
        // parent is normally the entry of the step before; after a link it is the directory where
        // the walk goes on, which is why rows with links go back to kSlash.
        std::vector<PathStep> steps;
        std::string reason; // empty: trusted
    };

    // In a sticky directory anyone may create entries, but an entry can be renamed or removed only
    // by its owner, the directory's owner or root. An entry of ours or of root's therefore stays
    // in place there.
    const PathRecord tmp = dir(kRoot, 01777);
    const PathRecord mine = dir(kUser, 0700);
    // The sticky bit excuses a writable directory only on the way: /tmp with 01777 passes as the
    // parent of /tmp/me, while /me with 01777 as the last directory is refused, since others could
    // still create entries in it. Parents are examined as well as entries, as the row with a 0777
    // root directory shows: its only entry is a private directory of ours, and the reason names
    // "/".
    const Case cases[] = {
        {"a private directory below root's",
         {{kSlash, dir(kRoot, 0755), "/run"}, {dir(kRoot, 0755), mine, "/run/me"}},
         ""},
        {"ours in a sticky directory", {{kSlash, tmp, "/tmp"}, {tmp, mine, "/tmp/me"}}, ""},
        {"ours, readable by others", {{kSlash, dir(kUser, 0755), "/me"}}, ""},
        {"ours, group-writable",
         {{kSlash, dir(kUser, 0775), "/me"}},
         "/me is writable by other users"},
        {"ours, writable by others",
         {{kSlash, dir(kUser, 0757), "/me"}},
         "/me is writable by other users"},
        {"ours, sticky and writable by all",
         {{kSlash, dir(kUser, 01777), "/me"}},
         "/me is writable by other users"},
        {"root's own", {{kSlash, dir(kRoot, 0700), "/r"}}, "/r belongs to another user"},
        {"another user's", {{kSlash, dir(kOther, 0700), "/o"}}, "/o belongs to another user"},
        {"a parent writable by others",
         {{kSlash, dir(kRoot, 0777), "/open"}, {dir(kRoot, 0777), mine, "/open/me"}},
         "/open is writable by other users"},
        {"a group-writable parent",
         {{kSlash, dir(kRoot, 0775), "/g"}, {dir(kRoot, 0775), mine, "/g/me"}},
         "/g is writable by other users"},
        {"a parent of another user",
         {{kSlash, dir(kOther, 0755), "/o"}, {dir(kOther, 0755), mine, "/o/me"}},
         "/o belongs to another user"},
        {"another user's directory in a sticky one",
         {{kSlash, tmp, "/tmp"},
          {tmp, dir(kOther, 0755), "/tmp/o"},
          {dir(kOther, 0755), mine, "/tmp/o/me"}},
         "/tmp/o belongs to another user, in a directory other users can write"},
        {"root's directory in a sticky one",
         {{kSlash, tmp, "/tmp"},
          {tmp, dir(kRoot, 0755), "/tmp/r"},
          {dir(kRoot, 0755), mine, "/tmp/r/me"}},
         ""},
        {"our link, then its target",
         {{kSlash, link(kUser), "/l"}, {kSlash, tmp, "/tmp"}, {tmp, mine, "/tmp/me"}},
         ""},
        {"root's link", {{kSlash, link(kRoot), "/l"}, {kSlash, mine, "/me"}}, ""},
        {"another user's link in a directory only root can write",
         {{kSlash, link(kOther), "/l"}, {kSlash, mine, "/me"}},
         "the link /l belongs to another user"},
        {"another user's link in a sticky directory",
         {{kSlash, tmp, "/tmp"}, {tmp, link(kOther), "/tmp/l"}, {kSlash, mine, "/me"}},
         "/tmp/l belongs to another user, in a directory other users can write"},
        {"our link in a sticky directory",
         {{kSlash, tmp, "/tmp"}, {tmp, link(kUser), "/tmp/l"}, {kSlash, mine, "/me"}},
         ""},
        {"our link in a directory others can write",
         {{kSlash, dir(kRoot, 0777), "/open"},
          {dir(kRoot, 0777), link(kUser), "/open/l"},
          {kSlash, mine, "/me"}},
         "/open is writable by other users"},
        {"a file on the way", {{kSlash, file(kUser), "/f"}}, "/f is not a directory"},
        {"a walk that ends at a link", {{kSlash, link(kUser), "/l"}}, "/l is not a directory"},
        {"root itself writable by others",
         {{dir(kRoot, 0777), mine, "/me"}},
         "/ is writable by other users"},
        {"no steps at all", {}, "no directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole text is compared, so a row also fixes which step is blamed and not just that
        // the walk is refused.
        EXPECT_EQ(untrustedBecause(c.steps, kUser), c.reason);
    }
}

// Real directories below a test directory of root's, for the victim account, with things of
// the attacker account on the way.
TEST(PathTrustWalk, ChecksEveryDirectoryAndLinkOnTheWay) {
    const test::LocalUser victim = test::localUser("victim");
    const test::LocalUser attacker = test::localUser("attacker");
    // With uid 0 the victim would be root itself, and "roots", which must be refused as another
    // user's directory, would be its own.
    ASSERT_NE(victim.uid, 0u);
    const test::TempDir base;

    // Parents need their own call before their children: create_directories would make a missing
    // parent too, but with the test's owner and default mode.
    const auto makeDir = [&](const std::string& name, uid_t owner, mode_t mode) {
        const fs::path path = base / name;
        fs::create_directories(path);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        // The mode is set separately because creation is subject to the umask: with 022, a
        // requested 0777 would end up as 0755 and "open" would no longer be writable by others.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    // The target is stored as given and resolved from the link's own directory, so links inside
    // sticky and open need "../own" where those directly in base use "own".
    const auto makeLink = [&](const std::string& name, const std::string& target, uid_t owner) {
        const fs::path path = base / name;
        fs::create_symlink(target, path);
        // lchown changes the link itself. chown would follow it and hand "own" to the link's
        // owner, which would spoil the rows that expect "own" to be the victim's.
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    };
    makeDir("own", victim.uid, 0700);
    makeDir("own/sub", victim.uid, 0700);
    makeDir("roots", 0, 0700);
    makeDir("open", 0, 0777);
    makeDir("open/mine", victim.uid, 0700);
    makeDir("sticky", 0, 01777);
    makeDir("sticky/mine", victim.uid, 0700);
    makeDir("sticky/theirs", attacker.uid, 0755);
    makeDir("sticky/theirs/mine", victim.uid, 0700);
    makeDir("theirs", attacker.uid, 0755);
    makeDir("theirs/mine", victim.uid, 0700);
    makeLink("own-link", "own", victim.uid);
    makeLink("root-link", "own", 0);
    makeLink("absolute-link", (base / "own").string(), victim.uid);
    makeLink("up-link", "own/sub/..", victim.uid);
    makeLink("their-link", "own", attacker.uid);
    makeLink("sticky/their-link", "../own", attacker.uid);
    makeLink("sticky/own-link", "../own", victim.uid);
    makeLink("open/own-link", "../own", victim.uid);
    // The two links name each other, so following them never reaches a directory. The walk has to
    // give up with a refusal instead of going round forever.
    makeLink("loop-a", "loop-b", victim.uid);
    makeLink("loop-b", "loop-a", victim.uid);
    test::writeFile(base / "a-file", "");

    struct Case {
        const char* path;
        const char* resolved; // nullptr: refused
    };

    // Many rows come in pairs that differ in one property. "own-link" and "their-link" both lead
    // to "own" and differ in the link's owner; "sticky/mine" and "open/mine" are both private
    // directories of the victim and differ in the parent's sticky bit.
    const Case cases[] = {
        {"own", "own"},
        {"own/sub/..", "own"},
        {"own-link", "own"},
        {"root-link", "own"},
        {"absolute-link", "own"},
        {"up-link", "own"},
        {"sticky/mine", "sticky/mine"},
        {"sticky/own-link", "own"},
        {"their-link", nullptr},
        {"sticky/their-link", nullptr},
        {"open/mine", nullptr},
        {"open/own-link", nullptr},
        {"sticky/theirs/mine", nullptr},
        {"theirs/mine", nullptr},
        {"roots", nullptr},
        {"loop-a", nullptr},
        {"a-file", nullptr},
        {"a-file/below", nullptr},
        {"missing", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const TrustedDirectory dir = openTrustedDirectory(base / c.path, victim.uid);
        EXPECT_EQ(dir.ok(), c.resolved != nullptr) << dir.problem();
        if (c.resolved == nullptr) {
            // A refusal must hand out no descriptor and must give a reason. There is no resolved
            // path to compare, so the row ends here.
            EXPECT_EQ(dir.fd(), -1);
            EXPECT_NE(dir.problem(), "");
            continue;
        }
        const fs::path expected = base / c.resolved;
        // Paths compare by their text, without a look at the file system, so links and ".." must
        // already be gone from the result: "own/sub/.." has to come back as base/own.
        EXPECT_EQ(dir.path(), expected);

        // The descriptor is the very directory that was checked.
        struct stat opened {};

        struct stat named {};

        ASSERT_EQ(::fstat(dir.fd(), &opened), 0);
        ASSERT_EQ(::stat(expected.c_str(), &named), 0);
        // Inode numbers are unique only within one file system, so the device must match as well.
        EXPECT_EQ(opened.st_ino, named.st_ino);
        EXPECT_EQ(opened.st_dev, named.st_dev);
    }
    // The reason names the directory that broke the rule, here the parent "theirs", and not the
    // path that was asked for.
    EXPECT_EQ(openTrustedDirectory(base / "theirs/mine", victim.uid).problem(),
              (base / "theirs").string() + " belongs to another user");
    // Here the link is blamed, although the directory it leads to would be accepted when named
    // directly.
    EXPECT_EQ(openTrustedDirectory(base / "their-link", victim.uid).problem(),
              "the link " + (base / "their-link").string() + " belongs to another user");
    EXPECT_EQ(openTrustedDirectory("", victim.uid).problem(), "no directory");
    // The root directory is root's own: usable by root alone.
    EXPECT_TRUE(openTrustedDirectory("/", 0).ok());
    EXPECT_FALSE(openTrustedDirectory("/", victim.uid).ok());
}

} // namespace
} // namespace corvane

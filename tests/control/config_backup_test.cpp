// Saving through a symbolic link, and the copy of an unreadable file that the first save after
// a failed load keeps: made without reading the file, never torn by a kill.

#include "control/config.h"
#include "tests/control/private_mounts.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ino_t inodeOf(const fs::path& path) {
    struct stat st {};

    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int forkedStatus(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return test::decodeStatus(status);
}

// The configuration behind a link whose target is on another file system (a 64 KiB tmpfs of
// the child's own): runs body in a forked child and gives its exit status, 2 when the mount
// failed. body gets the link and its target and returns the child's status.
int behindALinkToAnotherFileSystem(
    const std::function<int(const fs::path& link, const fs::path& target)>& body) {
    test::TempDir dir;
    const fs::path mountPoint = dir / "elsewhere";
    fs::create_directory(mountPoint);
    const fs::path link = dir / "config.toml";
    const fs::path target = mountPoint / "corvane.toml";
    fs::create_symlink(target, link);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        ::_exit(test::mountPrivateTmpfs(mountPoint, "size=64k") ? body(link, target) : 2);
    return forkedStatus(pid);
}

TEST(SaveConfig, WritesThroughSymbolicLinks) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links; // link name, what it points to
        const char* target;                                     // the file that gets the text
        bool targetExists;                                      // with mode 0640 before the save
    };

    const Case cases[] = {
        {"relative", {{"config.toml", "dotfiles/corvane.toml"}}, "dotfiles/corvane.toml", true},
        {"absolute", {{"config.toml", "@dotfiles/corvane.toml"}}, "dotfiles/corvane.toml", true},
        {"chain",
         {{"config.toml", "middle.toml"}, {"middle.toml", "dotfiles/corvane.toml"}},
         "dotfiles/corvane.toml",
         true},
        {"dangling, into a missing directory",
         {{"config.toml", "dotfiles/new/corvane.toml"}},
         "dotfiles/new/corvane.toml",
         false},
        {"a loop is written over at its start",
         {{"config.toml", "config.toml"}},
         "config.toml",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::create_directory(dir / "dotfiles");
        const fs::path target = dir / c.target;
        if (c.targetExists) {
            test::writeFile(target, "hook_delay = 7\n");
            ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        }
        for (const auto& [name, to] : c.links) {
            const std::string text = to;
            fs::create_symlink(text[0] == '@' ? (dir.path() / text.substr(1)) : fs::path(text),
                               dir / name);
        }

        Config config;
        config.hook_delay = 9;
        std::string error;
        ASSERT_TRUE(config.save(dir / "config.toml", error)) << error;
        EXPECT_EQ(loadConfig(target).hook_delay, 9);
        for (const auto& [name, to] : c.links) {
            if (fs::path(name) != fs::path(c.target)) {
                EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
            }
        }
        // No temporary is left anywhere, and a file that had its mode keeps it.
        for (const fs::path& place : {dir.path(), target.parent_path()}) {
            for (const std::string& name : namesIn(place))
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
        if (c.targetExists) {
            EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
    }
}

TEST(KeepConfigBackup, LinksTheFileWithoutReadingIt) {
    test::TempDir dir;
    const fs::path file = dir / "config.toml";
    // A sparse 1 GiB file: a copy through memory would take a second gigabyte and seconds.
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
        ::close(fd);
    }
    test::writeFile(dir / "config.toml.bak", "an older copy\n");
    std::string backup;
    std::string error;
    ASSERT_TRUE(keepConfigBackup(file, backup, error)) << error;
    EXPECT_EQ(backup, file.string() + ".bak");
    EXPECT_EQ(inodeOf(backup), inodeOf(file)); // the same data under a second name
    ASSERT_TRUE(Config().save(file, error)) << error;
    EXPECT_EQ(fs::file_size(backup), std::uintmax_t(1) << 30);
    EXPECT_EQ(loadConfig(file), Config());
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"config.toml", "config.toml.bak"}));

    // Nothing to keep: no file, or a directory in its place.
    const fs::path missing = dir / "missing.toml";
    backup = "stale";
    EXPECT_TRUE(keepConfigBackup(missing, backup, error));
    EXPECT_EQ(backup, "");
    fs::create_directory(dir / "folder.toml");
    EXPECT_TRUE(keepConfigBackup(dir / "folder.toml", backup, error));
    EXPECT_EQ(backup, "");
    EXPECT_FALSE(fs::exists(dir / "folder.toml.bak"));
}

TEST(KeepConfigBackup, FailsWithoutTemporariesAndRemovesThoseOfDeadProcesses) {
    test::TempDir dir;
    const fs::path file = dir / "config.toml";
    test::writeFile(file, "not = [ toml\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(forkedStatus(child), 0);
    const std::string dead = "config.toml.bak.tmp" + std::to_string(child);
    const std::string live = "config.toml.bak.tmp" + std::to_string(::getppid());
    test::writeFile(dir / dead, "left by a kill");
    test::writeFile(dir / live, "still being written");

    // A directory where the copy goes: refused, and the temporary made for it goes again.
    fs::create_directories(dir / "config.toml.bak" / "inside");
    std::string backup;
    std::string error;
    EXPECT_FALSE(keepConfigBackup(file, backup, error));
    EXPECT_EQ(error, "cannot write " + file.string() + ".bak");
    EXPECT_EQ(test::readFile(file), "not = [ toml\n");
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"config.toml", "config.toml.bak", live}));
    EXPECT_TRUE(fs::exists(dir / "config.toml.bak" / "inside"));
}

// As a user other than root, whose own file has mode 000: it cannot be read, yet its copy is
// kept and the save goes ahead.
TEST(KeepConfigBackup, AnUnreadableFileOfItsOwner) {
    constexpr uid_t kNobody = 65534;
    test::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const fs::path file = home / "config.toml";

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(2);
        test::writeFile(file, "[[game]]\nname = \"Mine\"\nbroken = [\n");
        if (::chmod(file.c_str(), 0) != 0)
            ::_exit(3);
        std::string error;
        loadConfig(file, &error);
        if (error.empty() || ::open(file.c_str(), O_RDONLY) >= 0 || errno != EACCES)
            ::_exit(4); // the fixture is readable after all
        std::string backup;
        if (!keepConfigBackup(file, backup, error) || backup != file.string() + ".bak")
            ::_exit(5);
        if (!Config().save(file, error))
            ::_exit(6);
        ::_exit(0);
    }
    ASSERT_EQ(forkedStatus(pid), 0) << "2 setuid, 3 chmod, 4 readable, 5 backup, 6 save";
    ASSERT_EQ(::chmod((home / "config.toml.bak").c_str(), 0600), 0);
    EXPECT_EQ(test::readFile(home / "config.toml.bak"), "[[game]]\nname = \"Mine\"\nbroken = [\n");
    EXPECT_EQ(loadConfig(file), Config());
}

// The link's target on another file system: no hard link from beside the link reaches it, so
// the target moves aside in its own directory.
TEST(KeepConfigBackup, MovesTheFileAsideWhereNoLinkReachesIt) {
    const int status = behindALinkToAnotherFileSystem([](const fs::path& link,
                                                         const fs::path& target) {
        test::writeFile(target, "broken = [\n");
        std::string backup;
        std::string error;
        if (!keepConfigBackup(link, backup, error) || backup != target.string() + ".bak")
            return 3;
        if (test::readFile(target.string() + ".bak") != "broken = [\n")
            return 4;
        if (!Config().save(link, error) || !fs::is_symlink(link) || loadConfig(target) != Config())
            return 5;
        return 0;
    });
    EXPECT_EQ(status, 0) << "2 mount, 3 backup, 4 copy, 5 save";
}

// The same road through the save that follows a failed load: the new file keeps the user's
// permissions, and when it cannot be written (a full file system) the old file comes back under
// its name rather than leaving no configuration at all.
TEST(SaveConfigKeepingCopy, AFileMovedAsideKeepsItsModeOrComesBack) {
    const int status =
        behindALinkToAnotherFileSystem([](const fs::path& link, const fs::path& target) {
            test::writeFile(target, "broken = [\n");
            if (::chmod(target.c_str(), 0644) != 0)
                return 3;
            std::string backup;
            std::string error;

            struct stat saved {};

            if (!saveConfigKeepingCopy(Config(), link, backup, error) ||
                backup != target.string() + ".bak" || ::stat(target.c_str(), &saved) != 0)
                return 4;
            if ((saved.st_mode & 0777) != 0644 || loadConfig(target) != Config())
                return 5;

            // Full: the new file cannot be written, and the moved one is put back.
            test::writeFile(target, "broken = [\n");
            fs::remove(target.string() + ".bak");
            std::ofstream filler(target.parent_path() / "filler");
            const std::string block(4096, 'x');
            while (filler << block << std::flush) {
            }
            if (saveConfigKeepingCopy(Config(), link, backup, error) || !backup.empty() ||
                error.rfind("write failed for ", 0) != 0)
                return 6;
            if (test::readFile(target) != "broken = [\n" || fs::exists(target.string() + ".bak"))
                return 7;
            return 0;
        });
    EXPECT_EQ(status, 0) << "2 mount, 3 chmod, 4 save, 5 mode, 6 full save, 7 put back";
}

// Each round a child keeps the copy and saves, and is killed at some moment of it. Whatever the
// moment, the file is the old one or the new one, the copy is the old one whenever the new file
// is in place, and the next save removes what the killed ones left.
TEST(KeepConfigBackup, AKillAtAnyMomentTearsNothing) {
    test::TempDir dir;
    const fs::path file = dir / "config.toml";
    const std::string unreadable = "[[game]]\nname = \"Mine\"\nbroken = [\n";
    Config saved;
    saved.hook_delay = 3;
    std::mt19937 random(23);
    std::uniform_int_distribution<int> delayUs(0, 1500);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        test::writeFile(file, unreadable);
        fs::remove(dir / "config.toml.bak");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string backup;
            std::string error;
            if (keepConfigBackup(file, backup, error))
                saved.save(file, error);
            ::pause();
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delayUs(random)));
        ::kill(pid, SIGKILL);
        ASSERT_EQ(forkedStatus(pid), 128 + SIGKILL);
        const std::string now = test::readFile(file);
        if (fs::exists(dir / "config.toml.bak")) {
            EXPECT_EQ(test::readFile(dir / "config.toml.bak"), unreadable);
        }
        if (now == unreadable)
            continue;
        EXPECT_EQ(now, formatConfig(saved));
        EXPECT_EQ(test::readFile(dir / "config.toml.bak"), unreadable);
    }
    std::string backup;
    std::string error;
    ASSERT_TRUE(keepConfigBackup(file, backup, error)) << error;
    ASSERT_TRUE(saved.save(file, error)) << error;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"config.toml", "config.toml.bak"}));
}

} // namespace
} // namespace corvane

#include "control/xcb_handles.h"
#include "desktop/shell/kwin_scripts.h"
#include "desktop/shell/session_bus.h"
#include "tests/desktop/shell/kwin_fixture.h"
#include "tests/support/local_users.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The texts are compared to the letter because KWin runs them as they are. The pid goes in as a
// plain decimal, even -5: the text function refuses nothing, and it is setFullscreen that ignores
// pids of zero and below.
TEST(KWinScriptText, ProbeAndFullscreenScripts) {
    EXPECT_EQ(probeScriptText("org.corvane.Desktop.p7"),
              "const w = workspace.activeWindow;\n"
              "callDBus(\"org.corvane.Desktop.p7\", \"/Probe\", \"org.corvane.Desktop.p7.Probe\", "
              "\"report\",\n"
              "         w ? w.pid : 0, w ? String(w.resourceClass) : \"\", w ? String(w.caption) : "
              "\"\");\n");
    EXPECT_EQ(fullscreenScriptText(1234, true),
              "for (const w of workspace.windowList()) {\n"
              "    if (w.pid === 1234 && w.normalWindow) w.fullScreen = true;\n"
              "}\n");
    EXPECT_EQ(fullscreenScriptText(-5, false),
              "for (const w of workspace.windowList()) {\n"
              "    if (w.pid === -5 && w.normalWindow) w.fullScreen = false;\n"
              "}\n");
    // Both names end in the pid of the running process, so two processes never share a script
    // name. scriptFilePid reads that pid back out of a file name.
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(probeScriptName(), "corvane-probe-" + pid);
    EXPECT_EQ(fullscreenScriptName(), "corvane-fullscreen-" + pid);
}

TEST(KWinScriptFiles, OnlyADirectoryOfOursThatNoOneElseCanWriteIsUsed) {
    test::ScopedHome home; // CORVANE_RUNTIME_DIR, the control library's runtime directory
    test::TempDir dirs;

    // One directory entry to create and the verdict expected on it. The same entry is tried in
    // both places a script directory can come from.
    struct Case {
        const char* name;
        mode_t mode; // 0: a regular file; the missing case is never created
        // False hands the directory to uid 65534, so that its mode is fine and only its owner is
        // wrong.
        bool ours;
        bool usable;
    };

    // Reading by others is harmless, writing is not: 0775 fails on the group's write bit and 0757
    // on the others' write bit. The sticky bit of 01777 does not make up for its write bits.
    const Case cases[] = {
        {"private", 0700, true, true},
        {"readable by others", 0755, true, true},
        {"group-writable", 0775, true, false},
        {"writable by others", 0757, true, false},
        {"sticky and writable by all", 01777, true, false},
        {"another user's", 0700, false, false},
        {"file", 0, true, false},
        {"missing", 0700, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dirs / c.name;
        if (std::string(c.name) == "missing") {
            // left out
        } else if (c.mode == 0) {
            test::writeFile(path, "");
        } else {
            fs::create_directory(path);
            // The mode is set separately because the umask cuts the mode of a new directory. With
            // a umask of 022, a directory created as 0775 would end up 0755 and wrongly count as
            // usable.
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            if (!c.ours) {
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            }
        }
        {
            // As XDG_RUNTIME_DIR: otherwise the private runtime directory is taken.
            test::ScopedEnv xdg("XDG_RUNTIME_DIR", path.string());
            // A refused XDG_RUNTIME_DIR is not an error. The private runtime directory takes its
            // place, and runtimeFilePath has to follow the same choice.
            const fs::path expected = c.usable ? path : home.runtimeDir();
            EXPECT_EQ(scriptDirectory().path(), expected);
            EXPECT_EQ(runtimeFilePath("x.js"), (expected / "x.js").string());
        }
        {
            // As the runtime directory, without XDG_RUNTIME_DIR: otherwise none at all.
            test::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
            test::ScopedEnv runtime("CORVANE_RUNTIME_DIR", path.string());
            // With no second candidate left, a refusal gives an empty directory path, and
            // runtimeFilePath gives an empty string rather than a bare "x.js", which would be
            // relative to the working directory.
            EXPECT_EQ(scriptDirectory().path(), c.usable ? path : fs::path());
            EXPECT_EQ(runtimeFilePath("x.js"), c.usable ? (path / "x.js").string() : "");
        }
    }
    // A variable set to the empty string counts as unset.
    for (const std::optional<std::string>& unset :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        test::ScopedEnv xdg("XDG_RUNTIME_DIR", unset);
        EXPECT_EQ(scriptDirectory().path(), home.runtimeDir());
    }
}

TEST(KWinScriptFiles, ThePidOfAScriptFileName) {
    struct Case {
        const char* name;
        std::int32_t pid;
    };

    // Zero means that the name is not one of our scripts. 2147483647 is the largest 32-bit signed
    // value and still passes, while one more gives 0 instead of wrapping to a negative pid. Signs,
    // leading zeros, and text before the prefix or after ".js" are refused too, so each pid has
    // exactly one accepted spelling per prefix.
    const Case cases[] = {
        {"corvane-probe-4242.js", 4242},
        {"corvane-fullscreen-1.js", 1},
        {"corvane-probe-2147483647.js", 2147483647},
        {"corvane-probe-2147483648.js", 0}, // beyond any pid
        {"corvane-probe-0.js", 0},
        {"corvane-probe-012.js", 0},
        {"corvane-probe--5.js", 0},
        {"corvane-probe-+5.js", 0},
        {"corvane-probe-.js", 0},
        {"corvane-probe-12.js.tmp", 0},
        {"corvane-probe-12", 0},
        {"corvane-probe-1x2.js", 0},
        {"corvane-other-12.js", 0},
        {"x-corvane-probe-12.js", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scriptFilePid(c.name), c.pid);
    }
}

TEST(KWinScriptFiles, AScriptThatDoesNotFitIsAFailure) {
    // A full 4 KiB tmpfs in a private mount namespace, in a child so the test's mounts stay.
    test::TempDir dir;
    const fs::path mountPoint = dir / "small";
    fs::create_directory(mountPoint);
    // The child reports through its exit status, since a gtest failure recorded there would not
    // reach the parent: 2 is a failed setup, 3 a short file that was not written, 4 an oversized
    // one reported as written. It leaves with _exit so that no destructor of the parent's objects,
    // such as the temporary directory's, runs twice.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters: the new namespace first, then private propagation for every mount in
        // it, and only then the tmpfs. On a system whose root mount is shared, the tmpfs would
        // otherwise show up outside the child as well.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0)
            ::_exit(2);
        // Opened after the mount, so that it refers to the tmpfs and not to the directory
        // underneath it.
        const TrustedDirectory small = openTrustedDirectory(mountPoint);
        if (!writeScriptFile(small, "fits.js", "short\n"))
            ::_exit(3);
        // 64 KiB cannot fit in a file system of 4 KiB, so the write must report failure instead of
        // leaving a cut script that counts as good.
        if (writeScriptFile(small, "cut.js", std::string(64 * 1024, 'x')))
            ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KWinScriptFiles, WritingNeverFollowsAPlantedLink) {
    test::TempDir dir;
    // The directory is opened and checked once, and the writes below go through this object rather
    // than through a path.
    const TrustedDirectory checked = openTrustedDirectory(dir.path());
    ASSERT_TRUE(checked.ok()) << checked.problem();
    const fs::path victim = dir / "victim";
    const fs::path script = dir / "corvane-probe-1.js";
    test::writeFile(victim, "keep me");
    fs::create_symlink(victim, script);
    // The script's name is already taken by a link to victim. The write has to replace the link
    // itself: opening the name and writing through it would overwrite "keep me".
    ASSERT_TRUE(writeScriptFile(checked, "corvane-probe-1.js", "text\n"));
    EXPECT_EQ(test::readFile(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(script));
    EXPECT_EQ(test::readFile(script), "text\n");

    struct stat st {};

    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Writing the same name again replaces the old text, so a file left by an earlier run does not
    // block a new one.
    ASSERT_TRUE(writeScriptFile(checked, "corvane-probe-1.js", "again\n")); // a leftover
    EXPECT_EQ(test::readFile(script), "again\n");
    fs::create_directory(dir / "sub");
    // The name must be a plain file name. The directory sub exists here, so it is the slash that
    // gets the name refused and not a missing parent.
    EXPECT_FALSE(writeScriptFile(checked, "sub/such.js", "x"));
    EXPECT_FALSE(fs::exists(dir / "sub" / "such.js"));
    EXPECT_FALSE(writeScriptFile(checked, "", "x"));
    // A default-constructed TrustedDirectory stands for no directory, and writing to it fails.
    EXPECT_FALSE(writeScriptFile(TrustedDirectory(), "such.js", "x"));
}

// The file goes into the directory that was checked, even when the path names another one by
// the time of the write.
TEST(KWinScriptFiles, TheFileLandsInTheCheckedDirectoryNotWhereItsPathNowLeads) {
    test::TempDir base;
    const fs::path path = base / "run";
    fs::create_directory(path);
    ::chmod(path.c_str(), 0700);
    const TrustedDirectory checked = openTrustedDirectory(path);
    ASSERT_TRUE(checked.ok()) << checked.problem();
    // After these two steps the path names a new, empty directory, while checked still refers to
    // the one now called "moved".
    fs::rename(path, base / "moved");
    fs::create_directory(path);
    ASSERT_TRUE(writeScriptFile(checked, "x.js", "text\n"));
    EXPECT_EQ(test::readFile(base / "moved" / "x.js"), "text\n");
    EXPECT_TRUE(fs::is_empty(path));
}

class KWinProbe : public test::KWinFixture {
protected:
    // Starts a probe the way the program's callers do, with the deadline waitNs ahead.
    void start(std::int64_t waitNs = KWinScripts::kProbeWaitNs) {
        // pollProbe does nothing unless probeActive is set, so it is set even when startProbe is
        // about to fail: the fallback also runs from pollProbe.
        scripts.probeActive = true;
        scripts.probeLoaded = scripts.startProbe();
        scripts.probeDeadline = steadyNowNs() + waitNs;
    }

    // Polls until the probe has finished.
    void finish() {
        // pollProbe returns true only in the call that ends the probe, with a window or without
        // one. By then it has cleared probeActive and forgotten the script's path.
        ASSERT_TRUE(test::waitFor([&] { return scripts.pollProbe(window, error); }));
        EXPECT_FALSE(scripts.probeActive);
        EXPECT_EQ(scripts.probeScriptPath, "");
    }

    // The fixture unsets XDG_RUNTIME_DIR, so scripts go to the home's own runtime directory.
    std::string probeFile() const {
        return (home.runtimeDir() / (probeScriptName() + ".js")).string();
    }

    SessionBus bus;
    // Declared after bus and therefore destroyed before it, since its destructor still sends the
    // unload calls over that bus.
    KWinScripts scripts{&bus};
    std::optional<FocusedWindow> window;
    std::string error;
};

TEST_F(KWinProbe, WithoutKWinTheFallbackRunsWithAnEmptyReason) {
    ASSERT_TRUE(bus.connect());
    start();
    // No one owns KWin's name on this bus, so nothing was loaded and there is no wait for a
    // report. The error is then the fallback's alone, without a "KWin ...;" part in front.
    EXPECT_FALSE(scripts.probeLoaded);
    finish();
    EXPECT_FALSE(window);
    EXPECT_EQ(error, "no X server");

    SessionBus unconnected;
    KWinScripts noBus(&unconnected);
    EXPECT_FALSE(noBus.startProbe());
}

TEST_F(KWinProbe, KWinsReportGivesTheWindow) {
    startKWin("report", 4242, "steam_app_1", "Game");
    ASSERT_TRUE(bus.connect());
    // The probe script sends its report to this name, so the connection must own it before the
    // probe starts.
    bus.requestName(busName());
    start();
    ASSERT_TRUE(scripts.probeLoaded);
    EXPECT_TRUE(fs::exists(probeFile()));
    // A success must leave an earlier error text alone, which is checked after the probe ends.
    error = "earlier";
    finish();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->pid, 4242);
    EXPECT_EQ(window->title, "Game");
    EXPECT_EQ(window->wmClass, "steam_app_1");
    EXPECT_EQ(window->method, "kwin");
    EXPECT_EQ(error, "earlier");
    EXPECT_FALSE(fs::exists(probeFile()));

    const std::string name = probeScriptName();
    // The whole life of a probe, in order. The unload at the head comes before the load, so a
    // script still registered under this name is gone first, and the one at the end follows the
    // report.
    const std::vector<std::string> expected = {
        "unload " + name, "load " + name + " probe mode=600 path=" + probeFile(),
        "run 0 probe",    "report-answered /Probe 4242",
        "unload " + name,
    };
    EXPECT_EQ(eventsUntilMarker(), expected);
}

TEST_F(KWinProbe, UnusableReportsEndInTheFallback) {
    struct Case {
        const char* mode;
        std::string error;
        std::string event; // the stand-in's line about its report, if it sent one
    };

    // The first two reports are answered but name no usable window: a pid of 0, and a pid sent as
    // 4242.0, a floating-point number. In the last two the probe waits until its deadline, because
    // nothing arrives or because the report comes from a sender other than KWin and is refused
    // with AccessDenied. The part after the semicolon is the fallback's own error.
    const Case cases[] = {
        {"pid0", "KWin reported no active window; no X server", "report-answered /Probe 0"},
        {"float", "KWin reported no active window; no X server", "report-answered /Probe 4242.0"},
        {"none", "KWin did not answer; no X server", ""},
        {"other-sender", "KWin did not answer; no X server",
         "report-error org.freedesktop.DBus.Error.AccessDenied"},
    };
    ASSERT_TRUE(bus.connect());
    bus.requestName(busName());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        startKWin(c.mode);
        // A leftover window from an earlier probe: a failed probe must clear it, not leave it
        // looking like a fresh answer.
        window = FocusedWindow{.pid = 1};
        error.clear();
        // 300 ms, as the silent cases use up the whole wait.
        start(300'000'000);
        ASSERT_TRUE(scripts.probeLoaded);
        finish();
        EXPECT_FALSE(window);
        EXPECT_EQ(error, c.error);
        const std::vector<std::string> events = eventsUntilMarker();
        if (!c.event.empty()) {
            EXPECT_NE(std::find(events.begin(), events.end(), c.event), events.end())
                << testing::PrintToString(events);
        }
        kwin->finish();
        // The next stand-in may only start once this one's name is gone.
        ASSERT_TRUE(test::waitFor([&] { return !bus.nameHasOwner("org.kde.KWin"); }));
    }
}

TEST_F(KWinProbe, OnlyTheFirstReportOnTheProbePathCounts) {
    startKWin("two", 11, "first", "First");
    ASSERT_TRUE(bus.connect());
    bus.requestName(busName());
    start();
    finish();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->pid, 11);
    EXPECT_EQ(window->wmClass, "first");
    // The call on another path and the second report are dropped unanswered.
    std::vector<std::string> answers;
    // Only lines that begin with "report-" count here; the load, run and unload lines are passed
    // over. The marker also proves that no late answer is still on its way.
    for (const std::string& e : eventsUntilMarker()) {
        if (e.rfind("report-", 0) == 0)
            answers.push_back(e);
    }
    EXPECT_EQ(answers, std::vector<std::string>{"report-answered /Probe 11"});
}

TEST_F(KWinProbe, WaitsUntilTheDeadline) {
    startKWin("none");
    ASSERT_TRUE(bus.connect());
    start();
    ASSERT_TRUE(scripts.probeLoaded);
    // Before the deadline a poll without a report returns false at once and leaves the probe
    // active, so it can be called again and again without blocking.
    EXPECT_FALSE(scripts.pollProbe(window, error));
    EXPECT_FALSE(scripts.pollProbe(window, error));
    EXPECT_TRUE(scripts.probeActive);
    // Moving the deadline into the past ends the probe without the test having to sleep.
    scripts.probeDeadline = steadyNowNs() - 1;
    EXPECT_TRUE(scripts.pollProbe(window, error));
    EXPECT_EQ(error, "KWin did not answer; no X server");

    // No probe: nothing happens.
    error = "untouched";
    EXPECT_FALSE(scripts.pollProbe(window, error));
    EXPECT_EQ(error, "untouched");
}

TEST_F(KWinProbe, SilentKWinFallsBackToX11) {
    test::Xvfb x({.windowManager = true});
    // Overrides the fixture's unset DISPLAY, so the fallback has a server to ask.
    test::ScopedEnv displayHere("DISPLAY", x.display());
    test::PipedChild owner({CORVANE_X11_WINDOW_OWNER, "map", "pid",
                            "str=_NET_WM_NAME:UTF8_STRING:" + std::string("4f776e6572")},
                           {x.displayEnv()});
    const std::optional<std::string> id = owner.readLine();
    ASSERT_TRUE(id);
    // The fallback reports the focused window, so this one must have the focus before the probe
    // starts. Its owner prints the id in decimal.
    ASSERT_TRUE(test::activateWindow(x.display(), static_cast<std::uint32_t>(std::stoul(*id))));

    startKWin("none");
    ASSERT_TRUE(bus.connect());
    start(200'000'000);
    ASSERT_TRUE(scripts.probeLoaded);
    finish();
    ASSERT_TRUE(window) << error;
    // The method tells the two sources apart: "kwin" for a report, "x11" for the fallback.
    EXPECT_EQ(window->method, "x11");
    EXPECT_EQ(window->pid, owner.pid());
    EXPECT_EQ(window->title, "Owner");
}

TEST_F(KWinProbe, TheDestructorUnloadsBothScripts) {
    startKWin("none");
    ASSERT_TRUE(bus.connect());
    std::optional<KWinScripts> local(std::in_place, &bus);
    local->probeActive = true;
    ASSERT_TRUE(local->startProbe());
    local->setFullscreen(77, true);
    // Copied, because the member is gone after the reset.
    const std::string fullscreenFile = local->fullscreenScriptPath;
    ASSERT_TRUE(fs::exists(probeFile()));
    ASSERT_TRUE(fs::exists(fullscreenFile));
    local.reset();
    EXPECT_FALSE(fs::exists(probeFile()));
    EXPECT_FALSE(fs::exists(fullscreenFile));
    const std::vector<std::string> events = eventsUntilMarker();
    ASSERT_GE(events.size(), 2u);
    // Starting each script sends an unload of its own, so only the last two events can be the
    // destructor's: the probe first, then the fullscreen script.
    EXPECT_EQ(events[events.size() - 2], "unload " + probeScriptName());
    EXPECT_EQ(events.back(), "unload " + fullscreenScriptName());
}

// Another local user races the script directory while probes run: a link of theirs that
// XDG_RUNTIME_DIR points through, flipped between our directory and theirs, and our directory
// renamed away inside a directory everyone can write, with theirs put in its place. KWin loads
// only the scripts we wrote in our own directory, never the one they planted.
TEST_F(KWinProbe, RacesOnTheScriptDirectoryNeverLoadAnotherUsersScript) {
    const test::LocalUser attacker = test::localUser("attacker");
    startKWin("report");
    ASSERT_TRUE(bus.connect());
    bus.requestName(busName());
    const test::TempDir base;
    // The other user must be able to pass through base to reach the entries below it.
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const auto makeDir = [&](const fs::path& path, uid_t owner, mode_t mode) {
        fs::create_directory(path);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    // Their script under our script's name: it would show as a fullscreen load for pid 6666.
    const auto plant = [&](const fs::path& dir) {
        makeDir(dir, attacker.uid, 0755);
        const fs::path script = dir / (probeScriptName() + ".js");
        test::writeFile(script, fullscreenScriptText(6666, true));
        ASSERT_EQ(::chown(script.c_str(), attacker.uid, attacker.gid), 0);
    };
    // Entries made for uid 0 count as our own, as the test itself runs as root.
    makeDir(base / "mine", 0, 0700);
    // Everyone may create entries here, which lets the other user place a link, but the sticky bit
    // keeps them from renaming or removing entries of others.
    makeDir(base / "sticky", 0, 01777);
    plant(base / "theirs");
    // Without the sticky bit, anyone who can write here may rename what is inside, even our own
    // run directory. The rename race depends on that, and on theirs lying in the same parent.
    makeDir(base / "open", 0, 0777);
    makeDir(base / "open" / "run", 0, 0700);
    plant(base / "open" / "theirs");

    // link: place is their link, pointed at mine and theirs in turn. rename: place is our
    // directory, swapped with theirs by two renames each way.
    const char* racer = R"(
import os, select, sys
mode, place, mine, theirs = sys.argv[1:5]
def flip(n):
    if mode == "link":
        new = place + ".new"
        if os.path.lexists(new):
            os.unlink(new)
        os.symlink(theirs if n % 2 else mine, new)
        os.rename(new, place)
    elif n % 2:
        os.rename(place, place + ".away")
        os.rename(theirs, place)
    else:
        os.rename(place, theirs)
        os.rename(place + ".away", place)
n = 0
if mode == "link":
    flip(n)
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    n += 1
    flip(n)
)";

    // One way of racing: place is what XDG_RUNTIME_DIR will name, and theirs is the directory that
    // keeps appearing there.
    struct Race {
        const char* mode;
        fs::path place;
        fs::path theirs;
    };

    // In link mode a new link is renamed over the old one, so place always exists. In rename mode
    // place is missing for a moment between the two renames, which the probe must survive as well.
    const Race races[] = {
        {"link", base / "sticky" / "run", base / "theirs"},
        {"rename", base / "open" / "run", base / "open" / "theirs"},
    };
    const std::string name = probeScriptName();
    // The expected path is the private runtime directory's. Even while place leads to a directory
    // of ours, it is reached through another user's link or lies in a parent that everyone can
    // write, so it is not used.
    const std::string ownLoad = "load " + name + " probe mode=600 path=" + probeFile();
    for (const Race& race : races) {
        SCOPED_TRACE(race.mode);
        test::PipedChild flipper(
            test::asUser(attacker, {"/usr/bin/python3", "-c", racer, race.mode, race.place.string(),
                                    (base / "mine").string(), race.theirs.string()}));
        // The racer prints "ready" once place exists, so no probe runs against a path that was
        // never there.
        ASSERT_EQ(flipper.readLine(), std::optional<std::string>("ready"));
        const test::ScopedEnv through("XDG_RUNTIME_DIR", race.place.string());
        int ownLoads = 0;     // of our script, from the runtime directory
        int foreignLoads = 0; // of theirs: a fullscreen script under our probe's name
        int withoutWindow = 0;
        std::string foreign;
        // Each round reads its events up to the marker, so a load is counted in the round that
        // caused it.
        for (int probe = 0; probe < 300; ++probe) {
            start();
            finish();
            withoutWindow += window ? 0 : 1;
            for (const std::string& e : eventsUntilMarker()) {
                if (e == ownLoad) {
                    ++ownLoads;
                } else if (e.starts_with("load " + name + " fullscreen ") ||
                           e.starts_with("fullscreen ") || e.starts_with("bad-script ")) {
                    ++foreignLoads;
                    foreign = e;
                }
            }
        }
        // A failed rename or link would end the racer with an exception and a nonzero status. Zero
        // shows that it kept flipping until it was told to stop.
        EXPECT_EQ(flipper.finish(), 0);
        EXPECT_EQ(foreignLoads, 0) << foreign;
        EXPECT_EQ(ownLoads, 300);
        EXPECT_EQ(withoutWindow, 0);
    }
}

TEST_F(KWinProbe, FullscreenThroughKWin) {
    startKWin("none");
    ASSERT_TRUE(bus.connect());
    scripts.setFullscreen(0, true); // changes nothing
    scripts.setFullscreen(-3, true);
    // Zero and negative pids return before any script is written, and the expected events below
    // hold no trace of them.
    EXPECT_EQ(scripts.fullscreenScriptPath, "");
    scripts.setFullscreen(1234, true);
    const std::string file = (home.runtimeDir() / (fullscreenScriptName() + ".js")).string();
    EXPECT_EQ(scripts.fullscreenScriptPath, file);
    EXPECT_EQ(test::readFile(file), fullscreenScriptText(1234, true));

    scripts.unloadFullscreenScript(); // within its second: stays
    EXPECT_TRUE(fs::exists(file));
    // The script stays loaded for a while so that KWin has time to run it. Setting the time back
    // lets the next call unload it without a wait.
    scripts.fullscreenUnloadAt = steadyNowNs() - 1;
    scripts.unloadFullscreenScript();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(scripts.fullscreenScriptPath, "");

    const std::string name = fullscreenScriptName();
    const std::vector<std::string> expected = {
        "unload " + name,   "load " + name + " fullscreen mode=600 path=" + file,
        "run 0 fullscreen", "fullscreen pid=1234 value=true",
        "unload " + name,
    };
    EXPECT_EQ(eventsUntilMarker(), expected);
}

// A flood already waiting in the socket: one poll reads it for kPollBudgetNs of the bus's clock
// and leaves the rest to later polls, so that no flood holds a frame. The clock moves 1 ms at
// every reading, so each poll gets through a few dozen of the 2000 signals.
TEST(KWinProbePoll, ReadsAFloodOnlyForItsBudget) {
    // Keeps the final fallback short and its error text fixed.
    test::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SessionBus bus;
    // The bus takes over this end of the pair; the test closes only the other one.
    bus.adopt(fds[0]);
    std::int64_t now = 0;
    // Time passes only when the clock is read, so the budget runs out after the same number of
    // readings on a fast or a loaded machine.
    bus.useClock([&] { return now += 1'000'000; });
    std::vector<std::uint8_t> flood;
    for (std::uint32_t n = 1; n <= 2000; ++n) {
        std::vector<std::uint8_t> one;
        ASSERT_TRUE(encodeMessage(
            BusMessage{
                .type = kSignal, .serial = n, .path = "/a", .interface = "a.b", .member = "S"},
            one));
        flood.insert(flood.end(), one.begin(), one.end());
    }
    // Nothing reads the other end yet and the write blocks, so the whole flood has to fit into the
    // socket's buffer.
    ASSERT_EQ(::write(fds[1], flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    // Counts what the kernel still holds and what the bus has already taken in but not handled.
    // The socket alone would make bytes look done that merely moved into the inbox.
    const auto unread = [&] {
        int pending = 0;
        ::ioctl(fds[0], FIONREAD, &pending);
        return bus.inboxSize() + static_cast<std::size_t>(pending);
    };

    KWinScripts scripts(&bus);
    scripts.probeActive = true;
    scripts.probeLoaded = true;
    // An hour on the same clock, or 3.6 million readings of 1 ms, so the deadline cannot end the
    // probe while the flood is being read.
    scripts.probeDeadline = bus.now() + 3'600'000'000'000;
    std::optional<FocusedWindow> window;
    std::string error;
    EXPECT_FALSE(scripts.pollProbe(window, error));
    // One poll may take less than a tenth of the flood, which is fewer than 200 of the 2000
    // signals of nearly equal size.
    EXPECT_GT(unread(), flood.size() * 9 / 10);
    int polls = 1;
    // The cap turns a poll that makes no progress into a failed check instead of an endless loop.
    while (unread() > 0 && polls < 2000) {
        EXPECT_FALSE(scripts.pollProbe(window, error));
        ++polls;
    }
    EXPECT_EQ(unread(), 0u);
    EXPECT_GT(polls, 10);
    scripts.probeDeadline = bus.now() - 1;
    EXPECT_TRUE(scripts.pollProbe(window, error));
    EXPECT_EQ(error, "KWin did not answer; no X server");
    ::close(fds[1]);
}

// The window's _NET_WM_STATE as xprop prints it.
std::string wmState(const test::Xvfb& x, const std::string& window) {
    return test::runCapture({"xprop", "-id", window, "_NET_WM_STATE"},
                            {.env = {x.displayEnv()}, .timeout = test::kStepLimit})
        .out;
}

// True once the window manager lists the window in _NET_CLIENT_LIST.
bool managed(const test::Xvfb& x, const std::string& window) {
    char hex[32];
    // The id comes in as decimal text but xprop prints hex: "4194305" becomes "0x400001".
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(window));
    const std::string list =
        test::runCapture({"xprop", "-root", "_NET_CLIENT_LIST"}, {.env = {x.displayEnv()}}).out;
    return list.find(hex) != std::string::npos;
}

TEST_F(KWinProbe, FullscreenThroughTheWindowManager) {
    test::Xvfb x({.windowManager = true});
    test::ScopedEnv displayHere("DISPLAY", x.display());
    test::PipedChild game({CORVANE_X11_WINDOW_OWNER, "map", "pid"}, {x.displayEnv()});
    test::PipedChild other({CORVANE_X11_WINDOW_OWNER, "map", "pid"}, {x.displayEnv()});
    const std::optional<std::string> gameWindow = game.readLine();
    const std::optional<std::string> otherWindow = other.readLine();
    ASSERT_TRUE(gameWindow && otherWindow);
    // setFullscreen finds its windows through the client list, so a request sent before the window
    // manager has listed them would reach nothing.
    ASSERT_TRUE(test::waitFor([&] { return managed(x, *gameWindow) && managed(x, *otherWindow); }));

    ASSERT_TRUE(bus.connect()); // a bus without KWin
    scripts.setFullscreen(game.pid(), true);
    // The window manager sets the state in its own time after the request, so the test polls for
    // it.
    EXPECT_TRUE(test::waitFor([&] {
        return wmState(x, *gameWindow).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    })) << wmState(x, *gameWindow);
    scripts.setFullscreen(0, true); // pid 0 must not reach the windows of unknown owners
    scripts.setFullscreen(game.pid(), false);
    EXPECT_TRUE(test::waitFor([&] {
        return wmState(x, *gameWindow).find("_NET_WM_STATE_FULLSCREEN") == std::string::npos;
    })) << wmState(x, *gameWindow);
    EXPECT_EQ(wmState(x, *otherWindow).find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
    // Without KWin on the bus no script is written, and so there is none to unload later.
    EXPECT_EQ(scripts.fullscreenScriptPath, "");
}

// Creates the atom if the server does not know it yet, which can well happen here as no window
// manager has run. XCB_NONE stands for a failed request.
xcb_atom_t atomOf(xcb_connection_t* c, const char* name) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

// A client message as the root window's listener receives it, reduced to the parts that are
// compared.
struct StateRequest {
    xcb_window_t window;
    xcb_atom_t type;
    // The five values of a _NET_WM_STATE message: the action (1 adds, 0 removes), the property, a
    // second property or 0, the source (1 for a normal application), and an unused 0.
    std::array<std::uint32_t, 5> data;

    bool operator==(const StateRequest&) const = default;
};

// gtest finds this through the type's namespace and uses it to print the values of a failed
// comparison.
void PrintTo(const StateRequest& r, std::ostream* os) {
    *os << "{window " << r.window << ", type " << r.type << ", data";
    for (const std::uint32_t d : r.data)
        *os << ' ' << d;
    *os << '}';
}

// The X server drops what a client sent but it had not read yet when the client hangs up, so
// setFullscreen may only return once the server has handled its requests: a client listening on
// the root window then already has every one of them, with no waiting. No window manager runs,
// so the requests stay as sent; the client list is the test's own.
TEST(KWinFullscreenX11, EveryWindowOfThePidGetsTheRequestBeforeSetFullscreenReturns) {
    test::Xvfb x;
    test::ScopedEnv displayHere("DISPLAY", x.display());
    int screen = 0;
    XcbConnection connection(xcb_connect(x.display().c_str(), &screen));
    ASSERT_EQ(xcb_connection_has_error(connection.get()), 0);
    xcb_connection_t* c = connection.get();
    const xcb_screen_t* data = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t wmPid = atomOf(c, "_NET_WM_PID");
    const xcb_atom_t state = atomOf(c, "_NET_WM_STATE");
    const xcb_atom_t fullscreen = atomOf(c, "_NET_WM_STATE_FULLSCREEN");

    // Two windows of the game, one of another process, and one without _NET_WM_PID (X-Resource
    // gives this test's pid for it). The pids are only property values.
    const std::int32_t game = ::getpid() + 1;
    const std::int32_t other = ::getpid() + 2;
    const std::int32_t withoutWindows = ::getpid() + 3;
    // Windows 0 and 2 belong to the game, window 1 to the other process, and 0 leaves window 3
    // without the property. The expected requests therefore name windows[0] and windows[2], in
    // list order.
    const std::int32_t pids[] = {game, other, game, 0};
    std::vector<xcb_window_t> windows;
    for (const std::int32_t pid : pids) {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, data->root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, data->root_visual, 0, nullptr);
        if (pid != 0)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wmPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
        windows.push_back(w);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, data->root, atomOf(c, "_NET_CLIENT_LIST"),
                        XCB_ATOM_WINDOW, 32, static_cast<std::uint32_t>(windows.size()),
                        windows.data());
    // Requests to the window manager are sent to the root window for clients that selected
    // substructure events there, so this mask lets the test receive them in its place.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, data->root, XCB_CW_EVENT_MASK, &mask);

    // The requests queued on this connection up to a round trip made after setFullscreen.
    const auto requestsAfter = [&](std::int32_t pid, bool on) {
        // This round trip makes sure that the server has handled the setup above, with its list
        // and properties. The loop then drops older events, such as those of an earlier call.
        XcbReply<xcb_get_input_focus_reply_t> ready(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        while (XcbReply<xcb_generic_event_t> old{xcb_poll_for_event(c)}) {
        }
        // With no bus there is no KWin to ask, and only the X11 way is left.
        KWinScripts scripts(nullptr);
        scripts.setFullscreen(pid, on);
        // The server sends events and replies on a connection in order, so once this reply is
        // here, every event it sent earlier is in the queue.
        XcbReply<xcb_get_input_focus_reply_t> after(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::vector<StateRequest> requests;
        // Takes only what is already queued and does not read the socket again. A request that the
        // server handled after the round trip would be missing and fail the comparison.
        while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(c)}) {
            // The top bit marks events sent by a client: such a message arrives as 161, and
            // masking gives 33, XCB_CLIENT_MESSAGE.
            if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
                continue;
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
            EXPECT_EQ(message->format, 32);
            StateRequest r{message->window, message->type, {}};
            std::memcpy(r.data.data(), message->data.data32, sizeof r.data);
            requests.push_back(r);
        }
        return requests;
    };

    const std::vector<StateRequest> on = {
        {windows[0], state, {1, fullscreen, 0, 1, 0}},
        {windows[2], state, {1, fullscreen, 0, 1, 0}},
    };
    EXPECT_EQ(requestsAfter(game, true), on);
    const std::vector<StateRequest> off = {
        {windows[0], state, {0, fullscreen, 0, 1, 0}},
        {windows[2], state, {0, fullscreen, 0, 1, 0}},
    };
    EXPECT_EQ(requestsAfter(game, false), off);
    // A pid without windows sends nothing at all, not even to the window that has no pid.
    EXPECT_EQ(requestsAfter(withoutWindows, true), std::vector<StateRequest>{});
}

} // namespace
} // namespace corvane

// The lock that keeps a second windowed run from starting, the text through which a later
// start finds the running window, and the checks before that window is brought forward.

#include "control/focused_window.h"
#include "desktop/shell/single_window.h"
#include "desktop/shell/x11_window.h"
#include "tests/control/private_mounts.h"
#include "tests/support/local_users.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// status stays -1 when a pipe, the fork or the wait failed, so a check for 0 tells a child that
// ran and found nothing from one that never ran.
struct ChildRun {
    int status = -1;
    std::string result; // what body returned: the failures it found
    std::string err;    // its standard error
};

// Collects text until end of file, which comes only once every write end of the pipe is closed;
// the caller has to close its own copies first or the read never ends. On a read error other than
// EINTR, what was read so far is returned.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Runs body in a forked child once setup has succeeded there (mounts of its own, another user),
// with its standard error captured.
ChildRun inChild(const std::function<bool()>& setup, const std::function<std::string()>& body) {
    // Both pipes are close-on-exec, so a program started from the child doesn't hold them open.
    // The copy that dup2 puts on standard error lacks that flag and does pass on.
    int result[2] = {-1, -1};
    int err[2] = {-1, -1};
    ChildRun run;
    if (::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return run;
    // Body reports by returning text because a gtest expectation that failed in the child would be
    // recorded only in the child's memory. The child leaves through _exit, so it never returns
    // into the test runner and runs none of its exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        // A failed setup yields a non-empty text, so a caller that expects "" fails and shows the
        // errno reason.
        const std::string found =
            setup() ? body() : std::string("setup failed: ") + std::strerror(errno);
        // A write to a pipe may take only part of the text, so done advances by what was accepted.
        for (std::size_t done = 0; done < found.size();) {
            const ssize_t n = ::write(result[1], found.data() + done, found.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(result[1]);
    ::close(err[1]);
    // The result is read to its end before standard error is touched, so what the child writes to
    // standard error has to fit into that pipe's buffer; otherwise both sides would wait for each
    // other.
    run.result = readAll(result[0]);
    run.err = readAll(err[0]);
    ::close(result[0]);
    ::close(err[0]);
    int status = 0;
    // After a failed fork pid is -1: both reads have then met end of file at once and status keeps
    // its -1.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        run.status = test::decodeStatus(status);
    return run;
}

// The mode is set by chmod after creation because the umask would trim it. Only the last component
// gets the mode and the owner; parents made on the way keep the defaults. The owner's number
// serves as the group as well, and giving a directory to another user needs root.
void makeDir(const fs::path& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    [[maybe_unused]] const int changed = ::lchown(path.c_str(), owner, owner);
}

TEST(SingleWindow, OneHolderAtATimeAndTheHoldersRecord) {
    const test::ScopedHome home;
    // No server has to run on :7; the value only has to turn up in the published record.
    const test::ScopedEnv display("DISPLAY", ":7");
    const fs::path lock = home.runtimeDir() / "window.lock";
    {
        const SingleWindow first;
        EXPECT_FALSE(first.heldElsewhere());
        EXPECT_EQ(first.lockPath(), lock);
        first.publish(41943044);
        const std::string record = test::readFile(lock);
        EXPECT_EQ(record,
                  singleWindowText({":7", 41943044, static_cast<std::int32_t>(::getpid())}));

        // An flock belongs to the open file, not to the process, which is why two holders in one
        // process can stand for two runs. Per-process fcntl locks would let both through.
        const SingleWindow second; // another open of the file: flock refuses it as well
        EXPECT_TRUE(second.heldElsewhere());
        second.publish(5); // a start that gives way writes nothing
        EXPECT_EQ(test::readFile(lock), record);
    }
    // Both objects ended with the block above, and the lock must be free again although the
    // process lives on.
    const SingleWindow afterwards;
    EXPECT_FALSE(afterwards.heldElsewhere());
}

// A runtime directory that another user can change, or a link of theirs that leads to it: the
// lock goes to the private runtime directory (/tmp/corvane-<uid>, on a /tmp of the child's own),
// and a lock that someone holds there in the shared place stops nothing.
TEST(SingleWindow, ARuntimeDirectoryOthersCanChangeLeavesTheLockToThePrivateOne) {
    const test::LocalUser attacker = test::localUser("attacker");
    const ChildRun run = inChild(
        [] { return test::mountPrivateTmpfs("/tmp", "mode=1777"); },
        [&] {
            struct Case {
                const char* name;
                fs::path runtimeDir;
                // Differs from runtimeDir only in the link case, where the lock is planted in the
                // directory the link leads to.
                fs::path plantedIn; // where another user holds a lock; empty: nowhere
            };

            makeDir("/tmp/shared", 0777);
            makeDir("/tmp/sticky", 01777);
            makeDir("/tmp/theirs", 0755, attacker.uid);
            // The run directory itself is private; what disqualifies it is its parent, which
            // makeDir created with default permissions and which is opened to everyone next.
            makeDir("/tmp/open/run", 0700);
            ::chmod("/tmp/open", 0777);
            makeDir("/tmp/their-target", 0755, attacker.uid);
            fs::create_symlink("/tmp/their-target", "/tmp/their-link");
            // lchown changes the link itself; chown would follow it and leave the link with its
            // creator.
            [[maybe_unused]] const int owned =
                ::lchown("/tmp/their-link", attacker.uid, attacker.gid);
            const Case cases[] = {
                {"missing", "/tmp/missing", ""},
                {"writable by all", "/tmp/shared", "/tmp/shared"},
                {"sticky and writable by all", "/tmp/sticky", "/tmp/sticky"},
                {"another user's", "/tmp/theirs", "/tmp/theirs"},
                {"below a directory others can write", "/tmp/open/run", "/tmp/open/run"},
                {"through another user's link", "/tmp/their-link", "/tmp/their-target"},
            };
            const fs::path privateLock =
                "/tmp/corvane-" + std::to_string(::getuid()) + "/window.lock";
            // Shaped like a real record (display, window, pid), so the later comparison shows
            // whether it was overwritten.
            const std::string planted = "127.0.0.1:9\n4194308\n1\n";
            std::string failures;
            for (const Case& c : cases) {
                const std::string where = std::string(c.name) + ": ";
                int held = -1;
                if (!c.plantedIn.empty()) {
                    test::writeFile(c.plantedIn / "window.lock", planted);
                    // This separate open conflicts with any other open of the same file, so a
                    // SingleWindow that used the shared place would report itself as held
                    // elsewhere.
                    held = ::open((c.plantedIn / "window.lock").c_str(), O_RDWR | O_CLOEXEC);
                    if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0)
                        failures += where + "the planted lock is not held\n";
                }
                ::setenv("CORVANE_RUNTIME_DIR", c.runtimeDir.c_str(), 1);
                {
                    // The block ends both objects before the next case, because every case expects
                    // the same private lock to be free.
                    const SingleWindow first;
                    if (first.heldElsewhere() || first.lockPath() != privateLock ||
                        !fs::exists(privateLock))
                        failures +=
                            where + "the lock is not ours in " + first.lockPath().string() + "\n";
                    // Falling back must still exclude a second run: with the same environment it
                    // has to meet the first one at the private lock.
                    const SingleWindow second;
                    if (!second.heldElsewhere())
                        failures += where + "a second start took the private lock as well\n";
                }
                if (!c.plantedIn.empty() && test::readFile(c.plantedIn / "window.lock") != planted)
                    failures += where + "the planted lock was changed\n";
                if (held >= 0)
                    ::close(held);
            }
            return failures;
        });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.result, "");
    // The move to the private directory is silent, unlike a lock that cannot be taken.
    EXPECT_EQ(run.err, "");
}

// A link, a directory or a FIFO in the lock's place, or a directory the user cannot write: one
// line says so, nothing is held and the start goes on.
TEST(SingleWindow, ALockThatCannotBeTakenSaysSoAndTheStartGoesOn) {
    const test::ScopedHome home;
    const test::LocalUser victim = test::localUser("victim");
    const test::TempDir base;
    // The other user must be able to pass through base; otherwise EACCES would come from here and
    // not from the read-only directory.
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    // Owned by the user who runs the case, so only the missing write permission stands in the way.
    makeDir(base / "read-only", 0500, victim.uid);
    const fs::path lock = home.runtimeDir() / "window.lock";
    const fs::path kept = home.path() / "kept";

    struct Case {
        const char* name;
        std::function<void()> make;
        bool asVictim;
        fs::path path;
        // The errno text expected in the message; empty stands for the "is not a regular file"
        // wording.
        std::string reason;
    };

    const Case cases[] = {
        {"a link", [&] { fs::create_symlink(kept, lock); }, false, lock, std::strerror(ELOOP)},
        {"a directory", [&] { fs::create_directory(lock); }, false, lock, std::strerror(EISDIR)},
        {"a FIFO", [&] { ::mkfifo(lock.c_str(), 0600); }, false, lock, ""},
        {"a read-only directory", [] {}, true, base / "read-only" / "window.lock",
         std::strerror(EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, since the link points here and a lock opened through it
        // could change the content.
        test::writeFile(kept, "keep me");
        c.make();
        const test::LocalUser user = victim;
        const bool asVictim = c.asVictim;
        const fs::path readOnly = base / "read-only";
        const ChildRun run = inChild(
            [&] {
                if (!asVictim)
                    return true;
                ::setenv("CORVANE_RUNTIME_DIR", readOnly.c_str(), 1);
                // The order matters: setgroups and setgid need the privilege that setuid gives up.
                return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 &&
                       ::setuid(user.uid) == 0;
            },
            [] {
                // Neither start holds anything, so the second isn't refused by the first, and each
                // prints its own line; hence line + line below.
                const SingleWindow first;
                const SingleWindow second;
                return first.heldElsewhere() || second.heldElsewhere() ? "a lock was held" : "";
            });
        const std::string why = c.reason.empty() ? c.path.string() + " is not a regular file"
                                                 : c.path.string() + ": " + c.reason;
        const std::string line =
            "corvane: cannot take the window lock: " + why + "; starting without it\n";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.result, "");
        EXPECT_EQ(run.err, line + line);
        EXPECT_EQ(test::readFile(kept), "keep me");
        std::error_code ec;
        // Empties the lock's place for the next case. A link is removed without its target, and in
        // the read-only case there is nothing to remove.
        fs::remove(lock, ec);
    }
}

TEST(SingleWindowText, ReadsOnlyWhatAWindowedRunWrites) {
    struct Case {
        std::string text;
        std::optional<SingleWindowRecord> read;
    };

    // A record is three lines, each ended by a newline: display, window, pid. The number limits
    // are probed one past the end: 4294967296 is 2^32, too big for a 32-bit window id, and
    // 2147483648 is 2^31, too big for a signed 32-bit pid. A missing pid line reads as 0, yet a
    // written 0 is refused. The text with the NUL byte passes its length, 13, because a plain
    // literal would end at that byte.
    const Case cases[] = {
        {singleWindowText({":3", 41943044, 977}), SingleWindowRecord{":3", 41943044, 977}},
        {"host:10.0\n12\n4242\n", SingleWindowRecord{"host:10.0", 12, 4242}},
        {":3\n12\n", SingleWindowRecord{":3", 12, 0}}, // an older run's file, without its pid
        {"", std::nullopt},                            // the first run has not written it yet
        {":3\n", std::nullopt},
        {"\n12\n7\n", std::nullopt},
        {":3\n12", std::nullopt},
        {":3\n12\n7", std::nullopt},
        {":3\n0\n7\n", std::nullopt},
        {":3\n-12\n7\n", std::nullopt},
        {":3\n012\n7\n", std::nullopt},
        {":3\n12x\n7\n", std::nullopt},
        {":3\n4294967296\n7\n", std::nullopt},
        {":3\n12\n0\n", std::nullopt},
        {":3\n12\n-7\n", std::nullopt},
        {":3\n12\n2147483648\n", std::nullopt},
        {":3\n12\n7\nmore\n", std::nullopt},
        {":3\n12\n\n", std::nullopt},
        {std::string(":3\0evil\n12\n7\n", 13), std::nullopt},
        {"\x1b]0;owned\x07:3\n12\n7\n", std::nullopt},
        {":3\r\n12\n7\n", std::nullopt},
        {":3\x7f\n12\n7\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const std::optional<SingleWindowRecord> read = parseSingleWindowText(c.text);
        // Has to be an ASSERT: the comparisons below dereference c.read, which is engaged only if
        // both sides agree.
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (read) {
            EXPECT_EQ(read->display, c.read->display);
            EXPECT_EQ(read->window, c.read->window);
            EXPECT_EQ(read->pid, c.read->pid);
        }
    }
}

// WM_CLASS contains NUL bytes, which a command-line argument cannot carry, so the window owner
// program gets the value as hex.
std::string hex(std::string_view bytes) {
    return test::hexOf(bytes);
}

// A TCP listener on 127.0.0.1 whose port is 6000 + a display number; it never accepts, so a
// client's connection is made by the kernel and then never answered.
struct SilentDisplay {
    SilentDisplay() {
        // Non-blocking, so that connections() gets an error from an empty queue instead of waiting
        // for a client.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port was left at 0, so the kernel picks a free one and getsockname reads it back. If
        // any step fails, number stays -1, which the tests check before use.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        // X display N listens on TCP port 6000 + N: port 36007 becomes display 30007.
        number = ntohs(address.sin_port) - 6000;
    }

    ~SilentDisplay() {
        if (fd >= 0)
            ::close(fd);
    }

    // A copy would close the same descriptor a second time.
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    // The host part makes an X client connect over TCP, where this listener is, rather than
    // through a local socket.
    std::string display() const { return "127.0.0.1:" + std::to_string(number); }

    // Connections that reached it (taken off its queue).
    int connections() const {
        // Counting consumes the queue, so a second call reports only connections made since the
        // first.
        int count = 0;
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0)
                return count;
            ::close(client);
            ++count;
        }
    }

    int fd = -1;
    int number = -1;
};

// Only a corvane window whose _NET_WM_PID is the holder's, on our own display, is brought
// forward; the requests that reach the root show which one.
TEST(RaiseRecordedWindow, OnlyACorvaneWindowOfTheHolderOnOurOwnDisplay) {
    test::Xvfb x;
    const test::ScopedEnv display("DISPLAY", x.display());
    xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Standing in for the window manager: activation requests come to us.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    // Only one client at a time may select this mask on a root window; a null result means the
    // server granted it.
    ASSERT_EQ(xcb_request_check(
                  c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask)),
              nullptr);
    const xcb_atom_t activate = internAtom(c, "_NET_ACTIVE_WINDOW");

    const std::string corvaneClass = "str=WM_CLASS:STRING:" + hex(kWindowClass);
    // 4242 is merely the property's value, not the child's real process id; the records below are
    // matched against it.
    const std::string pid = "card=_NET_WM_PID:CARDINAL:4242";
    test::PipedChild corvane({CORVANE_X11_WINDOW_OWNER, corvaneClass, pid}, {x.displayEnv()});
    test::PipedChild xterm({CORVANE_X11_WINDOW_OWNER,
                            "str=WM_CLASS:STRING:" + hex(std::string_view("xterm\0XTerm\0", 12)),
                            pid},
                           {x.displayEnv()});
    test::PipedChild noPid({CORVANE_X11_WINDOW_OWNER, corvaneClass}, {x.displayEnv()});
    // Each owner prints its window's id as a line. A timeout or an early end gives 0, which no
    // window has.
    const auto windowOf = [](test::PipedChild& owner) {
        const std::optional<std::string> id = owner.readLine(20s);
        return id ? static_cast<std::uint32_t>(std::stoul(*id)) : 0u;
    };
    const std::uint32_t ours = windowOf(corvane);
    const std::uint32_t foreign = windowOf(xterm);
    const std::uint32_t unclaimed = windowOf(noPid);
    ASSERT_TRUE(ours != 0 && foreign != 0 && unclaimed != 0);
    // A listener that would notice if a record's foreign display were contacted; the count is
    // checked at the end.
    const SilentDisplay elsewhere;
    ASSERT_GE(elsewhere.number, 0);

    struct Case {
        const char* name;
        SingleWindowRecord record;
        bool raised;
    };

    // Each refused case differs from the first in one respect. The last one shows that display
    // names must match as text: with ".0" added the name still leads to the same server, but the
    // window is not raised.
    const Case cases[] = {
        {"the holder's corvane window", {x.display(), ours, 4242}, true},
        {"another process's corvane window", {x.display(), ours, 4243}, false},
        {"a window of another class", {x.display(), foreign, 4242}, false},
        {"a window without a pid", {x.display(), unclaimed, 4242}, false},
        {"a window that does not exist", {x.display(), 0x3fffff, 4242}, false},
        {"an older file without the pid", {x.display(), ours, 0}, false},
        {"another display", {elsewhere.display(), ours, 4242}, false},
        {"the same server named otherwise", {x.display() + ".0", ours, 4242}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(raiseRecordedWindow(k.record), k.raised);
        // A round trip: a request the child sent before it answered has reached us by now.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::vector<std::uint32_t> requested;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            // The top bit marks events sent by another client, as activation requests are: 161 &
            // 0x7f is 33, the client message code.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == activate)
                    requested.push_back(message->window);
            }
            std::free(event);
        }
        // Comparing the whole list also catches a repeated request or one for the wrong window.
        EXPECT_EQ(requested,
                  k.raised ? std::vector<std::uint32_t>{ours} : std::vector<std::uint32_t>{});
    }
    EXPECT_EQ(elsewhere.connections(), 0);
    xcb_disconnect(c);
}

// Our own display accepts and never answers, or its server is stopped: the start still ends.
TEST(RaiseRecordedWindow, AServerThatNeverAnswersCannotHoldTheStart) {
    const SilentDisplay silent;
    ASSERT_GE(silent.number, 0);
    {
        const test::ScopedEnv display("DISPLAY", silent.display());
        EXPECT_FALSE(raiseRecordedWindow({silent.display(), 4194308, 4242}));
        // One connection proves that the attempt went as far as the server and then gave up,
        // rather than being turned away by the display comparison.
        EXPECT_EQ(silent.connections(), 1);
    }
    test::Xvfb x;
    const test::ScopedEnv display("DISPLAY", x.display());
    // A stopped server still has its listening socket, so the kernel completes the connection but
    // no reply follows.
    ASSERT_EQ(::kill(x.serverPid(), SIGSTOP), 0);
    // An EXPECT, so that a failure here still reaches the SIGCONT below; a stopped server couldn't
    // act on an ordinary termination signal during cleanup.
    EXPECT_FALSE(raiseRecordedWindow({x.display(), 4194308, 4242}));
    ASSERT_EQ(::kill(x.serverPid(), SIGCONT), 0);
}

} // namespace
} // namespace corvane

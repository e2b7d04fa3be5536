#include "desktop/shell/single_window.h"

#include "control/focused_window.h"
#include "control/path_trust.h"
#include "control/paths.h"
#include "control/runtime_dir.h"
#include "control/terminal_text.h"
#include "control/xcb_handles.h"
#include "desktop/shell/x11_window.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane {

namespace {

constexpr const char* kLockName = "window.lock";
constexpr std::size_t kMaxLockText = 4096;

void sayLockNotTaken(const std::string& why) {
    std::fprintf(stderr, "corvane: cannot take the window lock: %s; starting without it\n",
                 escapeControlChars(why).c_str());
}

// CORVANE_RUNTIME_DIR may name a directory that other users share (the status and command
// files may live there); the lock then goes to the private directory, where no one else can
// plant a lock or a display for us to follow.
TrustedDirectory lockDirectory() {
    TrustedDirectory dir = openTrustedDirectory(computeRuntimeDir());
    if (dir.ok() || envPath("CORVANE_RUNTIME_DIR").empty())
        return dir;
    return openTrustedDirectory(computePrivateRuntimeDir());
}

template <typename Number>
bool parseDecimal(const std::string& text, Number& value) {
    // Only the form std::to_string writes: no sign, no leading zero.
    if (text.empty() || text[0] < '1' || text[0] > '9')
        return false;
    const char* end = text.data() + text.size();
    const auto [last, parsed] = std::from_chars(text.data(), end, value);
    return parsed == std::errc() && last == end;
}

bool printableDisplay(const std::string& display) {
    for (const char c : display) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return !display.empty();
}

// In the child of raiseRecordedWindow: the checks and the request, on our own display.
bool activateHoldersWindow(const SingleWindowRecord& record) {
    const XcbConnection connection(xcb_connect(nullptr, nullptr));
    if (!connection || xcb_connection_has_error(connection.get()) != 0)
        return false;
    xcb_connection_t* c = connection.get();
    const xcb_window_t window = record.window;
    const XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry)
        return false;
    if (getPropertyBytes(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING) != kWindowClass)
        return false;
    const std::string pid =
        getPropertyBytes(c, window, internAtom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
    std::int32_t windowPid = 0;
    if (pid.size() != sizeof windowPid)
        return false;
    std::memcpy(&windowPid, pid.data(), sizeof windowPid);
    if (windowPid != record.pid)
        return false;

    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = internAtom(c, "_NET_ACTIVE_WINDOW");
    // Source 2 (a pager): the user asked for the window, so no focus-stealing rule applies.
    event.data.data32[0] = 2;
    event.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_void_cookie_t sent = xcb_send_event_checked(c, 0, geometry->root,
                                                          XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                                              XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                                          reinterpret_cast<const char*>(&event));
    const XcbReply<xcb_generic_error_t> error(xcb_request_check(c, sent));
    return !error;
}

// One byte from fd, waiting until deadline at most; false without one.
bool readByteBefore(int fd, std::chrono::steady_clock::time_point deadline, char& byte) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1;
    }
}

} // namespace

std::string singleWindowText(const SingleWindowRecord& record) {
    return record.display + "\n" + std::to_string(record.window) + "\n" +
           std::to_string(record.pid) + "\n";
}

std::optional<SingleWindowRecord> parseSingleWindowText(const std::string& text) {
    if (text.empty() || text.back() != '\n')
        return std::nullopt;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() != 2 && lines.size() != 3)
        return std::nullopt;
    SingleWindowRecord record;
    record.display = lines[0];
    if (!printableDisplay(record.display) || !parseDecimal(lines[1], record.window))
        return std::nullopt;
    if (lines.size() == 3 && !parseDecimal(lines[2], record.pid))
        return std::nullopt;
    return record;
}

bool raiseRecordedWindow(const SingleWindowRecord& record, std::chrono::milliseconds limit) {
    const char* own = std::getenv("DISPLAY");
    if (own == nullptr || record.display != own || record.window == 0 || record.pid < 1)
        return false;
    // libxcb waits for the server without a limit, from the connection set-up on; a child that
    // can be killed keeps the limit whatever the server does.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int answer[2] = {-1, -1};
    if (::pipe2(answer, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(answer[0]);
        ::close(answer[1]);
        return false;
    }
    if (child == 0) {
        ::close(answer[0]);
        const char raised = activateHoldersWindow(record) ? '1' : '0';
        [[maybe_unused]] const ssize_t n = ::write(answer[1], &raised, 1);
        ::_exit(0);
    }
    ::close(answer[1]);
    char raised = '0';
    const bool answered = readByteBefore(answer[0], deadline, raised);
    ::close(answer[0]);
    if (!answered)
        ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return answered && raised == '1';
}

SingleWindow::SingleWindow() {
    // Read afresh: the lock must sit where this start's environment puts the runtime directory.
    const TrustedDirectory dir = lockDirectory();
    if (!dir.ok()) {
        sayLockNotTaken(dir.problem());
        return;
    }
    path = dir.path() / kLockName;
    // Relative to the checked directory, never through its path again; a FIFO under the name
    // must not block the start.
    fd =
        ::openat(dir.fd(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        sayLockNotTaken(path.string() + ": " + std::strerror(errno));
        return;
    }

    struct stat st {};

    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sayLockNotTaken(path.string() + " is not a regular file");
        ::close(fd);
        fd = -1;
        return;
    }
    // flock belongs to the open file: a crashed run's lock ends with its last descriptor, so it
    // never blocks the next start (a pid in a file could name a reused pid instead).
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            elsewhere = true; // the descriptor stays, to read the holder's record
            return;
        }
        sayLockNotTaken(path.string() + ": " + std::strerror(errno));
        ::close(fd);
        fd = -1;
        return;
    }
}

SingleWindow::~SingleWindow() {
    if (fd >= 0)
        ::close(fd);
}

void SingleWindow::publish(std::uint32_t window) const {
    const char* display = ::getenv("DISPLAY");
    if (fd < 0 || elsewhere || display == nullptr)
        return;
    const std::string text =
        singleWindowText({display, window, static_cast<std::int32_t>(::getpid())});
    // The new text first, then the old file's tail cut off: a reader never finds it empty.
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return;
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(text.size()));
}

int SingleWindow::giveWay() const {
    std::optional<SingleWindowRecord> record;
    if (fd >= 0) {
        std::string text(kMaxLockText + 1, '\0');
        const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
        if (n > 0 && static_cast<std::size_t>(n) <= kMaxLockText) {
            text.resize(static_cast<std::size_t>(n));
            record = parseSingleWindowText(text);
        }
    }
    if (!record) {
        std::fprintf(stderr, "corvane: already running\n");
    } else if (raiseRecordedWindow(*record)) {
        std::fprintf(stderr, "corvane: already running; its window was brought to the front\n");
    } else {
        std::fprintf(stderr, "corvane: already running on display %s\n",
                     escapeControlChars(record->display).c_str());
    }
    return 0;
}

} // namespace corvane

#include "desktop/shell/single_window.h"

#include "control/file_read.h"
#include "control/runtime_dir.h"
#include "control/xcb_handles.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace corvane {

namespace {

constexpr const char* kLockName = "window.lock";
constexpr std::size_t kMaxLockText = 4096;

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : XCB_NONE;
}

// Sends _NET_ACTIVE_WINDOW for window to its root; true once the server has taken the request.
bool activateWindow(const std::string& display, std::uint32_t window) {
    const XcbConnection connection(xcb_connect(display.c_str(), nullptr));
    if (xcb_connection_has_error(connection.get()) != 0)
        return false;
    xcb_connection_t* c = connection.get();
    const XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry)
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

} // namespace

std::string singleWindowText(const std::string& display, std::uint32_t window) {
    return display + "\n" + std::to_string(window) + "\n";
}

bool parseSingleWindowText(const std::string& text, std::string& display, std::uint32_t& window) {
    const std::size_t firstEnd = text.find('\n');
    if (firstEnd == std::string::npos || firstEnd == 0)
        return false;
    const std::size_t secondEnd = text.find('\n', firstEnd + 1);
    if (secondEnd == std::string::npos || secondEnd != text.size() - 1)
        return false;
    const char* begin = text.data() + firstEnd + 1;
    const char* end = text.data() + secondEnd;
    std::uint32_t value = 0;
    const auto [last, parsed] = std::from_chars(begin, end, value);
    if (parsed != std::errc() || last != end || begin == end || value == 0)
        return false;
    display = text.substr(0, firstEnd);
    window = value;
    return true;
}

SingleWindow::SingleWindow() {
    // Read afresh: the lock must sit where this start's environment puts the runtime directory.
    const std::filesystem::path dir = computeRuntimeDir();
    if (dir.empty())
        return;
    const std::filesystem::path path = dir / kLockName;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // flock belongs to the open file: a crashed run's lock ends with its last descriptor, so it
    // never blocks the next start (a pid in a file could name a reused pid instead).
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        elsewhere = errno == EWOULDBLOCK;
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
    if (fd < 0 || display == nullptr)
        return;
    const std::string text = singleWindowText(display, window);
    if (::ftruncate(fd, 0) != 0)
        return;
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
}

int SingleWindow::giveWay() const {
    std::string display;
    std::uint32_t window = 0;
    const FileReadResult read =
        readRegularFile(computeRuntimeDir() / kLockName, kMaxLockText, FileLinks::refuse);
    if (read.ok() && parseSingleWindowText(read.bytes, display, window) &&
        activateWindow(display, window)) {
        std::fprintf(stderr, "corvane: already running; its window was brought to the front\n");
    } else {
        std::fprintf(stderr, "corvane: already running\n");
    }
    return 0;
}

} // namespace corvane

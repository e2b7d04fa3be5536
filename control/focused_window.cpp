/*
 * Asks the X server for the active window, then for its owner, title and class, each request
 * waiting for its reply. Property reads share one helper that turns a failed request into an empty
 * string, so callers test sizes instead of handling X errors. The owner comes from the window's
 * own pid property first and from the X-Resource extension second. A detection succeeds only with
 * a positive pid; a missing title or class does not fail it.
 */
#include "control/focused_window.h"

#include "control/xcb_handles.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

// The most a GetProperty asks for, in 32-bit units.
constexpr std::uint32_t kPropertyUnits = 4096;

// Copied with memcpy because the bytes may not be aligned for a 32-bit read. The word is taken in
// host byte order, which is the order the X server uses towards this client.
std::uint32_t readWord(const std::uint8_t* bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

bool windowExists(xcb_connection_t* connection, xcb_get_geometry_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    // The reply's content is unused: a destroyed window yields an error and no reply. The error is
    // allocated by xcb and belongs to the caller, hence the free; freeing null is harmless.
    XcbReply<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(connection, cookie, &error));
    ::free(error);
    return reply != nullptr;
}

} // namespace

std::uint32_t internAtom(xcb_connection_t* connection, std::string_view name) {
    // The request's length field has 16 bits, so a longer name is cut to 65535 bytes instead of
    // wrapping around. The 0 before it is only_if_exists, so the server creates an unknown atom.
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(
        connection, 0, static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xffff)),
        name.data());
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, &error));
    ::free(error);
    return reply ? reply->atom : 0;
}

std::string getPropertyBytes(xcb_connection_t* connection,
                             std::uint32_t window,
                             std::uint32_t property,
                             std::uint32_t type) {
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, window, property, type, 0, kPropertyUnits);
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, &error));
    ::free(error);
    if (!reply)
        return std::string();
    // The claimed value size is checked against what the reply really carries.
    const std::uint64_t claimed = std::uint64_t{reply->value_len} * (reply->format / 8u);
    // length counts the 32-bit units after the fixed 32-byte reply header. For a 5-byte string,
    // value_len is 5 and format 8, so 5 bytes are claimed and 8 carried with padding; the smaller,
    // 5, is the size.
    const std::uint64_t carried = std::uint64_t{reply->length} * 4u;
    const std::size_t size = static_cast<std::size_t>(std::min(claimed, carried));
    if (size == 0)
        return std::string();
    // The bytes are copied because the reply is freed on return. The explicit size keeps embedded
    // NULs, which wmClassFromBytes relies on.
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), size);
}

std::int32_t pidFromClientIds(const std::uint8_t* ids, std::size_t size, std::uint32_t count) {
    constexpr std::size_t kHeader = 12; // client, mask, length in bytes
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // pos never exceeds size, so this subtraction cannot wrap. Comparing what is left, rather
        // than adding to pos, also keeps a huge length from overflowing.
        if (size - pos < kHeader)
            return 0;
        const std::uint32_t mask = readWord(ids + pos + 4);
        const std::uint32_t length = readWord(ids + pos + 8);
        pos += kHeader;
        // The value holds length / 4 words and must lie inside the reply.
        const std::size_t valueBytes = (length / 4u) * 4u;
        if (valueBytes > size - pos)
            return 0;
        // Entries of another kind, or with no value word, are stepped over. With length 4 the
        // value is one word, the pid, and the next entry would start 16 bytes after this one.
        if ((mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 && valueBytes >= 4)
            return static_cast<std::int32_t>(readWord(ids + pos));
        pos += valueBytes;
    }
    return 0;
}

std::int32_t windowClientPid(xcb_connection_t* connection, std::uint32_t window) {
    // Sending an extension request the server lacks would shut the connection down.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_res_id);
    // The pointer belongs to xcb's extension cache and must not be freed.
    if (extension == nullptr || extension->present == 0)
        return 0;
    const xcb_res_client_id_spec_t spec{
        .client = window,
        .mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID,
    };
    // Both requests are sent before either reply is awaited, which costs one round trip. The
    // server handles a client's requests in order, so the geometry answer describes a moment after
    // the id query.
    const xcb_res_query_client_ids_cookie_t cookie = xcb_res_query_client_ids(connection, 1, &spec);
    // X-Resource answers for whichever client now holds the id's client slot, even when the
    // window is gone and the slot went to someone else (possibly this very connection). The
    // window still existing after the query is what ties the answer to its creator.
    const xcb_get_geometry_cookie_t geometry = xcb_get_geometry(connection, window);
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(connection, cookie, &error));
    ::free(error);
    // Collected before the first reply is tested, so the geometry reply is consumed even when the
    // id query failed.
    const bool exists = windowExists(connection, geometry);
    if (!reply || !exists)
        return 0;
    constexpr std::size_t kReplyHeader = sizeof(xcb_res_query_client_ids_reply_t);
    const auto* ids = reinterpret_cast<const std::uint8_t*>(reply.get()) + kReplyHeader;
    return pidFromClientIds(ids, std::size_t{reply->length} * 4u, reply->num_ids);
}

std::int32_t windowPid(xcb_connection_t* connection, std::uint32_t window, std::uint32_t pidAtom) {
    const std::string pidBytes = getPropertyBytes(connection, window, pidAtom, XCB_ATOM_CARDINAL);
    std::int32_t pid = 0;
    if (pidBytes.size() >= 4)
        pid = static_cast<std::int32_t>(
            readWord(reinterpret_cast<const std::uint8_t*>(pidBytes.data())));
    // An absent, short, zero or negative property value falls through to X-Resource. A value above
    // 2147483647 turns negative in the cast and does so too.
    return pid > 0 ? pid : windowClientPid(connection, window);
}

std::string wmClassFromBytes(std::string_view bytes) {
    // For "app\0App\0" the first NUL is at 3, the rest is "App\0", and trimming leaves "App". A
    // value whose only NUL is at its end gives an empty class.
    const std::size_t nul = bytes.find('\0');
    std::string_view cls = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);
    while (!cls.empty() && cls.back() == '\0')
        cls.remove_suffix(1);
    return std::string(cls);
}

std::optional<FocusedWindow> detectFocusedWindowX11(std::string& error) {
    int screenNumber = 0;
    XcbConnection connection(xcb_connect(nullptr, &screenNumber));
    xcb_connection_t* c = connection.get();
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
        error = "no X server";
        return std::nullopt;
    }

    const xcb_screen_t* screen = screenAt(c, screenNumber);
    if (screen == nullptr || screenNumber < 0) {
        error = "no X screen";
        return std::nullopt;
    }
    const xcb_window_t root = screen->root;

    const std::string active =
        getPropertyBytes(c, root, internAtom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    // An empty result covers a missing property as well as a failed read; a window id needs 4
    // bytes.
    if (active.size() < 4) {
        error = "the window manager does not report an active X11 window";
        return std::nullopt;
    }
    const std::uint32_t window = readWord(reinterpret_cast<const std::uint8_t*>(active.data()));
    if (window == 0) {
        error = "no X11 window has focus (a Wayland window may be active)";
        return std::nullopt;
    }

    FocusedWindow found;
    found.pid = windowPid(c, window, internAtom(c, "_NET_WM_PID"));
    found.title =
        getPropertyBytes(c, window, internAtom(c, "_NET_WM_NAME"), internAtom(c, "UTF8_STRING"));
    // Older clients set only WM_NAME. It is asked for as STRING, so a value of another type leaves
    // the title empty.
    if (found.title.empty())
        found.title = getPropertyBytes(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);

    found.wmClass =
        wmClassFromBytes(getPropertyBytes(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING));

    // Checked last so that the message can quote the title.
    if (found.pid <= 0) {
        error = "cannot tell which process owns the focused window \"" + found.title + "\"";
        return std::nullopt;
    }
    found.method = "x11";
    return found;
}

} // namespace corvane

#pragma once

// Which window has the input focus and which process owns it, read from the X11 window
// manager's properties and the X-Resource extension over a connection of our own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct xcb_connection_t;

namespace corvane {

struct FocusedWindow {
    std::int32_t pid = 0; // always >= 1 in a result
    std::string title;
    std::string wmClass; // the class part of WM_CLASS
    std::string method;  // "x11" or "kwin"
};

// One detection on a fresh connection to $DISPLAY. On failure error is set and the result is
// empty; on success error is left alone.
std::optional<FocusedWindow> detectFocusedWindowX11(std::string& error);

// The atom for name, created when missing; 0 without a reply.
std::uint32_t internAtom(xcb_connection_t* connection, std::string_view name);

// The property's value bytes (at most 16 KiB are asked for); empty when the property is
// missing, of another type, or the window is gone.
std::string getPropertyBytes(xcb_connection_t* connection,
                             std::uint32_t window,
                             std::uint32_t property,
                             std::uint32_t type);

// The process id of the client that created window, through X-Resource; 0 when it cannot be
// told (no extension, a remote client, a window that no longer exists).
std::int32_t windowClientPid(xcb_connection_t* connection, std::uint32_t window);

// The process id that owns window: its _NET_WM_PID (the atom pidAtom) when that is set, else
// windowClientPid; 0 when neither can tell.
std::int32_t windowPid(xcb_connection_t* connection, std::uint32_t window, std::uint32_t pidAtom);

// The class part of a WM_CLASS value "instance\0class\0": the bytes after the first NUL (all
// of them when there is none), trailing NULs removed.
std::string wmClassFromBytes(std::string_view bytes);

// The first local-client-pid value in the id list of a QueryClientIds reply (the bytes after
// its 32-byte header), walked within size; 0 when there is none.
std::int32_t pidFromClientIds(const std::uint8_t* ids, std::size_t size, std::uint32_t count);

} // namespace corvane

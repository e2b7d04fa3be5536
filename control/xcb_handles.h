#pragma once

// Owning handles for libxcb: a connection that disconnects, and the replies and errors that
// xcb hands out with malloc and leaves for the caller to free; and the screen lookup every
// connection starts with.

#include <xcb/xcb.h>

#include <stdlib.h>

#include <memory>

namespace corvane {

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct XcbFree {
    void operator()(void* reply) const { ::free(reply); }
};

// A reply, an error or an event.
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// The screen numbered screenNumber (as xcb_connect reports it) of connection's display;
// nullptr when the display has no such screen.
inline const xcb_screen_t* screenAt(xcb_connection_t* connection, int screenNumber) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    return screens.rem > 0 ? screens.data : nullptr;
}

} // namespace corvane

#pragma once

// Owning handles for libxcb: a connection that disconnects, and the replies and errors that
// xcb hands out with malloc and leaves for the caller to free.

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

} // namespace corvane

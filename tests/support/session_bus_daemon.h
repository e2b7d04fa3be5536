#pragma once

// A private session bus for tests: a real dbus-daemon --session listening on an address of its
// own, started on first use and stopped when the test process exits.

#include <string>

namespace corvane::test {

enum class BusSocket {
    path,     // unix:path= in a private temporary directory
    abstract, // unix:abstract= with a name made from such a directory
};

// The address the daemon printed (with its guid), for DBUS_SESSION_BUS_ADDRESS. One daemon per
// kind and process; throws with the daemon's output when it cannot be started in time.
std::string privateBusAddress(BusSocket kind = BusSocket::path);

} // namespace corvane::test

#pragma once

// The desktop program's connection to the user's session bus, spoken on the raw wire protocol:
// finding the socket, EXTERNAL authentication, Hello, and synchronous method calls. Nothing
// here reports errors: a failure gives false or none and the caller takes its fallback.

#include "desktop/shell/dbus_message.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The socket name for a DBUS_SESSION_BUS_ADDRESS value (empty: unset): the first entry that is
// unix: with path= (a file path) or abstract= (returned with a leading NUL byte); without one,
// /run/user/<uid>/bus.
std::string sessionBusSocketName(std::string_view address, unsigned uid);

// Fills a Unix socket address for name; false when the name does not fit (over 107 bytes).
bool unixSocketAddress(const std::string& name, sockaddr_un& address, socklen_t& length);

// The EXTERNAL credential: the uid's decimal digits, each written as two lower-case hex digits.
std::string authCredential(unsigned uid);

// The client side of the authentication handshake on a connected socket: the NUL byte and the
// AUTH line, an answer that must begin with "OK ", then BEGIN. Reads the answer byte by byte so
// nothing after its line is taken from the socket.
bool authenticate(int fd, unsigned uid);

// The program's own well-known name on the session bus. It carries the process id, so that two
// running instances never take each other's KWin reports.
std::string busName();
std::string busNameFor(std::int64_t pid);

class SessionBus {
public:
    // Method calls kept while a call waits; beyond this the oldest are dropped, so a peer that
    // floods calls cannot grow the queue without end.
    static constexpr std::size_t kMaxPendingCalls = 64;

    SessionBus() = default;
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Finds the bus, connects, authenticates and sends Hello. On false the socket is closed.
    bool connect();

    // Takes over a socket that is already past authentication (one end of a socketpair in
    // tests).
    void adopt(int socketFd);

    bool connected() const { return fd >= 0; }

    // The serial of the last message sent; nextSerial raises it and gives the new value.
    std::uint32_t lastSerial() const { return serial; }

    std::uint32_t nextSerial() { return ++serial; }

    // Reads until the inbox holds at least need bytes; timeoutMs bounds each wait (0: none).
    bool fillInbox(std::size_t need, int timeoutMs);

    std::size_t inboxSize() const { return inbox.size(); }

    // Encodes and writes message whole; the caller sets its serial. Never raises SIGPIPE.
    bool send(const BusMessage& message);

    // The next complete message; on false message and inbox are unchanged.
    bool receive(BusMessage& message, int timeoutMs);

    // Sends a method call and waits for its answer (each wait for bytes up to one second).
    // Method calls that arrive meanwhile are queued; signals and other answers are dropped.
    std::optional<BusMessage> call(const std::string& destination,
                                   const std::string& path,
                                   const std::string& interface,
                                   const std::string& member,
                                   std::vector<BusArg> args = {});

    bool nameHasOwner(const std::string& name);
    void requestName(const std::string& name);
    // The unique name of name's owner (GetNameOwner); none when it has no owner.
    std::optional<std::string> nameOwner(const std::string& name);

    // Queues a method call for the probe (bounded by kMaxPendingCalls).
    void queueCall(BusMessage message);

    // Every queued method call, oldest first; the queue is left empty.
    std::vector<BusMessage> takePendingCalls();

private:
    void closeSocket();
    std::optional<BusMessage> callBus(const std::string& member, std::vector<BusArg> args);

    int fd = -1;
    std::uint32_t serial = 0;
    std::vector<std::uint8_t> inbox;
    std::deque<BusMessage> pendingCalls;
};

} // namespace corvane

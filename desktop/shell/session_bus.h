#pragma once

// The desktop program's connection to the user's session bus, spoken on the raw wire protocol:
// finding the socket, EXTERNAL authentication, Hello, and synchronous method calls. Nothing
// here reports errors: a failure gives false or none and the caller takes its fallback.

#include "common/steady_clock.h"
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
// nothing after its line is taken from the socket. Fails once deadlineNs (a time of clock)
// passes, however slowly the answer trickles in or the line is taken.
bool authenticate(int fd, unsigned uid, std::int64_t deadlineNs, const Clock& clock = steadyNowNs);

// The program's own well-known name on the session bus. It carries the process id, so that two
// running instances never take each other's KWin reports.
std::string busName();
std::string busNameFor(std::int64_t pid);

class SessionBus {
public:
    // Method calls kept while a call waits; beyond this the oldest are dropped, so a peer that
    // floods calls cannot grow the queue without end.
    static constexpr std::size_t kMaxPendingCalls = 64;
    // How long a call may take in all, its write included, whatever else arrives meanwhile.
    static constexpr std::int64_t kCallWaitNs = 1'000'000'000;
    // Connecting, authentication and Hello together.
    static constexpr std::int64_t kConnectWaitNs = 2'000'000'000;

    SessionBus() = default;
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Finds the bus, connects, authenticates and sends Hello, within kConnectWaitNs (and the
    // budget in force). On false the socket is closed.
    bool connect();

    // Takes over a socket that is already past authentication (one end of a socketpair in
    // tests); it is made non-blocking like the bus's own.
    void adopt(int socketFd);

    bool connected() const { return fd >= 0; }

    // The clock of every deadline here (steadyNowNs unless a test gives another).
    void useClock(Clock source) { clock = std::move(source); }

    std::int64_t now() const { return clock(); }

    // The deadline of the budget in force (see BusBudget); 0 when there is none.
    std::int64_t deadline() const { return budgetDeadline; }

    // False once the budget in force has run out: no call is made then.
    bool timeLeft() const { return budgetDeadline == 0 || now() < budgetDeadline; }

    // The serial of the last message sent; nextSerial raises it and gives the new value.
    std::uint32_t lastSerial() const { return serial; }

    std::uint32_t nextSerial() { return ++serial; }

    // Reads until the inbox holds at least need bytes; timeoutMs bounds the whole fill (0: read
    // only what has already arrived), and so does the budget.
    bool fillInbox(std::size_t need, int timeoutMs);

    std::size_t inboxSize() const { return inbox.size(); }

    // Encodes and writes message whole within kCallWaitNs and the budget; the caller sets its
    // serial. Never raises SIGPIPE. A message cut off by the deadline closes the connection: the
    // rest of the stream would be out of step.
    bool send(const BusMessage& message);

    // The next complete message within timeoutMs and the budget; on false message is
    // unchanged. Whole messages in the other byte order are dropped on the way, so one of them
    // cannot stop every later receive.
    bool receive(BusMessage& message, int timeoutMs);

    // Sends a method call and waits for its answer, kCallWaitNs at most from before the write
    // and never past the budget; with no time left nothing is sent. Method calls that arrive
    // meanwhile are queued (see acceptCallsFrom); signals and other answers are dropped.
    std::optional<BusMessage> call(const std::string& destination,
                                   const std::string& path,
                                   const std::string& interface,
                                   const std::string& member,
                                   std::vector<BusArg> args = {});

    // call, with an ERROR answer given back too: none only when no answer came.
    std::optional<BusMessage> callForAnswer(const std::string& destination,
                                            const std::string& path,
                                            const std::string& interface,
                                            const std::string& member,
                                            std::vector<BusArg> args = {});

    bool nameHasOwner(const std::string& name);
    void requestName(const std::string& name);
    // The unique name of name's owner (GetNameOwner); none when it has no owner.
    std::optional<std::string> nameOwner(const std::string& name);

    // The one unique bus name whose method calls are queued: calls from anyone else are refused
    // at once, so they can never push a call of that sender out of the queue. Calls queued from
    // an earlier sender are dropped.
    void acceptCallsFrom(std::string sender);

    // Queues a method call of the accepted sender for the probe (bounded by kMaxPendingCalls);
    // answers any other with an AccessDenied error.
    void queueCall(BusMessage message);

    // Answers call with an AccessDenied error.
    void refuseCall(const BusMessage& call);

    // Every queued method call, oldest first; the queue is left empty.
    std::vector<BusMessage> takePendingCalls();

private:
    friend class BusBudget;

    void closeSocket();
    bool connectSocket(const std::string& name);
    // The end of a step that may take limitNs: never past the budget.
    std::int64_t stepDeadline(std::int64_t limitNs) const;
    bool sendBytes(const std::vector<std::uint8_t>& bytes, std::int64_t deadlineNs);
    bool fillInboxUntil(std::size_t need, std::int64_t deadlineNs);
    bool receiveUntil(BusMessage& message, std::int64_t deadlineNs);
    std::optional<BusMessage> callBus(const std::string& member, std::vector<BusArg> args);
    // Sends request under the next serial and waits for its answer (a METHOD_RETURN or an
    // ERROR) until the step's deadline.
    std::optional<BusMessage> exchange(BusMessage request);

    int fd = -1;
    std::uint32_t serial = 0;
    Clock clock = steadyNowNs;
    std::int64_t budgetDeadline = 0;
    std::string acceptedCaller;
    std::vector<std::uint8_t> inbox;
    std::deque<BusMessage> pendingCalls;
};

// One time budget for one action on the bus: connecting, a probe start, a fullscreen request,
// the clean-up at the end, or a whole command-line mode. While it lives every read and write of
// the socket ends by its deadline, however the peer answers, stalls or floods, and once it has
// run out no further call is made. Budgets nest: an inner one never reaches past the outer.
class BusBudget {
public:
    BusBudget(SessionBus& bus, std::int64_t budgetNs);
    ~BusBudget();
    BusBudget(const BusBudget&) = delete;
    BusBudget& operator=(const BusBudget&) = delete;

    std::int64_t deadline() const { return owner.budgetDeadline; }

private:
    SessionBus& owner;
    std::int64_t outer;
};

} // namespace corvane

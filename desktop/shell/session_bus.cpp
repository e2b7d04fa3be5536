#include "desktop/shell/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

namespace corvane {

namespace {

constexpr std::size_t kAuthAnswerLimit = 512;
constexpr std::int64_t kNsPerMs = 1'000'000;
// How long a connect waits before it tries again when the daemon's queue of new connections is
// full (a non-blocking Unix socket reports that at once instead of waiting).
constexpr long kConnectRetryNs = 5'000'000;

const char kBusService[] = "org.freedesktop.DBus";
const char kBusPath[] = "/org/freedesktop/DBus";

// Milliseconds until deadlineNs, rounded up so a wait never ends just before it; 0 once it has
// passed.
int msLeft(std::int64_t deadlineNs, std::int64_t nowNs) {
    const std::int64_t left = deadlineNs - nowNs;
    if (left <= 0)
        return 0;
    return static_cast<int>(
        std::min<std::int64_t>((left + kNsPerMs - 1) / kNsPerMs, std::numeric_limits<int>::max()));
}

// A failed or interrupted wait counts as a time-out: a stop signal ends the wait at once.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd pfd{fd, events, 0};
    return ::poll(&pfd, 1, timeoutMs) > 0;
}

// Writes bytes whole by deadlineNs; false when the peer does not take them in time or the write
// fails. written tells how far it got. MSG_NOSIGNAL: a daemon that has gone away makes the write
// fail instead of ending the program with SIGPIPE.
bool sendAll(int fd,
             const std::uint8_t* bytes,
             std::size_t size,
             std::int64_t deadlineNs,
             const Clock& clock,
             std::size_t& written) {
    written = 0;
    while (written < size) {
        const ssize_t n = ::send(fd, bytes + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, msLeft(deadlineNs, clock())))
                return false;
            continue;
        }
        if (n < 0 && errno == EINTR && clock() < deadlineNs)
            continue;
        return false;
    }
    return true;
}

// One write that must take every byte, once the socket can take some.
bool sendOnce(int fd, const std::string& text, std::int64_t deadlineNs, const Clock& clock) {
    if (!waitFor(fd, POLLOUT, msLeft(deadlineNs, clock())))
        return false;
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(text.size());
}

// Reads up to size bytes once the socket is readable, by deadlineNs: the count read, 0 at end
// of stream, -1 on a time-out or failure.
ssize_t
readSome(int fd, void* bytes, std::size_t size, std::int64_t deadlineNs, const Clock& clock) {
    for (;;) {
        if (!waitFor(fd, POLLIN, msLeft(deadlineNs, clock())))
            return -1;
        const ssize_t n = ::read(fd, bytes, size);
        // Readable and then nothing to read: the wait goes on.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return n;
    }
}

} // namespace

std::string sessionBusSocketName(std::string_view address, unsigned uid) {
    std::size_t start = 0;
    while (!address.empty() && start <= address.size()) {
        std::size_t end = address.find(';', start);
        if (end == std::string_view::npos)
            end = address.size();
        const std::string_view entry = address.substr(start, end - start);
        start = end + 1;
        if (entry.rfind("unix:", 0) != 0)
            continue;
        for (const std::string_view key :
             {std::string_view("path="), std::string_view("abstract=")}) {
            const std::size_t at = entry.find(key);
            if (at == std::string_view::npos)
                continue;
            std::string_view value = entry.substr(at + key.size());
            value = value.substr(0, value.find(','));
            if (key == "path=")
                return std::string(value);
            return std::string(1, '\0') + std::string(value);
        }
    }
    return "/run/user/" + std::to_string(uid) + "/bus";
}

bool unixSocketAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
    if (name.size() > sizeof address.sun_path - 1)
        return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const bool abstract = !name.empty() && name[0] == '\0';
    // A path counts its terminating NUL; an abstract name is exactly its bytes.
    const std::size_t terminator = abstract || name.empty() ? 0 : 1;
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + terminator);
    return true;
}

std::string authCredential(unsigned uid) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const char digit : std::to_string(uid)) {
        const auto c = static_cast<unsigned char>(digit);
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    return hex;
}

bool authenticate(int fd, unsigned uid, std::int64_t deadlineNs, const Clock& clock) {
    const std::string line = std::string(1, '\0') + "AUTH EXTERNAL " + authCredential(uid) + "\r\n";
    if (!sendOnce(fd, line, deadlineNs, clock))
        return false;
    std::string answer;
    while (answer.size() < kAuthAnswerLimit &&
           !(answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\r\n") == 0)) {
        char c = 0;
        if (readSome(fd, &c, 1, deadlineNs, clock) != 1)
            return false;
        answer.push_back(c);
    }
    if (answer.rfind("OK ", 0) != 0)
        return false;
    return sendOnce(fd, "BEGIN\r\n", deadlineNs, clock);
}

std::string busNameFor(std::int64_t pid) {
    // Every element of a bus name must start with a letter or '_' and hold only [A-Za-z0-9_]
    // (the same name followed by ".Probe" is also used as an interface name, which allows no
    // '-'), so the pid goes in behind a letter and only when it is a real one.
    std::string name = "org.corvane.Desktop";
    if (pid > 0)
        name += ".p" + std::to_string(pid);
    return name;
}

std::string busName() {
    return busNameFor(::getpid());
}

BusBudget::BusBudget(SessionBus& bus, std::int64_t budgetNs)
    : owner(bus),
      outer(bus.budgetDeadline) {
    owner.budgetDeadline = bus.stepDeadline(budgetNs);
}

BusBudget::~BusBudget() {
    owner.budgetDeadline = outer;
}

SessionBus::~SessionBus() {
    closeSocket();
}

void SessionBus::closeSocket() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    inbox.clear();
}

void SessionBus::adopt(int socketFd) {
    closeSocket();
    fd = socketFd;
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::int64_t SessionBus::stepDeadline(std::int64_t limitNs) const {
    const std::int64_t end = now() + std::max<std::int64_t>(limitNs, 0);
    return budgetDeadline == 0 ? end : std::min(end, budgetDeadline);
}

bool SessionBus::connectSocket(const std::string& name) {
    sockaddr_un addr{};
    socklen_t length = 0;
    if (!unixSocketAddress(name, addr, length))
        return false;
    // The socket does not block, so a daemon whose queue of new connections is full cannot hold
    // us here: we try again until the budget runs out.
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0)
            return true;
        if (errno != EAGAIN || now() >= budgetDeadline)
            return false;
        timespec pause{0, kConnectRetryNs};
        ::nanosleep(&pause, nullptr);
    }
}

bool SessionBus::connect() {
    if (fd >= 0)
        return true;
    // A daemon that answers byte by byte, or never answers Hello, must not hold the program.
    const BusBudget budget(*this, kConnectWaitNs);
    const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string name = sessionBusSocketName(address ? address : "", ::getuid());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fd = -1;
        return false;
    }
    const BusMessage hello{
        .type = kMethodCall,
        .path = kBusPath,
        .interface = kBusService,
        .member = "Hello",
        .destination = kBusService,
    };
    if (!connectSocket(name) || !authenticate(fd, ::getuid(), budgetDeadline, clock)) {
        closeSocket();
        return false;
    }
    const std::optional<BusMessage> welcome = exchange(hello);
    if (!welcome || welcome->type != kMethodReturn) {
        closeSocket();
        pendingCalls.clear();
        return false;
    }
    return true;
}

bool SessionBus::fillInbox(std::size_t need, int timeoutMs) {
    return fillInboxUntil(need, stepDeadline(std::int64_t{std::max(timeoutMs, 0)} * kNsPerMs));
}

bool SessionBus::fillInboxUntil(std::size_t need, std::int64_t deadlineNs) {
    if (inbox.size() >= need)
        return true;
    if (fd < 0)
        return false;
    while (inbox.size() < need) {
        std::uint8_t chunk[4096];
        const ssize_t n = readSome(fd, chunk, sizeof chunk, deadlineNs, clock);
        if (n <= 0)
            return false;
        inbox.insert(inbox.end(), chunk, chunk + n);
    }
    return true;
}

bool SessionBus::send(const BusMessage& message) {
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> bytes;
    return encodeMessage(message, bytes) && sendBytes(bytes, stepDeadline(kCallWaitNs));
}

bool SessionBus::sendBytes(const std::vector<std::uint8_t>& bytes, std::int64_t deadlineNs) {
    std::size_t written = 0;
    if (sendAll(fd, bytes.data(), bytes.size(), deadlineNs, clock, written))
        return true;
    if (written > 0)
        closeSocket();
    return false;
}

bool SessionBus::receive(BusMessage& message, int timeoutMs) {
    return receiveUntil(message, stepDeadline(std::int64_t{std::max(timeoutMs, 0)} * kNsPerMs));
}

bool SessionBus::receiveUntil(BusMessage& message, std::int64_t deadlineNs) {
    for (;;) {
        if (!fillInboxUntil(16, deadlineNs))
            return false;
        Frame frame = frameMessage(inbox);
        if (frame.check == FrameCheck::refused || !fillInboxUntil(frame.total, deadlineNs))
            return false;
        frame = frameMessage(inbox);
        const auto end = inbox.begin() + static_cast<std::ptrdiff_t>(frame.total);
        if (frame.check == FrameCheck::skip) {
            inbox.erase(inbox.begin(), end);
            continue;
        }
        message = decodeMessage({inbox.data(), frame.total});
        inbox.erase(inbox.begin(), end);
        return true;
    }
}

std::optional<BusMessage> SessionBus::call(const std::string& destination,
                                           const std::string& path,
                                           const std::string& interface,
                                           const std::string& member,
                                           std::vector<BusArg> args) {
    std::optional<BusMessage> answer =
        callForAnswer(destination, path, interface, member, std::move(args));
    if (answer && answer->type != kMethodReturn)
        return std::nullopt;
    return answer;
}

std::optional<BusMessage> SessionBus::callForAnswer(const std::string& destination,
                                                    const std::string& path,
                                                    const std::string& interface,
                                                    const std::string& member,
                                                    std::vector<BusArg> args) {
    return exchange(BusMessage{
        .type = kMethodCall,
        .path = path,
        .interface = interface,
        .member = member,
        .destination = destination,
        .args = std::move(args),
    });
}

std::optional<BusMessage> SessionBus::exchange(BusMessage request) {
    if (fd < 0 || !timeLeft())
        return std::nullopt;
    // One deadline for the write and the whole wait: a peer that does not read, or keeps
    // sending other messages, must not keep the call going.
    const std::int64_t deadline = stepDeadline(kCallWaitNs);
    request.serial = nextSerial();
    std::vector<std::uint8_t> bytes;
    if (!encodeMessage(request, bytes) || !sendBytes(bytes, deadline))
        return std::nullopt;
    for (;;) {
        BusMessage reply;
        if (fd < 0 || !receiveUntil(reply, deadline))
            return std::nullopt;
        // What was read after the deadline came too late, the answer among it.
        if (now() > deadline)
            return std::nullopt;
        const bool answer = reply.type == kMethodReturn || reply.type == kError;
        if (answer && reply.replySerial == request.serial)
            return reply;
        if (reply.type == kMethodCall)
            queueCall(std::move(reply));
    }
}

std::optional<BusMessage> SessionBus::callBus(const std::string& member, std::vector<BusArg> args) {
    return call(kBusService, kBusPath, kBusService, member, std::move(args));
}

bool SessionBus::nameHasOwner(const std::string& name) {
    const std::optional<BusMessage> reply = callBus("NameHasOwner", {stringArg(name)});
    return reply && !reply->args.empty() && reply->args[0].number != 0;
}

void SessionBus::requestName(const std::string& name) {
    constexpr std::uint32_t kDoNotQueue = 4;
    callBus("RequestName", {stringArg(name), uint32Arg(kDoNotQueue)});
}

std::optional<std::string> SessionBus::nameOwner(const std::string& name) {
    const std::optional<BusMessage> reply = callBus("GetNameOwner", {stringArg(name)});
    if (!reply || reply->args.empty() || reply->args[0].type != 's' || reply->args[0].text.empty())
        return std::nullopt;
    return reply->args[0].text;
}

void SessionBus::acceptCallsFrom(std::string sender) {
    if (sender != acceptedCaller)
        pendingCalls.clear();
    acceptedCaller = std::move(sender);
}

void SessionBus::queueCall(BusMessage message) {
    if (message.sender.empty() || message.sender != acceptedCaller) {
        refuseCall(message);
        return;
    }
    if (pendingCalls.size() >= kMaxPendingCalls)
        pendingCalls.pop_front();
    pendingCalls.push_back(std::move(message));
}

void SessionBus::refuseCall(const BusMessage& call) {
    // The only calls this program takes are KWin's reports of the focused window.
    send(BusMessage{
        .type = kError,
        .serial = nextSerial(),
        .replySerial = call.serial,
        .errorName = "org.freedesktop.DBus.Error.AccessDenied",
        .destination = call.sender,
        .args = {stringArg("only KWin may report the focused window")},
    });
}

std::vector<BusMessage> SessionBus::takePendingCalls() {
    std::vector<BusMessage> calls(std::make_move_iterator(pendingCalls.begin()),
                                  std::make_move_iterator(pendingCalls.end()));
    pendingCalls.clear();
    return calls;
}

} // namespace corvane

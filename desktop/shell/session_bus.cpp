#include "desktop/shell/session_bus.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>

namespace corvane {

namespace {

constexpr std::size_t kAuthAnswerLimit = 512;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

const char kBusService[] = "org.freedesktop.DBus";
const char kBusPath[] = "/org/freedesktop/DBus";

// send() with MSG_NOSIGNAL: a daemon that has gone away makes the write fail instead of
// ending the program with SIGPIPE.
bool sendAll(int fd, const void* bytes, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One write that must take every byte.
bool sendOnce(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeoutMs) > 0;
}

// The milliseconds left until deadlineNs, rounded up so a wait never ends just before it; 0 once
// it has passed.
int msUntil(std::int64_t deadlineNs) {
    const std::int64_t left = deadlineNs - steadyNowNs();
    if (left <= 0)
        return 0;
    return static_cast<int>(
        std::min<std::int64_t>((left + kNsPerMs - 1) / kNsPerMs, std::numeric_limits<int>::max()));
}

std::int64_t deadlineIn(int timeoutMs) {
    return steadyNowNs() + std::max(timeoutMs, 0) * kNsPerMs;
}

} // namespace

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

bool authenticate(int fd, unsigned uid, std::int64_t deadlineNs) {
    const std::string line = std::string(1, '\0') + "AUTH EXTERNAL " + authCredential(uid) + "\r\n";
    if (!sendOnce(fd, line))
        return false;
    std::string answer;
    while (answer.size() < kAuthAnswerLimit &&
           !(answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\r\n") == 0)) {
        if (!waitReadable(fd, msUntil(deadlineNs)))
            return false;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            return false;
        answer.push_back(c);
    }
    if (answer.rfind("OK ", 0) != 0)
        return false;
    return sendOnce(fd, "BEGIN\r\n");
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
}

bool SessionBus::connect() {
    if (fd >= 0)
        return true;
    const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string name = sessionBusSocketName(address ? address : "", ::getuid());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fd = -1;
        return false;
    }
    sockaddr_un addr{};
    socklen_t length = 0;
    if (!unixSocketAddress(name, addr, length) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        closeSocket();
        return false;
    }
    // A daemon that answers byte by byte, or never answers Hello, must not hold the program.
    const std::int64_t deadline = steadyNowNs() + kConnectWaitNs;
    const BusMessage hello{
        .type = kMethodCall,
        .path = kBusPath,
        .interface = kBusService,
        .member = "Hello",
        .destination = kBusService,
    };
    if (!authenticate(fd, ::getuid(), deadline) || !exchange(hello, deadline)) {
        closeSocket();
        pendingCalls.clear();
        return false;
    }
    return true;
}

bool SessionBus::fillInbox(std::size_t need, int timeoutMs) {
    if (inbox.size() >= need)
        return true;
    if (fd < 0)
        return false;
    const std::int64_t deadline = deadlineIn(timeoutMs);
    while (inbox.size() < need) {
        if (!waitReadable(fd, msUntil(deadline)))
            return false;
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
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
    return encodeMessage(message, bytes) && sendAll(fd, bytes.data(), bytes.size());
}

bool SessionBus::receive(BusMessage& message, int timeoutMs) {
    const std::int64_t deadline = deadlineIn(timeoutMs);
    for (;;) {
        if (!fillInbox(16, msUntil(deadline)))
            return false;
        Frame frame = frameMessage(inbox);
        if (frame.check == FrameCheck::refused || !fillInbox(frame.total, msUntil(deadline)))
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
    return exchange(
        BusMessage{
            .type = kMethodCall,
            .path = path,
            .interface = interface,
            .member = member,
            .destination = destination,
            .args = std::move(args),
        },
        kNoLimit);
}

std::optional<BusMessage> SessionBus::exchange(BusMessage request, std::int64_t latestNs) {
    if (fd < 0)
        return std::nullopt;
    request.serial = nextSerial();
    if (!send(request))
        return std::nullopt;
    // One deadline for the whole wait: a peer that keeps sending other messages must not keep
    // the call waiting.
    std::int64_t deadline = std::min(steadyNowNs() + kCallWaitNs, latestNs);
    if (waitLimit != 0)
        deadline = std::min(deadline, waitLimit);
    for (;;) {
        BusMessage reply;
        if (!receive(reply, msUntil(deadline)))
            return std::nullopt;
        const bool answer = reply.type == kMethodReturn || reply.type == kError;
        if (answer && reply.replySerial == request.serial) {
            if (reply.type == kError)
                return std::nullopt;
            return reply;
        }
        if (reply.type == kMethodCall)
            queueCall(std::move(reply));
        if (steadyNowNs() >= deadline)
            return std::nullopt;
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

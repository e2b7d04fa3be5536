/*
 * Plays a scripted D-Bus peer on a thread of its own: the constructor listens on a Unix socket in
 * a temporary directory, and the serving loop takes one client at a time and stays with it until
 * it leaves. Bytes from the client collect in one buffer and are cut into authentication lines,
 * then messages; replies collect in a second buffer, sent as fast as the socket takes them. The
 * recorded calls and the first client's time are shared with the test's thread under one mutex. A
 * byte in the stop pipe ends the serving thread's polls.
 */
#include "tests/desktop/support/fake_bus.h"

#include "desktop/shell/dbus_message.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

namespace corvane::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Enough calls that the client's refusals of them fill its socket many times over.
constexpr int kFloodCalls = 5000;
// Signals are written in batches made once, so the flood comes faster than any reader decodes
// it; it ends after kFloodTime, so that a client which cannot stop reading shows up as slow
// instead of hanging the test.
constexpr int kSignalBatch = 1024;
constexpr auto kFloodTime = std::chrono::seconds(20);

// These two sets only decide which stall option holds a call back; the answers are chosen by
// member name in serveClient.
const std::set<std::string_view> kDaemonMembers = {"Hello", "RequestName", "NameHasOwner",
                                                   "GetNameOwner"};
const std::set<std::string_view> kKWinMembers = {"unloadScript", "loadScript", "run"};

// A message that cannot be encoded adds nothing, so the buffer holds whole messages only.
void append(Bytes& out, const BusMessage& message) {
    Bytes bytes;
    if (encodeMessage(message, bytes))
        out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string describe(const BusMessage& call) {
    for (const BusArg& arg : call.args) {
        if (arg.type == 's')
            return call.member + " " + arg.text;
    }
    return call.member;
}

} // namespace

FakeBus::FakeBus(Options chosen) : options(std::move(chosen)) {
    // The default wait counts in whole milliseconds: a stall of 990'000'000 ns becomes a poll of
    // 990 ms.
    if (!options.pass) {
        options.pass = [this](std::chrono::nanoseconds time) {
            // A sleep that the destructor can cut short.
            pollfd pfd{stopPipe[0], POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(time.count() / 1'000'000));
        };
    }
    const std::string path = (dir / "bus").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0)
        throw std::runtime_error("the fake bus cannot listen at " + path);
    // Started last, when the socket already listens: a client may connect as soon as the
    // constructor returns, and waits in the backlog until the thread accepts it.
    thread = std::thread([this] { serve(); });
}

FakeBus::~FakeBus() {
    // Nothing reads this byte back, so the pipe stays readable and each later poll on it returns
    // at once, whether the thread is in a default stall, with a client or waiting for one.
    if (stopPipe[1] >= 0) {
        const char stop = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &stop, 1);
    }
    if (thread.joinable())
        thread.join();
    // Closed only after the join, because the thread polls these descriptors until it ends.
    for (const int fd : {listener, stopPipe[0], stopPipe[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::string FakeBus::address() const {
    return "unix:path=" + (dir / "bus").string();
}

std::vector<std::string> FakeBus::calls() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return received;
}

std::optional<std::chrono::nanoseconds> FakeBus::firstClientTime() const {
    std::unique_lock<std::mutex> lock(mutex);
    clientGone.wait_for(lock, kStepLimit, [this] { return clientTime.has_value(); });
    return clientTime;
}

void FakeBus::serve() {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        // Also the way on after an interrupted poll, which leaves revents at the zeros set above.
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // Non-blocking, so that a client that stops reading cannot trap the thread in send, where
        // it would not notice the stop pipe.
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0)
            continue;
        const auto connected = std::chrono::steady_clock::now();
        serveClient(client);
        ::close(client);
        const std::lock_guard<std::mutex> lock(mutex);
        // Later clients are served too, but only the first one's time is kept.
        if (!clientTime) {
            clientTime = std::chrono::steady_clock::now() - connected;
            clientGone.notify_all();
        }
    }
}

void FakeBus::serveClient(int fd) {
    Bytes in;
    Bytes out;
    bool authenticated = false;
    bool reading = true;
    bool flooding = false;
    std::chrono::steady_clock::time_point floodEnd;
    std::uint32_t serial = 0;
    Bytes signals;
    // Encoded once per client and copied for each round of the flood, so the same serials come
    // round again. They start far above the counter used for the replies.
    for (int n = 0; n < kSignalBatch; ++n) {
        append(signals, BusMessage{
                            .type = kSignal,
                            .serial = 0x40000000u + static_cast<std::uint32_t>(n),
                            .path = "/Flood",
                            .interface = "org.corvane.Flood",
                            .member = "Noise",
                        });
    }

    const auto answer = [&](const BusMessage& call, std::vector<BusArg> args) {
        // The serial is raised before use, so the first is 1; D-Bus does not allow 0. The reply is
        // only queued here and goes out in the loop at the end.
        append(out, BusMessage{
                        .type = kMethodReturn,
                        .serial = ++serial,
                        .replySerial = call.serial,
                        .destination = kClientName,
                        .args = std::move(args),
                    });
    };
    const auto handle = [&](const BusMessage& call) {
        {
            // Recorded before any stall, so a call shows up in calls() even if its answer comes
            // too late. The lock ends with this block, which keeps calls() from blocking during
            // the stall.
            const std::lock_guard<std::mutex> lock(mutex);
            received.push_back(describe(call));
        }
        const bool daemon = kDaemonMembers.contains(call.member);
        const bool kwin = kKWinMembers.contains(call.member);
        // The stall runs on the serving thread, so nothing is read or sent meanwhile and the
        // stalls of successive calls add up: two calls at 990 ms take 1.98 s.
        if ((daemon && options.stallDaemon) || (kwin && options.stallKWin))
            options.pass(options.stall);
        if (call.member == "Hello") {
            answer(call, {stringArg(kClientName)});
        } else if (call.member == "RequestName") {
            answer(call, {uint32Arg(1)});
        } else if (call.member == "NameHasOwner" || call.member == "unloadScript") {
            answer(call, {BusArg{.type = 'b', .number = 1}});
        } else if (call.member == "GetNameOwner") {
            answer(call, {stringArg(kKWinName)});
            if (options.flood == Flood::callsWithoutReading) {
                // The real answer is queued ahead of the calls, so the client gets the owner's
                // name first. With reading off, the loop stops asking for POLLIN.
                reading = false;
                for (int n = 0; n < kFloodCalls; ++n) {
                    append(out, BusMessage{
                                    .type = kMethodCall,
                                    .serial = ++serial,
                                    .path = "/Flood",
                                    .interface = "org.corvane.Flood",
                                    .member = "Ping",
                                    .destination = kClientName,
                                });
                }
            }
        } else if (call.member == "loadScript") {
            answer(call, {BusArg{.type = 'i', .number = 0}});
        } else if (call.member == "run") {
            answer(call, {});
            flooding = options.flood == Flood::signalsAfterRun;
            floodEnd = std::chrono::steady_clock::now() + kFloodTime;
        } else {
            // An unknown member gets an error at once, so its caller need not wait for a time-out.
            append(out, BusMessage{
                            .type = kError,
                            .serial = ++serial,
                            .replySerial = call.serial,
                            .errorName = "org.freedesktop.DBus.Error.UnknownMethod",
                            .destination = kClientName,
                        });
        }
    };
    // The authentication lines, then messages; false once the client has hung up.
    const auto consume = [&]() {
        while (!authenticated) {
            const auto end = std::search(in.begin(), in.end(), "\r\n", "\r\n" + 2);
            if (end == in.end())
                return;
            std::string line(in.begin(), end);
            in.erase(in.begin(), end + 2);
            // A D-Bus client sends one zero byte before its first line; left in place, it would
            // hide the AUTH prefix.
            if (!line.empty() && line[0] == '\0')
                line.erase(0, 1);
            if (line.rfind("AUTH ", 0) == 0) {
                if (options.stallAuth)
                    options.pass(options.stall);
                const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
                out.insert(out.end(), ok.begin(), ok.end());
            } else if (line == "BEGIN") {
                // Bytes that came in the same read after BEGIN are already messages, and the loop
                // below takes them in this same call.
                authenticated = true;
            }
        }
        for (;;) {
            // An incomplete message stays in the buffer until a later read completes it.
            const Frame frame = frameMessage(in);
            if (frame.check != FrameCheck::ready)
                return;
            const BusMessage message = decodeMessage({in.data(), frame.total});
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frame.total));
            // Replies and errors from the client, such as its refusals of the flood's calls, are
            // dropped here.
            if (message.type == kMethodCall)
                handle(message);
            // Messages already buffered behind GetNameOwner are left alone as well.
            if (!reading)
                return;
        }
    };

    for (;;) {
        if (flooding && std::chrono::steady_clock::now() >= floodEnd)
            flooding = false;
        // Refilled only when everything before it is sent: the answer to run goes out ahead of the
        // first signal, and no more than one batch waits in memory.
        if (out.empty() && flooding)
            out = signals;
        // POLLOUT is asked for only with something to send; otherwise a writable socket would make
        // this loop spin.
        const short events =
            static_cast<short>((reading ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT));
        pollfd fds[2] = {{fd, events, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // poll reports POLLHUP and POLLERR unasked, so a hang-up is noticed even while reading is
        // off.
        if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLERR)) != 0)
            return;
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint8_t chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
            if (n > 0) {
                in.insert(in.end(), chunk, chunk + n);
                consume();
            }
        }
        if ((fds[0].revents & POLLOUT) != 0 && !out.empty()) {
            // Without MSG_NOSIGNAL, a client that has gone would raise SIGPIPE and by default end
            // the whole test process.
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            // send may take only part of the buffer; the rest waits for the next POLLOUT.
            if (n > 0)
                out.erase(out.begin(), out.begin() + n);
        }
    }
}

} // namespace corvane::test

#include "desktop/shell/session_bus.h"
#include "tests/desktop/shell/bus_bytes.h"
#include "tests/support/session_bus_daemon.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

std::int64_t secondsFromNow(int seconds) {
    return steadyNowNs() + std::int64_t{seconds} * 1'000'000'000;
}

// Entries are tried from left to right, and those with another transport or without a path or
// abstract key are passed over. The user's default socket is used when no entry is left.
TEST(SessionBusAddress, PicksTheFirstUsableUnixEntry) {
    struct Case {
        const char* address;
        std::string name;
    };

    const std::string fallback = "/run/user/1000/bus";
    // An abstract name carries a leading NUL byte, which tells it apart from a path. The last case
    // differs from the empty address: an entry with an empty path still counts as chosen, so the
    // result is an empty name and not the fallback.
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", "/run/user/1000/bus"},
        {"unix:abstract=/tmp/dbus-Xa1b2,guid=0123", std::string(1, '\0') + "/tmp/dbus-Xa1b2"},
        {"tcp:host=localhost,port=4000;unix:path=/tmp/bus", "/tmp/bus"},
        {"unix:guid=1,path=/tmp/later", "/tmp/later"},
        {"unix:path=/tmp/a;unix:path=/tmp/b", "/tmp/a"},
        {";;unix:abstract=x;", std::string(1, '\0') + "x"},
        {"unix:tmpdir=/tmp", fallback},
        {"unix:runtime=yes;tcp:host=h", fallback},
        {"", fallback},
        {"unix:path=", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(sessionBusSocketName(c.address, 1000), c.name);
    }
}

// The length counts the 2-byte family field, then the name. A path adds its terminating NUL, while
// an abstract name and the empty name add nothing.
TEST(SessionBusAddress, SocketAddressLengths) {
    struct Case {
        std::string name;
        bool fits;
        socklen_t length;
    };

    // The path "/run/user/1000/bus" has 18 bytes, giving 2 + 18 + 1 = 21. The longest accepted
    // name has 107 bytes, which with its NUL fills the 108 bytes of sun_path. The last case has 1
    // + 107 = 108 bytes and is refused too, although an abstract name needs no terminator.
    const Case cases[] = {
        {"/run/user/1000/bus", true, 2 + 18 + 1},
        {std::string(1, '\0') + "/tmp/dbus-Xa1b2", true, 2 + 16},
        {"", true, 2},
        {std::string(107, 'p'), true, 2 + 107 + 1},
        {std::string(108, 'p'), false, 0},
        {std::string(1, '\0') + std::string(107, 'a'), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        sockaddr_un address{};
        socklen_t length = 0;
        ASSERT_EQ(unixSocketAddress(c.name, address, length), c.fits);
        if (c.fits) {
            EXPECT_EQ(length, c.length);
            // A comparison by size is needed here, since a string comparison would stop at the
            // leading NUL of an abstract name.
            EXPECT_EQ(std::memcmp(address.sun_path, c.name.data(), c.name.size()), 0);
        }
    }
}

// The uid is first written in decimal, then each digit character becomes two hex digits: 1000 is
// "1000", whose bytes 31 30 30 30 give "31303030". The last value is the largest 32-bit uid.
TEST(SessionBusAuth, CredentialIsTheHexOfTheDecimalUid) {
    EXPECT_EQ(authCredential(0), "30");
    EXPECT_EQ(authCredential(1000), "31303030");
    EXPECT_EQ(authCredential(4294967295u), "34323934393637323935");
}

// Everything that can be read from fd without waiting.
std::string remainingInSocket(int fd) {
    std::string text;
    pollfd pfd{fd, POLLIN, 0};
    // The zero timeout ends the loop as soon as nothing is waiting. A closed peer also makes the
    // socket readable, and then read returns 0 and the break ends the loop.
    while (::poll(&pfd, 1, 0) > 0) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// One end for the code under test, the other for the test playing the daemon.
struct SocketPair {
    // If socketpair fails, both ends keep their -1 and the close methods skip them.
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }

    ~SocketPair() {
        closeOurs();
        closeTheirs();
    }

    // Resetting the descriptor to -1 lets a test close an end early without the destructor closing
    // it a second time.
    void closeOurs() {
        if (ours >= 0)
            ::close(ours);
        ours = -1;
    }

    void closeTheirs() {
        if (theirs >= 0)
            ::close(theirs);
        theirs = -1;
    }

    // The bytes go out in a single blocking write while nobody reads the other end, so they have
    // to fit into the socket's buffer. A failed assertion leaves this method but not the calling
    // test.
    void write(const Bytes& bytes) const {
        ASSERT_EQ(::write(theirs, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    void write(const std::string& text) const { write(Bytes(text.begin(), text.end())); }

    // Gives our end to bus, which owns and closes it from now on.
    void handOursTo(SessionBus& bus) {
        bus.adopt(ours);
        // Ownership has moved to the bus, so the destructor must not close this descriptor as
        // well.
        ours = -1;
    }

    // Everything the code under test has written so far.
    std::string readAll() const { return remainingInSocket(theirs); }

    int ours = -1;
    int theirs = -1;
};

TEST(SessionBusAuth, AnswersTable) {
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
        std::string leftOver; // what must still be in the socket afterwards
    };

    const Case cases[] = {
        {"OK with the daemon's identifier", "OK 1234abcd\r\n", true, ""},
        {"bytes after the line stay in the socket", "OK 1234abcd\r\nEXTRA", true, "EXTRA"},
        {"rejection", "REJECTED EXTERNAL\r\n", false, ""},
        {"error line", "ERROR\r\n", false, ""},
        {"OK without a blank", "OK\r\n", false, ""},
        {"512 bytes without a line end that begin with OK", "OK " + std::string(597, 'a'), true,
         std::string(88, 'a')},
        {"512 bytes without a line end that do not", "NO " + std::string(597, 'a'), false,
         std::string(88, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.write(c.answer);
        EXPECT_EQ(authenticate(pair.ours, 1000, secondsFromNow(2)), c.ok);
        const std::string sent = pair.readAll();
        const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL 31303030\r\n";
        EXPECT_EQ(sent, c.ok ? auth + "BEGIN\r\n" : auth);
        EXPECT_EQ(remainingInSocket(pair.ours), c.leftOver);
    }
}

TEST(SessionBusAuth, EndOfStreamOrSilenceFails) {
    SocketPair closed;
    closed.write(std::string("OK 12"));
    ::shutdown(closed.theirs, SHUT_WR);
    EXPECT_FALSE(authenticate(closed.ours, 0, secondsFromNow(2)));

    SocketPair silent;
    EXPECT_FALSE(authenticate(silent.ours, 0, secondsFromNow(1)));
}

TEST(SessionBusAuth, AnAnswerTricklingInFailsAtTheDeadline) {
    // "OK " and then a byte every 50 ms: with a wait per byte this would read all 512 bytes
    // (about 25 s) and pass.
    SocketPair pair;
    std::atomic<bool> stop{false};
    std::thread daemon([&] {
        pair.write(std::string("OK "));
        for (int n = 0; n < 600 && !stop; ++n) {
            std::this_thread::sleep_for(50ms);
            pair.write(std::string("a"));
        }
    });
    EXPECT_FALSE(authenticate(pair.ours, 0, secondsFromNow(1)));
    stop = true;
    daemon.join();
}

// The message's own serial is offset by 100, so that a mix-up of serial and replySerial shows: the
// answer to call 1 has serial 101.
BusMessage returnFor(std::uint32_t replySerial, std::vector<BusArg> args = {}) {
    return BusMessage{.type = kMethodReturn,
                      .serial = 100 + replySerial,
                      .replySerial = replySerial,
                      .destination = ":1.1",
                      .args = std::move(args)};
}

Bytes encoded(const BusMessage& message) {
    Bytes bytes;
    // A fatal assertion cannot be used in a function that returns a value, so a failed encoding is
    // recorded and the bytes are returned anyway.
    EXPECT_TRUE(encodeMessage(message, bytes));
    return bytes;
}

TEST(SessionBusReceive, MessagesSplitOrJoinedInTheSocket) {
    SocketPair pair;
    SessionBus bus;
    pair.handOursTo(bus);

    // The first cut, at 10 bytes, falls inside the fixed part of the header, before the message's
    // full length can be known. The second leaves just the last 3 bytes out.
    const Bytes first = encoded(returnFor(1, {stringArg("one")}));
    const Bytes second = encoded(returnFor(2, {uint32Arg(2)}));

    // One message in three pieces: nothing is delivered or lost until the last one arrives.
    pair.write(Bytes(first.begin(), first.begin() + 10));
    BusMessage message;
    // A marker to show that a receive without a complete message leaves its output argument alone.
    message.member = "untouched";
    EXPECT_FALSE(bus.receive(message, 0));
    EXPECT_EQ(bus.inboxSize(), 10u);
    pair.write(Bytes(first.begin() + 10, first.end() - 3));
    EXPECT_FALSE(bus.receive(message, 0));
    EXPECT_EQ(message.member, "untouched");
    pair.write(Bytes(first.end() - 3, first.end()));
    ASSERT_TRUE(bus.receive(message, 0));
    EXPECT_EQ(message.replySerial, 1u);
    ASSERT_EQ(message.args.size(), 1u);
    EXPECT_EQ(message.args[0].text, "one");
    EXPECT_EQ(bus.inboxSize(), 0u);

    // Two messages in one read: the second comes out of the inbox without the socket.
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    pair.write(both);
    // Both messages are pulled into the inbox before the peer closes, so the two receives that
    // follow have to be served from memory.
    ASSERT_TRUE(bus.fillInbox(both.size(), 1000));
    pair.closeTheirs();
    ASSERT_TRUE(bus.receive(message, 0));
    EXPECT_EQ(message.replySerial, 1u);
    ASSERT_TRUE(bus.receive(message, 0));
    EXPECT_EQ(message.replySerial, 2u);
    EXPECT_FALSE(bus.receive(message, 0)); // end of stream
}

TEST(SessionBusReceive, ABigEndianMessageIsPassedOverWhole) {
    SocketPair pair;
    SessionBus bus;
    pair.handOursTo(bus);
    // A big-endian message with a body, followed by an ordinary one in the same read.
    Bytes both = test::bigEndianFraming(encoded(returnFor(1, {stringArg("big")})));
    const Bytes next = encoded(returnFor(2));
    both.insert(both.end(), next.begin(), next.end());
    pair.write(both);
    BusMessage out;
    ASSERT_TRUE(bus.receive(out, 1000));
    EXPECT_EQ(out.replySerial, 2u);
    EXPECT_EQ(bus.inboxSize(), 0u);

    // Alone, and arriving in two pieces: skipped once it is whole, with nothing delivered.
    const Bytes alone = test::bigEndianFraming(encoded(returnFor(3, {stringArg("big")})));
    pair.write(Bytes(alone.begin(), alone.begin() + 20));
    EXPECT_FALSE(bus.receive(out, 0));
    pair.write(Bytes(alone.begin() + 20, alone.end()));
    EXPECT_FALSE(bus.receive(out, 0));
    EXPECT_EQ(bus.inboxSize(), 0u);
    EXPECT_EQ(out.replySerial, 2u);
}

// Asking for 0 bytes is met by the empty inbox even without a connection, while 1 byte would need
// the socket and fails.
TEST(SessionBusReceive, FillInboxWithEnoughBytesTouchesNoSocket) {
    SessionBus unconnected;
    EXPECT_TRUE(unconnected.fillInbox(0, 0));
    EXPECT_FALSE(unconnected.fillInbox(1, 0));
}

// A call on an unconnected bus ends before it takes a serial, so the counter stays at 0.
TEST(SessionBusCall, NotConnectedGivesNoneAndKeepsTheSerial) {
    SessionBus bus;
    EXPECT_FALSE(bus.call("org.freedesktop.DBus", "/", "org.freedesktop.DBus", "Hello"));
    EXPECT_FALSE(bus.nameHasOwner("org.kde.KWin"));
    EXPECT_EQ(bus.lastSerial(), 0u);
}

// A report call as the daemon delivers it, with the sender field it adds (empty: none).
Bytes reportCall(std::uint32_t serial, const std::string& sender) {
    Bytes fields;
    const auto text = [&](std::uint8_t code, const char* signature, const std::string& value) {
        test::pad(fields, 8);
        test::field(fields, code, signature, test::stringValue(fields.size() + 4, value));
    };
    text(1, "o", "/Probe");
    text(3, "s", "report");
    if (!sender.empty())
        text(7, "s", sender);
    return test::rawMessage(kMethodCall, serial, fields, {});
}

// Every message in bytes, in order.
std::vector<BusMessage> decodeAll(const std::string& text) {
    const Bytes bytes(text.begin(), text.end());
    std::vector<BusMessage> messages;
    std::size_t at = 0;
    for (;;) {
        const std::span<const std::uint8_t> rest(bytes.data() + at, bytes.size() - at);
        const Frame frame = frameMessage(rest);
        if (frame.check != FrameCheck::ready)
            break;
        messages.push_back(decodeMessage(rest.first(frame.total)));
        at += frame.total;
    }
    return messages;
}

TEST(SessionBusCall, QueuesTheAcceptedSendersCallsAndRefusesAllOthersAtOnce) {
    SocketPair pair;
    SessionBus bus;
    pair.handOursTo(bus);
    bus.acceptCallsFrom(":1.7");
    // Everything the "daemon" sends before the answer, already waiting in the socket: more
    // calls of the accepted sender than the queue holds, each followed by a forged one.
    Bytes incoming;
    const auto add = [&](const Bytes& b) { incoming.insert(incoming.end(), b.begin(), b.end()); };
    const std::size_t calls = SessionBus::kMaxPendingCalls + 6;
    std::set<std::uint32_t> forged;
    for (std::size_t i = 0; i < calls; ++i) {
        const auto serial = static_cast<std::uint32_t>(i + 1);
        add(reportCall(serial, ":1.7"));
        add(reportCall(1000 + serial, ":1.9"));
        forged.insert(1000 + serial);
    }
    add(reportCall(2000, ""));
    forged.insert(2000);
    add(encoded(BusMessage{
        .type = kSignal, .serial = 500, .path = "/a", .interface = "a.b", .member = "S"}));
    add(encoded(returnFor(9))); // another serial
    add(encoded(BusMessage{.type = kError, .serial = 501, .replySerial = 8, .errorName = "a.b"}));
    add(encoded(BusMessage{.type = 7, .serial = 502}));             // an unknown type
    add(encoded(returnFor(1, {BusArg{.type = 'b', .number = 1}}))); // the answer
    pair.write(incoming);

    const std::optional<BusMessage> reply = bus.call("a.b", "/x", "a.b", "M");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->replySerial, 1u);
    const std::vector<BusMessage> queued = bus.takePendingCalls();
    ASSERT_EQ(queued.size(), SessionBus::kMaxPendingCalls);
    EXPECT_EQ(queued.front().serial, 7u); // the oldest six of the accepted sender were dropped
    EXPECT_EQ(queued.back().serial, calls);
    EXPECT_TRUE(bus.takePendingCalls().empty());

    // After the call itself, one AccessDenied error for each forged call.
    const std::vector<BusMessage> sent = decodeAll(pair.readAll());
    ASSERT_EQ(sent.size(), forged.size() + 1);
    EXPECT_EQ(sent[0].member, "M");
    std::set<std::uint32_t> refused;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].type, kError);
        EXPECT_EQ(sent[i].errorName, "org.freedesktop.DBus.Error.AccessDenied");
        refused.insert(sent[i].replySerial);
    }
    EXPECT_EQ(refused, forged);

    // An ERROR that answers the call ends it with none.
    const std::uint32_t next = bus.lastSerial() + 1;
    pair.write(encoded(
        BusMessage{.type = kError, .serial = 600, .replySerial = next, .errorName = "a.b"}));
    EXPECT_FALSE(bus.call("a.b", "/x", "a.b", "M"));
    EXPECT_EQ(bus.lastSerial(), next);
}

TEST(SessionBusCall, AWriteToAClosedPeerFailsWithoutSignal) {
    SocketPair pair;
    SessionBus bus;
    pair.handOursTo(bus);
    pair.closeTheirs();
    // With SIGPIPE's default disposition a plain write here would end the test process.
    EXPECT_FALSE(bus.call("a.b", "/x", "a.b", "M"));
    EXPECT_EQ(bus.lastSerial(), 1u); // the failed send used up its serial
    // A failed write does not drop the connection: the bus keeps its descriptor and still counts
    // as connected.
    EXPECT_TRUE(bus.connected());
}

TEST(SessionBusBudget, OneBudgetCoversEveryCallOfTheAction) {
    // A peer that never answers: the first call waits out the budget, and nothing after it is
    // sent at all, where a limit per call would wait a second for each.
    SocketPair pair;
    SessionBus bus;
    pair.handOursTo(bus);
    EXPECT_EQ(bus.deadline(), 0);
    {
        const BusBudget budget(bus, 300'000'000);
        EXPECT_FALSE(bus.call("a.b", "/x", "a.b", "First"));
        EXPECT_FALSE(bus.timeLeft());
        EXPECT_FALSE(bus.call("a.b", "/x", "a.b", "Second"));
        EXPECT_FALSE(bus.nameHasOwner("org.kde.KWin"));
        const BusBudget inner(bus, 10'000'000'000);
        EXPECT_EQ(inner.deadline(), budget.deadline()); // never past the outer one
    }
    EXPECT_EQ(bus.deadline(), 0);
    EXPECT_TRUE(bus.timeLeft());
    const std::vector<BusMessage> sent = decodeAll(pair.readAll());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].member, "First");
    EXPECT_EQ(bus.lastSerial(), 1u);
}

TEST(SessionBusBudget, AWriteThePeerDoesNotTakeEndsAtTheDeadline) {
    SocketPair pair;
    // Our end's buffer full, as when the daemon stops reading.
    ASSERT_EQ(::fcntl(pair.ours, F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    while (::write(pair.ours, chunk.data(), chunk.size()) > 0) {
    }
    SessionBus bus;
    pair.handOursTo(bus);
    {
        const BusBudget budget(bus, 200'000'000);
        EXPECT_FALSE(bus.call("a.b", "/x", "a.b", "M"));
    }
    EXPECT_TRUE(bus.connected()); // nothing of the call went out: the stream is still in step

    // A message the deadline cuts off would put the rest of the stream out of step: the
    // connection closes.
    pair.readAll();
    {
        const BusBudget budget(bus, 200'000'000);
        EXPECT_FALSE(bus.call("a.b", "/x", "a.b", "M", {stringArg(std::string(4 << 20, 'x'))}));
    }
    EXPECT_FALSE(bus.connected());
}

TEST(SessionBusBudget, AFloodOfSignalsCannotHoldACall) {
    // With a budget the call ends at its deadline, without one after kCallWaitNs: either way
    // while the flood still goes on.
    for (const bool budgeted : {true, false}) {
        SCOPED_TRACE(budgeted ? "with a budget" : "without one");
        SocketPair pair;
        SessionBus bus;
        pair.handOursTo(bus);
        Bytes batch;
        for (std::uint32_t n = 1; n <= 64; ++n) {
            const Bytes one = encoded(BusMessage{
                .type = kSignal, .serial = n, .path = "/a", .interface = "a.b", .member = "S"});
            batch.insert(batch.end(), one.begin(), one.end());
        }
        std::atomic<bool> stop{false};
        std::atomic<bool> floodEnded{false};
        std::thread flooder([&] {
            const auto giveUp = std::chrono::steady_clock::now() + 30s;
            while (!stop && std::chrono::steady_clock::now() < giveUp) {
                pollfd pfd{pair.theirs, POLLOUT, 0};
                if (::poll(&pfd, 1, 50) > 0 &&
                    ::send(pair.theirs, batch.data(), batch.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
            floodEnded = true;
        });
        std::optional<BusMessage> reply;
        if (budgeted) {
            const BusBudget budget(bus, 300'000'000);
            reply = bus.call("a.b", "/x", "a.b", "M");
        } else {
            reply = bus.call("a.b", "/x", "a.b", "M");
        }
        const bool stillFlooding = !floodEnded;
        stop = true;
        flooder.join();
        EXPECT_FALSE(reply);
        EXPECT_TRUE(stillFlooding) << "the call ended only with the flood";
    }
}

// A bus name: dot-separated elements of [A-Za-z0-9_-], none empty or starting with a digit,
// at least two, at most 255 bytes; as an interface name also without '-'.
bool validName(const std::string& name, bool interface) {
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.')
        return false;
    // Starts at one because each dot adds an element, so "a.b" counts as 2.
    std::size_t elements = 1;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.') {
            // Reading one character ahead stays inside the name, as a trailing dot was turned away
            // above.
            if (name[i + 1] == '.' || std::isdigit(static_cast<unsigned char>(name[i + 1])))
                return false;
            ++elements;
        } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' &&
                   (interface || c != '-')) {
            return false;
        }
    }
    // The loop looks for digits only behind a dot, so the first element's start is checked here.
    return elements >= 2 && !std::isdigit(static_cast<unsigned char>(name[0]));
}

TEST(BusName, IsValidForEveryPid) {
    // Zero and a negative number are included because the name must be valid for them too. The
    // interface form allows no '-', so -5 cannot simply be printed into the name, and an element
    // must not begin with the pid's digits.
    for (const std::int64_t pid : {std::int64_t{1}, std::int64_t{4242}, std::int64_t{2147483647},
                                   std::int64_t{0}, std::int64_t{-5}}) {
        SCOPED_TRACE(pid);
        const std::string name = busNameFor(pid);
        EXPECT_TRUE(validName(name, false)) << name;
        EXPECT_TRUE(validName(name + ".Probe", true)) << name;
    }
    EXPECT_NE(busNameFor(100), busNameFor(101));
    EXPECT_EQ(busName(), busNameFor(::getpid()));
}

// Runs each test once per kind of socket. The variable is set as a member, before the test body
// calls connect, which reads the address from it.
class PrivateBus : public ::testing::TestWithParam<test::BusSocket> {
protected:
    test::ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", test::privateBusAddress(GetParam())};
};

TEST_P(PrivateBus, ConnectsAndAsksTheDaemon) {
    SessionBus bus;
    ASSERT_TRUE(bus.connect());
    EXPECT_TRUE(bus.connected());
    EXPECT_EQ(bus.lastSerial(), 1u); // Hello

    EXPECT_TRUE(bus.nameHasOwner("org.freedesktop.DBus"));
    EXPECT_EQ(bus.lastSerial(), 2u);
    EXPECT_FALSE(bus.nameHasOwner("org.corvane.Nobody"));
    EXPECT_FALSE(bus.nameOwner("org.corvane.Nobody")); // the daemon answers with an ERROR

    const std::string name = busName();
    bus.requestName(name); // its NameAcquired signal arrives during the next call and is dropped
    EXPECT_TRUE(bus.nameHasOwner(name));
    SessionBus other;
    ASSERT_TRUE(other.connect());
    EXPECT_TRUE(other.nameHasOwner(name));
    const std::optional<std::string> owner = other.nameOwner(name);
    ASSERT_TRUE(owner);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // for the unique name that the daemon gives each connection.
    EXPECT_EQ(owner->rfind(":1.", 0), 0u);
    other.requestName(name); // taken: not queued, no error, nothing changes
    EXPECT_EQ(other.nameOwner(name), owner);
}

INSTANTIATE_TEST_SUITE_P(Sockets,
                         PrivateBus,
                         ::testing::Values(test::BusSocket::path, test::BusSocket::abstract),
                         [](const ::testing::TestParamInfo<test::BusSocket>& param) {
                             // The suffix becomes part of the test's name, as in
                             // Sockets/PrivateBus.ConnectsAndAsksTheDaemon/Path, and may hold only
                             // letters, digits and underscores.
                             return param.param == test::BusSocket::path ? "Path" : "Abstract";
                         });

TEST(SessionBusConnect, FailsWithoutADaemon) {
    test::TempDir dir;
    // In turn: a path where nothing exists, a path of 120 bytes that does not fit into a socket
    // address, an empty path, and a directory in place of a socket.
    for (const std::string& address : std::vector<std::string>{
             "unix:path=" + (dir / "none").string(), "unix:path=" + std::string(120, 'x'),
             "unix:path=", "unix:path=" + dir.path().string()}) {
        SCOPED_TRACE(address);
        test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);
        SessionBus bus;
        EXPECT_FALSE(bus.connect());
        EXPECT_FALSE(bus.connected());
    }
}

// The independent peer (python3-dbus) on the private bus.
class BusPeer : public ::testing::Test {
protected:
    // The peer's "ready" line is awaited before the bus connects, so that no test calls a name
    // nobody owns yet. Its mode selects how it behaves. A failed assertion returns from here only,
    // and the test body goes on.
    void start(const std::string& mode) {
        peer.emplace(
            std::vector<std::string>{"/usr/bin/python3", CORVANE_BUS_PEER, peerName, mode},
            std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + test::privateBusAddress()});
        const std::optional<std::string> line = peer->readLine(20s);
        ASSERT_EQ(line, std::optional<std::string>("ready")) << "the peer did not start";
        ASSERT_TRUE(bus.connect());
    }

    std::optional<BusMessage> echo(const std::string& text) {
        return bus.call(peerName, "/Test", "org.corvane.Test", "Echo", {stringArg(text)});
    }

    test::ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", test::privateBusAddress()};
    // The process id keeps test processes that run side by side from claiming the same name.
    const std::string peerName = "org.corvane.TestPeer.p" + std::to_string(::getpid());
    SessionBus bus;
    // Empty until start, as the mode is known only in the test body. Being the last member, it is
    // destroyed first, before the bus.
    std::optional<test::PipedChild> peer;
};

TEST_F(BusPeer, CallGetsTheAnswer) {
    start("answer");
    const std::optional<BusMessage> reply = echo("hello");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kMethodReturn);
    ASSERT_EQ(reply->args.size(), 1u);
    EXPECT_EQ(reply->args[0].text, "hello");
    EXPECT_EQ(reply->signature, "s");
    // The call went to the well-known name, but the reply carries the peer's unique name as its
    // sender.
    EXPECT_EQ(reply->sender.rfind(":1.", 0), 0u);
    EXPECT_TRUE(bus.takePendingCalls().empty());
}

TEST_F(BusPeer, CallWaitsPastACallASignalAndAnotherReply) {
    start("noisy");
    const std::optional<std::string> peerConnection = bus.nameOwner(peerName);
    ASSERT_TRUE(peerConnection);
    bus.acceptCallsFrom(*peerConnection); // the peer's Ping is to be kept
    // A first Echo sent by hand; the peer holds its answer back until the second arrives.
    BusMessage first{
        .type = kMethodCall,
        .serial = bus.nextSerial(),
        .path = "/Test",
        .interface = "org.corvane.Test",
        .member = "Echo",
        .destination = peerName,
        .args = {stringArg("one")},
    };
    ASSERT_TRUE(bus.send(first));
    const std::optional<BusMessage> reply = echo("two");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->replySerial, first.serial + 1);
    ASSERT_EQ(reply->args.size(), 1u);
    EXPECT_EQ(reply->args[0].text, "two");

    const std::vector<BusMessage> calls = bus.takePendingCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "Ping");
    EXPECT_EQ(calls[0].path, "/Client");
    ASSERT_EQ(calls[0].args.size(), 1u);
    EXPECT_EQ(calls[0].args[0].text, "ping");
}

TEST_F(BusPeer, ABigEndianMessageBetweenTwoCallsLeavesTheConnectionWorking) {
    start("big-endian");
    for (const char* text : {"one", "two", "three"}) {
        SCOPED_TRACE(text);
        const std::optional<BusMessage> reply = echo(text);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->args.size(), 1u);
        EXPECT_EQ(reply->args[0].text, text);
    }
    EXPECT_EQ(bus.inboxSize(), 0u);
    EXPECT_TRUE(bus.takePendingCalls().empty()); // the pings were passed over, never queued
}

TEST_F(BusPeer, CallGivesUpOnAPeerThatNeverAnswers) {
    start("silent");
    // A steady clock, so that a change of the system time cannot distort the measured wait. The
    // bound of 900 ms leaves some slack below the full second.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(echo("anyone?"));
    // The wait is one second without bytes, not a failure at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

} // namespace
} // namespace corvane

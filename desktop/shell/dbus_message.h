#pragma once

// The D-Bus wire format as the desktop program speaks it: little-endian messages with the
// standard header fields and bodies of booleans, 32-bit integers, strings and object paths.
// Pure byte work; the socket lives in session_bus.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane {

// Message types as they appear in byte 1 of a message.
inline constexpr std::uint8_t kMethodCall = 1;
inline constexpr std::uint8_t kMethodReturn = 2;
inline constexpr std::uint8_t kError = 3;
inline constexpr std::uint8_t kSignal = 4;

// The protocol's ceiling for a whole message; longer announced lengths are refused.
inline constexpr std::uint64_t kMaxMessageSize = std::uint64_t{1} << 27;

// How deep variants, arrays and structs may nest while a value is skipped. The protocol allows
// 32 array and 32 struct levels; a variant costs only three bytes, so without a bound a hostile
// message of 128 MiB could nest millions of them.
inline constexpr int kMaxNesting = 64;

// One body value.
struct BusArg {
    char type = 's';       // 'b', 'i', 'u', 's' or 'o'
    std::string text;      // the value of an 's' or 'o'
    std::int64_t number{}; // 'i' sign-extended, 'u' zero-extended, 'b' 0 or 1
};

struct BusMessage {
    std::uint8_t type = 0; // kMethodCall ... kSignal; other values are kept as received
    std::uint32_t serial = 0;
    std::uint32_t replySerial = 0; // 0: none
    std::string path;              // empty: absent (the same for every text field)
    std::string interface;
    std::string member;
    std::string errorName;
    std::string destination;
    std::string sender;    // filled on receipt only
    std::string signature; // filled on receipt; sending builds its own from args
    std::vector<BusArg> args;
};

inline BusArg stringArg(std::string text) {
    return BusArg{.type = 's', .text = std::move(text)};
}

inline BusArg uint32Arg(std::uint32_t value) {
    return BusArg{.type = 'u', .number = value};
}

// Pads buffer with zeros to a multiple of 4, then appends value little-endian.
void appendUint32(std::vector<std::uint8_t>& buffer, std::uint32_t value);

// Appends one header field (code, variant signature, value) at the next multiple of 8. type is
// 'u' (number), 'g' (text as a signature) or 's'/'o' (text).
void appendHeaderField(std::vector<std::uint8_t>& fields,
                       std::uint8_t code,
                       char type,
                       const std::string& text,
                       std::uint32_t number);

// The bytes of message as it goes on the wire, flags 0 and protocol version 1. False when the
// message cannot be written: an argument of another type, more than 255 arguments (the
// signature's limit) or a total above kMaxMessageSize.
bool encodeMessage(const BusMessage& message, std::vector<std::uint8_t>& out);

// A read cursor over received bytes. A read that would pass the end clears ok and yields 0 or
// an empty text; every position and length is compared in 64 bits, so a peer's length near
// 2^32 cannot wrap past the check.
class BusReader {
public:
    BusReader(const std::uint8_t* bytes, std::size_t length, std::size_t position = 0)
        : data(bytes),
          size(length),
          pos(position) {}

    bool ok() const { return good; }

    std::size_t position() const { return pos; }

    // Moves to the next multiple of n (counted from the start of data); the padding is not
    // read. Past the end clears ok.
    bool align(std::size_t n);
    std::uint8_t readByte();
    std::uint32_t readUint32(); // aligned to 4 first
    // A string or object path: aligned uint32 length, the bytes, a NUL.
    std::string readString();
    // One length byte, the characters, a NUL.
    std::string readSignature();
    // Skips the value whose type starts at signature[index] and moves index past that type.
    bool skipValue(const std::string& signature, std::size_t& index);

private:
    bool fail();
    bool need(std::uint64_t bytes) const;
    // length bytes and a NUL, all within the reader; else ok is cleared and the text is empty.
    std::string readText(std::uint64_t length);
    bool skipValue(const std::string& signature, std::size_t& index, int depth);

    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    bool good = true;
};

// What is known about the message at the front of received bytes.
enum class FrameCheck {
    needMore, // fewer than 16 bytes, or fewer than the announced total
    ready,    // the whole message is there: decodeMessage(first total bytes)
    skip,     // a whole big-endian message, which this client does not decode: drop total bytes
    refused,  // neither byte order, or an announced length above kMaxMessageSize
};

struct Frame {
    FrameCheck check = FrameCheck::needMore;
    std::size_t total = 16; // bytes the message needs (16 while the header is incomplete)
};

// The lengths are read in the message's own byte order, so a message this client cannot decode
// is still framed and can be passed over whole.
Frame frameMessage(std::span<const std::uint8_t> bytes);

// Decodes one complete little-endian message (bytes is exactly its frame's total). Malformed
// header fields or bodies end the reading of their section; what was read before is kept.
BusMessage decodeMessage(std::span<const std::uint8_t> bytes);

} // namespace corvane

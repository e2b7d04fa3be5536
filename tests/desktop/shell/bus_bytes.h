#pragma once

// Hand-written D-Bus messages for the encoder and decoder tests: byte tables spelled as hex and
// text pieces, and a builder for raw messages with header fields the encoder never writes.

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

using Bytes = std::vector<std::uint8_t>;

// Concatenates pieces: a piece starting with '#' is hex (blanks ignored), any other is text.
inline Bytes bytesOf(std::initializer_list<std::string> pieces) {
    Bytes out;
    for (const std::string& piece : pieces) {
        if (piece.empty() || piece[0] != '#') {
            out.insert(out.end(), piece.begin(), piece.end());
            continue;
        }
        std::string digits;
        for (const char c : piece.substr(1)) {
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits.push_back(c);
        }
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline void pad(Bytes& b, std::size_t n) {
    while (b.size() % n != 0)
        b.push_back(0);
}

inline void put32(Bytes& b, std::uint32_t v) {
    pad(b, 4);
    for (int s = 0; s < 32; s += 8)
        b.push_back(static_cast<std::uint8_t>(v >> s));
}

// A header field whose value bytes the caller gives (already aligned relative to the field
// buffer, which starts at message offset 16).
inline void
field(Bytes& fields, std::uint8_t code, const std::string& signature, const Bytes& value) {
    pad(fields, 8);
    fields.push_back(code);
    fields.push_back(static_cast<std::uint8_t>(signature.size()));
    fields.insert(fields.end(), signature.begin(), signature.end());
    fields.push_back(0);
    fields.insert(fields.end(), value.begin(), value.end());
}

// The value bytes of a string placed at offset 'at' of the field buffer.
inline Bytes stringValue(std::size_t at, const std::string& text) {
    Bytes b(at, 0);
    put32(b, static_cast<std::uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return Bytes(b.begin() + static_cast<long>(at), b.end());
}

// A whole message: fixed header, fields, padding to 8 and body.
inline Bytes rawMessage(std::uint8_t type,
                        std::uint32_t serial,
                        const Bytes& fields,
                        const Bytes& body,
                        char order = 'l') {
    Bytes m = {static_cast<std::uint8_t>(order), type, 0, 1};
    put32(m, static_cast<std::uint32_t>(body.size()));
    put32(m, serial);
    put32(m, static_cast<std::uint32_t>(fields.size()));
    m.insert(m.end(), fields.begin(), fields.end());
    pad(m, 8);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// message (little-endian, from the encoder) with its fixed header rewritten for the other byte
// order: the 'B' mark and the two lengths and the serial big-endian. Only the framing is
// converted, which is all a client that does not decode such messages reads.
inline Bytes bigEndianFraming(Bytes message) {
    message[0] = 'B';
    for (std::size_t at = 4; at < 16; at += 4) {
        std::swap(message[at], message[at + 3]);
        std::swap(message[at + 1], message[at + 2]);
    }
    return message;
}

} // namespace corvane::test

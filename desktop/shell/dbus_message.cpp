/*
 * Turns BusMessage values into little-endian D-Bus bytes and received bytes back into BusMessage
 * values. encodeMessage builds the body and the header fields in separate buffers and joins them
 * behind the fixed 16 bytes once the total is known. On receipt, frameMessage comes first: it
 * measures the message at the front of the bytes, and decodeMessage expects exactly that many. It
 * walks the header fields and then the body with one BusReader each, whose failure flag stays set,
 * so several reads can be checked together afterwards.
 */
#include "desktop/shell/dbus_message.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace corvane {

namespace {

constexpr std::size_t kFixedHeader = 16;
constexpr std::size_t kMaxSignature = 255;

// Header field codes.
constexpr std::uint8_t kFieldPath = 1;
constexpr std::uint8_t kFieldInterface = 2;
constexpr std::uint8_t kFieldMember = 3;
constexpr std::uint8_t kFieldErrorName = 4;
constexpr std::uint8_t kFieldReplySerial = 5;
constexpr std::uint8_t kFieldDestination = 6;
constexpr std::uint8_t kFieldSender = 7;
constexpr std::uint8_t kFieldSignature = 8;

// The smallest multiple of n that is not below value: 29 with n 8 gives 36 / 8 * 8 = 32.
constexpr std::uint64_t roundUp(std::uint64_t value, std::uint64_t n) {
    return (value + n - 1) / n * n;
}

void padTo(std::vector<std::uint8_t>& buffer, std::size_t n) {
    while (buffer.size() % n != 0)
        buffer.push_back(0);
}

void appendBytes(std::vector<std::uint8_t>& buffer, const std::string& text) {
    buffer.insert(buffer.end(), text.begin(), text.end());
}

std::uint32_t wordAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 |
           std::uint32_t{bytes[offset + 2]} << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

std::uint32_t bigEndianWordAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
           std::uint32_t{bytes[offset + 2]} << 8 | std::uint32_t{bytes[offset + 3]};
}

// strchr also finds the terminating NUL of its list, so a NUL character needs its own test.
bool isBasicType(char c) {
    return std::strchr("ybnqiuxtdhsogv", c) != nullptr && c != '\0';
}

// The index just past the complete type that starts at signature[index]; npos when the
// signature ends inside it, holds an unknown character or nests deeper than kMaxNesting.
std::size_t completeTypeEnd(const std::string& signature, std::size_t index, int depth) {
    if (depth > kMaxNesting || index >= signature.size())
        return std::string::npos;
    const char c = signature[index];
    // An array type ends where its element type ends: for a{sv} from index 0 the result is 5.
    if (c == 'a')
        return completeTypeEnd(signature, index + 1, depth + 1);
    if (c == '(' || c == '{') {
        const char close = c == '(' ? ')' : '}';
        std::size_t i = index + 1;
        while (i < signature.size() && signature[i] != close) {
            i = completeTypeEnd(signature, i, depth + 1);
            if (i == std::string::npos)
                return i;
        }
        return i < signature.size() ? i + 1 : std::string::npos;
    }
    return isBasicType(c) ? index + 1 : std::string::npos;
}

} // namespace

void appendUint32(std::vector<std::uint8_t>& buffer, std::uint32_t value) {
    padTo(buffer, 4);
    for (int shift = 0; shift < 32; shift += 8)
        buffer.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A field is a struct and so starts at a multiple of 8; its value is a variant, which carries its
// own one-character signature (length 1, type, NUL). With the code these are four bytes, so the
// number or text length that follows needs no padding. A member "Ping" takes 4 + 4 + 4 + 1 = 13
// bytes, and the next field starts at offset 16.
void appendHeaderField(std::vector<std::uint8_t>& fields,
                       std::uint8_t code,
                       char type,
                       const std::string& text,
                       std::uint32_t number) {
    padTo(fields, 8);
    fields.push_back(code);
    fields.push_back(1);
    fields.push_back(static_cast<std::uint8_t>(type));
    fields.push_back(0);
    if (type == 'u') {
        appendUint32(fields, number);
    } else if (type == 'g') {
        // One length byte: callers keep signatures within kMaxSignature.
        const std::size_t length = std::min(text.size(), kMaxSignature);
        fields.push_back(static_cast<std::uint8_t>(length));
        fields.insert(fields.end(), text.begin(), text.begin() + static_cast<long>(length));
        fields.push_back(0);
    } else {
        appendUint32(fields, static_cast<std::uint32_t>(text.size()));
        appendBytes(fields, text);
        fields.push_back(0);
    }
}

// The checks that can refuse a message come before the first change to out, so a refused message
// leaves its contents as they were.
bool encodeMessage(const BusMessage& message, std::vector<std::uint8_t>& out) {
    // Built apart from the header, yet padded correctly: the body starts at a multiple of 8 in the
    // finished message, so offsets counted from its own start have the same alignment.
    std::vector<std::uint8_t> body;
    std::string signature;
    for (const BusArg& arg : message.args) {
        switch (arg.type) {
        case 'b':
            appendUint32(body, arg.number != 0 ? 1 : 0);
            break;
        case 'i':
        case 'u':
            // Keeps the low 32 bits, so an 'i' of -1 is written as four bytes of ff.
            appendUint32(body, static_cast<std::uint32_t>(arg.number));
            break;
        case 's':
        case 'o':
            if (arg.text.size() >= kMaxMessageSize)
                return false;
            appendUint32(body, static_cast<std::uint32_t>(arg.text.size()));
            appendBytes(body, arg.text);
            body.push_back(0);
            break;
        default:
            return false;
        }
        signature.push_back(arg.type);
    }
    if (signature.size() > kMaxSignature)
        return false;

    std::vector<std::uint8_t> fields;
    const auto textField = [&](std::uint8_t code, char type, const std::string& text) {
        if (!text.empty())
            appendHeaderField(fields, code, type, text, 0);
    };
    textField(kFieldPath, 'o', message.path);
    textField(kFieldInterface, 's', message.interface);
    textField(kFieldMember, 's', message.member);
    textField(kFieldErrorName, 's', message.errorName);
    if (message.replySerial != 0)
        appendHeaderField(fields, kFieldReplySerial, 'u', {}, message.replySerial);
    textField(kFieldDestination, 's', message.destination);
    textField(kFieldSignature, 'g', signature);

    // Fields of 13 bytes and a body of 7 give roundUp(29, 8) + 7 = 39.
    const std::uint64_t total = roundUp(kFixedHeader + fields.size(), 8) + body.size();
    if (total > kMaxMessageSize)
        return false;

    out.clear();
    out.reserve(static_cast<std::size_t>(total));
    out.push_back('l');
    out.push_back(message.type);
    out.push_back(0); // flags
    out.push_back(1); // protocol version
    appendUint32(out, static_cast<std::uint32_t>(body.size()));
    appendUint32(out, message.serial);
    // This length leaves out the padding before the body, which the receiver works out itself by
    // rounding up to 8.
    appendUint32(out, static_cast<std::uint32_t>(fields.size()));
    out.insert(out.end(), fields.begin(), fields.end());
    padTo(out, 8);
    out.insert(out.end(), body.begin(), body.end());
    return true;
}

bool BusReader::fail() {
    good = false;
    return false;
}

bool BusReader::need(std::uint64_t bytes) const {
    // pos is compared first so that size - pos cannot wrap below zero; comparing with what is left
    // avoids adding a received length to pos.
    return good && pos <= size && bytes <= std::uint64_t{size - pos};
}

bool BusReader::align(std::size_t n) {
    const std::uint64_t aligned = roundUp(pos, n);
    if (!good || aligned > size)
        return fail();
    pos = static_cast<std::size_t>(aligned);
    return true;
}

std::uint8_t BusReader::readByte() {
    if (!need(1)) {
        fail();
        return 0;
    }
    return data[pos++];
}

std::uint32_t BusReader::readUint32() {
    if (!align(4) || !need(4)) {
        fail();
        return 0;
    }
    const std::uint32_t value = wordAt({data + pos, 4}, 0);
    pos += 4;
    return value;
}

std::string BusReader::readText(std::uint64_t length) {
    // The text and its NUL must both fit.
    if (!need(length + 1)) {
        fail();
        return std::string();
    }
    std::string text(reinterpret_cast<const char*>(data + pos), static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length) + 1;
    return text;
}

std::string BusReader::readString() {
    // A failed length read gives 0 here, and readText then fails too because good is already
    // false, so the result is empty.
    return readText(readUint32());
}

std::string BusReader::readSignature() {
    return readText(readByte());
}

bool BusReader::skipValue(const std::string& signature, std::size_t& index) {
    return skipValue(signature, index, 0);
}

bool BusReader::skipValue(const std::string& signature, std::size_t& index, int depth) {
    if (depth > kMaxNesting)
        return fail();
    if (!good || index >= signature.size())
        return false;
    // Moves to the next multiple of boundary and then over width bytes, unread. Running past the
    // end clears ok for the one- and four-byte types only; the two- and eight-byte types, an
    // array's contents and a struct's alignment just give false.
    const auto jump = [&](std::size_t boundary, std::uint64_t width, bool clearsOk) {
        const std::uint64_t start = roundUp(pos, boundary);
        if (start > size || width > size - start)
            return clearsOk ? fail() : false;
        pos = static_cast<std::size_t>(start + width);
        return true;
    };
    const char type = signature[index];
    switch (type) {
    case 'y':
        ++index;
        return jump(1, 1, true);
    case 'n':
    case 'q':
        ++index;
        return jump(2, 2, false);
    case 'b':
    case 'h':
    case 'i':
    case 'u':
        ++index;
        return jump(4, 4, true);
    case 'x':
    case 't':
    case 'd':
        ++index;
        return jump(8, 8, false);
    case 's':
    case 'o':
        ++index;
        readString();
        return good;
    case 'g':
        ++index;
        readSignature();
        return good;
    case 'v': {
        ++index;
        const std::string inner = readSignature();
        if (!good)
            return false;
        std::size_t innerIndex = 0;
        // The nesting comes from the data here, not from the outer signature, so depth has to be
        // passed on; only the first complete type of inner is skipped.
        return skipValue(inner, innerIndex, depth + 1);
    }
    case 'a': {
        ++index;
        const std::uint64_t length = readUint32();
        // Finds the end of the element type without reading an element, so index can move past it
        // even when the array is empty. It also proves that signature[index] exists before it is
        // read below.
        const std::size_t elementEnd = completeTypeEnd(signature, index, depth + 1);
        if (!good || elementEnd == std::string::npos)
            return fail();
        const char element = signature[index];
        // Elements aligned to 8 can have padding between the array length and the first element,
        // which the length does not count. For one 't' in an array at position 0, the length 8
        // fills bytes 0 to 3, the element starts at 8 and the skip ends at 16.
        const bool wide = std::strchr("xtd({", element) != nullptr;
        if (!jump(wide ? 8 : 4, length, false))
            return false;
        index = elementEnd;
        return true;
    }
    case '(':
    case '{': {
        const char close = type == '(' ? ')' : '}';
        ++index;
        // A struct or dict entry starts at a multiple of 8 whatever its first member is; width 0
        // moves over the padding only.
        if (!jump(8, 0, false))
            return false;
        while (index < signature.size() && signature[index] != close) {
            if (!skipValue(signature, index, depth + 1))
                return false;
        }
        if (index < signature.size())
            ++index;
        return true;
    }
    default:
        return false;
    }
}

Frame frameMessage(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kFixedHeader)
        return {FrameCheck::needMore, kFixedHeader};
    const bool little = bytes[0] == 'l';
    if (!little && bytes[0] != 'B')
        return {FrameCheck::refused, kFixedHeader};
    const auto word = little ? wordAt : bigEndianWordAt;
    const std::uint64_t bodyLength = word(bytes, 4);
    const std::uint64_t fieldsLength = word(bytes, 12);
    // Both lengths can be near 2^32; the 64-bit sum cannot wrap to a small total that would pass
    // the check below.
    const std::uint64_t total = roundUp(kFixedHeader + fieldsLength, 8) + bodyLength;
    if (total > kMaxMessageSize)
        return {FrameCheck::refused, kFixedHeader};
    const auto length = static_cast<std::size_t>(total);
    if (bytes.size() < length)
        return {FrameCheck::needMore, length};
    return {little ? FrameCheck::ready : FrameCheck::skip, length};
}

BusMessage decodeMessage(std::span<const std::uint8_t> bytes) {
    BusMessage message;
    if (bytes.size() < kFixedHeader)
        return message;
    message.type = bytes[1];
    message.serial = wordAt(bytes, 8);
    const std::uint64_t fieldsEnd = kFixedHeader + std::uint64_t{wordAt(bytes, 12)};
    const std::uint64_t announcedHeader = roundUp(fieldsEnd, 8);
    // Kept within bytes, because the body length below subtracts it from bytes.size().
    const auto headerLength =
        static_cast<std::size_t>(std::min<std::uint64_t>(announcedHeader, bytes.size()));

    // The reader covers the message from byte 0 and merely starts at 16, so alignment is counted
    // from the start of the message.
    BusReader fields(bytes.data(), headerLength, kFixedHeader);
    while (fields.ok() && fields.position() < fieldsEnd) {
        fields.align(8);
        const std::uint8_t code = fields.readByte();
        const std::string type = fields.readSignature();
        if (!fields.ok())
            break;
        if (type == "u") {
            const std::uint32_t value = fields.readUint32();
            // A number under another code is still read, to reach the next field, and then
            // dropped.
            if (fields.ok() && code == kFieldReplySerial)
                message.replySerial = value;
        } else if (type == "g") {
            std::string value = fields.readSignature();
            if (fields.ok() && code == kFieldSignature)
                message.signature = std::move(value);
        } else if (type == "s" || type == "o") {
            std::string value = fields.readString();
            if (!fields.ok())
                break;
            switch (code) {
            case kFieldPath:
                message.path = std::move(value);
                break;
            case kFieldInterface:
                message.interface = std::move(value);
                break;
            case kFieldMember:
                message.member = std::move(value);
                break;
            case kFieldErrorName:
                message.errorName = std::move(value);
                break;
            case kFieldDestination:
                message.destination = std::move(value);
                break;
            case kFieldSender:
                message.sender = std::move(value);
                break;
            default:
                break;
            }
        } else {
            // A field of another type is passed over by its signature, so the fields after it can
            // still be read.
            std::size_t index = 0;
            if (!fields.skipValue(type, index))
                break;
        }
    }

    const std::size_t bodyLength =
        std::min<std::size_t>(wordAt(bytes, 4), bytes.size() - headerLength);
    BusReader body(bytes.data() + headerLength, bodyLength);
    // Arguments are read in signature order up to the first type not handled here, as the place of
    // later ones depends on its size; args can therefore be shorter than signature.
    for (const char type : message.signature) {
        if (type == 's' || type == 'o') {
            message.args.push_back(BusArg{.type = type, .text = body.readString()});
        } else if (type == 'i') {
            // Going through int32_t keeps the sign: the word fffffffe becomes -2, not 4294967294.
            const auto value = static_cast<std::int32_t>(body.readUint32());
            message.args.push_back(BusArg{.type = type, .number = value});
        } else if (type == 'u') {
            message.args.push_back(BusArg{.type = type, .number = body.readUint32()});
        } else if (type == 'b') {
            message.args.push_back(BusArg{.type = type, .number = body.readUint32() != 0});
        } else {
            break;
        }
        // A value that ran past the body is already in args, as 0 or an empty text, and is the
        // last one.
        if (!body.ok())
            break;
    }
    return message;
}

} // namespace corvane

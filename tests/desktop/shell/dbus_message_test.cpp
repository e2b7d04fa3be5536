/*
 * Checks the D-Bus message code from both sides: encoding against byte tables written by hand,
 * decoding back from the same tables, and framing, body reading and value skipping against input
 * that is cut short, oversized or malformed. encodeCases is the shared source, feeding the
 * encoder, decoder, framing and mutation tests, so a change to one row reaches several of them.
 * Bytes that should form one whole message go through decodeWhole, which frames them before
 * decoding.
 */
#include "desktop/shell/dbus_message.h"
#include "tests/desktop/shell/bus_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

using test::Bytes;
using test::bytesOf;

// The byte tables spell out the lengths of these two strings, 20 as 14000000 and 21 as 15000000,
// so they must change together.
const std::string kBus = "org.freedesktop.DBus";
const std::string kBusPath = "/org/freedesktop/DBus";

// The signature stays unset even when there are arguments. The tables expect a signature field all
// the same, which the encoder has to build from the argument types.
BusMessage busCall(std::uint32_t serial, const std::string& member, std::vector<BusArg> args) {
    return BusMessage{
        .type = kMethodCall,
        .serial = serial,
        .path = kBusPath,
        .interface = kBus,
        .member = member,
        .destination = kBus,
        .args = std::move(args),
    };
}

struct EncodeCase {
    const char* name;
    BusMessage message;
    Bytes expected;
};

// Written out by hand from the wire format: fixed header, each field at a multiple of 8, the
// header padded to 8, then the body with every value at its own alignment.
// One line per header field and body value.
// clang-format off
std::vector<EncodeCase> encodeCases() {
    // Hello shows how the counts come out. The path field takes 8 + 21 + 1 = 30 bytes padded to
    // 32, the interface 29 padded to 32, the member 14 padded to 16, and the destination 29 with
    // nothing after it. That makes 109, the 6d in the fixed header; the last three zeros bring the
    // header from 125 to 128 and are not counted. In the signal row the boolean holds 5 but goes
    // out as 1.
    return {
        {"Hello",
         busCall(1, "Hello", {}),
         bytesOf({"#6c010001 00000000 01000000 6d000000",
                  "#01016f00 15000000", kBusPath, "#00 0000",
                  "#02017300 14000000", kBus, "#00 000000",
                  "#03017300 05000000", "Hello", "#00 0000",
                  "#06017300 14000000", kBus, "#00",
                  "#000000"})},
        {"NameHasOwner",
         busCall(2, "NameHasOwner", {stringArg("org.kde.KWin")}),
         bytesOf({"#6c010001 11000000 02000000 7f000000",
                  "#01016f00 15000000", kBusPath, "#00 0000",
                  "#02017300 14000000", kBus, "#00 000000",
                  "#03017300 0c000000", "NameHasOwner", "#00 000000",
                  "#06017300 14000000", kBus, "#00 000000",
                  "#08016700 0173 00",
                  "#00",
                  "#0c000000", "org.kde.KWin", "#00"})},
        {"RequestName",
         busCall(3, "RequestName", {stringArg("org.corvane.Desktop"), uint32Arg(4)}),
         bytesOf({"#6c010001 1c000000 03000000 80000000",
                  "#01016f00 15000000", kBusPath, "#00 0000",
                  "#02017300 14000000", kBus, "#00 000000",
                  "#03017300 0b000000", "RequestName", "#00 00000000",
                  "#06017300 14000000", kBus, "#00 000000",
                  "#08016700 027375 00",
                  "#13000000", "org.corvane.Desktop", "#00",
                  "#04000000"})},
        {"method return",
         BusMessage{.type = kMethodReturn, .serial = 9, .replySerial = 7, .destination = ":1.42"},
         bytesOf({"#6c020001 00000000 09000000 16000000",
                  "#05017500 07000000",
                  "#06017300 05000000", ":1.42", "#00",
                  "#0000"})},
        {"signal",
         BusMessage{
             .type = kSignal,
             .serial = 4,
             .path = "/Probe",
             .interface = "org.corvane.Test",
             .member = "Changed",
             .args = {stringArg("on"), BusArg{.type = 'b', .number = 5},
                      BusArg{.type = 'i', .number = -2}},
         },
         bytesOf({"#6c040001 10000000 04000000 49000000",
                  "#01016f00 06000000", "/Probe", "#00 00",
                  "#02017300 10000000", "org.corvane.Test", "#00 00000000000000",
                  "#03017300 07000000", "Changed", "#00",
                  "#08016700 03736269 00",
                  "#00000000000000",
                  "#02000000", "on", "#00 00",
                  "#01000000",
                  "#feffffff"})},
    };
}

// clang-format on

TEST(EncodeMessage, WritesTheByteTables) {
    for (const EncodeCase& c : encodeCases()) {
        SCOPED_TRACE(c.name);
        Bytes out;
        ASSERT_TRUE(encodeMessage(c.message, out));
        EXPECT_EQ(out, c.expected);
    }
}

TEST(EncodeMessage, RefusesWhatTheWireCannotCarry) {
    BusMessage unknownType = busCall(1, "X", {BusArg{.type = 'd'}});
    // The signature holds one character per argument and its length is a single byte, so 256
    // arguments cannot be described. The 255 accepted below are the largest count that fits.
    BusMessage tooManyArgs = busCall(1, "X", std::vector<BusArg>(256, uint32Arg(1)));
    // The text alone is as long as a whole message may be, so its length word and the header push
    // it over the limit.
    BusMessage tooLong = busCall(1, "X", {stringArg(std::string(kMaxMessageSize, 'a'))});
    Bytes out;
    EXPECT_FALSE(encodeMessage(unknownType, out));
    EXPECT_FALSE(encodeMessage(tooManyArgs, out));
    EXPECT_FALSE(encodeMessage(tooLong, out));
    EXPECT_TRUE(encodeMessage(busCall(1, "X", std::vector<BusArg>(255, uint32Arg(1))), out));
}

// Decodes bytes that hold exactly one complete message.
BusMessage decodeWhole(const Bytes& bytes) {
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a message. Decoding therefore goes on after a framing failure.
    const Frame frame = frameMessage(bytes);
    EXPECT_EQ(frame.check, FrameCheck::ready);
    EXPECT_EQ(frame.total, bytes.size());
    return decodeMessage(bytes);
}

TEST(DecodeMessage, ReadsBackTheByteTables) {
    for (const EncodeCase& c : encodeCases()) {
        SCOPED_TRACE(c.name);
        const BusMessage m = decodeWhole(c.expected);
        EXPECT_EQ(m.type, c.message.type);
        EXPECT_EQ(m.serial, c.message.serial);
        EXPECT_EQ(m.replySerial, c.message.replySerial);
        EXPECT_EQ(m.path, c.message.path);
        EXPECT_EQ(m.interface, c.message.interface);
        EXPECT_EQ(m.member, c.message.member);
        EXPECT_EQ(m.destination, c.message.destination);
        ASSERT_EQ(m.args.size(), c.message.args.size());
        for (std::size_t i = 0; i < m.args.size(); ++i) {
            EXPECT_EQ(m.args[i].type, c.message.args[i].type);
            EXPECT_EQ(m.args[i].text, c.message.args[i].text);
            // A boolean loses its original number on the wire: the 5 in the signal row comes back
            // as 1.
            const std::int64_t expected = c.message.args[i].type == 'b'
                                              ? c.message.args[i].number != 0
                                              : c.message.args[i].number;
            EXPECT_EQ(m.args[i].number, expected);
        }
    }
}

// Builds a field with code 8 whose value is one length byte, the characters, and a zero that the
// length does not count. For "su" the value is 02 73 75 00.
Bytes signatureField(const std::string& signature) {
    Bytes value = {static_cast<std::uint8_t>(signature.size())};
    value.insert(value.end(), signature.begin(), signature.end());
    value.push_back(0);
    Bytes fields;
    test::field(fields, 8, "g", value);
    return fields;
}

// The body is taken as it is, so the caller supplies the padding and may let it disagree with the
// signature, as several body rows do.
Bytes withSignature(const std::string& signature, const Bytes& body) {
    return test::rawMessage(kMethodReturn, 5, signatureField(signature), body);
}

Bytes u32(std::uint32_t v) {
    Bytes b;
    test::put32(b, v);
    return b;
}

// Separates two outcomes for a field the decoder cannot use. If its type tells where the value
// ends, the field is passed over and later ones still count. If the end cannot be found, reading
// stops there and what came before is kept.
TEST(DecodeMessage, HeaderFieldsTable) {
    using test::field;
    using test::stringValue;

    struct Case {
        const char* name;
        Bytes fields;
        std::string sender;
        std::uint32_t replySerial;
        std::string member;
    };

    const auto build =
        [](std::initializer_list<std::pair<std::uint8_t, std::pair<std::string, Bytes>>> list) {
            Bytes fields;
            for (const auto& [code, value] : list)
                field(fields, code, value.first, value.second);
            return fields;
        };
    // Two hundred signatures "v", one inside the other, and then a byte of 7. The data is well
    // formed to the end, so what stops the decoder is its depth limit and not a missing byte.
    Bytes deepVariant;
    for (int i = 0; i < 200; ++i)
        deepVariant.insert(deepVariant.end(), {1, 'v', 0});
    deepVariant.insert(deepVariant.end(), {1, 'y', 0, 7});
    const Case cases[] = {
        {"sender of type o still fills sender", build({{7, {"o", stringValue(0, ":1.9")}}}), ":1.9",
         0, ""},
        {"reply serial of type s is dropped",
         build({{5, {"s", stringValue(0, "7")}}, {3, {"s", stringValue(0, "M")}}}), "", 0, "M"},
        {"unix fds and an unknown code are dropped",
         build({{9, {"u", u32(3)}}, {200, {"s", stringValue(0, "x")}}, {5, {"u", u32(11)}}}), "",
         11, ""},
        {"a field of a container type is skipped",
         build({{100, {"a{sv}", Bytes{0, 0, 0, 0}}}, {3, {"s", stringValue(0, "After")}}}), "", 0,
         "After"},
        {"an unknown type character stops the fields",
         build({{3, {"s", stringValue(0, "Before")}},
                {100, {"z", Bytes{1, 2, 3, 4}}},
                {7, {"s", stringValue(0, ":1.1")}}}),
         "", 0, "Before"},
        {"a string length past the fields keeps the fields before it",
         build({{3, {"s", stringValue(0, "Kept")}}, {7, {"s", u32(0xfffffff0)}}}), "", 0, "Kept"},
        {"a variant nested past the limit stops the fields",
         build({{5, {"u", u32(2)}}, {100, {"v", deepVariant}}, {3, {"s", stringValue(0, "Late")}}}),
         "", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BusMessage m = decodeWhole(test::rawMessage(kSignal, 3, c.fields, {}));
        // Type and serial come from the fixed header, so they hold however early the reading of
        // the fields stops.
        EXPECT_EQ(m.type, kSignal);
        EXPECT_EQ(m.serial, 3u);
        EXPECT_EQ(m.sender, c.sender);
        EXPECT_EQ(m.replySerial, c.replySerial);
        EXPECT_EQ(m.member, c.member);
    }
}

TEST(DecodeMessage, BodyTable) {
    // The rows pin down how reading ends. The type d ends it with what was read so far, so "sd"
    // gives one argument and "ds" none. A string that announces 16 bytes where 6 remain is added
    // empty and ends it too, so the u after it is missing. An integer beyond the end is still
    // added, as 0.
    struct Case {
        const char* name;
        Bytes message;
        std::vector<BusArg> args;
    };

    // In the padding row the string ends at offset 6, so aa and bb fill the gap up to the integer
    // at offset 8, where four-byte values align.
    const Case cases[] = {
        {"sd gives only the string",
         withSignature("sd", bytesOf({"#02000000", "hi", "#00 00", "#0000000000000000"})),
         {stringArg("hi")}},
        {"ds gives nothing", withSignature("ds", bytesOf({"#0000000000000000"})), {}},
        {"a boolean of 2 reads as 1",
         withSignature("b", u32(2)),
         {BusArg{.type = 'b', .number = 1}}},
        {"i is sign-extended, u zero-extended",
         withSignature("iu", bytesOf({"#ffffffff ffffffff"})),
         {BusArg{.type = 'i', .number = -1}, BusArg{.type = 'u', .number = 0xffffffff}}},
        {"object path",
         withSignature("o", bytesOf({"#02000000", "/a", "#00"})),
         {BusArg{.type = 'o', .text = "/a"}}},
        {"a string past the end is appended empty and stops the reading",
         withSignature("su", bytesOf({"#10000000", "short", "#00"})),
         {stringArg("")}},
        {"an integer past the end reads as 0",
         withSignature("ui", bytesOf({"#01000000"})),
         {uint32Arg(1), BusArg{.type = 'i', .number = 0}}},
        {"padding is skipped unread, whatever its bytes",
         withSignature("su", bytesOf({"#01000000", "a", "#00", "#aabb", "#07000000"})),
         {stringArg("a"), uint32Arg(7)}},
        {"no signature means no arguments", test::rawMessage(kMethodReturn, 1, {}, u32(5)), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BusMessage m = decodeWhole(c.message);
        ASSERT_EQ(m.args.size(), c.args.size());
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            EXPECT_EQ(m.args[i].type, c.args[i].type);
            EXPECT_EQ(m.args[i].text, c.args[i].text);
            EXPECT_EQ(m.args[i].number, c.args[i].number);
        }
    }
}

TEST(FrameMessage, NeedsTheWholeMessageAndRefusesWhatItCannotRead) {
    const Bytes hello = encodeCases()[0].expected;

    // While the fixed header is incomplete, total is 16, the bytes needed to learn the lengths.
    // After that it is the full length, even if the message is still cut short or will be skipped.
    // The refused rows expect 16 as well.
    struct Case {
        const char* name;
        Bytes bytes;
        FrameCheck check;
        std::size_t total;
    };

    const Bytes bigEndian = test::bigEndianFraming(hello);
    Bytes hugeBigEndian = bigEndian;
    hugeBigEndian[4] = 0x7f; // the high byte of its body length
    Bytes neitherOrder = hello;
    neitherOrder[0] = 'x';
    Bytes hugeBody = hello;
    // Added to the 128 bytes of header in 32 bits, 0xffffffff would wrap to 127 and look like a
    // short message, so the size must be checked without wrapping.
    hugeBody[4] = 0xff, hugeBody[5] = 0xff, hugeBody[6] = 0xff, hugeBody[7] = 0xff;
    Bytes hugeFields = hello;
    // Bytes 12 to 15 hold the length of the fields. Rounding 0xffffffff up to a multiple of 8 in
    // 32 bits would give 0.
    hugeFields[12] = 0xff, hugeFields[13] = 0xff, hugeFields[14] = 0xff, hugeFields[15] = 0xff;
    Bytes atLimit = test::rawMessage(kSignal, 1, {}, {});
    // With no fields the header is just the 16 fixed bytes, so this body length brings the total
    // to exactly the maximum. The body itself is never added.
    const std::uint32_t maxBody = static_cast<std::uint32_t>(kMaxMessageSize - 16);
    atLimit[4] = static_cast<std::uint8_t>(maxBody),
    atLimit[5] = static_cast<std::uint8_t>(maxBody >> 8);
    atLimit[6] = static_cast<std::uint8_t>(maxBody >> 16),
    atLimit[7] = static_cast<std::uint8_t>(maxBody >> 24);
    Bytes pastLimit = atLimit;
    // Adds to the low byte without a carry, which is one more in total as long as that byte is
    // below 0xff.
    pastLimit[4] += 1;
    Bytes twoMessages = hello;
    twoMessages.insert(twoMessages.end(), hello.begin(), hello.end());
    const Case cases[] = {
        {"empty", {}, FrameCheck::needMore, 16},
        {"part of the fixed header", Bytes(hello.begin(), hello.begin() + 15), FrameCheck::needMore,
         16},
        {"truncated", Bytes(hello.begin(), hello.end() - 1), FrameCheck::needMore, 128},
        {"whole", hello, FrameCheck::ready, 128},
        {"two in one buffer frames the first", twoMessages, FrameCheck::ready, 128},
        {"big-endian, read in its own order, is passed over whole", bigEndian, FrameCheck::skip,
         128},
        {"truncated big-endian", Bytes(bigEndian.begin(), bigEndian.end() - 1),
         FrameCheck::needMore, 128},
        {"big-endian body length past the maximum size", hugeBigEndian, FrameCheck::refused, 16},
        {"neither byte order", neitherOrder, FrameCheck::refused, 16},
        {"body length near 2^32", hugeBody, FrameCheck::refused, 16},
        {"field length near 2^32", hugeFields, FrameCheck::refused, 16},
        {"a body up to the maximum size waits for more", atLimit, FrameCheck::needMore,
         static_cast<std::size_t>(kMaxMessageSize)},
        {"one byte past the maximum size", pastLimit, FrameCheck::refused, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame frame = frameMessage(c.bytes);
        EXPECT_EQ(frame.check, c.check);
        EXPECT_EQ(frame.total, c.total);
    }
}

TEST(BusReader, SkipValueFollowsTheMarshallingRules) {
    // position is the reader's place in the data after the call and index the place in the
    // signature. In "axy" from 4, the length word takes bytes 4 to 7, the element starts at 8 and
    // ends at 16, and index 2 is left on the y. In "(yu)" from 1, the struct moves to 8, the byte
    // takes one, and the integer moves to 12 and ends at 16.
    struct Case {
        const char* name;
        std::string signature;
        std::size_t start; // reader position
        Bytes data;
        bool result;
        std::size_t position;
        std::size_t index;
        bool ok; // the reader's flag afterwards
    };

    // On an overrun the one- and four-byte types, strings, signatures and a cut array length
    // clear ok; the two- and eight-byte types, an array's contents and a struct's alignment only
    // give false.
    const Case cases[] = {
        {"byte", "y", 1, Bytes(4, 0), true, 2, 1, true},
        {"byte past the end", "y", 4, Bytes(4, 0), false, 4, 1, false},
        {"int16 aligns to 2", "n", 1, Bytes(4, 0), true, 4, 1, true},
        {"int16 past the end", "q", 3, Bytes(4, 0), false, 3, 1, true},
        {"int32 past the end", "i", 1, Bytes(7, 0), false, 1, 1, false},
        {"int64 aligns to 8", "x", 4, Bytes(16, 0), true, 16, 1, true},
        {"int64 past the end", "x", 4, Bytes(15, 0), false, 4, 1, true},
        {"string", "s", 0, bytesOf({"#03000000", "abc", "#00"}), true, 8, 1, true},
        {"string past the end", "s", 0, bytesOf({"#04000000", "abc", "#00"}), false, 4, 1, false},
        {"variant of uint32", "v", 0, bytesOf({"#01 75 00 00", "#05000000"}), true, 8, 1, true},
        {"array of int64 aligns its elements to 8", "axy", 4,
         bytesOf({"#00000000", "#08000000", "#0102030405060708"}), true, 16, 2, true},
        {"array of dict entries", "a{sv}y", 0, bytesOf({"#00000000 00000000"}), true, 8, 5, true},
        {"array length past the end", "ay", 0, bytesOf({"#ff000000", "#00"}), false, 4, 1, true},
        {"array length word cut", "ay", 0, bytesOf({"#ff0000"}), false, 0, 1, false},
        {"array of an incomplete type", "a(", 0, bytesOf({"#00000000"}), false, 4, 1, false},
        {"struct", "(yu)", 1, bytesOf({"#00000000 00000000", "#07 000000", "#09000000"}), true, 16,
         4, true},
        {"struct without its closer ends with the signature", "(y", 0, Bytes(8, 0), true, 1, 2,
         true},
        {"struct aligned past the end", "(y)", 1, Bytes(4, 0), false, 1, 1, true},
        {"unknown type", "z", 0, Bytes(8, 0), false, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusReader reader(c.data.data(), c.data.size(), c.start);
        std::size_t index = 0;
        EXPECT_EQ(reader.skipValue(c.signature, index), c.result);
        // The position is not compared when the skip failed and cleared ok as well; the index is
        // compared in either case.
        if (c.result || c.ok) {
            EXPECT_EQ(reader.position(), c.position);
        }
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(reader.ok(), c.ok);
    }
}

TEST(BusReader, NestingBeyondTheLimitFailsWithoutRecursingFurther) {
    // Variants inside variants, each three bytes, far deeper than any real message.
    Bytes deep;
    for (int i = 0; i < 100000; ++i)
        deep.insert(deep.end(), {1, 'v', 0});
    deep.insert(deep.end(), {1, 'y', 0, 1});
    BusReader reader(deep.data(), deep.size());
    std::size_t index = 0;
    EXPECT_FALSE(reader.skipValue("v", index));
    EXPECT_FALSE(reader.ok());

    // Depth can come from the signature as well as from the data. The structs enclose a single
    // byte and 4096 zeros are plenty for it, so the failure cannot come from running out of data.
    const std::string structs = std::string(100, '(') + "y" + std::string(100, ')');
    Bytes zeros(4096, 0);
    BusReader structReader(zeros.data(), zeros.size());
    index = 0;
    EXPECT_FALSE(structReader.skipValue(structs, index));
}

// Random and mutated input must never make the decoder read outside its buffer or hang; the
// sanitizer build turns any such read into a failure.
TEST(DecodeMessage, SurvivesMutatedMessages) {
    std::vector<Bytes> seeds;
    for (const EncodeCase& c : encodeCases())
        seeds.push_back(c.expected);
    // The byte tables contain no container types, so this field of type a{sv} brings the skipping
    // of containers within reach of the mutations.
    Bytes container;
    test::field(container, 100, "a{sv}",
                bytesOf({"#10000000 00000000", "#01000000", "k", "#00", "#01 73 00 00", "#01000000",
                         "v", "#00"}));
    seeds.push_back(test::rawMessage(kSignal, 1, container, bytesOf({"#02000000", "hi", "#00"})));

    // The fixed seed repeats the same sequence on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(12345);
    // Uniform over 0 to n - 1. n must not be 0, because n - 1 would wrap round to the largest
    // size.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    std::size_t ready = 0;
    for (int round = 0; round < 200000; ++round) {
        Bytes bytes = seeds[pick(seeds.size())];
        const int edits = 1 + static_cast<int>(pick(4));
        // Case 3 can cut the buffer to nothing, after which pick would be called with 0, so the
        // remaining edits are dropped.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            switch (pick(5)) {
            case 0:
                bytes[pick(bytes.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1:
                bytes[pick(bytes.size())] = static_cast<std::uint8_t>(pick(256));
                break;
            case 2: { // a length-like word somewhere
                // Rounded down to a multiple of 4, where length words lie, for example from 14 to
                // 12.
                const std::size_t at = pick(bytes.size()) & ~std::size_t{3};
                // Half of the words are arbitrary and mostly far too large. The others stay below
                // 64 and have a chance of fitting, which lets the decoder get further.
                const std::uint32_t word = pick(2) ? static_cast<std::uint32_t>(rng())
                                                   : static_cast<std::uint32_t>(pick(64));
                // The last word may be incomplete: with 125 bytes and at 124, a single byte is
                // written.
                for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
                    bytes[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
                break;
            }
            case 3:
                bytes.resize(pick(bytes.size() + 1));
                break;
            default:
                bytes.insert(bytes.begin() + static_cast<long>(pick(bytes.size())),
                             static_cast<std::uint8_t>(pick(256)));
                break;
            }
        }
        const Frame frame = frameMessage(bytes);
        if (frame.check == FrameCheck::ready) {
            ++ready;
            const BusMessage m = decodeMessage({bytes.data(), frame.total});
            // An argument uses up a character of the signature, so there can never be more
            // arguments than characters.
            ASSERT_LE(m.args.size(), m.signature.size());
        }
        // Also decode buffers whose announced lengths do not match what is there.
        decodeMessage(bytes);
    }
    // Without this the loop could pass while testing little beyond refusals. The bound is 0.5% of
    // the rounds.
    EXPECT_GT(ready, 1000u) << "the mutations hardly ever produced a complete frame";
}

} // namespace
} // namespace corvane

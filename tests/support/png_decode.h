#pragma once

// A strict reader for the programs' PNG files (8-bit RGB, unfiltered rows), built on zlib only,
// that reports every deviation as a test failure. The test linking it links zlib.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::test {

inline std::uint32_t bigEndian(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> idat; // the zlib stream as stored
    std::vector<std::uint8_t> raw;  // the inflated scanlines
    std::vector<std::uint8_t> rgb;  // the pixels, filter bytes removed
    std::vector<std::string> chunkTypes;
};

// Checks every chunk CRC with zlib's crc32 and inflates the image data with zlib, which also
// verifies the Adler-32 of the stream.
inline DecodedPng decodePng(const std::vector<std::uint8_t>& file) {
    using Bytes = std::vector<std::uint8_t>;
    DecodedPng out;
    const Bytes signature = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
    EXPECT_TRUE(file.size() >= signature.size() &&
                std::equal(signature.begin(), signature.end(), file.begin()));
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = bigEndian(file, at);
        const std::string type(file.begin() + at + 4, file.begin() + at + 8);
        EXPECT_LE(at + 12 + length, file.size());
        const std::uint32_t crc = bigEndian(file, at + 8 + length);
        EXPECT_EQ(crc, ::crc32(0, file.data() + at + 4, length + 4)) << type;
        const Bytes data(file.begin() + at + 8, file.begin() + at + 8 + length);
        out.chunkTypes.push_back(type);
        if (type == "IHDR") {
            EXPECT_EQ(length, 13u);
            out.width = bigEndian(data, 0);
            out.height = bigEndian(data, 4);
            EXPECT_EQ(Bytes(data.begin() + 8, data.end()), (Bytes{8, 2, 0, 0, 0}));
        } else if (type == "IDAT") {
            out.idat.insert(out.idat.end(), data.begin(), data.end());
        }
        at += 12 + length;
    }
    EXPECT_EQ(at, file.size());

    const std::size_t rowBytes = 1 + std::size_t{out.width} * 3;
    out.raw.resize(rowBytes * out.height);
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = out.idat.data();
    z.avail_in = static_cast<uInt>(out.idat.size());
    z.next_out = out.raw.data();
    z.avail_out = static_cast<uInt>(out.raw.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_out, 0u);
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    for (std::size_t y = 0; y < out.height; ++y) {
        EXPECT_EQ(out.raw[y * rowBytes], 0) << "filter byte of row " << y;
        out.rgb.insert(out.rgb.end(), out.raw.begin() + y * rowBytes + 1,
                       out.raw.begin() + (y + 1) * rowBytes);
    }
    return out;
}

} // namespace corvane::test

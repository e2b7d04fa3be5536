/*
 * Checks the PNG encoder by taking its output apart again. testImage makes RGBA pixels, encodePng
 * or writePng turns them into a file, and decodePng must return the colours that rgbOf extracts,
 * since alpha is not stored. Because the pixel data is held in uncompressed zlib blocks, sizes and
 * offsets can be worked out exactly. The zlib checksums and the pngcheck program serve as judges
 * independent of the encoder.
 */
#include "cli/png_writer.h"
#include "tests/support/png_decode.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <sstream>
#include <thread>

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Decoded = test::DecodedPng;
using test::bigEndian;
using test::decodePng;

// Fills the pixels with a repeatable pattern; the i / 7 term keeps it from repeating every 256
// bytes, so misplaced data shows. Byte 8 is (1048 + 1) & 0xff = 25. The size is computed in size_t
// from the first factor on, so it does not wrap at 32 bits.
Bytes testImage(std::uint32_t width, std::uint32_t height) {
    Bytes rgba(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xff);
    }
    return rgba;
}

// Drops every fourth byte: {1,2,3,4,5,6,7,8} becomes {1,2,3,5,6,7}. The input length must be a
// multiple of 4, or the last copy would read past the end.
Bytes rgbOf(const Bytes& rgba) {
    Bytes rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
    }
    return rgb;
}

// A failure is recorded but does not stop the caller, which goes on with an empty file.
Bytes encodeOrFail(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
    std::string error;
    const std::optional<Bytes> file = encodePng(width, height, rgba, error);
    EXPECT_TRUE(file.has_value()) << error;
    return file.value_or(Bytes{});
}

void expectPngcheckAccepts(const std::filesystem::path& path) {
    const test::ProcessResult r = test::runCapture({"pngcheck", "-v", path.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(PngWriter, OnePixelImageHasTheExactByteLayout) {
    const Bytes file = encodeOrFail(1, 1, Bytes{0x12, 0x34, 0x56, 0x78});
    // One scanline: the filter byte 0, then red, green and blue without the alpha 0x78.
    const Bytes raw = {0x00, 0x12, 0x34, 0x56};
    const std::uint32_t adler = ::adler32(1, raw.data(), 4);
    // Two header bytes, 1 for the last block, the length 4 and its complement 0xfffb with the low
    // byte first, then the raw bytes. The Adler-32 sum follows with the high byte first.
    Bytes zlib = {0x78, 0x01, 0x01, 0x04, 0x00, 0xfb, 0xff, 0x00, 0x12, 0x34, 0x56};
    zlib.insert(zlib.end(),
                {static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                 static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)});
    // Signature, IHDR, 12 bytes of IDAT framing, its data of 2 + 5 + 4 + 4 = 15 bytes, and IEND.
    // IDAT therefore starts at 8 + 25 = 33 and its data at 41.
    ASSERT_EQ(file.size(), 8u + 25u + 12u + 15u + 12u);
    EXPECT_EQ(bigEndian(file, 33), 15u); // IDAT length
    EXPECT_EQ(Bytes(file.begin() + 41, file.begin() + 56), zlib);
    EXPECT_EQ(Bytes(file.end() - 12, file.end()),
              (Bytes{0, 0, 0, 0, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82}));
    const Decoded d = decodePng(file);
    EXPECT_EQ(d.chunkTypes, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(d.width, 1u);
    EXPECT_EQ(d.height, 1u);
    EXPECT_EQ(d.rgb, (Bytes{0x12, 0x34, 0x56}));
}

TEST(PngWriter, StoredBlocksSplitAt65535Bytes) {
    struct Case {
        std::uint32_t width, height;
        std::size_t blocks;
    };

    // Raw scanline bytes: 771 x (1 + 3 x 28) = 65535 and 256 x (1 + 3 x 85) = 65536.
    const Case cases[] = {{28, 771, 1}, {85, 256, 2}, {300, 400, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const Bytes rgba = testImage(c.width, c.height);
        const Bytes file = encodeOrFail(c.width, c.height, rgba);
        const Decoded d = decodePng(file);
        EXPECT_EQ(d.rgb, rgbOf(rgba));
        const std::size_t rawSize = d.raw.size();
        // Two header bytes, five per block, and four for the checksum. The 85x256 image gives 2 +
        // 10 + 65536 + 4 = 65552.
        EXPECT_EQ(d.idat.size(), 2 + 5 * c.blocks + rawSize + 4);
        // Walk the block headers: all full 65535-byte blocks but the last.
        std::size_t at = 2;
        for (std::size_t blk = 0; blk < c.blocks; ++blk) {
            const bool last = blk + 1 == c.blocks;
            // For 65536 raw bytes the second block holds the single byte left over, and its
            // complement field is 0xfffe.
            const std::size_t n = last ? rawSize - 65535 * blk : 65535;
            EXPECT_EQ(d.idat[at], last ? 1 : 0);
            EXPECT_EQ(d.idat[at + 1] | (d.idat[at + 2] << 8), static_cast<int>(n));
            EXPECT_EQ(d.idat[at + 3] | (d.idat[at + 4] << 8), static_cast<int>(~n & 0xffff));
            at += 5 + n;
        }
        EXPECT_EQ(at + 4, d.idat.size());
    }
}

TEST(PngWriter, WrittenFilesDecodeAndIgnoreAlpha) {
    test::TempDir dir;
    const Bytes rgba = testImage(37, 23);
    Bytes otherAlpha = rgba;
    for (std::size_t i = 3; i < otherAlpha.size(); i += 4) {
        // 255 - x differs from x for every byte value, so each pixel's alpha really changes while
        // the files must stay identical.
        otherAlpha[i] = static_cast<std::uint8_t>(255 - otherAlpha[i]);
    }
    std::string error;
    ASSERT_TRUE(writePng(dir / "a.png", 37, 23, rgba, error)) << error;
    ASSERT_TRUE(writePng(dir / "b.png", 37, 23, otherAlpha, error)) << error;
    const std::string a = test::readFile(dir / "a.png");
    EXPECT_EQ(a, test::readFile(dir / "b.png"));
    EXPECT_EQ(decodePng(Bytes(a.begin(), a.end())).rgb, rgbOf(rgba));
    expectPngcheckAccepts(dir / "a.png");

    // An existing longer file is replaced, not overwritten in part.
    test::writeFile(dir / "c.png", std::string(100000, 'x'));
    ASSERT_TRUE(writePng(dir / "c.png", 37, 23, rgba, error)) << error;
    EXPECT_EQ(test::readFile(dir / "c.png"), a);
}

TEST(PngWriter, ChunkHasLengthTypeDataAndCrc) {
    std::ostringstream stream;
    writePngChunk(stream, "IEND", {});
    writePngChunk(stream, "tEXt", {'a', 'b'});
    const std::string s = stream.str();
    const Bytes b(s.begin(), s.end());
    ASSERT_EQ(b.size(), 12u + 14u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 12),
              (Bytes{0, 0, 0, 0, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82}));
    EXPECT_EQ(bigEndian(b, 12), 2u);
    // The second chunk starts at 12, its type at 16 and its CRC at 22. The CRC covers the type and
    // data, 4 + 2 = 6 bytes, but not the length.
    EXPECT_EQ(bigEndian(b, 22), ::crc32(0, b.data() + 16, 6));
}

TEST(PngWriter, RefusedImagesAndFailedWritesAreReported) {
    test::TempDir dir;
    test::writeFile(dir / "file", "not a directory");

    struct Case {
        const char* what;
        std::filesystem::path path;
        std::uint32_t width, height;
        std::size_t bytes;
        const char* error;
    };

    // A 4x4 image needs 64 bytes, so 63 and 65 miss by one. 65536 x 65536 x 4 is 2^34, which would
    // wrap to 0 in 32 bits and wrongly match the empty data. /dev/full can be opened but refuses
    // every write, which reaches the later error.
    const Case cases[] = {
        {"zero width", dir / "w.png", 0, 4, 0, "at least 1"},
        {"zero height", dir / "h.png", 4, 0, 0, "at least 1"},
        {"short pixel data", dir / "s.png", 4, 4, 63, "does not match"},
        {"long pixel data", dir / "l.png", 4, 4, 65, "does not match"},
        {"64-bit size", dir / "big.png", 65536, 65536, 0, "does not match"},
        {"parent is a file", dir / "file" / "x.png", 2, 2, 16, "cannot open"},
        {"device full", "/dev/full", 64, 64, 64 * 64 * 4, "cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(writePng(c.path, c.width, c.height, Bytes(c.bytes, 7), error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(c.path.string()), std::string::npos) << error;
    }
    // Refused dimensions must be noticed before the file is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "w.png"));
}

TEST(PngWriter, ThreadsWritingAtOnceProduceValidFiles) {
    test::TempDir dir;
    const Bytes rgba = testImage(64, 48);
    std::vector<std::thread> threads;
    std::vector<std::string> errors(4);
    // The vectors get their full size before a thread starts, and each thread touches only its own
    // elements. char is used because vector<bool> packs several flags into one byte, and
    // neighbouring writes would then race.
    std::vector<char> ok(4, 0);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            ok[i] = writePng(dir / (std::to_string(i) + ".png"), 64, 48, rgba, errors[i]);
        });
    }
    // Results may be read only after every thread has been joined.
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ok[i]) << errors[i];
        const std::string s = test::readFile(dir / (std::to_string(i) + ".png"));
        EXPECT_EQ(decodePng(Bytes(s.begin(), s.end())).rgb, rgbOf(rgba));
    }
}

} // namespace
} // namespace corvane

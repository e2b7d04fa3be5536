/*
 * Turns an RGBA8 frame into a complete PNG file in memory and optionally writes it to disk.
 * encodePng drops alpha, puts a filter byte before each row, wraps the rows in a zlib stream of
 * stored blocks and frames the result as chunks through appendChunk. writePng encodes first and
 * opens the file only afterwards, so a refused image leaves an existing file untouched.
 * writePngChunk sends a single chunk to a stream with the same framing.
 */
#include "cli/png_writer.h"

#include <algorithm>
#include <array>
#include <fstream>

namespace corvane {

namespace {

// A PNG chunk length must stay below 2^31.
constexpr std::uint64_t kMaxChunkLength = 0x7fffffffu;
// A stored deflate block holds its length in 16 bits, so longer data has to be split.
constexpr std::uint64_t kMaxStoredBlock = 65535;

// Built once, on first use; a function-local static makes that safe when several threads
// write PNG files at the same time.
const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                // One step of bitwise division by the reflected CRC-32 polynomial, lowest bit
                // first; eight steps cover the byte n.
                c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// The register starts with all bits set and is inverted at the end, as PNG requires. Each byte
// selects the table entry that replaces eight single-bit steps.
std::uint32_t crc32(const std::uint8_t* bytes, std::size_t size) {
    const auto& table = crcTable();
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        c = table[(c ^ bytes[i]) & 0xffu] ^ (c >> 8);
    }
    return c ^ 0xffffffffu;
}

// PNG integers and the zlib checksum are stored with the highest byte first: 258 becomes 0, 0, 1,
// 2.
void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The CRC is taken over type and data in place in out, which spares a copy of the image data.
void appendChunk(std::vector<std::uint8_t>& out,
                 std::string_view type,
                 const std::vector<std::uint8_t>& data) {
    // The length counts the data alone, while the CRC below also covers the type. That is why
    // start is taken after the length is written.
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    appendBigEndian(out, crc32(out.data() + start, out.size() - start));
}

} // namespace

void writePngChunk(std::ostream& stream,
                   std::string_view type,
                   const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    appendChunk(out, type, data);
    stream.write(reinterpret_cast<const char*>(out.data()),
                 static_cast<std::streamsize>(out.size()));
}

std::optional<std::vector<std::uint8_t>> encodePng(std::uint32_t width,
                                                   std::uint32_t height,
                                                   const std::vector<std::uint8_t>& rgba,
                                                   std::string& error) {
    if (width == 0 || height == 0) {
        error = "png width and height must be at least 1";
        return std::nullopt;
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (rgba.size() != pixels * 4) {
        error = "png pixel data does not match the image size";
        return std::nullopt;
    }
    // Each row is one filter byte plus three bytes per pixel.
    const std::uint64_t rowBytes = 1 + std::uint64_t{width} * 3;
    const std::uint64_t rawSize = rowBytes * height;
    // Rounded up to whole blocks. A 100 x 300 image has rows of 301 bytes, so 90300 raw bytes and
    // 2 blocks.
    const std::uint64_t blocks = (rawSize + kMaxStoredBlock - 1) / kMaxStoredBlock;
    // Two header bytes, five bytes in front of each block, the raw data and a four-byte checksum:
    // 90316 for that example. Computing it up front refuses an oversized image before any buffer
    // is allocated.
    const std::uint64_t idatSize = 2 + 5 * blocks + rawSize + 4;
    if (idatSize > kMaxChunkLength) {
        error = "image too large for a png file";
        return std::nullopt;
    }

    std::vector<std::uint8_t> raw;
    raw.reserve(static_cast<std::size_t>(rawSize));
    for (std::uint64_t y = 0; y < height; ++y) {
        // Filter type 0 means the row's bytes are stored unchanged.
        raw.push_back(0);
        const std::uint8_t* row = rgba.data() + y * width * 4;
        for (std::uint64_t x = 0; x < width; ++x) {
            raw.insert(raw.end(), row + x * 4, row + x * 4 + 3);
        }
    }

    // Adler-32 over the unfiltered-size raw data, filter bytes included, as zlib demands. a starts
    // at 1, and both sums are kept below 65521, the largest prime under 65536.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }

    std::vector<std::uint8_t> zlib;
    zlib.reserve(static_cast<std::size_t>(idatSize));
    // The zlib header names deflate with a 32 KiB window and no preset dictionary; the two bytes
    // read as one number, 30721, must be divisible by 31.
    zlib.push_back(0x78);
    zlib.push_back(0x01);
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min<std::size_t>(kMaxStoredBlock, raw.size() - offset);
        const auto len = static_cast<std::uint16_t>(n);
        const auto nlen = static_cast<std::uint16_t>(~len);
        // The lowest bit marks the final block and the two type bits stay 0 for stored. The length
        // and its complement follow with the low byte first, unlike the PNG fields.
        zlib.push_back(offset + n == raw.size() ? 1 : 0);
        zlib.push_back(static_cast<std::uint8_t>(len & 0xffu));
        zlib.push_back(static_cast<std::uint8_t>(len >> 8));
        zlib.push_back(static_cast<std::uint8_t>(nlen & 0xffu));
        zlib.push_back(static_cast<std::uint8_t>(nlen >> 8));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                    raw.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    } while (offset < raw.size());
    // b fills the upper half and a the lower; both are below 65521, so the sum fits 32 bits.
    appendBigEndian(zlib, b * 65536 + a);

    std::vector<std::uint8_t> header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    // Eight bits per channel, colour type 2 (RGB), then the standard compression and filter
    // methods and no interlacing.
    header.insert(header.end(), {8, 2, 0, 0, 0});

    std::vector<std::uint8_t> file = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
    // Signature, the header chunk with 13 data bytes, the image chunk and the empty end chunk;
    // each chunk adds 12 bytes around its data.
    file.reserve(8 + 25 + 12 + zlib.size() + 12);
    appendChunk(file, "IHDR", header);
    appendChunk(file, "IDAT", zlib);
    appendChunk(file, "IEND", {});
    return file;
}

bool writePng(const std::filesystem::path& path,
              std::uint32_t width,
              std::uint32_t height,
              const std::vector<std::uint8_t>& rgba,
              std::string& error) {
    const std::optional<std::vector<std::uint8_t>> file = encodePng(width, height, rgba, error);
    if (!file) {
        error += ": " + path.string();
        return false;
    }
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    if (!stream.is_open()) {
        error = "cannot open for writing: " + path.string();
        return false;
    }
    stream.write(reinterpret_cast<const char*>(file->data()),
                 static_cast<std::streamsize>(file->size()));
    // Closing flushes what is still buffered, so the check after it also sees a write that fails
    // this late.
    stream.close();
    if (stream.fail()) {
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

} // namespace corvane

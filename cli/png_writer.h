// Writes RGBA8 frames as 8-bit RGB PNG files made of stored (uncompressed) deflate blocks, so
// the output is byte-for-byte predictable and needs no compression library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The whole file in memory; none (with the reason in error) when width or height is 0, rgba
// does not hold width x height x 4 bytes, or the image is too large for one PNG data chunk.
std::optional<std::vector<std::uint8_t>> encodePng(std::uint32_t width,
                                                   std::uint32_t height,
                                                   const std::vector<std::uint8_t>& rgba,
                                                   std::string& error);

// Encodes and writes the file, replacing it. False with the reason in error when the image is
// refused or the file cannot be opened or fully written.
bool writePng(const std::filesystem::path& path,
              std::uint32_t width,
              std::uint32_t height,
              const std::vector<std::uint8_t>& rgba,
              std::string& error);

// Appends one chunk: length, the 4-byte type, data, CRC-32 of type and data.
void writePngChunk(std::ostream& stream,
                   std::string_view type,
                   const std::vector<std::uint8_t>& data);

} // namespace corvane

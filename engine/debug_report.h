#pragma once

// The text lines of the debug report, computed from plain texel data.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::fg {

// Mean motion and the four most common horizontal motions of a flow image, in frame pixels.
// xy holds width x height texel pairs as the RG32F image stores them.
std::string flowLine(const std::string& name,
                     std::uint32_t width,
                     std::uint32_t height,
                     std::uint32_t frameWidth,
                     std::uint32_t frameHeight,
                     const std::vector<float>& xy);

// Minimum, maximum and mean of each channel over texels of `channels` values each.
std::string channelRangesLine(const std::string& name,
                              std::uint32_t width,
                              std::uint32_t height,
                              std::uint32_t channels,
                              const std::vector<float>& values);

std::string singleChannelLine(const std::string& name,
                              std::uint32_t width,
                              std::uint32_t height,
                              const std::vector<float>& values);

std::string profileLine(const std::string& label, double microseconds);

// IEEE 754 half precision to single, infinities and NaNs kept.
float halfToFloat(std::uint16_t half);

} // namespace corvane::fg

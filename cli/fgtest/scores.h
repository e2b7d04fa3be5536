// Frame quality scores (PSNR over red, green and blue) and the blend baseline, on tightly
// packed RGBA8 frames.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

using Frame = std::vector<std::uint8_t>;

// PSNR in dB of a against b; 99 for identical frames, 0 for empty ones. Throws
// std::invalid_argument when the frames differ in size.
double psnr(const Frame& a, const Frame& b);

// As psnr, over the pixels whose mask byte is not 0 (all pixels without a mask); 0 when no pixel
// is selected. Throws std::invalid_argument when the frames differ in size or the mask does not
// hold one byte per pixel.
double maskedPsnr(const Frame& a, const Frame& b, const std::vector<std::uint8_t>* mask);

// Every byte a * (1 - t) + b * t, rounded half up. Throws std::invalid_argument when the frames
// differ in size.
Frame blendFrames(const Frame& a, const Frame& b, double t);

} // namespace corvane

/*
 * Scores how close two frames are by averaging the squared byte differences and turning that mean
 * into decibels. psnr is maskedPsnr without a mask, so both share one loop and one conversion.
 * blendFrames mixes two frames byte by byte and relies on the same size check.
 */
#include "cli/fgtest/scores.h"

#include <cmath>
#include <stdexcept>

namespace corvane {

namespace {

void requireSameSize(const Frame& a, const Frame& b) {
    if (a.size() != b.size()) {
        throw std::invalid_argument("frames of different sizes cannot be compared");
    }
}

double psnrFromSum(double sum, std::uint64_t count) {
    const double mse = sum / static_cast<double>(count);
    // Identical frames have a mean error of 0, which the division below could not take.
    if (mse <= 1e-12) {
        return 99;
    }
    // 65025 is 255 squared, the largest squared error of a byte; a mean error of 650.25 gives 20
    // dB.
    return 10 * std::log10(65025 / mse);
}

} // namespace

double psnr(const Frame& a, const Frame& b) {
    return maskedPsnr(a, b, nullptr);
}

double maskedPsnr(const Frame& a, const Frame& b, const std::vector<std::uint8_t>* mask) {
    requireSameSize(a, b);
    const std::size_t pixels = a.size() / 4;
    if (mask != nullptr && mask->size() != pixels) {
        throw std::invalid_argument("edge mask does not match the frame size");
    }
    if (a.empty()) {
        return 0;
    }
    double sum = 0;
    std::uint64_t count = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        if (mask != nullptr && (*mask)[p] == 0) {
            continue;
        }
        for (std::size_t c = 0; c < 3; ++c) {
            const double d = static_cast<double>(a[p * 4 + c]) - static_cast<double>(b[p * 4 + c]);
            sum += d * d;
        }
        // Alpha is left out of the sum, so it must not count here either.
        count += 3;
    }
    if (count == 0) {
        return 0;
    }
    return psnrFromSum(sum, count);
}

Frame blendFrames(const Frame& a, const Frame& b, double t) {
    requireSameSize(a, b);
    Frame result(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Adding 0.5 before the truncating cast rounds: 10 and 13 at t = 0.5 give 11.5, stored as
        // 12.
        result[i] = static_cast<std::uint8_t>(static_cast<int>(b[i] * t + a[i] * (1 - t) + 0.5));
    }
    return result;
}

} // namespace corvane

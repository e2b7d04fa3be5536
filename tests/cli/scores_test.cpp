/*
 * Checks the frame scores and the plain blend on tiny hand-written RGBA frames, so that each
 * expected number can be worked out on paper. The cases cover which bytes count, how halves round,
 * and what happens with empty or unequal input.
 */
#include "cli/fgtest/scores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace corvane {
namespace {

// 99 stands for no colour difference; alpha is ignored. A frame without pixels scores 0 instead.
TEST(Psnr, IdenticalAlphaOnlyAndOneStepFrames) {
    const Frame a = {10, 20, 30, 255, 40, 50, 60, 255};
    Frame alphaOnly = a;
    alphaOnly[3] = 0;
    alphaOnly[7] = 17;
    Frame oneStep = a;
    oneStep[5] += 1;
    EXPECT_EQ(psnr(a, a), 99);
    EXPECT_EQ(psnr(a, alphaOnly), 99);
    // mse = 1/6 over the six colour values.
    EXPECT_NEAR(psnr(a, oneStep), 10 * std::log10(390150.0), 1e-9);
    EXPECT_NEAR(psnr(a, oneStep), 55.91, 0.005);
    EXPECT_EQ(psnr(Frame{}, Frame{}), 0);
}

TEST(MaskedPsnr, CountsOnlySelectedPixels) {
    const Frame a = {10, 20, 30, 255, 40, 50, 60, 255};
    Frame b = a;
    b[0] = 0; // pixel 0 differs by 10 in red
    const std::vector<std::uint8_t> none = {0, 0};
    const std::vector<std::uint8_t> second = {0, 1};
    const std::vector<std::uint8_t> first = {1, 0};
    // With no pixel selected the score is 0 even for equal frames.
    EXPECT_EQ(maskedPsnr(a, b, &none), 0);
    EXPECT_EQ(maskedPsnr(a, a, &none), 0);
    EXPECT_EQ(maskedPsnr(a, b, &second), 99);
    // The squared error 100 is averaged over the three colours of the one selected pixel, not over
    // both pixels.
    EXPECT_NEAR(maskedPsnr(a, b, &first), 10 * std::log10(65025 / (100.0 / 3)), 1e-9);
    EXPECT_DOUBLE_EQ(maskedPsnr(a, b, nullptr), psnr(a, b));
}

TEST(BlendFrames, WeightsByTimeAndRoundsHalfUp) {
    const Frame a = {0, 100, 255, 7};
    const Frame b = {255, 200, 0, 9};
    EXPECT_EQ(blendFrames(a, b, 0), a);
    EXPECT_EQ(blendFrames(a, b, 1), b);
    EXPECT_EQ(blendFrames(a, b, 0.5), (Frame{128, 150, 128, 8}));
    // Red is 63.75 and becomes 64, blue is 191.25 and becomes 191. Alpha is blended too: 7.5
    // becomes 8.
    EXPECT_EQ(blendFrames(a, b, 0.25), (Frame{64, 125, 191, 8}));
    EXPECT_TRUE(blendFrames(Frame{}, Frame{}, 0.5).empty());
}

TEST(Scores, RefuseFramesOfDifferentSizes) {
    const Frame small = {1, 2, 3, 255};
    const Frame large = {1, 2, 3, 255, 4, 5, 6, 255};
    // A mask has one entry per pixel, so two are needed for the large frame.
    const std::vector<std::uint8_t> shortMask = {1};
    EXPECT_THROW(psnr(small, large), std::invalid_argument);
    EXPECT_THROW(psnr(large, small), std::invalid_argument);
    EXPECT_THROW(maskedPsnr(large, small, nullptr), std::invalid_argument);
    EXPECT_THROW(maskedPsnr(large, large, &shortMask), std::invalid_argument);
    EXPECT_THROW(blendFrames(large, small, 0.5), std::invalid_argument);
    EXPECT_THROW(blendFrames(small, large, 0.5), std::invalid_argument);
}

} // namespace
} // namespace corvane

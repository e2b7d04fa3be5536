// The whole flow chain in the order the pass graph runs it (pyramids, coarse-to-fine search with
// propagation, smoothing, interpolation) on a textured frame moved by a known amount.

#include "engine/pass_graph.h"
#include "tests/engine/shader_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::test {
namespace {

constexpr VkFormat kFrame = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkFormat kLevel = fg::kPyramidFormat;
constexpr VkFormat kFlow = fg::kFlowFormat;
constexpr VkFormat kMask = fg::kStillMaskFormat;

// Value noise: random lattice values every `spacing` pixels, bilinearly interpolated, summed
// over three octaves so that every pyramid level keeps some texture. Defined everywhere, so
// moved copies of it are exact.
class Texture {
public:
    // Fills the lattice from a 32-bit linear congruential generator, so a given seed yields the
    // same texture on every run. The upper 24 bits divided by 2^24 convert to float exactly and
    // lie in [0, 1).
    explicit Texture(std::uint32_t seed) {
        std::uint32_t state = seed;
        for (float& value : lattice) {
            state = state * 1664525u + 1013904223u;
            value = static_cast<float>(state >> 8) / 16777216.0f;
        }
    }

    // The weights sum to 1, so the result stays in the range of the lattice values. Each octave
    // reads its own layer, which keeps the three patterns independent.
    float at(float x, float y) const {
        return 0.5f * octave(x, y, 16.0f, 0) + 0.3f * octave(x, y, 8.0f, 1) +
               0.2f * octave(x, y, 4.0f, 2);
    }

private:
    // Nodes per side of one layer. At the finest spacing of 4 pixels the pattern repeats after 512
    // pixels; the shifted 256 x 192 frames reach node 82 at most, so that octave does not repeat
    // within a frame.
    static constexpr int kSide = 128;

    float node(int i, int j, int layer) const {
        // Adding kSide before the second remainder handles negative indices, for which % gives a
        // negative result: -1 becomes 127.
        const int wrappedI = ((i % kSide) + kSide) % kSide;
        const int wrappedJ = ((j % kSide) + kSide) % kSide;
        return lattice[static_cast<std::size_t>((layer * kSide + wrappedJ) * kSide + wrappedI)];
    }

    float octave(float x, float y, float spacing, int layer) const {
        // The offset of 64 is a multiple of every spacing in use, so it moves the lattice by whole
        // cells: x = 8 at spacing 16 gives u = 4.5, halfway between nodes 4 and 5.
        const float u = (x + 64.0f) / spacing;
        const float v = (y + 64.0f) / spacing;
        // floor rounds down for negative coordinates too, where a plain cast would round towards
        // zero and push the fraction below 0.
        const int i = static_cast<int>(std::floor(u));
        const int j = static_cast<int>(std::floor(v));
        const float fu = u - static_cast<float>(i);
        const float fv = v - static_cast<float>(j);
        const float top = node(i, j, layer) * (1 - fu) + node(i + 1, j, layer) * fu;
        const float bottom = node(i, j + 1, layer) * (1 - fu) + node(i + 1, j + 1, layer) * fu;
        return top * (1 - fv) + bottom * fv;
    }

    float lattice[3 * kSide * kSide];
};

// Returns RGBA floats row by row, one texture per colour channel and alpha 1. The shift is
// subtracted from the sampling position, so the content moves by (+dx, +dy): with dx = 8, pixel 8
// shows what pixel 0 shows unshifted.
std::vector<float> frameAt(const Texture (&channels)[3], VkExtent2D size, float dx, float dy) {
    std::vector<float> values;
    for (std::uint32_t y = 0; y < size.height; ++y) {
        for (std::uint32_t x = 0; x < size.width; ++x) {
            for (const Texture& channel : channels)
                values.push_back(
                    channel.at(static_cast<float>(x) - dx, static_cast<float>(y) - dy));
            values.push_back(1.0f);
        }
    }
    return values;
}

// Rounds up, so a partial 4 x 4 block at the edge still gets a flow texel: 128 x 96 gives 32 x 24,
// and a width of 33 gives 9.
VkExtent2D quarter(VkExtent2D level) {
    return {(level.width + 3) >> 2, (level.height + 3) >> 2};
}

// Level 0 is the finest. The three levels of this test get 2, 2 and 1 passes.
int propagationCount(std::size_t level) {
    return level <= 1 ? 2 : (level == 2 ? 1 : 0);
}

// Takes a copy because nth_element reorders its input. The list must not be empty; with an even
// count the upper of the two middle values is returned, here index 192 of 384 samples.
float median(std::vector<float> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

TEST(FlowChain, FindsTheMotionAndInterpolatesTheMidpoint) {
    struct Case {
        float x, y; // frame pixels from the previous to the current frame
    };

    // The second motion puts the midpoint between pixels and needs sub-pixel flow at every
    // level.
    const Case cases[] = {{8.0f, -4.0f}, {-6.0f, 3.0f}};
    ShaderHarness harness(true); // synchronisation checks on for the whole chain
    for (const Case& motion : cases) {
        SCOPED_TRACE(std::to_string(motion.x) + ", " + std::to_string(motion.y));
        const VkExtent2D size{256, 192};
        const float shiftX = motion.x;
        const float shiftY = motion.y;
        const Texture channels[3] = {Texture(1), Texture(2), Texture(3)};
        const std::vector<float> previous = frameAt(channels, size, 0, 0);
        const std::vector<float> current = frameAt(channels, size, shiftX, shiftY);
        // Drawn from the texture at half the shift rather than mixed from the two frames, so it is
        // the exact answer to compare with: (-3, 1.5) for the second motion.
        const std::vector<float> midpoint = frameAt(channels, size, shiftX / 2, shiftY / 2);

        const int prevFrame = harness.image(kFrame, size.width, size.height, previous);
        const int curFrame = harness.image(kFrame, size.width, size.height, current);
        const std::vector<VkExtent2D> levels = fg::levelExtents(size, 1.0f, false);
        ASSERT_EQ(levels.size(), 3u); // 128 x 96, 64 x 48, 32 x 24

        // Pyramids of both frames.
        std::vector<int> pyramid[2];
        const int frames[2] = {prevFrame, curFrame};
        for (int p = 0; p < 2; ++p) {
            for (const VkExtent2D& level : levels)
                pyramid[p].push_back(harness.image(kLevel, level.width, level.height));
            harness.dispatch("flow.luma", {uniformArg(false), samplerArg(), sampledArg(frames[p]),
                                           storageArg(pyramid[p][0])});
            // Clearing the lowest bit makes two successive levels share an even-numbered source:
            // levels 1 and 2 both read level 0, and levels 3 and 4 would both read level 2. Level
            // 0 must therefore be written before this loop starts.
            for (std::size_t l = 1; l < levels.size(); ++l)
                harness.dispatch("flow.down", {samplerArg(), sampledArg(pyramid[p][(l - 1) & ~1u]),
                                               storageArg(pyramid[p][l])});
        }

        // Coarse to fine: search seeded by the coarser result, then ping-pong propagation.
        std::vector<int> result(levels.size());
        // Testing before the decrement lets the unsigned index run 2, 1, 0 and stop without
        // wrapping. The order matters because each level reads the result of the level above it.
        for (std::size_t l = levels.size(); l-- > 0;) {
            const VkExtent2D flowSize = quarter(levels[l]);
            int latest = harness.image(kFlow, flowSize.width, flowSize.height);
            int other = harness.image(kFlow, flowSize.width, flowSize.height);
            // The coarsest level has no coarser result, so its seed slot is bound to a null image.
            const ShaderArg seed =
                l + 1 < levels.size() ? sampledArg(result[l + 1]) : nullSampledArg();
            harness.dispatch("flow.search", {samplerArg(), sampledArg(pyramid[0][l]),
                                             sampledArg(pyramid[1][l]), seed, storageArg(latest)});
            // Each pass reads one image and writes the other; the swap then makes latest name the
            // newest result. With two passes the final flow is back in the image that the search
            // wrote.
            for (int i = 0; i < propagationCount(l); ++i) {
                harness.dispatch("flow.prop", {samplerArg(), sampledArg(pyramid[0][l]),
                                               sampledArg(pyramid[1][l]), sampledArg(latest),
                                               storageArg(other)});
                std::swap(latest, other);
            }
            result[l] = latest;
        }
        const VkExtent2D finest = quarter(levels[0]);
        const int smoothed = harness.image(kFlow, finest.width, finest.height);
        harness.dispatch("flow.smooth",
                         {samplerArg(), sampledArg(result[0]), storageArg(smoothed)});

        // The flow is the motion from the previous to the current frame in fractions of the size.
        const std::vector<float> flow = harness.read(smoothed);
        std::vector<float> xs, ys;
        // Skips 4 flow texels on each side. One texel spans 8 frame pixels here (256 / 32), so the
        // margin is 32 pixels, and 24 x 16 texels remain.
        for (std::uint32_t y = 4; y + 4 < finest.height; ++y) {
            for (std::uint32_t x = 4; x + 4 < finest.width; ++x) {
                // Two floats per texel. A motion of 8 pixels is stored as 8 / 256 = 0.03125, and
                // multiplying by the frame size turns it back into pixels.
                xs.push_back(flow[(y * finest.width + x) * 2] * static_cast<float>(size.width));
                ys.push_back(flow[(y * finest.width + x) * 2 + 1] *
                             static_cast<float>(size.height));
            }
        }
        EXPECT_NEAR(median(xs), shiftX, 0.5f);
        EXPECT_NEAR(median(ys), shiftY, 0.5f);

        const int zeroMask = harness.image(kMask, size.width, size.height);
        const int generated = harness.image(kFrame, size.width, size.height);
        // The coarsest level, but no higher than level 4; with three levels this is level 2, 32 x
        // 24.
        const std::size_t k = std::min<std::size_t>(levels.size() - 1, 4);
        harness.dispatch("flow.interp",
                         {uniformArg(false, 0.5f), samplerArg(), sampledArg(prevFrame),
                          sampledArg(curFrame), sampledArg(smoothed), sampledArg(pyramid[0][k]),
                          sampledArg(pyramid[1][k]), sampledArg(zeroMask), sampledArg(zeroMask),
                          storageArg(generated)});
        const std::vector<float> out = harness.read(generated);

        // Away from the borders, where content enters and leaves the frame.
        double interpolatedError = 0;
        double blendError = 0;
        // Adding the margin on the left avoids subtracting from an unsigned size. Rows 16 to 175
        // and columns 16 to 239 are compared, which matches the sample count used for the means
        // below.
        for (std::uint32_t y = 16; y + 16 < size.height; ++y) {
            for (std::uint32_t x = 16; x + 16 < size.width; ++x) {
                for (std::uint32_t c = 0; c < 3; ++c) {
                    const std::size_t i = (y * size.width + x) * 4 + c;
                    // The expected value is quantised to the frame format like the stored output,
                    // so that rounding to 8 bits is not counted as interpolation error.
                    const float truth = quantise(kFrame, midpoint[i]);
                    const float blend =
                        (quantise(kFrame, previous[i]) + quantise(kFrame, current[i])) / 2;
                    interpolatedError += std::fabs(out[i] - truth);
                    blendError += std::fabs(blend - truth);
                }
            }
        }
        const double samples = (size.width - 32.0) * (size.height - 32.0) * 3.0;
        interpolatedError /= samples;
        blendError /= samples;
        // The loop variable must stay a reference into cases: its distance from the start of the
        // array is the case index, which gives each motion its own property name.
        RecordProperty("interpolated_mean_error_" + std::to_string(&motion - cases),
                       std::to_string(interpolatedError));
        RecordProperty("blend_mean_error_" + std::to_string(&motion - cases),
                       std::to_string(blendError));
        // The plain average of both frames is the baseline: ignoring the motion must be at least
        // four times worse. The second limit is absolute, four 8-bit steps, so a large baseline
        // error cannot excuse a poor result.
        EXPECT_LT(interpolatedError, 0.25 * blendError)
            << "interpolated " << interpolatedError << ", blend " << blendError;
        EXPECT_LT(interpolatedError, 4.0 / 255);
    }
    // Checked once, after both motions, since they share the harness.
    EXPECT_EQ(harness.messages(), "");
}

} // namespace
} // namespace corvane::test

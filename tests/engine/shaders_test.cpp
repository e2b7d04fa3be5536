// Each compute shader in one dispatch on lavapipe, against fixtures whose result is known
// exactly or from a small reference computed here.

#include "engine/pass_graph.h"
#include "tests/engine/shader_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane::test {
namespace {

constexpr VkFormat kFrame = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkFormat kFrameExact = VK_FORMAT_R32G32B32A32_SFLOAT;
constexpr VkFormat kLevel = fg::kPyramidFormat;
constexpr VkFormat kFlow = fg::kFlowFormat;
constexpr VkFormat kMask = fg::kStillMaskFormat;

// Deterministic values in [0, 1).
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state(seed) {}

    float next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    }

private:
    std::uint32_t state;
};

std::vector<float> filled(std::uint32_t texels, std::vector<float> texel) {
    std::vector<float> values;
    for (std::uint32_t i = 0; i < texels; ++i)
        values.insert(values.end(), texel.begin(), texel.end());
    return values;
}

std::vector<float> noiseFrame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    Noise noise(seed);
    std::vector<float> values;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        for (int c = 0; c < 3; ++c)
            values.push_back(quantise(kFrame, noise.next()));
        values.push_back(1.0f);
    }
    return values;
}

// A two-channel level of white noise, and the same content moved by (dx, dy) level pixels: a
// larger field is cut at two offsets so both images hold real content up to their edges.
struct LevelPair {
    std::vector<float> previous;
    std::vector<float> current;
};

LevelPair shiftedLevels(std::uint32_t size, int dx, int dy, std::uint32_t seed) {
    const int margin = 8;
    const int field = static_cast<int>(size) + 2 * margin;
    Noise noise(seed);
    std::vector<float> source(static_cast<std::size_t>(field * field * 2));
    for (float& value : source)
        value = quantise(kLevel, noise.next());
    auto at = [&](int x, int y, int c) {
        return source[static_cast<std::size_t>(((y + margin) * field + (x + margin)) * 2 + c)];
    };
    LevelPair pair;
    for (int y = 0; y < static_cast<int>(size); ++y) {
        for (int x = 0; x < static_cast<int>(size); ++x) {
            for (int c = 0; c < 2; ++c) {
                pair.previous.push_back(at(x, y, c));
                pair.current.push_back(at(x - dx, y - dy, c));
            }
        }
    }
    return pair;
}

float texel(const std::vector<float>& values, VkExtent2D extent, int x, int y, int channel, int n) {
    x = std::clamp(x, 0, static_cast<int>(extent.width) - 1);
    y = std::clamp(y, 0, static_cast<int>(extent.height) - 1);
    return values[static_cast<std::size_t>((y * static_cast<int>(extent.width) + x) * n + channel)];
}

// ---- flow.luma ----

TEST(LumaShader, UniformAndPureRedFramesGiveTheirLumaAndColourDifferenceEverywhere) {
    struct Case {
        const char* name;
        float r, g, b;
        bool hdr;
        float luma, difference;
    };

    const float r200 = quantise(kFrame, 200.0f / 255.0f);
    const float g100 = quantise(kFrame, 100.0f / 255.0f);
    const float b50 = quantise(kFrame, 50.0f / 255.0f);
    const float y = 0.2126f * r200 + 0.7152f * g100 + 0.0722f * b50;
    const Case cases[] = {
        {"grey-brown", r200, g100, b50, false, y, r200 - b50},
        {"grey-brown hdr", r200, g100, b50, true, y / (1 + y), (r200 - b50) / (1 + r200)},
        {"red", 1, 0, 0, false, 0.2126f, 1.0f},
        {"red hdr", 1, 0, 0, true, 0.2126f / 1.2126f, 0.5f},
    };
    ShaderHarness harness;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The level is not a whole fraction of the frame, so edge reads clamp unevenly.
        const int frame = harness.image(kFrame, 21, 13, filled(21 * 13, {c.r, c.g, c.b, 1}));
        const int level = harness.image(kLevel, 9, 6);
        harness.dispatch("flow.luma",
                         {uniformArg(c.hdr), samplerArg(), sampledArg(frame), storageArg(level)});
        const std::vector<float> out = harness.read(level);
        for (std::size_t i = 0; i < out.size(); i += 2) {
            ASSERT_NEAR(out[i], c.luma, 1e-3) << "texel " << i / 2;
            ASSERT_NEAR(out[i + 1], c.difference, 1e-3) << "texel " << i / 2;
        }
    }
    EXPECT_EQ(harness.messages(), "");
}

TEST(LumaShader, HalvingTakesTheOneThreeThreeOneTentOfFrameTexels) {
    // At exactly half size the sixteen filtered reads land on texel centres 2p-1 .. 2p+2, so
    // the expected value is a plain weighted sum with clamped edges.
    ShaderHarness harness;
    const VkExtent2D size{16, 12};
    const std::vector<float> pixels = noiseFrame(size.width, size.height, 7);
    const int frame = harness.image(kFrame, size.width, size.height, pixels);
    const int level = harness.image(kLevel, 8, 6);
    harness.dispatch("flow.luma",
                     {uniformArg(false), samplerArg(), sampledArg(frame), storageArg(level)});
    const std::vector<float> out = harness.read(level);
    const float w[4] = {1, 3, 3, 1};
    for (int py = 0; py < 6; ++py) {
        for (int px = 0; px < 8; ++px) {
            float m[3] = {0, 0, 0};
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    for (int c = 0; c < 3; ++c)
                        m[c] += w[i] * w[j] *
                                texel(pixels, size, 2 * px - 1 + i, 2 * py - 1 + j, c, 4) / 64.0f;
                }
            }
            const float luma = 0.2126f * m[0] + 0.7152f * m[1] + 0.0722f * m[2];
            const std::size_t at = static_cast<std::size_t>((py * 8 + px) * 2);
            EXPECT_NEAR(out[at], luma, 1e-3) << px << "," << py;
            EXPECT_NEAR(out[at + 1], m[0] - m[2], 2e-3) << px << "," << py;
        }
    }
    EXPECT_EQ(harness.messages(), "");
}

// ---- flow.down ----

// The filter of the down shader on the host: every tap is the mean of the 2 x 2 source texels
// around a texel corner, clamped at the edges.
std::vector<float> referenceDown(const std::vector<float>& src, VkExtent2D from, VkExtent2D to) {
    const float ratioX = static_cast<float>(from.width) / static_cast<float>(to.width);
    const float ratioY = static_cast<float>(from.height) / static_cast<float>(to.height);
    const float r = std::max(ratioX, ratioY);
    const float v = std::max((r * r - 1.0f) * 0.4166667f - 0.25f, 0.3f);
    const int radius = static_cast<int>(std::ceil(1.1f * std::sqrt(v)));
    std::vector<float> out;
    for (int py = 0; py < static_cast<int>(to.height); ++py) {
        for (int px = 0; px < static_cast<int>(to.width); ++px) {
            const int baseX = static_cast<int>(std::floor((px + 0.5f) * ratioX + 0.5f));
            const int baseY = static_cast<int>(std::floor((py + 0.5f) * ratioY + 0.5f));
            double sum[2] = {0, 0};
            double weightSum = 0;
            for (int j = -radius; j <= radius; ++j) {
                for (int i = -radius; i <= radius; ++i) {
                    const double weight = std::exp(-2.0 * j * j / v) * std::exp(-2.0 * i * i / v);
                    const int cx = baseX + 2 * i;
                    const int cy = baseY + 2 * j;
                    for (int c = 0; c < 2; ++c) {
                        const double corner =
                            (texel(src, from, cx - 1, cy - 1, c, 2) +
                             texel(src, from, cx, cy - 1, c, 2) +
                             texel(src, from, cx - 1, cy, c, 2) + texel(src, from, cx, cy, c, 2)) /
                            4.0;
                        sum[c] += corner * weight;
                    }
                    weightSum += weight;
                }
            }
            out.push_back(static_cast<float>(sum[0] / weightSum));
            out.push_back(static_cast<float>(sum[1] / weightSum));
        }
    }
    return out;
}

TEST(DownShader, FilterRadiusFollowsTheSizeRatio) {
    struct Case {
        VkExtent2D from, to;
        int radius; // what the ratio must give: 5 x 5, 7 x 7 and again 5 x 5 taps
    };

    const Case cases[] = {
        {{32, 24}, {16, 12}, 2}, // ratio 2
        {{32, 24}, {8, 6}, 3},   // ratio 4
        {{24, 24}, {12, 8}, 2},  // 2 across, 3 down: the larger ratio decides
    };
    ShaderHarness harness;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from.width) + "x" + std::to_string(c.from.height) + " to " +
                     std::to_string(c.to.width) + "x" + std::to_string(c.to.height));
        const float r = std::max(static_cast<float>(c.from.width) / c.to.width,
                                 static_cast<float>(c.from.height) / c.to.height);
        const float v = std::max((r * r - 1.0f) * 0.4166667f - 0.25f, 0.3f);
        EXPECT_EQ(static_cast<int>(std::ceil(1.1f * std::sqrt(v))), c.radius);

        // Sparse bright texels: a radius one too small leaves exact zeros where taps are missing.
        Noise noise(11);
        std::vector<float> src(c.from.width * c.from.height * 2);
        for (float& value : src)
            value = noise.next() < 0.1f ? quantise(kLevel, noise.next()) : 0.0f;
        const int finer = harness.image(kLevel, c.from.width, c.from.height, src);
        const int level = harness.image(kLevel, c.to.width, c.to.height);
        harness.dispatch("flow.down", {samplerArg(), sampledArg(finer), storageArg(level)});
        const std::vector<float> out = harness.read(level);
        const std::vector<float> expected = referenceDown(src, c.from, c.to);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], expected[i], 1e-3f * std::fabs(expected[i]) + 1e-6f) << i;
    }
    EXPECT_EQ(harness.messages(), "");
}

// ---- flow.still ----

TEST(StillShader, CountsUnchangedFramesAndResetsOnChange) {
    const float exact = 0.005882353f; // the threshold itself counts as unchanged
    const float above = std::nextafter(exact, 1.0f);

    struct Case {
        const char* name;
        float previous[3], current[3];
        int count; // frames unchanged so far, in the previous mask
        int expected, hdrExpected;
    };

    const Case cases[] = {
        {"first frame after clearing", {0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}, 0, 1, 1},
        {"counting", {0.3f, 0.6f, 0.1f}, {0.3f, 0.6f, 0.1f}, 41, 42, 42},
        {"reaching 255", {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 254, 255, 255},
        {"saturated", {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 255, 255, 255},
        {"changed", {0.2f, 0.2f, 0.2f}, {0.2f, 0.2f + 2.0f / 255, 0.2f}, 255, 0, 0},
        {"exactly the threshold", {0, 0, 0}, {0, 0, exact}, 7, 8, 8},
        {"just above it", {0, 0, 0}, {above, 0, 0}, 7, 0, 8},
        // The bright pixel doubles the threshold in hdrMode.
        {"bright, 2.5 levels", {1, 1, 1.0f - 2.5f / 255}, {1, 1, 1}, 3, 0, 4},
    };
    const std::uint32_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<float> previous, current, mask;
    for (const Case& c : cases) {
        previous.insert(previous.end(), {c.previous[0], c.previous[1], c.previous[2], 1});
        current.insert(current.end(), {c.current[0], c.current[1], c.current[2], 1});
        mask.push_back(static_cast<float>(c.count) / 255.0f);
    }
    ShaderHarness harness;
    const int prevFrame = harness.image(kFrameExact, n, 1, previous);
    const int curFrame = harness.image(kFrameExact, n, 1, current);
    const int prevMask = harness.image(kMask, n, 1, mask);
    for (bool hdr : {false, true}) {
        SCOPED_TRACE(hdr ? "hdrMode" : "sdr");
        const int curMask = harness.image(kMask, n, 1);
        harness.dispatch("flow.still",
                         {uniformArg(hdr), samplerArg(), sampledArg(prevFrame),
                          sampledArg(curFrame), sampledArg(prevMask), storageArg(curMask)});
        const std::vector<float> out = harness.read(curMask);
        for (std::uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(std::lround(out[i] * 255.0f), hdr ? cases[i].hdrExpected : cases[i].expected)
                << cases[i].name;
        }
    }
    EXPECT_EQ(harness.messages(), "");
}

// ---- flow.smooth ----

TEST(SmoothShader, VectorMedianBreaksTiesInRowOrderAndKeepsTheCentreOnNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // a = (0, 0) and b = (6, 0) both cost 4 x 6 + 5 against c = (3, 4): an exact tie.
    struct Case {
        const char* name;
        float field[9][2];
        int x, y;
        float expected[2];
    };

    const Case cases[] = {
        {"tie, b first",
         {{6, 0}, {0, 0}, {0, 0}, {0, 0}, {3, 4}, {0, 0}, {6, 0}, {6, 0}, {6, 0}},
         1,
         1,
         {6, 0}},
        {"tie, a first",
         {{0, 0}, {6, 0}, {6, 0}, {6, 0}, {3, 4}, {6, 0}, {0, 0}, {0, 0}, {0, 0}},
         1,
         1,
         {0, 0}},
        {"outlier centre replaced",
         {{1, 1}, {1, 1}, {2, 1}, {1, 2}, {40, -9}, {1, 1}, {2, 2}, {1, 1}, {1, 1}},
         1,
         1,
         {1, 1}},
        {"every cost NaN",
         {{nan, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 7}, {1, 1}, {2, 2}, {3, 3}, {4, 4}},
         1,
         1,
         {7, 7}},
        // The corner's clamped window repeats the edge: eight (9, 9) against one zero. Zeros read
        // from outside the image would win instead.
        {"clamped corner",
         {{9, 9}, {9, 9}, {0, 0}, {9, 9}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
         0,
         0,
         {9, 9}},
    };
    ShaderHarness harness;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> values;
        for (const auto& v : c.field)
            values.insert(values.end(), {v[0], v[1]});
        const int flow = harness.image(kFlow, 3, 3, values);
        const int smoothed = harness.image(kFlow, 3, 3);
        harness.dispatch("flow.smooth", {samplerArg(), sampledArg(flow), storageArg(smoothed)});
        const std::vector<float> out = harness.read(smoothed);
        const std::size_t at = static_cast<std::size_t>((c.y * 3 + c.x) * 2);
        EXPECT_EQ(out[at], c.expected[0]);
        EXPECT_EQ(out[at + 1], c.expected[1]);
    }
    EXPECT_EQ(harness.messages(), "");
}

// ---- flow.search and flow.search.wide ----

constexpr std::uint32_t kLevelSize = 64;
constexpr std::uint32_t kFlowSize = kLevelSize / 4;

constexpr std::uint32_t kCoarserFlowSize = 8;

// Runs a search over a pair of 64 x 64 levels and returns the flow in level pixels. An empty
// coarser field is a null descriptor; otherwise it is 8 x 8, given in level pixels of this level.
std::vector<float> search(ShaderHarness& harness,
                          const char* pipeline,
                          const LevelPair& levels,
                          const std::vector<float>& coarser) {
    const int prev = harness.image(kLevel, kLevelSize, kLevelSize, levels.previous);
    const int cur = harness.image(kLevel, kLevelSize, kLevelSize, levels.current);
    const int out = harness.image(kFlow, kFlowSize, kFlowSize);
    ShaderArg seed = nullSampledArg();
    if (!coarser.empty()) {
        std::vector<float> normalised = coarser;
        for (float& value : normalised)
            value /= kLevelSize;
        seed = sampledArg(harness.image(kFlow, kCoarserFlowSize, kCoarserFlowSize, normalised));
    }
    harness.dispatch(pipeline,
                     {samplerArg(), sampledArg(prev), sampledArg(cur), seed, storageArg(out)});
    std::vector<float> flow = harness.read(out);
    for (float& value : flow)
        value *= kLevelSize;
    return flow;
}

// The same with a coarser flow of (seedX, seedY) everywhere, or none.
std::vector<float> search(ShaderHarness& harness,
                          const char* pipeline,
                          const LevelPair& levels,
                          bool withSeed,
                          float seedX = 0,
                          float seedY = 0) {
    return search(harness, pipeline, levels,
                  withSeed ? filled(kCoarserFlowSize * kCoarserFlowSize, {seedX, seedY})
                           : std::vector<float>{});
}

// Blocks whose sample window stays inside both levels for the shifts used here.
template <typename F>
void forInteriorBlocks(F&& check) {
    for (std::uint32_t y = 2; y + 2 < kFlowSize; ++y) {
        for (std::uint32_t x = 2; x + 2 < kFlowSize; ++x)
            check(x, y, static_cast<std::size_t>((y * kFlowSize + x) * 2));
    }
}

TEST(SearchShader, FindsAKnownShiftAtTheCoarsestLevel) {
    ShaderHarness harness;
    {
        SCOPED_TRACE("identical levels: zero is tried first and wins every tie");
        const std::vector<float> flow =
            search(harness, "flow.search", shiftedLevels(64, 0, 0, 3), false);
        for (float value : flow)
            ASSERT_EQ(value, 0.0f);
    }
    {
        SCOPED_TRACE("moved by (3, -2)");
        const std::vector<float> flow =
            search(harness, "flow.search", shiftedLevels(64, 3, -2, 3), false);
        forInteriorBlocks([&](std::uint32_t x, std::uint32_t y, std::size_t at) {
            EXPECT_EQ(flow[at], 3.0f) << x << "," << y;
            EXPECT_EQ(flow[at + 1], -2.0f) << x << "," << y;
        });
    }
    EXPECT_EQ(harness.messages(), "");
}

TEST(SearchShader, ASixPixelShiftNeedsTheSeed) {
    ShaderHarness harness;
    const LevelPair levels = shiftedLevels(64, 6, 0, 5);
    const std::vector<float> unseeded = search(harness, "flow.search", levels, false);
    const std::vector<float> seeded = search(harness, "flow.search", levels, true, 6, 0);
    forInteriorBlocks([&](std::uint32_t x, std::uint32_t y, std::size_t at) {
        EXPECT_LE(unseeded[at], 4.5f) << x << "," << y; // the open window ends at 4 + 0.5
        EXPECT_EQ(seeded[at], 6.0f) << x << "," << y;
        EXPECT_EQ(seeded[at + 1], 0.0f) << x << "," << y;
    });
    EXPECT_EQ(harness.messages(), "");
}

TEST(SearchShader, TheWideVariantRefinesThreePixelsAroundTheSeed) {
    ShaderHarness harness;
    const LevelPair levels = shiftedLevels(64, 3, -2, 9);
    const std::vector<float> narrow = search(harness, "flow.search", levels, true, 0, 0);
    const std::vector<float> wide = search(harness, "flow.search.wide", levels, true, 0, 0);
    forInteriorBlocks([&](std::uint32_t x, std::uint32_t y, std::size_t at) {
        EXPECT_LE(narrow[at], 1.5f) << x << "," << y;
        EXPECT_EQ(wide[at], 3.0f) << x << "," << y;
        EXPECT_EQ(wide[at + 1], -2.0f) << x << "," << y;
    });
    EXPECT_EQ(harness.messages(), "");
}

TEST(SearchShader, FlatBlocksKeepTheSeed) {
    // Uniform levels cost 0 for every candidate (and 0.02 where few samples remain), so only the
    // distance to the seed decides, border blocks included.
    ShaderHarness harness;
    LevelPair flat;
    flat.previous = filled(kLevelSize * kLevelSize, {0.5f, 0.125f});
    flat.current = flat.previous;
    const std::vector<float> flow = search(harness, "flow.search", flat, true, 2, 1);
    for (std::size_t i = 0; i < flow.size(); i += 2) {
        ASSERT_EQ(flow[i], 2.0f) << i / 2;
        ASSERT_EQ(flow[i + 1], 1.0f) << i / 2;
    }

    // A different seed in every coarser texel: block p must keep the one at p / 2, rescaled to
    // this level's pixels (both levels hold the same normalised vector).
    std::vector<float> coarser;
    for (std::uint32_t y = 0; y < kCoarserFlowSize; ++y) {
        for (std::uint32_t x = 0; x < kCoarserFlowSize; ++x)
            coarser.insert(coarser.end(), {static_cast<float>(x % 4) - 1.5f,
                                           static_cast<float>(y % 3) - 1.0f + 0.25f * (x / 4)});
    }
    const std::vector<float> varied = search(harness, "flow.search", flat, coarser);
    forInteriorBlocks([&](std::uint32_t x, std::uint32_t y, std::size_t at) {
        const std::size_t from = ((y / 2) * kCoarserFlowSize + x / 2) * 2;
        EXPECT_EQ(varied[at], coarser[from]) << x << "," << y;
        EXPECT_EQ(varied[at + 1], coarser[from + 1]) << x << "," << y;
    });
    EXPECT_EQ(harness.messages(), "");
}

// ---- flow.prop ----

// One propagation pass over levels moved by (2, 1), starting from field (level pixels).
std::vector<float> propagate(ShaderHarness& harness, const std::vector<float>& field) {
    const LevelPair levels = shiftedLevels(kLevelSize, 2, 1, 21);
    const int prev = harness.image(kLevel, kLevelSize, kLevelSize, levels.previous);
    const int cur = harness.image(kLevel, kLevelSize, kLevelSize, levels.current);
    std::vector<float> normalised = field;
    for (float& value : normalised)
        value /= kLevelSize;
    const int in = harness.image(kFlow, kFlowSize, kFlowSize, normalised);
    const int out = harness.image(kFlow, kFlowSize, kFlowSize);
    harness.dispatch("flow.prop", {samplerArg(), sampledArg(prev), sampledArg(cur), sampledArg(in),
                                   storageArg(out)});
    std::vector<float> flow = harness.read(out);
    for (float& value : flow)
        value *= kLevelSize;
    return flow;
}

TEST(PropShader, ReplacesWrongVectorsAndKeepsACorrectField) {
    auto at = [](int x, int y) { return static_cast<std::size_t>((y * 16 + x) * 2); };
    const std::vector<float> correct = filled(kFlowSize * kFlowSize, {2, 1});

    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> wrong; // texels set to (-3, 2) at the start
    };

    const Case cases[] = {
        {"uniform and correct", {}},
        {"a lone wrong vector", {{7, 7}}},
        // The middle texel's eight neighbours are wrong too; only the candidates four texels
        // away bring the right vector.
        {"a wrong 3 x 3 patch",
         {{7, 7}, {8, 7}, {9, 7}, {7, 8}, {8, 8}, {9, 8}, {7, 9}, {8, 9}, {9, 9}}},
    };
    ShaderHarness harness;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> field = correct;
        for (const auto& [x, y] : c.wrong) {
            field[at(x, y)] = -3;
            field[at(x, y) + 1] = 2;
        }
        const std::vector<float> out = propagate(harness, field);
        if (c.wrong.size() == 9) {
            EXPECT_EQ(out[at(8, 8)], 2.0f);
            EXPECT_EQ(out[at(8, 8) + 1], 1.0f);
            continue;
        }
        // Border blocks read clamped texels, so even the true shift costs more than 0 there.
        forInteriorBlocks([&](std::uint32_t x, std::uint32_t y, std::size_t i) {
            EXPECT_EQ(out[i], 2.0f) << x << "," << y;
            EXPECT_EQ(out[i + 1], 1.0f) << x << "," << y;
        });
    }
    EXPECT_EQ(harness.messages(), "");
}

// ---- flow.interp ----

struct InterpImages {
    int prevFrame, curFrame, flow, prevLuma, curLuma, curMask, prevMask, out;
};

constexpr std::uint32_t kFrameSize = 16;

// A 16 x 16 frame pair with uniform flow and uniform masks; the pyramid level is 8 x 8.
InterpImages interpImages(ShaderHarness& harness,
                          const std::vector<float>& previous,
                          const std::vector<float>& current,
                          std::vector<float> flow,
                          float prevLuma,
                          float curLuma,
                          const std::vector<float>& curMask,
                          const std::vector<float>& prevMask) {
    InterpImages images{};
    images.prevFrame = harness.image(kFrame, kFrameSize, kFrameSize, previous);
    images.curFrame = harness.image(kFrame, kFrameSize, kFrameSize, current);
    images.flow = harness.image(kFlow, 4, 4, filled(16, std::move(flow)));
    images.prevLuma = harness.image(kLevel, 8, 8, filled(64, {prevLuma, 0}));
    images.curLuma = harness.image(kLevel, 8, 8, filled(64, {curLuma, 0}));
    images.curMask = harness.image(kMask, kFrameSize, kFrameSize, curMask);
    images.prevMask = harness.image(kMask, kFrameSize, kFrameSize, prevMask);
    images.out = harness.image(kFrame, kFrameSize, kFrameSize);
    return images;
}

std::vector<float>
interpolate(ShaderHarness& harness, const InterpImages& images, float t, bool hdrMode = false) {
    harness.dispatch("flow.interp", {uniformArg(hdrMode, t), samplerArg(),
                                     sampledArg(images.prevFrame), sampledArg(images.curFrame),
                                     sampledArg(images.flow), sampledArg(images.prevLuma),
                                     sampledArg(images.curLuma), sampledArg(images.curMask),
                                     sampledArg(images.prevMask), storageArg(images.out)});
    return harness.read(images.out);
}

std::vector<float> blend(const std::vector<float>& a, const std::vector<float>& b, float t) {
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] = a[i] + (b[i] - a[i]) * t;
    return out;
}

const std::uint32_t kPixels = kFrameSize * kFrameSize;

TEST(InterpShader, ZeroFlowGivesThePreviousFrameAtZeroAndTheCurrentAtOne) {
    ShaderHarness harness;
    const std::vector<float> previous = noiseFrame(kFrameSize, kFrameSize, 1);
    const std::vector<float> current = noiseFrame(kFrameSize, kFrameSize, 2);
    const std::vector<float> clear(kPixels, 0.0f);
    const InterpImages images =
        interpImages(harness, previous, current, {0, 0}, 0.5f, 0.5f, clear, clear);
    for (float t : {0.0f, 1.0f, 0.25f}) {
        SCOPED_TRACE(t);
        const std::vector<float> out = interpolate(harness, images, t);
        const std::vector<float> expected = blend(previous, current, t);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], expected[i], 1.01f / 255) << i;
    }
    EXPECT_EQ(harness.messages(), "");
}

TEST(InterpShader, StillPixelsBlendInPlaceWhateverTheFlow) {
    ShaderHarness harness;
    const std::vector<float> previous = noiseFrame(kFrameSize, kFrameSize, 3);
    const std::vector<float> current = noiseFrame(kFrameSize, kFrameSize, 4);
    // Left half still for 3 frames, right half for 2 (not yet still).
    std::vector<float> curMask(kPixels);
    for (std::uint32_t i = 0; i < kPixels; ++i)
        curMask[i] = (i % kFrameSize) < kFrameSize / 2 ? 3.0f / 255 : 2.0f / 255;
    const std::vector<float> clear(kPixels, 0.0f);
    const InterpImages images =
        interpImages(harness, previous, current, {0.25f, 0.125f}, 0.5f, 0.5f, curMask, clear);
    const std::vector<float> out = interpolate(harness, images, 0.3f);
    const std::vector<float> inPlace = blend(previous, current, 0.3f);
    int movedPixels = 0;
    for (std::uint32_t p = 0; p < kPixels; ++p) {
        bool same = true;
        for (std::uint32_t c = 0; c < 4; ++c)
            same = same && std::fabs(out[p * 4 + c] - inPlace[p * 4 + c]) <= 1.01f / 255;
        if ((p % kFrameSize) < kFrameSize / 2)
            EXPECT_TRUE(same) << "still pixel " << p;
        else if (!same)
            ++movedPixels;
    }
    EXPECT_GT(movedPixels, static_cast<int>(kPixels / 2) * 3 / 4);
    EXPECT_EQ(harness.messages(), "");
}

TEST(InterpShader, AFadeIsNoMismatchButARealChangeBringsBackAPreviouslyStillPixel) {
    // The previous mask marks every pixel still, so a candidate costing more than 0.06 gives
    // way to the previous frame. Halving the brightness is explained by the gain.
    const float half = quantise(kFrame, 0.5f);
    // Blue down by 0.3: the summed channel error is about 0.32, the luma-weighted error of
    // hdrMode about 0.038, below the 0.05 that accepts the own vector.
    const float blue = quantise(kFrame, 0.7f);

    struct Case {
        const char* name;
        float current[3];
        bool hdrMode;
        bool expectBlend;
    };

    const Case cases[] = {
        {"fade to half", {half, half, half}, false, true},
        {"a different colour", {half, 1.0f, 0.0f}, false, false},
        {"less blue", {1.0f, 1.0f, blue}, false, false},
        {"less blue, hdrMode", {1.0f, 1.0f, blue}, true, true},
        {"a different colour, hdrMode", {half, 1.0f, 0.0f}, true, false},
    };
    ShaderHarness harness;
    const std::vector<float> previous = filled(kPixels, {1, 1, 1, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> current =
            filled(kPixels, {c.current[0], c.current[1], c.current[2], 1});
        const float curLuma =
            0.2126f * c.current[0] + 0.7152f * c.current[1] + 0.0722f * c.current[2];
        const InterpImages images = interpImages(harness, previous, current, {0, 0}, 1.0f, curLuma,
                                                 std::vector<float>(kPixels, 0.0f),
                                                 std::vector<float>(kPixels, 3.0f / 255));
        const std::vector<float> out = interpolate(harness, images, 0.5f, c.hdrMode);
        const std::vector<float> expected =
            c.expectBlend ? blend(previous, current, 0.5f) : previous;
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], expected[i], 1.01f / 255) << i;
    }
    EXPECT_EQ(harness.messages(), "");
}

TEST(InterpShader, SamplesOutsideTheFrameLeaveOnlyTheOtherSideOrNothing) {
    // Content moves 20 pixels to the right: f(x) before, f(x - 20) after, so the midpoint is
    // f(x - 10). Bands 20 pixels wide make any other pairing of pixels a clear mismatch.
    const std::uint32_t w = 64;
    const std::uint32_t h = 8;
    auto f = [](int x, int y, int c) {
        // Unsigned before multiplying: a signed overflow here let the compiler turn the frame
        // loops below into endless ones.
        std::uint32_t hash = static_cast<std::uint32_t>(x + 100) * 73856093u ^
                             static_cast<std::uint32_t>(y) * 19349663u ^
                             static_cast<std::uint32_t>(c) * 83492791u;
        hash = hash * 1664525u + 1013904223u;
        const float band = ((x + 100) / 20) % 2 ? 0.7f : 0.0f;
        return quantise(kFrame, band + 0.3f * static_cast<float>(hash >> 8) / 16777216.0f);
    };
    auto frame = [&](int dx) {
        std::vector<float> values;
        for (int y = 0; y < static_cast<int>(h); ++y) {
            for (int x = 0; x < static_cast<int>(w); ++x)
                values.insert(values.end(), {f(x - dx, y, 0), f(x - dx, y, 1), f(x - dx, y, 2), 1});
        }
        return values;
    };
    const std::vector<float> previous = frame(0);
    const std::vector<float> moved = frame(20);
    const std::vector<float> midpoint = frame(10);

    struct Case {
        const char* name;
        const std::vector<float>* current;
        float flow; // frame pixels
        const std::vector<float>* expected;
    };

    const Case cases[] = {
        // At the edges one sample of the true motion falls outside; the other side alone
        // gives the colour (cost 0.06), so the whole frame is the true midpoint.
        {"one side outside at the edges", &moved, 20.0f, &midpoint},
        // Both samples outside: the vector is unusable and the zero vector wins.
        {"both sides outside", &previous, 2.0f * w, &previous},
    };
    ShaderHarness harness;
    const std::vector<float> clear(w * h, 0.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int prevFrame = harness.image(kFrame, w, h, previous);
        const int curFrame = harness.image(kFrame, w, h, *c.current);
        const int flowField = harness.image(
            kFlow, w / 4, h / 4, filled(w / 4 * h / 4, {c.flow / static_cast<float>(w), 0}));
        const int luma = harness.image(kLevel, 8, 8, filled(64, {0.5f, 0}));
        const int mask = harness.image(kMask, w, h, clear);
        const int out = harness.image(kFrame, w, h);
        harness.dispatch("flow.interp",
                         {uniformArg(false, 0.5f), samplerArg(), sampledArg(prevFrame),
                          sampledArg(curFrame), sampledArg(flowField), sampledArg(luma),
                          sampledArg(luma), sampledArg(mask), sampledArg(mask), storageArg(out)});
        const std::vector<float> generated = harness.read(out);
        for (std::size_t i = 0; i < generated.size(); ++i)
            ASSERT_NEAR(generated[i], (*c.expected)[i], 0.5f / 255) << "x " << (i / 4) % w;
    }
    EXPECT_EQ(harness.messages(), "");
}

TEST(InterpShader, AMovingVectorTakesNoColourFromPixelsStillInTheCurrentFrame) {
    // Content moves 8 pixels to the right and brightens by 10 levels: the true vector costs
    // 30/255 (above 0.05, so the masks decide), the zero vector about 0.5 to 0.7 (bands of 8
    // pixels with a step of 0.2). The current mask marks everything still but a few columns;
    // for those pixels the true vector reads 4 pixels to each side.
    const std::uint32_t w = 64;
    const std::uint32_t h = 8;
    auto f = [](int x, int c) {
        const float band = ((x + 64) / 8) % 2 ? 51.0f / 255 : 0.0f;
        return static_cast<float>(60 + 20 * c + ((x * 7 + c * 3) % 5)) / 255.0f + band;
    };
    const float brighter = 10.0f / 255;
    std::vector<float> previous;
    std::vector<float> current;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (int x = 0; x < static_cast<int>(w); ++x) {
            previous.insert(previous.end(), {f(x, 0), f(x, 1), f(x, 2), 1});
            current.insert(current.end(), {f(x - 8, 0) + brighter, f(x - 8, 1) + brighter,
                                           f(x - 8, 2) + brighter, 1});
        }
    }
    auto colour = [](const std::vector<float>& frame, int x, int c) {
        return frame[static_cast<std::size_t>(x * 4 + c)]; // row 0
    };

    struct Case {
        const char* name;
        int firstMoving, lastMoving; // columns not still in the current mask
    };

    const Case cases[] = {
        // Both samples of the true vector land on still pixels: it costs 1, the zero vector wins.
        {"both sides still", 30, 33},
        // One sample on a still pixel: the other side alone gives the colour (cost 0.06).
        {"one side still", 28, 35},
    };
    ShaderHarness harness;
    const int prevFrame = harness.image(kFrame, w, h, previous);
    const int curFrame = harness.image(kFrame, w, h, current);
    const int flowField = harness.image(kFlow, w / 4, h / 4,
                                        filled(w / 4 * h / 4, {8.0f / static_cast<float>(w), 0}));
    const int luma = harness.image(kLevel, 8, 8, filled(64, {0.5f, 0})); // gain exactly 1
    const int prevMask = harness.image(kMask, w, h);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> curMaskValues(w * h, 3.0f / 255);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (int x = c.firstMoving; x <= c.lastMoving; ++x)
                curMaskValues[y * w + static_cast<std::uint32_t>(x)] = 0.0f;
        }
        const int curMask = harness.image(kMask, w, h, curMaskValues);
        const int out = harness.image(kFrame, w, h);
        harness.dispatch("flow.interp",
                         {uniformArg(false, 0.5f), samplerArg(), sampledArg(prevFrame),
                          sampledArg(curFrame), sampledArg(flowField), sampledArg(luma),
                          sampledArg(luma), sampledArg(curMask), sampledArg(prevMask),
                          storageArg(out)});
        const std::vector<float> generated = harness.read(out);
        for (int x = c.firstMoving; x <= c.lastMoving; ++x) {
            const bool aStill = x - 4 < c.firstMoving;
            const bool bStill = x + 4 > c.lastMoving;
            for (int ch = 0; ch < 4; ++ch) {
                float expected = 0;
                if (aStill && bStill)
                    expected = (colour(previous, x, ch) + colour(current, x, ch)) / 2;
                else if (aStill)
                    expected = colour(current, x + 4, ch);
                else
                    expected = colour(previous, x - 4, ch);
                EXPECT_NEAR(generated[static_cast<std::size_t>(x * 4 + ch)], expected, 1.01f / 255)
                    << "x " << x << " channel " << ch;
            }
        }
    }
    EXPECT_EQ(harness.messages(), "");
}

TEST(InterpShader, AnOcclusionExplainedWithoutAnyErrorTakesTheUncoveredBackground) {
    // A static striped background and a solid object moving 16 pixels to the right, with the
    // flow at full resolution. Just left of the object's midpoint position the previous frame
    // still shows the object and the current one the background: the object's motion matches
    // the previous colour exactly (error 0), so the pixel takes the current frame's background.
    const VkExtent2D size{256, 64};
    const int objectStart = 96; // in the previous frame; 16 further right in the current one
    const int objectWidth = 20;
    const float motion = 16.0f;
    auto background = [](int x) {
        const int cell = x / 8;
        return std::vector<float>{static_cast<float>((cell * 3) % 7) / 7.0f,
                                  static_cast<float>((cell * 5) % 11) / 11.0f, 0.5f, 1.0f};
    };
    auto frame = [&](int start) {
        std::vector<float> values;
        for (std::uint32_t y = 0; y < size.height; ++y) {
            for (int x = 0; x < static_cast<int>(size.width); ++x) {
                const bool object = x >= start && x < start + objectWidth;
                const std::vector<float> colour =
                    object ? std::vector<float>{1, 0, 1, 1} : background(x);
                for (float c : colour)
                    values.push_back(quantise(kFrame, c));
            }
        }
        return values;
    };
    const std::vector<float> previous = frame(objectStart);
    const std::vector<float> current = frame(objectStart + static_cast<int>(motion));
    std::vector<float> flow;
    for (std::uint32_t y = 0; y < size.height; ++y) {
        for (int x = 0; x < static_cast<int>(size.width); ++x) {
            const int start = objectStart + static_cast<int>(motion / 2);
            const bool object = x >= start && x < start + objectWidth;
            flow.push_back(object ? motion / static_cast<float>(size.width) : 0.0f);
            flow.push_back(0.0f);
        }
    }

    ShaderHarness harness;
    const int prevFrame = harness.image(kFrame, size.width, size.height, previous);
    const int curFrame = harness.image(kFrame, size.width, size.height, current);
    const int flowField = harness.image(kFlow, size.width, size.height, flow);
    const int luma = harness.image(kLevel, 8, 8, filled(64, {0.5f, 0})); // gain exactly 1
    const int mask = harness.image(kMask, size.width, size.height);
    const int out = harness.image(kFrame, size.width, size.height);
    harness.dispatch("flow.interp",
                     {uniformArg(false, 0.5f), samplerArg(), sampledArg(prevFrame),
                      sampledArg(curFrame), sampledArg(flowField), sampledArg(luma),
                      sampledArg(luma), sampledArg(mask), sampledArg(mask), storageArg(out)});
    const std::vector<float> generated = harness.read(out);
    for (int x = objectStart + 2; x < objectStart + 6; ++x) {
        const std::size_t at = static_cast<std::size_t>((32 * size.width + x) * 4);
        for (std::size_t c = 0; c < 4; ++c)
            EXPECT_EQ(generated[at + c], current[at + c]) << "x " << x << " channel " << c;
    }
    EXPECT_EQ(harness.messages(), "");
}

} // namespace
} // namespace corvane::test

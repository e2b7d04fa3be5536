/*
 * Checks the synthetic scenes from the bottom up: the noise and byte conversion, the colour of
 * single points, whole rendered frames, and the masks around moving edges. scenePixel is tested
 * twice, against colours written out as formulas and against itself one time step later, since
 * each test catches mistakes the other cannot see. The light of the fade scene depends on the
 * environment variable FGTEST_NOLIGHT, so the tests that rely on it fix its state with ScopedEnv.
 */
#include "cli/fgtest/scenes.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace corvane {
namespace {

// Independent transcription of the lattice hash, to check the corners of the noise.
double lattice(std::int32_t a, std::int32_t b) {
    // Converting to unsigned first makes negative coordinates wrap modulo 2^32 and keeps the
    // overflowing products well defined; signed arithmetic would not be.
    std::uint32_t h =
        static_cast<std::uint32_t>(a) * 374761393u + static_cast<std::uint32_t>(b) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    // The divisor is 2^32 - 1, so the result runs from 0 to 1 with both ends possible.
    return h / 4294967295.0;
}

// Gives the offset of the red byte, with rows stored one after another and four bytes to a pixel.
// In a frame 64 wide, pixel (57, 32) is at (32 * 64 + 57) * 4 = 8420. The cast widens the row
// before the multiplication.
std::size_t pixelIndex(const Scene& scene, std::uint32_t i, std::uint32_t j) {
    return (static_cast<std::size_t>(j) * scene.width + i) * 4;
}

TEST(ValueNoise, CornersAreLatticeValuesAndNegativeCoordinatesUseFloor) {
    // Both products are 0 and the mixing steps keep 0, so the hash at the origin is exactly 0.
    EXPECT_EQ(valueNoise(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(valueNoise(1, 0), lattice(1, 0));
    EXPECT_DOUBLE_EQ(valueNoise(7, -3), lattice(7, -3));
    EXPECT_DOUBLE_EQ(valueNoise(-5, -9), lattice(-5, -9));
    // Half-way between two corners the smooth weight is 0.5; truncation instead of floor would
    // pick the corners (0, 0) and (1, 0) here.
    EXPECT_DOUBLE_EQ(valueNoise(-0.5, 0), (lattice(-1, 0) + lattice(0, 0)) / 2);
    EXPECT_DOUBLE_EQ(valueNoise(-3, -0.5), (lattice(-3, -1) + lattice(-3, 0)) / 2);
    // Continuous across an integer line from the negative side.
    EXPECT_NEAR(valueNoise(-1e-9, 2), lattice(0, 2), 1e-6);
}

TEST(ChannelByte, ClampsAndRoundsHalfUp) {
    struct Case {
        double value;
        int byte;
    };

    // Scaling is by 255 and halves go up: 0.5 gives 127.5 and then 128, 0.1 gives 25.5 and then
    // 26.
    const Case cases[] = {{1.0, 255}, {1.5, 255}, {0.0, 0}, {-0.2, 0}, {0.5, 128}, {0.1, 26}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(channelByte(c.value), c.byte);
    }
}

// Finds the square by comparing two frames of a background that stands still, so no colour has to
// be known. It is 180 pixels wide and high, which puts its last column at 120 + 179 = 299 and its
// last row at 240 + 179 = 419.
TEST(RenderScene, SlideSquareCoversItsColumnsAndRowsAtTimeZero) {
    const Scene scene{"slide", 1280, 720};
    const std::vector<std::uint8_t> start = renderScene(scene, 0);
    // At t = 10 the square sits at x >= 360, so left of that only the t = 0 square differs.
    const std::vector<std::uint8_t> later = renderScene(scene, 10);
    ASSERT_EQ(start.size(), 1280u * 720u * 4u);
    // The minimums start above any pixel index, so if no pixel differs they stay at 9999 and the
    // checks below fail.
    std::uint32_t minI = 9999, maxI = 0, minJ = 9999, maxJ = 0;
    for (std::uint32_t j = 0; j < scene.height; ++j) {
        // Column 340 lies between the end of the first square at 299 and the start of the later
        // one at 360.
        for (std::uint32_t i = 0; i < 340; ++i) {
            const std::size_t p = pixelIndex(scene, i, j);
            EXPECT_EQ(start[p + 3], 255);
            if (start[p] != later[p] || start[p + 1] != later[p + 1] ||
                start[p + 2] != later[p + 2]) {
                minI = std::min(minI, i);
                maxI = std::max(maxI, i);
                minJ = std::min(minJ, j);
                maxJ = std::max(maxJ, j);
            }
        }
    }
    EXPECT_EQ(minI, 120u);
    EXPECT_EQ(maxI, 299u);
    EXPECT_EQ(minJ, 240u);
    EXPECT_EQ(maxJ, 419u);
}

// Names must match exactly: a capital letter gives no scene, and neither does "all". Such a frame
// still has its full size and opaque alpha.
TEST(RenderScene, UnknownNamesAreBlackWithAnEmptyEdgeMask) {
    for (const char* name : {"", "Slide", "all"}) {
        SCOPED_TRACE(name);
        const Scene scene{name, 70, 40};
        const std::vector<std::uint8_t> frame = renderScene(scene, 3.5);
        ASSERT_EQ(frame.size(), 70u * 40u * 4u);
        for (std::size_t p = 0; p < frame.size(); p += 4) {
            ASSERT_EQ(frame[p], 0);
            ASSERT_EQ(frame[p + 1], 0);
            ASSERT_EQ(frame[p + 2], 0);
            ASSERT_EQ(frame[p + 3], 255);
        }
        const std::vector<std::uint8_t> mask = sceneEdgeMask(scene, 3.5);
        ASSERT_EQ(mask.size(), 70u * 40u);
        EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), 70 * 40);
    }
}

TEST(RenderScene, RotateDiscOfASmallFrameHasRadiusFromTheCentre) {
    // 64 x 64: centre (32, 32), radius 25.6. Pixel 57 (centre 57.5) is inside, 58 outside.
    const Scene scene{"rotate", 64, 64};
    const std::vector<std::uint8_t> frame = renderScene(scene, 0);
    // Row 32 has its centre at 32.5, half a pixel below the disc's centre. Pixel 57 is then
    // hypot(25.5, 0.5), about 25.505, from the centre and just within 25.6. At t = 0 there is no
    // rotation, so the disc shows the texture shifted by 500 and the outside shows it unshifted at
    // 0.6 brightness.
    const Rgb inside = sceneTexture(57.5 + 500, 32.5 + 500);
    const Rgb outside = sceneTexture(58.5, 32.5);
    EXPECT_EQ(frame[pixelIndex(scene, 57, 32)], channelByte(inside.red));
    EXPECT_EQ(frame[pixelIndex(scene, 57, 32) + 2], channelByte(inside.blue));
    EXPECT_EQ(frame[pixelIndex(scene, 58, 32)], channelByte(outside.red * 0.6));
    EXPECT_EQ(frame[pixelIndex(scene, 58, 32) + 2], channelByte(outside.blue * 0.6));
}

TEST(ScenePixel, FadeLightDependsOnTheNoLightVariable) {
    const Scene scene{"fade", 320, 180};
    const Rgb tex = sceneTexture(40.5, 30.5);
    {
        // With the variable unset the light at t = 0 is sin(0) * 0.25 + 0.75, that is 0.75.
        test::ScopedEnv env("FGTEST_NOLIGHT", std::nullopt);
        const Rgb c = scenePixel(scene, 0, 40.5, 30.5, 160, 90);
        EXPECT_DOUBLE_EQ(c.red, tex.red * 0.75);
        EXPECT_DOUBLE_EQ(c.blue, tex.blue * 0.75);
    }
    {
        test::ScopedEnv env("FGTEST_NOLIGHT", "");
        const Rgb c = scenePixel(scene, 0, 40.5, 30.5, 160, 90);
        EXPECT_DOUBLE_EQ(c.red, tex.red);
        EXPECT_DOUBLE_EQ(c.green, tex.green);
        // renderScene samples at pixel centres, so pixel (40, 30) must equal the point (40.5,
        // 30.5) used above.
        const std::vector<std::uint8_t> frame = renderScene(scene, 0);
        EXPECT_EQ(frame[pixelIndex(scene, 40, 30)], channelByte(tex.red));
    }
}

// The colour rules of each scene at chosen points, written out from the scene definitions: the
// motion test below compares a scene only with itself, so it cannot see a wrong constant, a
// channel inverted or swapped the wrong way, or a pattern rule.
TEST(ScenePixel, ColourRulesOfEachSceneAtChosenPoints) {
    // The fade row below expects the light, so a variable inherited from the caller's environment
    // must not switch it off.
    test::ScopedEnv env("FGTEST_NOLIGHT", std::nullopt);
    const auto tex = [](double u, double v) { return sceneTexture(u, v); };
    const auto times = [](Rgb c, double f) { return Rgb{c.red * f, c.green * f, c.blue * f}; };
    // Two scenes reach this texture point: pan at t = 1 adds (18, 5) to (282.5, 195.5), and fade
    // at t = 2 adds (24, 8) to (276.5, 192.5).
    const Rgb lit = tex(300.5, 200.5);
    // The box's corner at t = 9 is (180, 270), so the point (200.5, 300.5) is (20.5, 30.5) inside
    // it, before the scale of 1.7 and the shift of 900.
    const Rgb fastBox = tex(20.5 * 1.7 + 900, 30.5 * 1.7);
    // Offsets from the box's corner: (900.5, 250.5) less (860, 230) at t = 10, and for the overlap
    // (720.5, 340.5) less (692, 326) at t = 22. Just the vertical one is scaled.
    const Rgb edgesBox = tex(40.5 + 3000, 20.5 * 0.8 + 700);
    const Rgb edgesOverlap = tex(28.5 + 3000, 14.5 * 0.8 + 700);
    const Rgb edgesDisc = tex(1.3 * 10.5 + 2000, 1.3 * 5.5 + 300);
    // The disc turns by 4 degrees for each unit of t, so this is 20 degrees in radians.
    const double a = 5 * 0.06981317007977311;
    // The ring value at distance 10, for the point (268, 342). At the centre the sine is 0 and the
    // value 0.5, which gives the constants of the row before it.
    const double v = std::sin(0.35 * 10) * 0.5 + 0.5;

    struct Case {
        const char* scene;
        double t, x, y;
        Rgb expected;
    };

    // HUD example at (40.5, 30.5): 13 mod 4 = 1, 30 mod 12 = 6 and 4 mod 7 = 4, so it is bright.
    // At y = 33.5 the second value is 9, at x = 25.5 the first is 0, and at x = 28.5 the third is
    // 3; each of these alone makes it dark. Fence example at t = 1, row 0: x = 13.5 gives fmod
    // 0.5, a post; x = 17.5 gives 4.5 and then 3.5 along the rail, a rail; x = 18.5 gives 5.5 and
    // then 4.5, so the texture shows.
    const Case cases[] = {
        // Background checker of 48-pixel cells: d = 0 in an even cell, 0.15 in an odd one.
        {"slide",
         0,
         10.5,
         10.5,
         {10.5 * 0.4 / 1280 + 0.25, 10.5 * 0.3 / 720 + 0.3 + std::sin(0.21 * 10.5) * 0.08,
          std::sin(0.17 * 10.5) * 0.08 + 0.45}},
        {"slide",
         0,
         60.5,
         10.5,
         {60.5 * 0.4 / 1280 + 0.25 + 0.15, 10.5 * 0.3 / 720 + 0.3 + std::sin(0.21 * 60.5) * 0.08,
          std::sin(0.17 * 10.5) * 0.08 + 0.30000000000000004}},
        // The square's centre at t = 2 is (258, 342); rings by the distance from it.
        {"slide", 2, 258, 342, {0.525, 0.275, 0.2}},
        {"slide", 2, 268, 342, {0.95 * v + 0.05, 0.55 * v, (1 - v) * 0.2 + 0.1}},
        // HUD dashes: bright only when int(x/3) mod 4 != 0, int(y) mod 12 <= 7 and
        // int(x/9) mod 7 != 3.
        {"pan", 0, 40.5, 30.5, {0.95, 0.95, 0.95}},
        {"pan", 0, 43.5, 30.5, {0.95, 0.95, 0.95}},
        {"pan", 0, 40.5, 33.5, {0.08, 0.08, 0.08}},
        {"pan", 0, 25.5, 30.5, {0.08, 0.08, 0.08}},
        {"pan", 0, 28.5, 30.5, {0.08, 0.08, 0.08}},
        {"pan", 0, 640.5, 365.5, {0.1, 1.0, 0.2}},
        {"pan", 1, 282.5, 195.5, lit},
        {"zoom", 3, 40.5, 30.5, {0.95, 0.95, 0.95}},
        {"zoom", 2, 700.5, 400.5,
         tex(60.5 / std::pow(1.025, 2) + 640, 40.5 / std::pow(1.025, 2) + 360)},
        {"rotate", 5, 650.5, 370.5,
         tex(10.5 * std::cos(a) + 640 - 10.5 * std::sin(a) + 500,
             360 + 10.5 * std::sin(a) + 10.5 * std::cos(a) + 500)},
        {"rotate", 5, 5.5, 5.5, times(tex(20.5, 5.5), 0.6)},
        // At t = 9 the box has wrapped round to x0 = fmod(9, 8) x 120 + 60 = 180.
        {"fast", 9, 200.5, 300.5, {1 - fastBox.red, fastBox.green, fastBox.blue}},
        {"fast", 9, 100.5, 300.5, tex(0.6 * 100.5, 0.6 * 300.5)},
        // t = 1: posts where fmod(9 + x, 22) < 4; rails on rows with int(y) / 6 mod 3 = 0 where
        // fmod(x - 14, 7) < 4, a truncating remainder, so negative u is always on a rail.
        {"fence", 1, 13.5, 0.5, {0.85, 0.8, 0.7}},
        {"fence", 1, 17.5, 0.5, {0.05, 0.05, 0.05}},
        {"fence", 1, 5.5, 0.5, {0.05, 0.05, 0.05}},
        {"fence", 1, 18.5, 0.5, tex(4.5, 0.5)},
        {"fence", 1, 5.5, 6.5, tex(-8.5, 6.5)},
        // t = 10: box at (860, 230), disc centre (500, 280); at t = 22 they overlap and the box
        // (at (692, 326)) is in front.
        {"edges", 10, 900.5, 250.5, {edgesBox.red, 1 - edgesBox.green, edgesBox.blue}},
        {"edges", 10, 510.5, 285.5, {edgesDisc.blue, edgesDisc.green, edgesDisc.red}},
        {"edges", 10, 100.5, 100.5, tex(160.5, 80.5)},
        {"edges", 22, 720.5, 340.5, {edgesOverlap.red, 1 - edgesOverlap.green, edgesOverlap.blue}},
        {"fade", 2, 276.5, 192.5, times(lit, std::sin(1.8) * 0.25 + 0.75)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scene << " t=" << c.t << " at " << c.x << "," << c.y);
        const Rgb got = scenePixel(Scene{c.scene, 1280, 720}, c.t, c.x, c.y, 640, 360);
        // The formulas repeat the scene's arithmetic, so a few units in the last place are the
        // full tolerance. Regrouping terms on either side can break a row.
        EXPECT_DOUBLE_EQ(got.red, c.expected.red);
        EXPECT_DOUBLE_EQ(got.green, c.expected.green);
        EXPECT_DOUBLE_EQ(got.blue, c.expected.blue);
    }
}

// Content seen at point p at t = 0 must be found at to(p) at t = 1, wherever the region holds
// for p at t = 0 and for to(p) at t = 1. Catches motion running the wrong way or in the
// wrong unit.
TEST(ScenePixel, MovingContentFollowsItsMotionFromOneFrameToTheNext) {
    constexpr double kW = 1280, kH = 720, kCx = kW / 2, kCy = kH / 2;
    using Point = std::pair<double, double>;
    // The HUD and the cross stay fixed on the screen while the picture moves beneath them, so
    // their points would not follow the motion and are left out.
    const auto hud = [](double x, double y) { return x > 20 && x < 260 && y > 20 && y < 80; };
    const auto cross = [](double x, double y) {
        return (std::abs(x - kCx) < 2 && std::abs(y - kCy) < 13) ||
               (std::abs(y - kCy) < 2 && std::abs(x - kCx) < 13);
    };
    // Posts run left by 9 per unit of t while the texture behind them runs right by 14, which is
    // why the fence has two rows in the table.
    const auto post = [](double t, double x) { return std::fmod(9 * t + x, 22) < 4; };
    const double a = 0.06981317007977311;

    // One row describes one moving layer: region says whether a point belongs to it at time t, and
    // to carries a point from t = 0 to its place at t = 1.
    struct Case {
        const char* scene;
        std::function<bool(double t, double x, double y)> region;
        std::function<Point(double x, double y)> to;
    };

    const Case cases[] = {
        {"slide",
         [](double t, double x, double y) {
             const double dx = x - (24 * t + 120), dy = y - (6 * t + 240);
             // The square is 180 wide; staying 1 away from its sides keeps rounding from deciding
             // which layer a point falls in.
             return dx > 1 && dx < 179 && dy > 1 && dy < 179;
         },
         [](double x, double y) {
             return Point{x + 24, y + 6};
         }},
        {"pan", [&](double, double x, double y) { return !hud(x, y) && !cross(x, y); },
         [](double x, double y) {
             return Point{x - 18, y - 5};
         }},
        {"rotate", [](double, double x, double y) { return std::hypot(x - kCx, y - kCy) < 280; },
         [&](double x, double y) {
             const double dx = x - kCx, dy = y - kCy;
             // A point to the right of the centre moves towards smaller y. With the sign of the
             // sines swapped the test would follow the opposite turn.
             return Point{kCx + dx * std::cos(a) + dy * std::sin(a),
                          kCy - dx * std::sin(a) + dy * std::cos(a)};
         }},
        {"zoom", [&](double, double x, double y) { return !hud(x, y); },
         [](double x, double y) {
             // Content moves away from the centre by the factor 1.025 per step, the inverse of the
             // division used to look up the texture in the colour test.
             return Point{kCx + (x - kCx) * 1.025, kCy + (y - kCy) * 1.025};
         }},
        {"fast",
         [](double t, double x, double y) {
             const double x0 = t * 120 + 60, y0 = kCy - 90;
             return x > x0 + 1 && x < x0 + 199 && y > y0 + 1 && y < y0 + 179;
         },
         [](double x, double y) {
             return Point{x + 120, y};
         }},
        {"fence",
         [&](double t, double x, double y) {
             // Rows that can hold a rail are skipped whole, so what remains between the posts is
             // texture.
             return !post(t, x) && (static_cast<int>(y) / 6) % 3 != 0;
         },
         [](double x, double y) {
             return Point{x + 14, y};
         }},
        {"fence", [&](double t, double x, double) { return post(t, x); },
         [](double x, double y) {
             return Point{x - 9, y};
         }},
        {"edges",
         [](double t, double x, double y) {
             const double x0 = 1000 - 14 * t, y0 = 8 * t + 150;
             return x > x0 + 1 && x < x0 + 159 && y > y0 + 1 && y < y0 + 119;
         },
         [](double x, double y) {
             return Point{x - 14, y + 8};
         }},
        {"edges",
         [](double t, double x, double y) {
             // At t = 0 and t = 1 the disc stays left of x = 435 and the box starts at 986 or
             // further right, so neither hides the other.
             const double dx = x - (17 * t + 330), dy = y - (3 * t + 250);
             return dx * dx + dy * dy < 88 * 88;
         },
         [](double x, double y) {
             return Point{x + 17, y + 3};
         }},
        {"fade", [](double, double, double) { return true; },
         [](double x, double y) {
             return Point{x - 12, y - 4};
         }},
    };
    // The light changes with t, so with it on the same fade content would have two brightnesses
    // and the comparison would fail.
    test::ScopedEnv env("FGTEST_NOLIGHT", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        const Scene scene{c.scene, 1280, 720};
        int checked = 0;
        // Starting at quarter fractions and stepping by 4.5 keeps the samples off whole and half
        // coordinates. The grid has 284 by 160 points.
        for (double y = 3.25; y < kH; y += 4.5) {
            for (double x = 2.75; x < kW; x += 4.5) {
                const auto [qx, qy] = c.to(x, y);
                // Both ends must lie in the layer, because content may be covered or uncovered
                // between the two times. The target may fall outside the frame, as scenePixel is
                // given plain coordinates.
                if (!c.region(0, x, y) || !c.region(1, qx, qy)) {
                    continue;
                }
                const Rgb p0 = scenePixel(scene, 0, x, y, kCx, kCy);
                const Rgb p1 = scenePixel(scene, 1, qx, qy, kCx, kCy);
                // The mapped position carries rounding from the motion formula, so exact equality
                // is not asked for. ASSERT stops at the first mismatch instead of reporting
                // thousands.
                ASSERT_NEAR(p0.red, p1.red, 1e-9) << x << "," << y;
                ASSERT_NEAR(p0.green, p1.green, 1e-9) << x << "," << y;
                ASSERT_NEAR(p0.blue, p1.blue, 1e-9) << x << "," << y;
                ++checked;
            }
        }
        // Without this, a region that matched no point would let its row pass with nothing
        // compared.
        EXPECT_GT(checked, 100);
    }
}

TEST(SceneEdgeMask, SlideMaskIsTheDilatedSquareBorder) {
    const Scene scene{"slide", 1280, 720};
    const std::vector<std::uint8_t> mask = sceneEdgeMask(scene, 0);
    ASSERT_EQ(mask.size(), 1280u * 720u);

    // Borders on columns 119 and 299 and rows 239 and 419, widened by 16 on each side.
    struct Case {
        std::uint32_t i, j;
        int value;
    };

    // The left border at column 119 reaches from 103 to 135, and the others likewise. At the
    // corner, column 119 is border from row 240 down and row 239 from column 120 on, so (103, 224)
    // and (104, 223) are set but (103, 223) is reached by neither.
    const Case cases[] = {
        {103, 330, 1}, {102, 330, 0}, {210, 330, 0}, {135, 330, 1}, {136, 330, 0}, {283, 330, 1},
        {282, 330, 0}, {315, 330, 1}, {316, 330, 0}, {210, 223, 1}, {210, 222, 0}, {210, 255, 1},
        {210, 256, 0}, {210, 403, 1}, {210, 402, 0}, {210, 435, 1}, {210, 436, 0}, {103, 224, 1},
        {104, 223, 1}, {103, 223, 0}, {315, 435, 1}, {316, 436, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.i << "," << c.j);
        EXPECT_EQ(mask[c.j * 1280 + c.i], c.value);
    }
}

TEST(SceneEdgeMask, ClipsAtTheFrameAndIsEmptyBelowTwoPixels) {
    // Fence posts at t = 0 cover x in [0, 4) of every 22 columns: a border reaches column 0.
    const Scene fence{"fence", 100, 40};
    const std::vector<std::uint8_t> mask = sceneEdgeMask(fence, 0);
    for (std::uint32_t j = 0; j < 40; ++j) {
        ASSERT_EQ(mask[j * 100 + 0], 1);
        ASSERT_EQ(mask[j * 100 + 99], 1);
    }
    // With one column or one row the mask keeps one entry per pixel, 40 here, and none is set,
    // although posts cross the 40 by 1 frame.
    for (const Scene& thin : {Scene{"fence", 1, 40}, Scene{"fence", 40, 1}}) {
        const std::vector<std::uint8_t> m = sceneEdgeMask(thin, 0);
        EXPECT_EQ(m.size(), 40u);
        EXPECT_EQ(std::count(m.begin(), m.end(), 1), 0);
    }
}

} // namespace
} // namespace corvane

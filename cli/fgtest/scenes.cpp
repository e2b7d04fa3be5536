/*
 * Computes synthetic test scenes as pure functions of position and time, so a frame can be
 * rendered for any fractional time and not just for the real frames. renderScene and sceneEdgeMask
 * look the scene up once in kSceneKinds and then call its colour or label function with a
 * PixelPlace for each pixel centre. Both functions of a scene share the same shape tests, which
 * keeps the edge mask aligned with the drawn objects. Textures come from sceneTexture, built on
 * hashed lattice noise, and motion comes from shifting the lookup position with t.
 */
#include "cli/fgtest/scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvane {

namespace {

// Hashes a lattice point to a value from 0 to 1, both ends possible; (0, 0) gives 0. The
// arithmetic is unsigned so that overflow wraps in a defined way, negative coordinates included.
// The same point has to give the same value at each call, or the texture would flicker between
// frames.
double latticeValue(std::int32_t a, std::int32_t b) {
    std::uint32_t h =
        static_cast<std::uint32_t>(a) * 374761393u + static_cast<std::uint32_t>(b) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h = h ^ (h >> 16);
    return h / 4294967295.0;
}

Rgb grey(double g) {
    return Rgb{g, g, g};
}

Rgb scaled(Rgb c, double f) {
    return Rgb{c.red * f, c.green * f, c.blue * f};
}

bool inHudBox(double x, double y) {
    // The box stays put on the screen. Pixel centres lie at .5, so it covers 240 by 60 pixels,
    // 20.5 to 259.5 across and 20.5 to 79.5 down.
    return x > 20 && x < 260 && y > 20 && y < 80;
}

Rgb hudPattern(double x, double y) {
    // Bright where three conditions meet: three of four 3-pixel columns, the first eight of twelve
    // rows, and not the fourth of seven 9-pixel columns. At (20.5, 24.5) they give 6 & 3 = 2, 24 %
    // 12 = 0 and 2 % 7 = 2, so the pixel is bright; four rows higher, 20 % 12 = 8 makes it dark.
    const bool dash = (static_cast<int>(x / 3) & 3) != 0 && static_cast<int>(y) % 12 <= 7 &&
                      static_cast<int>(x / 9) % 7 != 3;
    return grey(dash ? 0.95 : 0.08);
}

bool inCrosshair(double x, double y, double cx, double cy) {
    // With even frame sizes the centre falls between pixels, so the arms are two pixels wide and
    // 24 long.
    return (std::abs(x - cx) < 1.5 && std::abs(y - cy) < 12) ||
           (std::abs(y - cy) < 1.5 && std::abs(x - cx) < 12);
}

bool inSlideSquare(double t, double x, double y) {
    // The left and top edge at time t; slidePixel repeats the same formula for its pattern, so a
    // change to the path must be made in both. At t = 10.5 the corner is at (372, 303).
    const double dx = x - (24 * t + 120);
    const double dy = y - (6 * t + 240);
    return dx >= 0 && dx < 180 && dy >= 0 && dy < 180;
}

double fastBoxX(double t) {
    // Moves 120 pixels per frame and starts over after eight: t = 7 gives 900, t = 8 gives 60. The
    // default run's last pair, 10 and 11, goes from 300 to 420.
    return std::fmod(t, 8) * 120 + 60;
}

bool inFastBox(double t, double x, double y, double cy) {
    const double x0 = fastBoxX(t);
    const double y0 = cy - 90;
    return x >= x0 && x < x0 + 200 && y >= y0 && y < y0 + 180;
}

bool onFencePost(double t, double x) {
    // Posts four pixels wide, 22 apart, moving 9 to the left per frame. The step is under half the
    // spacing, so the nearest post in the next frame is still the same one. The sum must not be
    // negative, which holds for t from 0 up and positions inside the frame.
    return std::fmod(9 * t + x, 22) < 4;
}

bool inEdgesBox(double t, double x, double y) {
    const double x0 = 1000 - 14 * t;
    const double y0 = 8 * t + 150;
    return x >= x0 && x < x0 + 160 && y >= y0 && y < y0 + 120;
}

bool inEdgesDisc(double t, double x, double y) {
    const double dx = x - (17 * t + 330);
    const double dy = y - (3 * t + 250);
    // 8100 is 90 squared, so the disc has a radius of 90 and the test needs no square root.
    return dx * dx + dy * dy < 8100;
}

double rotateRadius(double cx, double cy) {
    // Uses the smaller half size, so the disc fits the frame in either orientation: 288 pixels at
    // 1280 by 720.
    return 0.8 * std::min(cx, cy);
}

// What a scene's functions see of one pixel. The fade light is read from the environment once
// per frame, not per pixel.
struct PixelPlace {
    // A reference, not a copy: the scene must outlive the place, which here is a temporary made
    // for a single call.
    const Scene& scene;
    double t;
    double x;
    double y;
    double cx;
    double cy;
    bool noLight;
};

Rgb slidePixel(const PixelPlace& p) {
    const double t = p.t;
    const double x = p.x;
    const double y = p.y;
    if (inSlideSquare(t, x, y)) {
        const double dx = x - (24 * t + 120);
        const double dy = y - (6 * t + 240);
        // Distance from the middle of the 180-pixel square, measured in the square's own
        // coordinates, so the rings travel with it.
        const double r = std::sqrt((dx - 90) * (dx - 90) + (dy - 90) * (dy - 90));
        const double v = std::sin(0.35 * r) * 0.5 + 0.5;
        return Rgb{0.95 * v + 0.05, 0.55 * v, (1 - v) * 0.2 + 0.1};
    }
    // Checkerboard of 48-pixel fields. It depends on the position alone, so the background stands
    // still and just the square moves.
    const double d = ((static_cast<int>(x) / 48 + static_cast<int>(y) / 48) % 2 != 0) ? 0.15 : 0.0;
    const double b = 0.45 - d;
    return Rgb{x * 0.4 / p.scene.width + 0.25 + d,
               y * 0.3 / p.scene.height + 0.3 + std::sin(0.21 * x) * 0.08,
               std::sin(0.17 * y) * 0.08 + b};
}

int slideEdges(const PixelPlace& p) {
    return inSlideSquare(p.t, p.x, p.y) ? 1 : 0;
}

Rgb panPixel(const PixelPlace& p) {
    // The overlays are tested before the texture because they cover it. They do not depend on t,
    // so they stay still while the background moves 18 pixels left and 5 up per frame.
    if (inHudBox(p.x, p.y)) {
        return hudPattern(p.x, p.y);
    }
    if (inCrosshair(p.x, p.y, p.cx, p.cy)) {
        return Rgb{0.1, 1.0, 0.2};
    }
    return sceneTexture(p.x + 18 * p.t, p.y + 5 * p.t);
}

int panEdges(const PixelPlace& p) {
    if (inHudBox(p.x, p.y)) {
        return 1;
    }
    // Labels differ from those of the box so that touching objects would still have a border
    // between them.
    return inCrosshair(p.x, p.y, p.cx, p.cy) ? 2 : 0;
}

Rgb rotatePixel(const PixelPlace& p) {
    const double cx = p.cx;
    const double cy = p.cy;
    const double dx = p.x - cx;
    const double dy = p.y - cy;
    if (std::sqrt(dx * dx + dy * dy) < rotateRadius(cx, cy)) {
        // The factor is 4 degrees in radians, so the disc turns 4 degrees per frame.
        const double a = p.t * 0.06981317007977311;
        // Rotates the lookup position around the frame centre, which makes the visible pattern
        // turn the opposite way. The centre itself keeps its texture position.
        const double u = dx * std::cos(a) + cx - dy * std::sin(a) + 500;
        const double v = cy + dx * std::sin(a) + dy * std::cos(a) + 500;
        return sceneTexture(u, v);
    }
    // Outside the disc the texture is dimmed and drifts 3 pixels left per frame, so two different
    // motions meet at the rim.
    return scaled(sceneTexture(p.x + 3 * p.t, p.y), 0.6);
}

int rotateEdges(const PixelPlace& p) {
    return std::hypot(p.x - p.cx, p.y - p.cy) < rotateRadius(p.cx, p.cy) ? 1 : 0;
}

Rgb zoomPixel(const PixelPlace& p) {
    if (inHudBox(p.x, p.y)) {
        return hudPattern(p.x, p.y);
    }
    // Grows by 2.5 percent per frame. Dividing the distance from the centre by s enlarges the
    // picture: at t = 10.5, s is about 1.30.
    const double s = std::pow(1.025, p.t);
    return sceneTexture((p.x - p.cx) / s + p.cx, (p.y - p.cy) / s + p.cy);
}

int zoomEdges(const PixelPlace& p) {
    return inHudBox(p.x, p.y) ? 1 : 0;
}

Rgb fastPixel(const PixelPlace& p) {
    if (inFastBox(p.t, p.x, p.y, p.cy)) {
        const double x0 = fastBoxX(p.t);
        const double y0 = p.cy - 90;
        // Looked up relative to the box corner, so the pattern moves with the box. The background
        // below does not use t and stands still.
        Rgb c = sceneTexture((p.x - x0) * 1.7 + 900, (p.y - y0) * 1.7);
        c.red = 1 - c.red;
        return c;
    }
    return sceneTexture(0.6 * p.x, 0.6 * p.y);
}

int fastEdges(const PixelPlace& p) {
    return inFastBox(p.t, p.x, p.y, p.cy) ? 1 : 0;
}

Rgb fencePixel(const PixelPlace& p) {
    if (onFencePost(p.t, p.x)) {
        return Rgb{0.85, 0.8, 0.7};
    }
    // The background moves 14 pixels to the right per frame, against the posts. The dark bars
    // below use u as well and so move with it.
    const double u = p.x - 14 * p.t;
    if ((static_cast<int>(p.y) / 6) % 3 == 0 && std::fmod(u, 7) < 4) {
        return grey(0.05);
    }
    return sceneTexture(u, p.y);
}

int fenceEdges(const PixelPlace& p) {
    return onFencePost(p.t, p.x) ? 1 : 0;
}

Rgb fadePixel(const PixelPlace& p) {
    // Swings between 0.5 and 1.0 over time, starting at 0.75, so brightness changes along with the
    // motion. noLight pins it to 1 and leaves the motion alone.
    const double light = p.noLight ? 1.0 : std::sin(0.9 * p.t) * 0.25 + 0.75;
    return scaled(sceneTexture(p.x + 12 * p.t, p.y + 4 * p.t), light);
}

Rgb edgesPixel(const PixelPlace& p) {
    const double t = p.t;
    // The box is tested before the disc and hides it where they overlap, from about t = 18.7 on.
    // edgesEdges has to keep the same order, or the labels would not match the picture.
    if (inEdgesBox(t, p.x, p.y)) {
        const double x0 = 1000 - 14 * t;
        const double y0 = 8 * t + 150;
        Rgb c = sceneTexture((p.x - x0) + 3000, (p.y - y0) * 0.8 + 700);
        c.green = 1 - c.green;
        return c;
    }
    if (inEdgesDisc(t, p.x, p.y)) {
        const double dx = p.x - (17 * t + 330);
        const double dy = p.y - (3 * t + 250);
        const Rgb c = sceneTexture(1.3 * dx + 2000, 1.3 * dy + 300);
        return Rgb{c.blue, c.green, c.red};
    }
    // The background moves 6 left and 2 down per frame, while the box goes left and down and the
    // disc goes right and down at their own speeds.
    return sceneTexture(p.x + 6 * t, p.y - 2 * t);
}

int edgesEdges(const PixelPlace& p) {
    if (inEdgesBox(p.t, p.x, p.y)) {
        return 2;
    }
    return inEdgesDisc(p.t, p.x, p.y) ? 1 : 0;
}

Rgb blackPixel(const PixelPlace&) {
    return Rgb{};
}

int noEdges(const PixelPlace&) {
    return 0;
}

// One scene: its colour at a place and time, and the label of the object there (0 for the
// background), whose borders make the edge mask.
struct SceneKind {
    const char* name;
    Rgb (*pixel)(const PixelPlace&);
    int (*edge)(const PixelPlace&);
};

const SceneKind kSceneKinds[] = {
    {"slide", slidePixel, slideEdges},    {"pan", panPixel, panEdges},
    {"rotate", rotatePixel, rotateEdges}, {"zoom", zoomPixel, zoomEdges},
    {"fast", fastPixel, fastEdges},       {"fence", fencePixel, fenceEdges},
    {"fade", fadePixel, noEdges},         {"edges", edgesPixel, edgesEdges},
};

// Unknown names render black and have no objects.
const SceneKind kUnknownScene{"", blackPixel, noEdges};

// Looked up once per frame or mask, not per pixel.
const SceneKind& sceneKind(const Scene& scene) {
    // Returns a reference to a table entry or to the fallback, both of which live as long as the
    // program, so callers may hold on to it.
    for (const SceneKind& kind : kSceneKinds) {
        if (scene.name == kind.name) {
            return kind;
        }
    }
    return kUnknownScene;
}

bool noLightSet() {
    // Present with any value, the empty one included.
    return std::getenv("FGTEST_NOLIGHT") != nullptr;
}

// out[i] = 1 when any in[i'] with |i' - i| <= radius is set, for `count` elements spaced by
// `stride`; a running count over the sliding window keeps it linear.
void dilateLine(const std::uint8_t* in,
                std::uint8_t* out,
                std::size_t count,
                std::size_t stride,
                std::size_t radius) {
    std::size_t inWindow = 0;
    // Loads the part of the first window before index radius; the main loop adds the element at i
    // + radius itself. The bound on count covers lines shorter than the radius.
    for (std::size_t i = 0; i < std::min(radius, count); ++i) {
        inWindow += in[i * stride];
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (i + radius < count) {
            inWindow += in[(i + radius) * stride];
        }
        if (i > radius) {
            // Drops the element that just left the window. It was added earlier, so the unsigned
            // count cannot go below 0. The input is read again here after outputs were written, so
            // in and out must not overlap. With radius 1, 0 0 1 0 0 becomes 0 1 1 1 0.
            inWindow -= in[(i - radius - 1) * stride];
        }
        out[i * stride] = inWindow > 0 ? 1 : 0;
    }
}

} // namespace

double valueNoise(double x, double y) {
    // floor and not a plain cast, because a cast rounds towards zero and would give negative
    // positions the wrong cell and a fraction below 0.
    const std::int32_t ix = static_cast<std::int32_t>(std::floor(x));
    const std::int32_t iy = static_cast<std::int32_t>(std::floor(y));
    const double fx = x - ix;
    const double fy = y - iy;
    const double c00 = latticeValue(ix, iy);
    const double c10 = latticeValue(ix + 1, iy);
    const double c01 = latticeValue(ix, iy + 1);
    const double c11 = latticeValue(ix + 1, iy + 1);
    // Smooth weights with zero slope at both ends, so no creases show at cell borders: 0.5 stays
    // 0.5 and 0.25 becomes 0.15625.
    const double sx = fx * fx * (3 - 2 * fx);
    const double sy = fy * fy * (3 - 2 * fy);
    return c00 + (c10 - c00) * sx + (c01 - c00) * sy + (c00 - c10 - c01 + c11) * sx * sy;
}

Rgb sceneTexture(double x, double y) {
    // Noise at three sizes with weights 0.3, 0.55 and 0.15, which add up to 1, so n stays between
    // 0 and 1. That keeps the channels below within 0 to 1 as well, also after a scene inverts one
    // of them.
    double n = 0.3 * valueNoise(x / 11, y / 11) + 0.55 * valueNoise(x / 40, y / 40);
    n = 0.15 * valueNoise(x / 3, y / 3) + n;
    const double s = std::sin(3 * valueNoise(x / 90, y / 90) + 0.45 * x) * 0.5 + 0.5;
    return Rgb{0.7 * n + 0.15, 0.5 * n * s + 0.1 + 0.2 * s, (1 - n) * 0.4 + 0.3};
}

Rgb scenePixel(const Scene& scene, double t, double x, double y, double cx, double cy) {
    // Looks up the scene and the environment on each call, which is fine for single pixels;
    // renderScene does both once per frame instead.
    return sceneKind(scene).pixel(PixelPlace{scene, t, x, y, cx, cy, noLightSet()});
}

std::uint8_t channelByte(double v) {
    if (v < 0) {
        return 0;
    }
    if (v > 1) {
        return 255;
    }
    // Adds a half to round to the nearest step: 0.5 gives 128. Values outside 0 to 1 were already
    // cut off above.
    return static_cast<std::uint8_t>(static_cast<int>(v * 255 + 0.5));
}

std::vector<std::uint8_t> renderScene(const Scene& scene, double t) {
    const std::size_t width = scene.width;
    const std::size_t height = scene.height;
    std::vector<std::uint8_t> frame(width * height * 4);
    const double cx = scene.width * 0.5;
    const double cy = scene.height * 0.5;
    const bool noLight = noLightSet();
    const SceneKind& kind = sceneKind(scene);
    std::uint8_t* out = frame.data();
    for (std::size_t j = 0; j < height; ++j) {
        for (std::size_t i = 0; i < width; ++i) {
            // Samples at the pixel centre, hence the 0.5. sceneEdgeMask uses the same offsets, so
            // a label belongs to the very point that was coloured.
            const Rgb c = kind.pixel(PixelPlace{scene, t, i + 0.5, j + 0.5, cx, cy, noLight});
            *out++ = channelByte(c.red);
            *out++ = channelByte(c.green);
            *out++ = channelByte(c.blue);
            *out++ = 255;
        }
    }
    return frame;
}

std::vector<std::uint8_t> sceneEdgeMask(const Scene& scene, double t) {
    const std::size_t width = scene.width;
    const std::size_t height = scene.height;
    std::vector<std::uint8_t> mask(width * height);
    // Too small to have a right and a lower neighbour to compare, so the mask stays all 0.
    if (width < 2 || height < 2) {
        return mask;
    }
    const double cx = scene.width * 0.5;
    const double cy = scene.height * 0.5;
    const SceneKind& kind = sceneKind(scene);
    std::vector<int> labels(width * height);
    for (std::size_t j = 0; j < height; ++j) {
        for (std::size_t i = 0; i < width; ++i) {
            // noLight is passed as false without a look at the environment, because no label
            // function uses it.
            labels[j * width + i] =
                kind.edge(PixelPlace{scene, t, i + 0.5, j + 0.5, cx, cy, false});
        }
    }
    std::vector<std::uint8_t> boundary(width * height);
    // Stops one short of the last row and column since it reads the neighbours to the right and
    // below. Written as j + 1 < height, the bound cannot wrap.
    for (std::size_t j = 0; j + 1 < height; ++j) {
        for (std::size_t i = 0; i + 1 < width; ++i) {
            const int label = labels[j * width + i];
            boundary[j * width + i] =
                (label != labels[j * width + i + 1] || label != labels[(j + 1) * width + i]) ? 1
                                                                                             : 0;
        }
    }
    constexpr std::size_t kRadius = 16;
    std::vector<std::uint8_t> horizontal(width * height);
    for (std::size_t j = 0; j < height; ++j) {
        // Widening along rows and then along columns gives a square: one border pixel away from
        // the frame's rim becomes a field of 33 by 33. Both passes write to a separate buffer, as
        // dilateLine needs.
        dilateLine(&boundary[j * width], &horizontal[j * width], width, 1, kRadius);
    }
    for (std::size_t i = 0; i < width; ++i) {
        dilateLine(&horizontal[i], &mask[i], height, width, kRadius);
    }
    return mask;
}

} // namespace corvane

#include "cli/fgtest/scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvane {

namespace {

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
    return x > 20 && x < 260 && y > 20 && y < 80;
}

Rgb hudPattern(double x, double y) {
    const bool dash = (static_cast<int>(x / 3) & 3) != 0 && static_cast<int>(y) % 12 <= 7 &&
                      static_cast<int>(x / 9) % 7 != 3;
    return grey(dash ? 0.95 : 0.08);
}

bool inCrosshair(double x, double y, double cx, double cy) {
    return (std::abs(x - cx) < 1.5 && std::abs(y - cy) < 12) ||
           (std::abs(y - cy) < 1.5 && std::abs(x - cx) < 12);
}

bool inSlideSquare(double t, double x, double y) {
    const double dx = x - (24 * t + 120);
    const double dy = y - (6 * t + 240);
    return dx >= 0 && dx < 180 && dy >= 0 && dy < 180;
}

double fastBoxX(double t) {
    return std::fmod(t, 8) * 120 + 60;
}

bool inFastBox(double t, double x, double y, double cy) {
    const double x0 = fastBoxX(t);
    const double y0 = cy - 90;
    return x >= x0 && x < x0 + 200 && y >= y0 && y < y0 + 180;
}

bool onFencePost(double t, double x) {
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
    return dx * dx + dy * dy < 8100;
}

double rotateRadius(double cx, double cy) {
    return 0.8 * std::min(cx, cy);
}

// The fade light is passed in so that a whole frame reads the environment once.
Rgb pixelWithLight(
    const Scene& scene, double t, double x, double y, double cx, double cy, bool noLight) {
    const std::string& name = scene.name;
    if (name == "slide") {
        if (inSlideSquare(t, x, y)) {
            const double dx = x - (24 * t + 120);
            const double dy = y - (6 * t + 240);
            const double r = std::sqrt((dx - 90) * (dx - 90) + (dy - 90) * (dy - 90));
            const double v = std::sin(0.35 * r) * 0.5 + 0.5;
            return Rgb{0.95 * v + 0.05, 0.55 * v, (1 - v) * 0.2 + 0.1};
        }
        const double d =
            ((static_cast<int>(x) / 48 + static_cast<int>(y) / 48) % 2 != 0) ? 0.15 : 0.0;
        const double b = 0.45 - d;
        return Rgb{x * 0.4 / scene.width + 0.25 + d,
                   y * 0.3 / scene.height + 0.3 + std::sin(0.21 * x) * 0.08,
                   std::sin(0.17 * y) * 0.08 + b};
    }
    if (name == "pan") {
        if (inHudBox(x, y)) {
            return hudPattern(x, y);
        }
        if (inCrosshair(x, y, cx, cy)) {
            return Rgb{0.1, 1.0, 0.2};
        }
        return sceneTexture(x + 18 * t, y + 5 * t);
    }
    if (name == "rotate") {
        const double dx = x - cx;
        const double dy = y - cy;
        if (std::sqrt(dx * dx + dy * dy) < rotateRadius(cx, cy)) {
            const double a = t * 0.06981317007977311;
            const double u = dx * std::cos(a) + cx - dy * std::sin(a) + 500;
            const double v = cy + dx * std::sin(a) + dy * std::cos(a) + 500;
            return sceneTexture(u, v);
        }
        return scaled(sceneTexture(x + 3 * t, y), 0.6);
    }
    if (name == "zoom") {
        if (inHudBox(x, y)) {
            return hudPattern(x, y);
        }
        const double s = std::pow(1.025, t);
        return sceneTexture((x - cx) / s + cx, (y - cy) / s + cy);
    }
    if (name == "fast") {
        if (inFastBox(t, x, y, cy)) {
            const double x0 = fastBoxX(t);
            const double y0 = cy - 90;
            Rgb c = sceneTexture((x - x0) * 1.7 + 900, (y - y0) * 1.7);
            c.red = 1 - c.red;
            return c;
        }
        return sceneTexture(0.6 * x, 0.6 * y);
    }
    if (name == "fence") {
        if (onFencePost(t, x)) {
            return Rgb{0.85, 0.8, 0.7};
        }
        const double u = x - 14 * t;
        if ((static_cast<int>(y) / 6) % 3 == 0 && std::fmod(u, 7) < 4) {
            return grey(0.05);
        }
        return sceneTexture(u, y);
    }
    if (name == "edges") {
        if (inEdgesBox(t, x, y)) {
            const double x0 = 1000 - 14 * t;
            const double y0 = 8 * t + 150;
            Rgb c = sceneTexture((x - x0) + 3000, (y - y0) * 0.8 + 700);
            c.green = 1 - c.green;
            return c;
        }
        if (inEdgesDisc(t, x, y)) {
            const double dx = x - (17 * t + 330);
            const double dy = y - (3 * t + 250);
            const Rgb c = sceneTexture(1.3 * dx + 2000, 1.3 * dy + 300);
            return Rgb{c.blue, c.green, c.red};
        }
        return sceneTexture(x + 6 * t, y - 2 * t);
    }
    if (name == "fade") {
        const double light = noLight ? 1.0 : std::sin(0.9 * t) * 0.25 + 0.75;
        return scaled(sceneTexture(x + 12 * t, y + 4 * t), light);
    }
    return Rgb{};
}

bool noLightSet() {
    // Present with any value, the empty one included.
    return std::getenv("FGTEST_NOLIGHT") != nullptr;
}

int edgeLabel(const Scene& scene, double t, double x, double y, double cx, double cy) {
    const std::string& name = scene.name;
    if (name == "slide") {
        return inSlideSquare(t, x, y) ? 1 : 0;
    }
    if (name == "pan") {
        if (inHudBox(x, y)) {
            return 1;
        }
        return inCrosshair(x, y, cx, cy) ? 2 : 0;
    }
    if (name == "zoom") {
        return inHudBox(x, y) ? 1 : 0;
    }
    if (name == "rotate") {
        return std::hypot(x - cx, y - cy) < rotateRadius(cx, cy) ? 1 : 0;
    }
    if (name == "fast") {
        return inFastBox(t, x, y, cy) ? 1 : 0;
    }
    if (name == "fence") {
        return onFencePost(t, x) ? 1 : 0;
    }
    if (name == "edges") {
        if (inEdgesBox(t, x, y)) {
            return 2;
        }
        return inEdgesDisc(t, x, y) ? 1 : 0;
    }
    return 0;
}

// out[i] = 1 when any in[i'] with |i' - i| <= radius is set, for `count` elements spaced by
// `stride`; a running count over the sliding window keeps it linear.
void dilateLine(const std::uint8_t* in,
                std::uint8_t* out,
                std::size_t count,
                std::size_t stride,
                std::size_t radius) {
    std::size_t inWindow = 0;
    for (std::size_t i = 0; i < std::min(radius, count); ++i) {
        inWindow += in[i * stride];
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (i + radius < count) {
            inWindow += in[(i + radius) * stride];
        }
        if (i > radius) {
            inWindow -= in[(i - radius - 1) * stride];
        }
        out[i * stride] = inWindow > 0 ? 1 : 0;
    }
}

} // namespace

double valueNoise(double x, double y) {
    const std::int32_t ix = static_cast<std::int32_t>(std::floor(x));
    const std::int32_t iy = static_cast<std::int32_t>(std::floor(y));
    const double fx = x - ix;
    const double fy = y - iy;
    const double c00 = latticeValue(ix, iy);
    const double c10 = latticeValue(ix + 1, iy);
    const double c01 = latticeValue(ix, iy + 1);
    const double c11 = latticeValue(ix + 1, iy + 1);
    const double sx = fx * fx * (3 - 2 * fx);
    const double sy = fy * fy * (3 - 2 * fy);
    return c00 + (c10 - c00) * sx + (c01 - c00) * sy + (c00 - c10 - c01 + c11) * sx * sy;
}

Rgb sceneTexture(double x, double y) {
    double n = 0.3 * valueNoise(x / 11, y / 11) + 0.55 * valueNoise(x / 40, y / 40);
    n = 0.15 * valueNoise(x / 3, y / 3) + n;
    const double s = std::sin(3 * valueNoise(x / 90, y / 90) + 0.45 * x) * 0.5 + 0.5;
    return Rgb{0.7 * n + 0.15, 0.5 * n * s + 0.1 + 0.2 * s, (1 - n) * 0.4 + 0.3};
}

Rgb scenePixel(const Scene& scene, double t, double x, double y, double cx, double cy) {
    return pixelWithLight(scene, t, x, y, cx, cy, scene.name == "fade" && noLightSet());
}

std::uint8_t channelByte(double v) {
    if (v < 0) {
        return 0;
    }
    if (v > 1) {
        return 255;
    }
    return static_cast<std::uint8_t>(static_cast<int>(v * 255 + 0.5));
}

std::vector<std::uint8_t> renderScene(const Scene& scene, double t) {
    const std::size_t width = scene.width;
    const std::size_t height = scene.height;
    std::vector<std::uint8_t> frame(width * height * 4);
    const double cx = scene.width * 0.5;
    const double cy = scene.height * 0.5;
    const bool noLight = noLightSet();
    std::uint8_t* out = frame.data();
    for (std::size_t j = 0; j < height; ++j) {
        for (std::size_t i = 0; i < width; ++i) {
            const Rgb c = pixelWithLight(scene, t, i + 0.5, j + 0.5, cx, cy, noLight);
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
    if (width < 2 || height < 2) {
        return mask;
    }
    const double cx = scene.width * 0.5;
    const double cy = scene.height * 0.5;
    std::vector<int> labels(width * height);
    for (std::size_t j = 0; j < height; ++j) {
        for (std::size_t i = 0; i < width; ++i) {
            labels[j * width + i] = edgeLabel(scene, t, i + 0.5, j + 0.5, cx, cy);
        }
    }
    std::vector<std::uint8_t> boundary(width * height);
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
        dilateLine(&boundary[j * width], &horizontal[j * width], width, 1, kRadius);
    }
    for (std::size_t i = 0; i < width; ++i) {
        dilateLine(&horizontal[i], &mask[i], height, width, kRadius);
    }
    return mask;
}

} // namespace corvane

// Synthetic test scenes: pure functions of position and time whose in-between frames are known
// exactly, plus masks of the pixels near the borders of their moving and static objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct Scene {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Rgb {
    double red = 0;
    double green = 0;
    double blue = 0;
};

// Lattice value noise with smooth interpolation, in [0, 1].
double valueNoise(double x, double y);

// The procedural texture every scene samples.
Rgb sceneTexture(double x, double y);

// Colour of the named scene at point (x, y) and time t (in real frames); (cx, cy) is the frame
// centre. Unknown names are black.
Rgb scenePixel(const Scene& scene, double t, double x, double y, double cx, double cy);

// RGBA8 frame, rows top to bottom, alpha 255.
std::vector<std::uint8_t> renderScene(const Scene& scene, double t);

// One byte per pixel, 1 within 16 pixels (in both directions) of an object border, else 0.
std::vector<std::uint8_t> sceneEdgeMask(const Scene& scene, double t);

// Channel value to byte: clamped to [0, 1], then rounded half up.
std::uint8_t channelByte(double v);

} // namespace corvane

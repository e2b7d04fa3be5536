#version 450
#extension GL_GOOGLE_include_directive : require

// One pyramid level from a finer one (ratio 2 or 4). The Gaussian's width follows the actual
// size ratio; every tap is a bilinear read at a texel corner, so it averages 2 x 2 source texels.

#include "common.glsl"

layout(set = 0, binding = 0) uniform sampler edgeSampler;
layout(set = 0, binding = 1) uniform texture2D finer;
layout(set = 0, binding = 2, rg16f) uniform writeonly image2D level;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(level);
    if (p.x >= size.x || p.y >= size.y)
        return;
    const vec2 src = vec2(textureSize(sampler2D(finer, edgeSampler), 0));
    const vec2 dst = vec2(size);
    const vec2 ratio = src / dst;
    const float r = max(ratio.x, ratio.y);
    const float v = max((r * r - 1.0) * 0.4166667 - 0.25, 0.3);
    const int R = int(ceil(1.1 * sqrt(v)));
    const vec2 base = floor((vec2(p) + 0.5) * ratio + 0.5);
    vec2 sum = vec2(0.0);
    float weightSum = 0.0;
    for (int j = -R; j <= R; ++j) {
        for (int i = -R; i <= R; ++i) {
            const float weight =
                exp(-2.0 * float(j * j) / v) * exp(-2.0 * float(i * i) / v);
            const vec2 position = (base + 2.0 * vec2(float(i), float(j))) / src;
            sum += textureLod(sampler2D(finer, edgeSampler), position, 0.0).xy * weight;
            weightSum += weight;
        }
    }
    imageStore(level, p, vec4(sum / weightSum, 0.0, 0.0));
}

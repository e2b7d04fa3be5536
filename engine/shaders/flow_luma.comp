#version 450
#extension GL_GOOGLE_include_directive : require

// Level 0 of a frame's pyramid: a 4 x 4 tent-weighted average of filtered reads, turned into
// (luma, red minus blue).

#include "common.glsl"

CORVANE_UNIFORM_BLOCK(0)
layout(set = 0, binding = 1) uniform sampler edgeSampler;
layout(set = 0, binding = 2) uniform texture2D frame;
layout(set = 0, binding = 3, rg16f) uniform writeonly image2D level0;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(level0);
    if (p.x >= size.x || p.y >= size.y)
        return;
    const vec2 S = vec2(size);
    const vec2 centre = (vec2(p) + 0.5) / S;
    const float w[4] = float[4](1.0, 3.0, 3.0, 1.0);
    vec3 sum = vec3(0.0);
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            const vec2 position = centre + (vec2(float(i), float(j)) - 1.5) * 0.5 / S;
            sum += textureLod(sampler2D(frame, edgeSampler), position, 0.0).rgb * (w[i] * w[j]);
        }
    }
    const vec3 m = sum / 64.0;
    const float Y = kLumaWeights.r * m.r + kLumaWeights.g * m.g + kLumaWeights.b * m.b;
    float L = Y;
    float C = m.r - m.b;
    if (frameUniform.hdrMode != 0u) {
        L = Y / (1.0 + Y);
        C = (m.r - m.b) / (1.0 + max(m.r, m.b));
    }
    imageStore(level0, p, vec4(L, C, 0.0, 0.0));
}

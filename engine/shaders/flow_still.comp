#version 450
#extension GL_GOOGLE_include_directive : require

// Still mask: per pixel, how many frames in a row it has not changed, as n / 255 saturating at
// 255. Overlays and static scenery are recognised by it and blended in place.

#include "common.glsl"

CORVANE_UNIFORM_BLOCK(0)
layout(set = 0, binding = 1) uniform sampler edgeSampler;
layout(set = 0, binding = 2) uniform texture2D previousFrame;
layout(set = 0, binding = 3) uniform texture2D currentFrame;
layout(set = 0, binding = 4) uniform texture2D previousMask;
layout(set = 0, binding = 5, r8) uniform writeonly image2D currentMask;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(currentMask);
    if (p.x >= size.x || p.y >= size.y)
        return;
    const vec4 a = texelFetch(sampler2D(previousFrame, edgeSampler), p, 0);
    const vec4 c = texelFetch(sampler2D(currentFrame, edgeSampler), p, 0);
    const float m = texelFetch(sampler2D(previousMask, edgeSampler), p, 0).x;
    const vec3 delta = abs(a.rgb - c.rgb);
    const float d = max(delta.r, max(delta.g, delta.b));
    // 1.5/255: half a step above one 8-bit level of noise.
    float threshold = 0.005882353;
    if (frameUniform.hdrMode != 0u)
        threshold *= 1.0 + max(c.r, max(c.g, c.b));
    float value = 0.0;
    if (d <= threshold) {
        const float n = min(fma(m, 255.0, 1.0), 255.0);
        value = n * 0.003921569;
    }
    imageStore(currentMask, p, vec4(value));
}

#version 450
#extension GL_GOOGLE_include_directive : require

// 3 x 3 vector median of the finest flow: the neighbour with the smallest summed distance to the
// other eight. Ties keep the first in row order; when every cost is NaN the centre stays.

#include "common.glsl"

layout(set = 0, binding = 0) uniform sampler edgeSampler;
layout(set = 0, binding = 1) uniform texture2D flowField;
layout(set = 0, binding = 2, rg32f) uniform writeonly image2D smoothedFlow;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(smoothedFlow);
    if (p.x >= size.x || p.y >= size.y)
        return;
    vec2 v[9];
    for (int k = 0; k < 9; ++k) {
        const ivec2 q = clamp(p + ivec2(k % 3 - 1, k / 3 - 1), ivec2(0), size - 1);
        v[k] = texelFetch(sampler2D(flowField, edgeSampler), q, 0).xy;
    }
    int best = 4;
    float bestCost = 1e30;
    for (int k = 0; k < 9; ++k) {
        float cost = 0.0;
        for (int m = 0; m < 9; ++m)
            cost += distance(v[k], v[m]);
        if (cost < bestCost) {
            best = k;
            bestCost = cost;
        }
    }
    imageStore(smoothedFlow, p, vec4(v[best], 0.0, 0.0));
}

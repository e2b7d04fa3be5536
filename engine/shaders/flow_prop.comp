#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

// Flow propagation: a texel takes over a neighbour's vector when it matches its own block better,
// counting agreement with the eight adjacent vectors, then refines by half a pixel. Ties keep the
// earlier vector: own, neighbours in offset order, the ring row by row.

#include "common.glsl"

layout(set = 0, binding = 0) uniform sampler edgeSampler;
layout(set = 0, binding = 1) uniform texture2D prevLevel;
layout(set = 0, binding = 2) uniform texture2D curLevel;
layout(set = 0, binding = 3) uniform texture2D previousFlow;
layout(set = 0, binding = 4, rg32f) uniform writeonly image2D newFlow;

#include "patch_cost.glsl"

vec2 centreOfBlock;
vec2 levelSize;
vec2 nb[12];

float energy(vec2 v) {
    // Only the adjacent eight count towards smoothness, each capped so one outlier cannot
    // dominate; the four at distance 4 are candidates only.
    float smoothness = 0.0;
    for (int n = 0; n < 8; ++n)
        smoothness += min(length(v - nb[n]), 2.0);
    return patchCost(centreOfBlock, levelSize, v) + 0.00125 * smoothness;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(newFlow);
    if (p.x >= size.x || p.y >= size.y)
        return;
    levelSize = vec2(textureSize(sampler2D(curLevel, edgeSampler), 0));
    centreOfBlock = (vec2(p) + 0.5) * 4.0;

    const vec2 own = texelFetch(sampler2D(previousFlow, edgeSampler), p, 0).xy * levelSize;
    const ivec2 offsets[12] =
        ivec2[12](ivec2(1, 0), ivec2(-1, 0), ivec2(0, 1), ivec2(0, -1), ivec2(1, 1), ivec2(-1, 1),
                  ivec2(1, -1), ivec2(-1, -1), ivec2(4, 0), ivec2(-4, 0), ivec2(0, 4), ivec2(0, -4));
    for (int n = 0; n < 12; ++n) {
        const ivec2 q = clamp(p + offsets[n], ivec2(0), size - 1);
        nb[n] = texelFetch(sampler2D(previousFlow, edgeSampler), q, 0).xy * levelSize;
    }

    vec2 best = own;
    float bestE = energy(own);
    // A neighbour equal to the own vector or to an earlier neighbour has the same energy as that
    // one and cannot win (only a strictly lower energy does), so only the others are scored. They
    // are scored in a loop that is not unrolled: the driver runs it as often as the pixel with
    // the most distinct neighbours needs, and inside a uniform region that is once.
    uint fresh = 0u;
    [[unroll]] for (int n = 0; n < 12; ++n) {
        bool distinct = nb[n] != own;
        [[unroll]] for (int m = 0; m < n; ++m)
            distinct = distinct && nb[n] != nb[m];
        if (distinct)
            fresh |= 1u << uint(n);
    }
    [[dont_unroll]] while (fresh != 0u) {
        const int n = findLSB(fresh);
        fresh &= fresh - 1u;
        const float e = energy(nb[n]);
        if (e < bestE) {
            best = nb[n];
            bestE = e;
        }
    }

    const vec2 centre = best;
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            if (i == 0 && j == 0)
                continue;
            const vec2 cand = centre + 0.5 * vec2(float(i), float(j));
            const float e = energy(cand);
            if (e < bestE) {
                best = cand;
                bestE = e;
            }
        }
    }

    imageStore(newFlow, p, vec4(best.x / levelSize.x, best.y / levelSize.y, 0.0, 0.0));
}

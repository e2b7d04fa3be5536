#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

// Block-matching motion search for one pyramid level, one vector per 4 x 4 block. The coarsest
// level searches a wide window around zero; finer levels refine the coarser level's flow.
// Built a second time with CORVANE_SEARCH_WIDE for a wider refinement window.
//
// Candidates are tried in a fixed order and only a strictly lower energy replaces the best, so
// ties keep the earlier one: zero, the five coarse candidates, the integer window row by row, the
// half-pixel ring row by row.

#include "common.glsl"

layout(set = 0, binding = 0) uniform sampler edgeSampler;
layout(set = 0, binding = 1) uniform texture2D prevLevel;
layout(set = 0, binding = 2) uniform texture2D curLevel;
// A null descriptor at the coarsest level: its size reads as 0.
layout(set = 0, binding = 3) uniform texture2D coarserFlow;
layout(set = 0, binding = 4, rg32f) uniform writeonly image2D levelFlow;

#include "patch_cost.glsl"

#ifdef CORVANE_SEARCH_WIDE
const int kRefineRadius = 3;
#else
const int kRefineRadius = 1;
#endif
const int kOpenRadius = 4;

vec2 centreOfBlock;
vec2 levelSize;
vec2 seed;

float energy(vec2 d) {
    return patchCost(centreOfBlock, levelSize, d) + 0.004 * length(d - seed);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(levelFlow);
    if (p.x >= size.x || p.y >= size.y)
        return;
    levelSize = vec2(textureSize(sampler2D(curLevel, edgeSampler), 0));
    centreOfBlock = (vec2(p) + 0.5) * 4.0;

    const ivec2 F = textureSize(sampler2D(coarserFlow, edgeSampler), 0);
    const bool coarse = F.x != 0;
    ivec2 base = ivec2(0);
    seed = vec2(0.0);
    if (coarse) {
        base = clamp(p / 2, ivec2(0), F - 1);
        seed = texelFetch(sampler2D(coarserFlow, edgeSampler), base, 0).xy * levelSize;
    }

    vec2 best = vec2(0.0);
    float bestE = energy(vec2(0.0));

    if (coarse) {
        const ivec2 offsets[5] = ivec2[5](ivec2(0, 0), ivec2(1, 0), ivec2(-1, 0), ivec2(0, 1),
                                          ivec2(0, -1));
        // A coarse candidate equal to zero or to an earlier candidate has the energy of that one
        // and cannot win (only a strictly lower energy does), so only the others are scored, in a
        // loop that is not unrolled: the driver runs it as often as the pixel with the most
        // distinct candidates needs, and where the coarser flow is uniform that is once.
        vec2 cands[5];
        uint fresh = 0u;
        [[unroll]] for (int o = 0; o < 5; ++o) {
            const ivec2 q = clamp(base + offsets[o], ivec2(0), F - 1);
            cands[o] = texelFetch(sampler2D(coarserFlow, edgeSampler), q, 0).xy * levelSize;
            bool distinct = cands[o] != vec2(0.0);
            [[unroll]] for (int m = 0; m < o; ++m)
                distinct = distinct && cands[o] != cands[m];
            if (distinct)
                fresh |= 1u << uint(o);
        }
        [[dont_unroll]] while (fresh != 0u) {
            const int o = findLSB(fresh);
            fresh &= fresh - 1u;
            const float e = energy(cands[o]);
            if (e < bestE) {
                best = cands[o];
                bestE = e;
            }
        }
    }

    const int R = coarse ? kRefineRadius : kOpenRadius;
    vec2 centre = best;
    for (int j = -R; j <= R; ++j) {
        for (int i = -R; i <= R; ++i) {
            if (i == 0 && j == 0)
                continue;
            const vec2 cand = centre + vec2(float(i), float(j));
            const float e = energy(cand);
            if (e < bestE) {
                best = cand;
                bestE = e;
            }
        }
    }

    centre = best;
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

    imageStore(levelFlow, p, vec4(best.x / levelSize.x, best.y / levelSize.y, 0.0, 0.0));
}

#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

// One generated frame at time t between the previous (t = 0) and the current (t = 1) real frame.
// Still pixels blend in place; discontinuous, inconsistent neighbourhoods look for a dominant and
// an occluding motion and take the colour from the frame that shows the background; everything
// else picks the best of ten candidate vectors after a brightness correction.

#include "common.glsl"

CORVANE_UNIFORM_BLOCK(0)
layout(set = 0, binding = 1) uniform sampler edgeSampler;
layout(set = 0, binding = 2) uniform texture2D previousFrame;
layout(set = 0, binding = 3) uniform texture2D currentFrame;
layout(set = 0, binding = 4) uniform texture2D smoothedFlow;
layout(set = 0, binding = 5) uniform texture2D previousLuma;
layout(set = 0, binding = 6) uniform texture2D currentLuma;
layout(set = 0, binding = 7) uniform texture2D currentMask;
layout(set = 0, binding = 8) uniform texture2D previousMask;
layout(set = 0, binding = 9) uniform writeonly image2D generatedFrame;

// A mask count of at least 3 frames (2.5/255) marks a still pixel.
const float kStill = 0.009803922;

vec2 N;
ivec2 outputSize;
float gain;
bool hdr;

vec4 Prev(vec2 x) {
    return textureLod(sampler2D(previousFrame, edgeSampler), x, 0.0);
}

vec4 Cur(vec2 x) {
    return textureLod(sampler2D(currentFrame, edgeSampler), x, 0.0);
}

vec2 Flow(vec2 x) {
    return textureLod(sampler2D(smoothedFlow, edgeSampler), x, 0.0).xy;
}

float Lp(vec2 x) {
    return textureLod(sampler2D(previousLuma, edgeSampler), x, 0.0).x;
}

float Lc(vec2 x) {
    return textureLod(sampler2D(currentLuma, edgeSampler), x, 0.0).x;
}

float Mc(ivec2 q) {
    return texelFetch(sampler2D(currentMask, edgeSampler), q, 0).x;
}

float Mp(ivec2 q) {
    return texelFetch(sampler2D(previousMask, edgeSampler), q, 0).x;
}

// A normalised vector measured in output pixels.
float px(vec2 v) {
    return length(v * N);
}

// Colour error after the gain correction, so a fade does not count as a mismatch.
float err(vec4 a, vec4 b) {
    const vec3 d = abs(a.rgb * gain - b.rgb / gain);
    if (!hdr)
        return d.r + d.g + d.b;
    const float Y = kLumaWeights.r * d.r + kLumaWeights.g * d.g + kLumaWeights.b * d.b;
    return Y / (1.0 + Y);
}

vec2 ringVector(vec2 uv, int s) {
    const float a = (float(s) + 0.5) * 0.7853982;
    const float r = s < 8 ? 48.0 : 112.0;
    return Flow(uv + r * vec2(cos(a), sin(a)) / N);
}

bool agreesWith(vec2 ring, vec2 v) {
    return px(ring - v) < 0.1 * px(v) + 1.5;
}

ivec2 maskTexel(vec2 x) {
    return clamp(ivec2(x * N), ivec2(0), outputSize - 1);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    outputSize = imageSize(generatedFrame);
    if (p.x >= outputSize.x || p.y >= outputSize.y)
        return;
    N = vec2(outputSize);
    hdr = frameUniform.hdrMode != 0u;
    const float t = frameUniform.t;
    const vec2 uv = (vec2(p) + 0.5) / N;

    // Read once: the still blend needs both, and the fallback of a pixel still in the previous
    // frame needs the previous one.
    const vec4 prevAtUv = Prev(uv);
    if (Mc(p) > kStill) {
        imageStore(generatedFrame, p, mix(prevAtUv, Cur(uv), t));
        return;
    }
    const bool prevStill = Mp(p) > kStill;

    // The flow describes the motion at the midpoint in time; this fixed-point iteration finds
    // the vector whose path passes through uv at time t.
    vec2 F = Flow(uv);
    for (int i = 0; i < 3; ++i)
        F = Flow(uv - F * (t - 0.5));
    const vec2 uvP = uv - F * t;
    const vec2 uvC = uv + F * (1.0 - t);

    gain = sqrt(clamp((Lc(uvC) + 0.02) / (Lp(uvP) + 0.02), 0.25, 4.0));

    vec2 cand[10];
    cand[0] = F;
    cand[1] = vec2(0.0);
    const vec2 e[4] = vec2[4](vec2(1.0, 0.0), vec2(-1.0, 0.0), vec2(0.0, 1.0), vec2(0.0, -1.0));
    for (int i = 0; i < 4; ++i) {
        cand[2 + i] = Flow(uv + 12.0 * e[i] / N);
        cand[6 + i] = Flow(uv + 28.0 * e[i] / N);
    }

    uint penalty = 0u;
    const float mag = px(F);
    float spread = 0.0;
    for (int m = 2; m < 10; ++m)
        spread = max(spread, px(cand[m] - F));
    bool occlusion = false;
    if (spread > 0.15 * mag + 3.0) {
        int agree = 0;
        for (int m = 2; m < 10; ++m) {
            if (px(cand[m] - F) < 0.1 * mag + 1.5)
                ++agree;
        }
        const bool consistent =
            agree >= 5 && insideUnit(uvP) && insideUnit(uvC) && err(Prev(uvP), Cur(uvC)) < 0.05;
        occlusion = !consistent;
    }

    if (occlusion) {
        // Each ring position is read once here and once for the mean below, rather than kept in
        // sixteen registers. Neither loop may be unrolled: this driver runs a loop only as often
        // as the busiest pixel of a group needs, while unrolled code costs every pixel, and most
        // groups have no pixel on this road.
        uint votes[10] = uint[10](0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
        [[dont_unroll]] for (int s = 0; s < 16; ++s) {
            const vec2 ringS = ringVector(uv, s);
            for (int m = 0; m < 10; ++m) {
                if (agreesWith(ringS, cand[m]))
                    ++votes[m];
            }
        }
        int b = 0;
        for (int m = 1; m < 10; ++m) {
            if (votes[m] > votes[b])
                b = m;
        }
        const bool strong = votes[b] >= 6u;
        for (int m = 0; m < 6; ++m) {
            if (votes[m] < 2u)
                penalty |= 1u << uint(m);
        }
        if (!strong)
            penalty = 0u;

        vec2 G = vec2(0.0);
        float agreeing = 0.0;
        [[dont_unroll]] for (int s = 0; s < 16; ++s) {
            const vec2 ringS = ringVector(uv, s);
            if (agreesWith(ringS, cand[b])) {
                G += ringS;
                agreeing += 1.0;
            }
        }
        G = agreeing > 0.0 ? G / agreeing : cand[b];
        const vec2 uvPg = uv - G * t;
        const vec2 uvCg = uv + G * (1.0 - t);

        if (strong && insideUnit(uvPg) && insideUnit(uvCg)) {
            const vec4 cPg = Prev(uvPg);
            const vec4 cCg = Cur(uvCg);
            float threshold = err(cPg, cCg) > 0.15 ? 0.05 : 0.0;
            vec4 result = vec4(0.0);
            bool done = false;
            // Kept apart from the threshold: a perfect second motion (error exactly 0) lowers
            // the threshold to 0 and must still be used.
            bool accepted = false;
            vec2 tried[3] = vec2[3](G, G, G);
            int found = 0;
            const float gPx = px(G);
            for (int k = 0; k < 26 && found < 4; ++k) {
                const vec2 H = k < 16 ? ringVector(uv, k) : cand[25 - k];
                const vec2 dH = H - G;
                const float dist = px(dH);
                if (dist < 0.1 * gPx + 2.0)
                    continue; // the dominant motion itself
                if (px(H - tried[0]) < 0.75 || px(H - tried[1]) < 0.75 || px(H - tried[2]) < 0.75)
                    continue;
                ++found;
                tried[0] = tried[1];
                tried[1] = tried[2];
                tried[2] = H;

                const vec2 uvPh = uv - H * t;
                const vec2 uvCh = uv + H * (1.0 - t);
                if (err(Prev(uvPh), Cur(uvCh)) < 0.05) {
                    done = true; // H explains the pixel by itself
                    break;
                }

                const float eA = err(cPg, Cur(uvPg + H));
                const float eB = err(Prev(uvCg - H), cCg);
                const bool aSide = eA < eB;
                const float eMin = min(eA, eB);
                const float eOther = aSide ? eB : eA;
                if (eMin >= threshold)
                    continue;

                // The side's positions are selected rather than read on both branches, and the
                // two offsets share one pair of reads in a loop that is not unrolled (see the
                // ring loops above).
                const vec2 o2 = vec2(2.0) / N;
                const vec2 side = aSide ? uvPg : uvCg;
                float e0 = 0.0;
                float e1 = 0.0;
                [[dont_unroll]] for (int i = 0; i < 2; ++i) {
                    const vec2 at = i == 0 ? side - o2 : side + o2;
                    const float e = err(Prev(aSide ? at : at - H), Cur(aSide ? at + H : at));
                    if (i == 0)
                        e0 = e;
                    else
                        e1 = e;
                }
                if (min(e0, e1) >= 0.05)
                    continue;

                const float lim = 0.35 * dist;
                const vec2 fA = Flow(uv + dH * t);
                const vec2 fB = Flow(uv - dH * (1.0 - t));
                const vec2 fSel = aSide ? fB : fA;
                const vec2 fOpp = aSide ? fA : fB;
                if (px(fSel - H) < lim)
                    continue;
                const bool nearG = px(fSel - G) < lim && px(fOpp - H) < lim;
                if (eOther < 2.5 * eMin + 0.02 && !nearG)
                    continue;

                const vec2 step = 1.5 * normalize(dH * N) / N;
                [[dont_unroll]] for (int s = -1; s <= 1 && !done; s += 2) {
                    const vec2 o = float(s) * step;
                    done = err(Prev(uvPh + o), Cur(uvCh + o)) < 0.05;
                }
                if (done)
                    break;

                result = aSide ? cCg : cPg;
                threshold = eMin;
                accepted = true;
            }
            if (!done && accepted) {
                imageStore(generatedFrame, p, result);
                return;
            }
        }
    }

    float best = 1e30;
    vec4 outColour = vec4(0.0);
    for (int m = 0; m < 10; ++m) {
        const vec2 v = cand[m];
        const vec2 a = uv - v * t;
        const vec2 b = uv + v * (1.0 - t);
        const vec4 cA = Prev(a);
        const vec4 cB = Cur(b);
        const float ev = err(cA, cB);
        // A moving vector may not take its colour from a pixel that is still in the current
        // frame.
        const bool moving = !(prevStill || dot(v, v) == 0.0);
        const bool okA = insideUnit(a) && (!moving || !(Mc(maskTexel(a)) > kStill));
        const bool okB = insideUnit(b) && (!moving || !(Mc(maskTexel(b)) > kStill));
        vec4 colour;
        float cost;
        if ((okA && okB) || (ev < 0.05 && insideUnit(a) && insideUnit(b))) {
            colour = mix(cA, cB, t);
            cost = ev;
        } else if (okA || okB) {
            colour = okA ? cA : cB;
            cost = 0.06;
        } else {
            colour = mix(cA, cB, t);
            cost = 1.0;
        }
        const bool penalised = (penalty & (1u << uint(m))) != 0u;
        if (m == 0) {
            if (cost < 0.05 && !penalised) {
                outColour = colour;
                best = cost;
                break;
            }
            outColour = colour;
            best = cost + (penalised ? 0.06 : 0.0);
        } else {
            const float c = cost + 0.015 + (penalised ? 0.06 : 0.0);
            if (c < best) {
                best = c;
                outColour = colour;
            }
        }
    }
    if (prevStill && best > 0.06)
        outColour = prevAtUv;
    imageStore(generatedFrame, p, outColour);
}

// Patch cost shared by the motion search and the flow propagation. The two pyramid levels and the
// sampler are declared by the including shader as prevLevel, curLevel and edgeSampler.
//
// Sixteen samples on every second pixel of an 8 x 8 window around the block centre c, read
// symmetrically about the midpoint in time: the previous level at q - d/2, the current one at
// q + d/2. The cost mixes the mean absolute difference of the zero-mean values (decisive in flat
// patches) with one minus the normalised cross-correlation (decisive in textured ones); removing
// the means makes it blind to a uniform brightness or colour offset.

float patchCost(vec2 c, vec2 S, vec2 d) {
    vec2 A[16];
    vec2 B[16];
    float inside[16];
    float n = 0.0;
    vec2 sumA = vec2(0.0);
    vec2 sumB = vec2(0.0);
    int k = 0;
    for (int j = -4; j <= 2; j += 2) {
        for (int i = -4; i <= 2; i += 2) {
            const vec2 q = c + vec2(float(i), float(j)) + 0.5;
            const vec2 a = (q - d * 0.5) / S;
            const vec2 b = (q + d * 0.5) / S;
            inside[k] = (insideUnit(a) && insideUnit(b)) ? 1.0 : 0.0;
            A[k] = textureLod(sampler2D(prevLevel, edgeSampler), a, 0.0).xy;
            B[k] = textureLod(sampler2D(curLevel, edgeSampler), b, 0.0).xy;
            n += inside[k];
            sumA += inside[k] * A[k];
            sumB += inside[k] * B[k];
            ++k;
        }
    }
    // Too few samples overlap both frames to say anything: a flat cost, so only the distance
    // terms of the caller decide between such candidates.
    if (n < 6.0)
        return 0.02;
    const vec2 mA = sumA / n;
    const vec2 mB = sumB / n;
    float sad = 0.0;
    float vA = 0.0;
    float vB = 0.0;
    float cv = 0.0;
    for (int s = 0; s < 16; ++s) {
        const vec2 dA = A[s] - mA;
        const vec2 dB = B[s] - mB;
        sad += inside[s] * (abs(dA.x - dB.x) + abs(dA.y - dB.y));
        vA += inside[s] * dot(dA, dA);
        vB += inside[s] * dot(dB, dB);
        cv += inside[s] * dot(dA, dB);
    }
    const float denominator = sqrt(vA * vB);
    const float r = denominator > 1e-8 ? cv / denominator : 1.0;
    const float textureAmount = clamp(50.0 * sqrt(min(vA, vB) / n), 0.0, 1.0);
    return mix(sad / n, 0.1 * (1.0 - r), textureAmount);
}

#version 450
// A tiny module that only proves the build's shader pipeline: compiled, validated, embedded.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rg16f) uniform writeonly image2D outImage;

void main() {
#ifdef PROBE_VALUE
    const float value = PROBE_VALUE;
#else
    const float value = 0.0;
#endif
    imageStore(outImage, ivec2(gl_GlobalInvocationID.xy), vec4(value, 0.0, 0.0, 0.0));
}

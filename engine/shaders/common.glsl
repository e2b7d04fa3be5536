// Shared by every compute module: the work-group shape, the frame uniform block and the helpers
// that keep reads and bounds checks identical across shaders.

layout(local_size_x = 8, local_size_y = 8) in;

// Bound as a 16-byte range of one uniform slot; t is 0 at the previous real frame, 1 at the
// current one.
#define CORVANE_UNIFORM_BLOCK(bindingNumber)                                                       \
    layout(set = 0, binding = bindingNumber) uniform FrameUniform {                                \
        uint hdrMode;                                                                              \
        float t;                                                                                   \
    }                                                                                              \
    frameUniform;

// Rec. 709 luma weights.
const vec3 kLumaWeights = vec3(0.2126, 0.7152, 0.0722);

bool insideUnit(vec2 x) {
    return x.x >= 0.0 && x.x <= 1.0 && x.y >= 0.0 && x.y <= 1.0;
}

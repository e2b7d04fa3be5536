#pragma once

// The pass graph of a context: level sizes, uniform slots, debug images, and fg::Graph, the
// plan of the six ring slots' pass lists worked out from the frame size alone (no device). The
// context turns the plan into passes on its own images (Context::buildGraph).

#include "engine/pipeline.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::fg {

struct Image;

// A 16-byte slot of the uniform buffer: u32 hdrMode, f32 t, two zero words.
struct UniformSlot {
    float t = 0.0f;
    std::uint64_t offset = 0;
};

struct DebugImage {
    std::string name;
    Image* image = nullptr;
};

// The pyramid's level sizes for a frame size, flow scale (as the context clamps it, 0.25 to 1)
// and performance mode.
std::vector<VkExtent2D> levelExtents(VkExtent2D frame, float flowScale, bool performance);

// The flow field of a level: one texel per 4 x 4 level pixels, rounded up.
VkExtent2D flowExtent(VkExtent2D level);

// Real frame n uses ring slot n mod kRingSlots: each slot has its own recorded command buffers
// and uniform slots, so a frame's work may be submitted while the frames before it still run.
constexpr std::uint32_t kRingSlots = 6;

// The images the shaders exchange: pyramid levels (luma, red minus blue) as two 16-bit floats,
// flow fields as two 32-bit floats, still masks as one normalised byte.
constexpr VkFormat kPyramidFormat = VK_FORMAT_R16G16_SFLOAT;
constexpr VkFormat kFlowFormat = VK_FORMAT_R32G32_SFLOAT;
constexpr VkFormat kStillMaskFormat = VK_FORMAT_R8_UNORM;

// The number of slots the uniform buffer has room for.
constexpr std::uint64_t kUniformSlots = 64;

// The smallest multiple of the uniform alignment that holds a 16-byte slot.
std::uint64_t uniformSlotStride(std::uint64_t alignment);

// One of the context's images by its role in the graph.
struct GraphImage {
    enum class Role : std::uint8_t {
        none, // a null descriptor
        input,
        output,
        luma,
        flowA,
        flowB,
        flowC,
        still,
    };
    Role role = Role::none;
    std::uint32_t index = 0; // input, luma, still: the parity of the real frame; output: i
    std::uint32_t level = 0; // luma and flow images

    bool operator==(const GraphImage&) const = default;
};

struct GraphBinding {
    DescriptorKind kind = DescriptorKind::sampler; // samplers are always the edge sampler
    GraphImage image;                              // sampled and storage images
    std::uint32_t slot = 0;                        // uniform buffers: index into slotTimes
};

struct GraphPass {
    std::string pipeline;
    std::vector<GraphBinding> bindings; // in binding order
    VkExtent2D extent = {};             // the dispatch size handed to addPass
};

struct GraphDebugImage {
    std::string name;
    GraphImage image;
};

struct Graph {
    std::vector<VkExtent2D> levels;
    std::vector<GraphPass> preLists[kRingSlots];
    std::vector<std::vector<GraphPass>> mainLists[kRingSlots]; // G lists of one pass each
    // Slot times in allocation order. Slot 0 (t = 0.5) is shared by every luma and still pass;
    // then one slot per generated frame of each ring slot, never shared, even for equal t.
    std::vector<float> slotTimes;
    std::vector<GraphDebugImage> debugImages; // input0, input1, luma0, then flow0 .. flow(L-1)
    std::uint32_t interpLevel = 0;            // the pyramid level the interpolation samples
};

// Real frame n uses ring slot n mod kRingSlots; the slot's parity picks the current real frame,
// pyramid and still mask, the other parity the previous ones.
Graph planGraph(VkExtent2D extent,
                float flowScale,
                bool performance,
                std::uint32_t generatedFrames);

} // namespace corvane::fg

#pragma once

// The pass graph of a context: level sizes, uniform slots and the debug images. The lists of
// passes live in the context (preLists, mainLists); this header holds their plain parts.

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

// The pyramid's level sizes for a frame size, flow scale and performance mode.
std::vector<VkExtent2D> levelExtents(VkExtent2D frame, float flowScale, bool performance);

// The smallest multiple of the uniform alignment that holds a 16-byte slot.
std::uint64_t uniformSlotStride(std::uint64_t alignment);

} // namespace corvane::fg

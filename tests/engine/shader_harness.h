#pragma once

// Runs one compute pipeline of a real engine device on images the test fills itself, one dispatch
// per submission, and reads any image back as floats. Lavapipe only, validation layer on.

#include "engine/device.h"
#include "engine/image.h"
#include "tests/engine/engine_test_support.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

// Channel count of the formats the shaders exchange (RGBA8 frames, RG16F pyramids, RG32F flow,
// R8 masks, and RGBA32F for frames that need exact values).
std::uint32_t channelCount(VkFormat format);

// IEEE half precision, round to nearest even, as the GPU stores an RG16F texel.
std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t half);

// The value an image of this format actually holds after storing value (8-bit quantisation,
// half rounding).
float quantise(VkFormat format, float value);

struct ShaderArg {
    enum class Kind {
        uniform,
        sampler,
        sampled,
        storage,
    };
    Kind kind = Kind::sampler;
    int image = -1; // -1 for a sampled image: a null descriptor
    std::uint32_t hdrMode = 0;
    float t = 0.0f;
};

ShaderArg uniformArg(bool hdrMode, float t = 0.5f);
ShaderArg samplerArg();
ShaderArg sampledArg(int image);
ShaderArg nullSampledArg();
ShaderArg storageArg(int image);

class ShaderHarness {
public:
    // synchronization: the layer's synchronisation checks as well.
    explicit ShaderHarness(bool synchronization = false);
    ~ShaderHarness();
    ShaderHarness(const ShaderHarness&) = delete;
    ShaderHarness& operator=(const ShaderHarness&) = delete;

    // A new image in VK_IMAGE_LAYOUT_GENERAL holding values (channelCount floats per texel, row
    // by row; 8-bit formats take [0, 1]); empty values give zeros.
    int image(VkFormat format,
              std::uint32_t width,
              std::uint32_t height,
              const std::vector<float>& values = {});
    void write(int image, const std::vector<float>& values);
    std::vector<float> read(int image);
    VkExtent2D extent(int image) const;

    // One dispatch of the named pipeline over the extent of its storage image.
    void dispatch(const std::string& pipeline, const std::vector<ShaderArg>& args);

    std::string messages() const { return environment.messages(); }

    fg::Device& device() { return *gpu; }

private:
    VkCommandBuffer begin();
    void submitAndWait(VkCommandBuffer commandBuffer);
    std::uint64_t byteSize(const fg::Image& image) const;

    EngineEnvironment environment; // before the device: it sets the driver and the layer
    std::unique_ptr<fg::Device> gpu;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::vector<fg::Image> images;
};

} // namespace corvane::test

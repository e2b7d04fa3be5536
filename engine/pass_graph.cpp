// The pass graph: the context's images, uniform slots and the fixed pass lists of the six ring
// slots (real frame n uses slot n mod 6, its parity picks the current images).

#include "engine/pass_graph.h"

#include "engine/context.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace corvane::fg {

namespace {

constexpr std::uint64_t kMaxUniformSlots = 64;
constexpr std::size_t kMaxLevels = 9;

VkExtent2D quarter(VkExtent2D level) {
    return VkExtent2D{(level.width + 3) >> 2, (level.height + 3) >> 2};
}

// Propagation passes per level: the finest levels carry the most detail.
int propagationCount(std::size_t level) {
    if (level <= 1)
        return 2;
    return level == 2 ? 1 : 0;
}

Binding uniform(std::uint64_t offset) {
    return Binding{.kind = DescriptorKind::uniformBuffer,
                   .view = VK_NULL_HANDLE,
                   .sampler = VK_NULL_HANDLE,
                   .uniformOffset = offset};
}

Binding sampler(VkSampler edge) {
    return Binding{.kind = DescriptorKind::sampler,
                   .view = VK_NULL_HANDLE,
                   .sampler = edge,
                   .uniformOffset = 0};
}

Binding sampled(const Image* image) {
    return Binding{.kind = DescriptorKind::sampledImage,
                   .view = image ? image->view : VK_NULL_HANDLE,
                   .sampler = VK_NULL_HANDLE,
                   .uniformOffset = 0};
}

Binding storage(const Image* image) {
    return Binding{.kind = DescriptorKind::storageImage,
                   .view = image->view,
                   .sampler = VK_NULL_HANDLE,
                   .uniformOffset = 0};
}

} // namespace

std::vector<VkExtent2D> levelExtents(VkExtent2D frame, float flowScale, bool performance) {
    const float k = performance ? 0.25f : 0.5f;
    // Single precision on purpose: 1000 x 0.7 x 0.5 is 350 here, 349 in double.
    const float f = flowScale * k;
    const float widthF = static_cast<float>(frame.width) * f;
    const float heightF = static_cast<float>(frame.height) * f;
    std::uint32_t w = static_cast<std::uint32_t>(widthF);
    std::uint32_t h = static_cast<std::uint32_t>(heightF);
    if (w < 32)
        w = 32;
    if (h < 32)
        h = 32;
    std::vector<VkExtent2D> levels;
    for (;;) {
        levels.push_back(VkExtent2D{w, h});
        if (w <= 63 || h <= 31 || levels.size() == kMaxLevels)
            break;
        w = (w + 1) >> 1;
        h = (h + 1) >> 1;
    }
    return levels;
}

std::uint64_t uniformSlotStride(std::uint64_t alignment) {
    return (alignment + 15) - ((alignment + 15) % alignment);
}

void Context::buildGraph() {
    const VkFormat pyramidFormat = VK_FORMAT_R16G16_SFLOAT;
    const VkFormat flowFormat = VK_FORMAT_R32G32_SFLOAT;
    const std::uint32_t g = generatedFrames;

    inputs[0] = *createImage(extent, frameFormat, exportable);
    inputs[1] = *createImage(extent, frameFormat, exportable);
    for (std::uint32_t i = 0; i < g; ++i)
        outputs.push_back(*createImage(extent, frameFormat, exportable));

    const std::vector<VkExtent2D> levels = levelExtents(extent, flowScale, device->performance);
    const std::size_t levelCount = levels.size();
    std::vector<Image*> luma[2];
    for (int p = 0; p < 2; ++p) {
        for (const VkExtent2D& level : levels)
            luma[p].push_back(createInternalImage(level, pyramidFormat));
    }
    std::vector<Image*> flowA, flowB, flowC;
    for (const VkExtent2D& level : levels) {
        flowA.push_back(createInternalImage(quarter(level), flowFormat));
        flowB.push_back(createInternalImage(quarter(level), flowFormat));
        flowC.push_back(createInternalImage(quarter(level), flowFormat));
    }
    debugImages.push_back(DebugImage{"input0", &inputs[0]});
    debugImages.push_back(DebugImage{"input1", &inputs[1]});
    debugImages.push_back(DebugImage{"luma0", luma[0][0]});
    Image* still[2] = {createInternalImage(extent, VK_FORMAT_R8_UNORM),
                       createInternalImage(extent, VK_FORMAT_R8_UNORM)};

    const std::uint64_t stride = uniformSlotStride(device->uniformAlignment);
    auto allocateSlot = [&](float t) {
        const std::uint64_t offset = uniformSlots.size() * stride;
        if (offset + stride > kMaxUniformSlots * stride)
            throw std::runtime_error("out of uniform slots");
        const std::uint32_t words[4] = {hdrMode ? 1u : 0u, 0u, 0u, 0u};
        auto* slot = static_cast<std::uint8_t*>(uniformMapped) + offset;
        std::memcpy(slot, words, sizeof(words));
        std::memcpy(slot + 4, &t, sizeof(t));
        uniformSlots.push_back(UniformSlot{t, offset});
        return offset;
    };
    std::uint64_t frameSlot = 0;
    bool haveFrameSlot = false;
    for (const UniformSlot& slot : uniformSlots) {
        if (slot.t == 0.5f) {
            frameSlot = slot.offset;
            haveFrameSlot = true;
            break;
        }
    }
    if (!haveFrameSlot)
        frameSlot = allocateSlot(0.5f);

    // Each level's result: the image its last propagation pass wrote (the search's output when
    // there is none); level 0's result is the smoothed field.
    std::vector<Image*> result(levelCount);
    for (std::size_t l = 0; l < levelCount; ++l)
        result[l] = propagationCount(l) == 1 ? flowB[l] : flowA[l];
    const std::size_t k = std::min<std::size_t>(levelCount - 1, 4);
    const VkSampler edge = device->edgeSampler;

    for (std::uint32_t s = 0; s < 6; ++s) {
        const std::uint32_t b = s % 2;
        const std::uint32_t c = 1 - b;
        std::vector<Pass>& pre = preLists[s];
        device->addPass(
            pre, "flow.luma",
            {uniform(frameSlot), sampler(edge), sampled(&inputs[b]), storage(luma[b][0])},
            levels[0].width, levels[0].height);
        device->addPass(pre, "flow.still",
                        {uniform(frameSlot), sampler(edge), sampled(&inputs[c]),
                         sampled(&inputs[b]), sampled(still[c]), storage(still[b])},
                        extent.width, extent.height);
        for (std::size_t l = 1; l < levelCount; ++l)
            device->addPass(
                pre, "flow.down",
                {sampler(edge), sampled(luma[b][(l - 1) & ~std::size_t{1}]), storage(luma[b][l])},
                levels[l].width, levels[l].height);
        for (std::size_t l = levelCount; l-- > 0;) {
            const VkExtent2D size = quarter(levels[l]);
            const Image* seed = l + 1 < levelCount ? result[l + 1] : nullptr;
            device->addPass(pre, "flow.search",
                            {sampler(edge), sampled(luma[c][l]), sampled(luma[b][l]), sampled(seed),
                             storage(flowA[l])},
                            size.width, size.height);
            Image* current = flowA[l];
            Image* other = flowB[l];
            const int passes = propagationCount(l);
            for (int i = 0; i < passes; ++i) {
                device->addPass(pre, "flow.prop",
                                {sampler(edge), sampled(luma[c][l]), sampled(luma[b][l]),
                                 sampled(current), storage(other)},
                                size.width, size.height);
                if (i + 1 < passes)
                    std::swap(current, other);
            }
        }
        const VkExtent2D finest = quarter(levels[0]);
        device->addPass(pre, "flow.smooth", {sampler(edge), sampled(result[0]), storage(flowC[0])},
                        finest.width, finest.height);

        for (std::uint32_t i = 0; i < g; ++i) {
            const float t = static_cast<float>(i + 1) / static_cast<float>(g + 1);
            const std::uint64_t offset = allocateSlot(t);
            mainUniformOffsets[s].push_back(offset);
            std::vector<Pass> list;
            device->addPass(list, "flow.interp",
                            {uniform(offset), sampler(edge), sampled(&inputs[c]),
                             sampled(&inputs[b]), sampled(flowC[0]), sampled(luma[c][k]),
                             sampled(luma[b][k]), sampled(still[b]), sampled(still[c]),
                             storage(&outputs[i])},
                            extent.width, extent.height);
            mainLists[s].push_back(std::move(list));
        }
    }
    for (std::size_t l = 0; l < levelCount; ++l)
        debugImages.push_back(
            DebugImage{"flow" + std::to_string(l), l == 0 ? flowC[0] : result[l]});
    dispatchesPerFrame = preLists[0].size() + std::uint64_t{g} * mainLists[0][0].size();
}

} // namespace corvane::fg

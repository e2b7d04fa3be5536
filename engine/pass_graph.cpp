// The pass graph: the plan of the six ring slots' pass lists, worked out from the frame alone,
// and the context's images, uniform slots and passes made from it.

#include "engine/pass_graph.h"

#include "engine/context.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace corvane::fg {

namespace {

// Upper bound on the pyramid depth; levelExtents stops here even when the last level could still
// be halved.
constexpr std::size_t kMaxLevels = 9;

using Role = GraphImage::Role;

// Propagation passes per level: the finest levels carry the most detail.
int propagationCount(std::size_t level) {
    // The count also settles where a level's result lands: two passes go A to B to A, one ends in
    // B, and none leaves the search output in A. planGraph's result table follows this rule, so
    // change both together.
    if (level <= 1)
        return 2;
    return level == 2 ? 1 : 0;
}

GraphImage input(std::uint32_t parity) {
    return GraphImage{Role::input, parity, 0};
}

GraphImage luma(std::uint32_t parity, std::size_t level) {
    return GraphImage{Role::luma, parity, static_cast<std::uint32_t>(level)};
}

// The index stays 0 because flow images exist once per level, not once per parity: each ring slot
// overwrites the fields of the slot before.
GraphImage flow(Role role, std::size_t level) {
    return GraphImage{role, 0, static_cast<std::uint32_t>(level)};
}

GraphImage still(std::uint32_t parity) {
    return GraphImage{Role::still, parity, 0};
}

GraphBinding uniform(std::uint32_t slot) {
    return GraphBinding{DescriptorKind::uniformBuffer, GraphImage{}, slot};
}

GraphBinding sampler() {
    return GraphBinding{DescriptorKind::sampler, GraphImage{}, 0};
}

GraphBinding sampled(GraphImage image) {
    return GraphBinding{DescriptorKind::sampledImage, image, 0};
}

GraphBinding storage(GraphImage image) {
    return GraphBinding{DescriptorKind::storageImage, image, 0};
}

} // namespace

// Halves the scaled frame size level by level. A 1920 x 1080 frame at flow scale 1 without
// performance mode gives 960 x 540, 480 x 270, 240 x 135, 120 x 68 and 60 x 34.
std::vector<VkExtent2D> levelExtents(VkExtent2D frame, float flowScale, bool performance) {
    const float k = performance ? 0.25f : 0.5f;
    // Single precision on purpose: 1000 x (0.7f x 0.5f) is 350 here, but 349 with the scale
    // widened to double.
    const float f = flowScale * k;
    const float widthF = static_cast<float>(frame.width) * f;
    const float heightF = static_cast<float>(frame.height) * f;
    std::uint32_t w = static_cast<std::uint32_t>(widthF);
    std::uint32_t h = static_cast<std::uint32_t>(heightF);
    // Small or zero sizes are raised to 32, so even an empty frame yields one 32 x 32 level.
    if (w < 32)
        w = 32;
    if (h < 32)
        h = 32;
    std::vector<VkExtent2D> levels;
    for (;;) {
        levels.push_back(VkExtent2D{w, h});
        // The size is tested after the push, so the list is never empty; planGraph relies on that
        // for levels[0] and levelCount - 1.
        if (w <= 63 || h <= 31 || levels.size() == kMaxLevels)
            break;
        w = (w + 1) >> 1;
        h = (h + 1) >> 1;
    }
    return levels;
}

VkExtent2D flowExtent(VkExtent2D level) {
    return VkExtent2D{(level.width + 3) >> 2, (level.height + 3) >> 2};
}

// Adding 15 and cutting back to a multiple gives 16 for alignments of 1 and 16, and 64 for 64. The
// alignment is a divisor, so it must not be zero.
std::uint64_t uniformSlotStride(std::uint64_t alignment) {
    return (alignment + 15) - ((alignment + 15) % alignment);
}

// Lists each slot's passes in dependency order: luma and still mask, the coarser pyramid levels,
// search and propagation from coarsest to finest, then smoothing and interpolation. The recorder
// derives its barriers from this order, so a pass has to follow the ones whose results it reads.
Graph planGraph(VkExtent2D extent,
                float flowScale,
                bool performance,
                std::uint32_t generatedFrames) {
    Graph graph;
    graph.levels = levelExtents(extent, flowScale, performance);
    const std::size_t levelCount = graph.levels.size();
    // Level 4 where the pyramid reaches it, otherwise the coarsest one: three levels give 2.
    graph.interpLevel = static_cast<std::uint32_t>(std::min<std::size_t>(levelCount - 1, 4));
    graph.slotTimes.push_back(0.5f);
    const std::uint32_t frameSlot = 0;

    // Each level's result: the image its last propagation pass wrote (the search's output when
    // there is none). It seeds the search of the next finer level.
    std::vector<GraphImage> result(levelCount);
    for (std::size_t l = 0; l < levelCount; ++l)
        result[l] = flow(propagationCount(l) == 1 ? Role::flowB : Role::flowA, l);

    for (std::uint32_t s = 0; s < kRingSlots; ++s) {
        // kRingSlots is even, so slot parity equals frame parity even across the wrap: frame 5
        // uses slot 5 with b = 1, frame 6 slot 0 with b = 0. An odd ring would make two
        // neighbouring frames write the same images.
        const std::uint32_t b = s % 2;
        const std::uint32_t c = 1 - b;
        std::vector<GraphPass>& pre = graph.preLists[s];
        pre.push_back({"flow.luma",
                       {uniform(frameSlot), sampler(), sampled(input(b)), storage(luma(b, 0))},
                       graph.levels[0]});
        // Reads the previous frame's mask while writing the current one, so the still state
        // carries on from frame to frame.
        pre.push_back({"flow.still",
                       {uniform(frameSlot), sampler(), sampled(input(c)), sampled(input(b)),
                        sampled(still(c)), storage(still(b))},
                       extent});
        // Levels 1 and 2 both come from level 0, 3 and 4 from 2, and so on: the two levels of a
        // pair depend only on a finished level, so they need no barrier between them.
        for (std::size_t l = 1; l < levelCount; ++l)
            pre.push_back(
                {"flow.down",
                 {sampler(), sampled(luma(b, (l - 1) & ~std::size_t{1})), storage(luma(b, l))},
                 graph.levels[l]});
        // Coarsest first, because each search is seeded by the next coarser result. Testing before
        // the decrement lets the unsigned counter still reach level 0 and then end the loop.
        for (std::size_t l = levelCount; l-- > 0;) {
            const VkExtent2D size = flowExtent(graph.levels[l]);
            // The coarsest level has nothing to seed it and gets an image of role none, which ends
            // up as a null descriptor.
            const GraphImage seed = l + 1 < levelCount ? result[l + 1] : GraphImage{};
            pre.push_back({"flow.search",
                           {sampler(), sampled(luma(c, l)), sampled(luma(b, l)), sampled(seed),
                            storage(flow(Role::flowA, l))},
                           size});
            GraphImage current = flow(Role::flowA, l);
            GraphImage other = flow(Role::flowB, l);
            const int passes = propagationCount(l);
            for (int i = 0; i < passes; ++i) {
                pre.push_back({"flow.prop",
                               {sampler(), sampled(luma(c, l)), sampled(luma(b, l)),
                                sampled(current), storage(other)},
                               size});
                // The next pass reads what this one wrote; using the pair in turn keeps a dispatch
                // from reading and writing the same image.
                if (i + 1 < passes)
                    std::swap(current, other);
            }
        }
        pre.push_back({"flow.smooth",
                       {sampler(), sampled(result[0]), storage(flow(Role::flowC, 0))},
                       flowExtent(graph.levels[0])});

        const std::uint32_t k = graph.interpLevel;
        for (std::uint32_t i = 0; i < generatedFrames; ++i) {
            // Taken before the push, so it is the index of the entry added next. With three
            // generated frames, ring slot 0 gets 1 to 3 with times 0.25, 0.5 and 0.75, and ring
            // slot 1 gets 4 to 6.
            const auto slot = static_cast<std::uint32_t>(graph.slotTimes.size());
            graph.slotTimes.push_back(static_cast<float>(i + 1) /
                                      static_cast<float>(generatedFrames + 1));
            // The uniform buffer must stay the first binding: buildGraph reads the list's uniform
            // offset from there. The output index depends on i alone, so all ring slots write the
            // same output images.
            graph.mainLists[s].push_back(
                {{"flow.interp",
                  {uniform(slot), sampler(), sampled(input(c)), sampled(input(b)),
                   sampled(flow(Role::flowC, 0)), sampled(luma(c, k)), sampled(luma(b, k)),
                   sampled(still(b)), sampled(still(c)), storage(GraphImage{Role::output, i, 0})},
                  extent}});
        }
    }

    graph.debugImages = {{"input0", input(0)}, {"input1", input(1)}, {"luma0", luma(0, 0)}};
    for (std::size_t l = 0; l < levelCount; ++l)
        graph.debugImages.push_back(
            {"flow" + std::to_string(l), l == 0 ? flow(Role::flowC, 0) : result[l]});
    return graph;
}

// Turns the plan into real objects in three stages: images, uniform slots, then passes that refer
// to both. The device's pipelines must exist by now, since addPass looks each one up by name.
void Context::buildGraph() {
    const Graph graph = planGraph(extent, flowScale, device->performance, generatedFrames);
    const VkFormat pyramidFormat = kPyramidFormat;
    const VkFormat flowFormat = kFlowFormat;

    // Creation order is also the order of the images list (and of teardown).
    inputs[0] = *createImage(extent, frameFormat, exportable);
    inputs[1] = *createImage(extent, frameFormat, exportable);
    for (std::uint32_t i = 0; i < generatedFrames; ++i)
        outputs.push_back(*createImage(extent, frameFormat, exportable));
    std::vector<Image*> lumaImages[2];
    for (int p = 0; p < 2; ++p) {
        for (const VkExtent2D& level : graph.levels)
            lumaImages[p].push_back(createInternalImage(level, pyramidFormat));
    }
    std::vector<Image*> flowImages[3]; // A, B, C
    for (const VkExtent2D& level : graph.levels) {
        for (std::vector<Image*>& kind : flowImages)
            kind.push_back(createInternalImage(flowExtent(level), flowFormat));
    }
    Image* stillImages[2] = {createInternalImage(extent, kStillMaskFormat),
                             createInternalImage(extent, kStillMaskFormat)};

    auto resolve = [&](const GraphImage& ref) -> Image* {
        switch (ref.role) {
        case Role::none:
            return nullptr;
        case Role::input:
            return &inputs[ref.index];
        case Role::output:
            return &outputs[ref.index];
        case Role::luma:
            return lumaImages[ref.index][ref.level];
        case Role::flowA:
            return flowImages[0][ref.level];
        case Role::flowB:
            return flowImages[1][ref.level];
        case Role::flowC:
            return flowImages[2][ref.level];
        case Role::still:
            return stillImages[ref.index];
        }
        return nullptr;
    };

    const std::uint64_t stride = uniformSlotStride(device->uniformAlignment);
    auto allocateSlot = [&](float t) {
        const std::uint64_t offset = uniformSlots.size() * stride;
        // Slot 0 plus six ring slots of G frames must fit into 64 slots: G = 10 needs 61, G = 11
        // needs 67 and throws here.
        if (offset + stride > kUniformSlots * stride)
            throw std::runtime_error("out of uniform slots");
        // The second word is a placeholder; the raw bits of t are copied over it at byte 4.
        const std::uint32_t words[4] = {hdrMode ? 1u : 0u, 0u, 0u, 0u};
        auto* slot = static_cast<std::uint8_t*>(uniformMapped) + offset;
        std::memcpy(slot, words, sizeof(words));
        std::memcpy(slot + 4, &t, sizeof(t));
        uniformSlots.push_back(UniformSlot{t, offset});
        return offset;
    };
    std::vector<std::uint64_t> slotOffsets;
    // Allocated in plan order, so slotOffsets[i] belongs to planned slot i.
    for (const float t : graph.slotTimes)
        slotOffsets.push_back(allocateSlot(t));

    const VkSampler edge = device->edgeSampler;
    auto bindingsOf = [&](const GraphPass& pass) {
        std::vector<Binding> bindings;
        for (const GraphBinding& planned : pass.bindings) {
            Binding binding;
            binding.kind = planned.kind;
            switch (planned.kind) {
            case DescriptorKind::uniformBuffer:
                binding.uniformOffset = slotOffsets.at(planned.slot);
                break;
            case DescriptorKind::sampler:
                binding.sampler = edge;
                break;
            default: {
                const Image* image = resolve(planned.image);
                binding.view = image ? image->view : VK_NULL_HANDLE;
            }
            }
            bindings.push_back(binding);
        }
        return bindings;
    };

    for (std::uint32_t s = 0; s < kRingSlots; ++s) {
        for (const GraphPass& pass : graph.preLists[s])
            device->addPass(preLists[s], pass.pipeline, bindingsOf(pass), pass.extent.width,
                            pass.extent.height);
        for (const std::vector<GraphPass>& planned : graph.mainLists[s]) {
            std::vector<Pass> list;
            for (const GraphPass& pass : planned)
                device->addPass(list, pass.pipeline, bindingsOf(pass), pass.extent.width,
                                pass.extent.height);
            // Has to precede the move, which empties list.
            mainUniformOffsets[s].push_back(list.front().bindings.front().uniformOffset);
            mainLists[s].push_back(std::move(list));
        }
    }
    for (const GraphDebugImage& debug : graph.debugImages)
        debugImages.push_back(DebugImage{debug.name, resolve(debug.image)});
    // Ring slot 0 stands for the others because planGraph gives each slot the same number of
    // passes; mainLists[0][0] needs at least one generated frame. Five levels make 17 pre-passes:
    // luma, still, four down, five search, five propagation and one smooth.
    dispatchesPerFrame =
        preLists[0].size() + std::uint64_t{generatedFrames} * mainLists[0][0].size();
}

} // namespace corvane::fg

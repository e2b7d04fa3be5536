#pragma once

// The one way tests reach the context's private set-up steps and state: the image records the
// graph builder makes, exercised on their own with failing driver calls, and the recorded graph,
// pools, timelines and counters the tests check.

#include "engine/context.h"

namespace corvane::fg {

struct ContextTestAccess {
    static Image*
    createImage(Context& context, VkExtent2D extent, VkFormat format, bool exportable) {
        return context.createImage(extent, format, exportable);
    }

    static Image* createInternalImage(Context& context, VkExtent2D extent, VkFormat format) {
        return context.createInternalImage(extent, format);
    }

    // The state, one accessor per member a test reads; C is Context or const Context.
    template <typename C>
    static auto& nextFrame(C& context) {
        return context.nextFrame;
    }

    template <typename C>
    static auto& profileLabels(C& context) {
        return context.profileLabels;
    }

    template <typename C>
    static auto& profileQueryPool(C& context) {
        return context.profileQueryPool;
    }

    template <typename C>
    static auto& progressSemaphore(C& context) {
        return context.progressSemaphore;
    }

    template <typename C>
    static auto& timingQueryPool(C& context) {
        return context.timingQueryPool;
    }

    template <typename C>
    static auto& flowScale(C& context) {
        return context.flowScale;
    }

    template <typename C>
    static auto& images(C& context) {
        return context.images;
    }

    template <typename C>
    static auto& mainBuffers(C& context) {
        return context.mainBuffers;
    }

    template <typename C>
    static auto& preBuffers(C& context) {
        return context.preBuffers;
    }

    template <typename C>
    static auto& preLists(C& context) {
        return context.preLists;
    }

    template <typename C>
    static auto& uniformSlots(C& context) {
        return context.uniformSlots;
    }

    template <typename C>
    static auto& debugImages(C& context) {
        return context.debugImages;
    }

    template <typename C>
    static auto& generatedFrames(C& context) {
        return context.generatedFrames;
    }

    template <typename C>
    static auto& inputs(C& context) {
        return context.inputs;
    }

    template <typename C>
    static auto& mainLists(C& context) {
        return context.mainLists;
    }

    template <typename C>
    static auto& mainUniformOffsets(C& context) {
        return context.mainUniformOffsets;
    }

    template <typename C>
    static auto& outputs(C& context) {
        return context.outputs;
    }

    template <typename C>
    static auto& uniformMapped(C& context) {
        return context.uniformMapped;
    }
};

} // namespace corvane::fg

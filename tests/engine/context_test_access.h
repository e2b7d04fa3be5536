#pragma once

// The one way tests reach the context's private set-up steps: the image records the graph
// builder makes, exercised on their own with failing driver calls.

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
};

} // namespace corvane::fg

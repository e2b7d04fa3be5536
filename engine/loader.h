#pragma once

// The Vulkan loader, opened at run time once per process. The engine never links the loader;
// every other entry point is reached through vkGetInstanceProcAddr and vkGetDeviceProcAddr.

#include <vulkan/vulkan.h>

namespace corvane::fg {

struct Loader {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    // Any of these may be null; the device decides what a missing one means.
    PFN_vkCreateInstance vkCreateInstance = nullptr;
    PFN_vkEnumerateInstanceVersion vkEnumerateInstanceVersion = nullptr;
    PFN_vkEnumerateInstanceExtensionProperties vkEnumerateInstanceExtensionProperties = nullptr;
};

// Loads the library on the first call of the process and returns the table. Throws
// std::runtime_error when loading failed; a failed load is never retried, so every later call
// throws the same text without touching the file system.
const Loader& loader();

} // namespace corvane::fg

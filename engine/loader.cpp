#include "engine/loader.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace corvane::fg {

namespace {

Loader table;
std::once_flag loadOnce;

std::string& loadError() {
    static std::string text;
    return text;
}

// The body run once by loader(): never throws, reports failure through the load error text.
void loadVulkan() {
    void* library = ::dlopen("libvulkan.so.1", RTLD_NOW);
    if (library == nullptr)
        library = ::dlopen("libvulkan.so", RTLD_NOW);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        loadError() = std::string("cannot load libvulkan.so.1: ") + (reason ? reason : "");
        return;
    }
    // The handle is never closed: the loader stays until the process ends.
    auto getProc =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(library, "vkGetInstanceProcAddr"));
    if (getProc == nullptr) {
        loadError() = "libvulkan has no vkGetInstanceProcAddr";
        return;
    }
    table.vkGetInstanceProcAddr = getProc;
    table.vkCreateInstance =
        reinterpret_cast<PFN_vkCreateInstance>(getProc(VK_NULL_HANDLE, "vkCreateInstance"));
    table.vkEnumerateInstanceVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        getProc(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
    table.vkEnumerateInstanceExtensionProperties =
        reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
            getProc(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties"));
}

} // namespace

const Loader& loader() {
    loadError(); // constructed before the once-body so it outlives every reader
    std::call_once(loadOnce, loadVulkan);
    if (table.vkCreateInstance != nullptr)
        return table;
    const std::string& text = loadError();
    throw std::runtime_error(text.empty() ? std::string("Vulkan loader unavailable") : text);
}

} // namespace corvane::fg

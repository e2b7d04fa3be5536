// Plays a game for the layer tests: creates a Vulkan instance and a device on whatever driver
// VK_DRIVER_FILES names, reports whether the stand-in layer got loaded into it, and then
// either exits (--once) or waits for SIGTERM or SIGINT.

#include <vulkan/vulkan.h>

#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Called by dl_iterate_phdr for each object mapped into the process. strstr is used because
// dlpi_name can carry a full path. Returning 0 lets the walk continue, so a match sets the flag
// and later objects leave it alone.
int findLayer(dl_phdr_info* info, size_t, void* found) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libVkLayer_corvane.so"))
        *static_cast<bool*>(found) = true;
    return 0;
}

bool layerLoaded() {
    bool found = false;
    dl_iterate_phdr(&findLayer, &found);
    return found;
}

} // namespace

int main(int argc, char** argv) {
    // Any other first argument, or none, selects the waiting mode.
    const bool once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
    // Blocked before any thread exists (the layer starts one), so sigwait below gets them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const VkApplicationInfo app{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pApplicationName = "corvane test game",
        .apiVersion = VK_API_VERSION_1_1,
    };
    const VkInstanceCreateInfo instanceInfo{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pApplicationInfo = &app,
    };
    VkInstance instance = VK_NULL_HANDLE;
    VkResult result = vkCreateInstance(&instanceInfo, nullptr, &instance);
    if (result != VK_SUCCESS) {
        std::fprintf(stderr, "vkCreateInstance failed: %d\n", static_cast<int>(result));
        return 1;
    }

    uint32_t count = 0;
    // The first call asks for the number of devices and the second fills the vector sized from it.
    // The zero check has to come before gpus[0] is used.
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> gpus(count);
    vkEnumeratePhysicalDevices(instance, &count, gpus.data());
    if (count == 0) {
        std::fprintf(stderr, "no Vulkan device\n");
        vkDestroyInstance(instance, nullptr);
        return 1;
    }
    const float priority = 1.0f;
    // This points at priority, which therefore has to stay in scope until vkCreateDevice returns.
    const VkDeviceQueueCreateInfo queueInfo{
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
        .queueFamilyIndex = 0,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };
    const VkDeviceCreateInfo deviceInfo{
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queueInfo,
    };
    VkDevice device = VK_NULL_HANDLE;
    result = vkCreateDevice(gpus[0], &deviceInfo, nullptr, &device);
    if (result != VK_SUCCESS) {
        std::fprintf(stderr, "vkCreateDevice failed: %d\n", static_cast<int>(result));
        vkDestroyInstance(instance, nullptr);
        return 1;
    }

    // Looked up while the instance and device still exist, because the Vulkan loader can unload
    // layer libraries once the instance is destroyed.
    std::printf("pid=%d\nlayer=%s\n", static_cast<int>(getpid()),
                layerLoaded() ? "loaded" : "absent");
    // Output to a pipe is block-buffered, so without the flush a reader would see nothing while
    // the process sits in sigwait.
    std::fflush(stdout);
    if (!once) {
        int signal = 0;
        // A signal sent before this point stays pending because it is blocked, so sigwait then
        // returns at once. Taking it here instead of dying from it lets the teardown below run and
        // the exit status be 0.
        sigwait(&stopSignals, &signal);
    }
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    return 0;
}

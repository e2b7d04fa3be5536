/*
 * Lists the Vulkan devices by creating a short-lived instance, copying what each driver reports
 * into a GpuReport and turning that into a GpuInfo. The two steps are separate: readReport makes
 * the per-device Vulkan calls, while gpuInfoFromReport only interprets the copied data. Optional
 * parts of a report are filled only when the device's version or extensions allow the query, and
 * the conversion tests each before use. The small functions between them turn ids, types and
 * versions into enums or text and judge what a GPU can be used for.
 */
#include "control/gpu_list.h"

#include "common/vulkan_lists.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace corvane {

namespace {

// Drivers fill fixed-size name arrays; never trust them to end with a NUL.
template <std::size_t N>
std::string boundedText(const char (&text)[N]) {
    // strnlen stops at N, so an array without a NUL gives exactly N characters.
    return std::string(text, strnlen(text, N));
}

bool atLeastVulkan12(std::uint32_t apiVersion) {
    const std::uint32_t major = VK_API_VERSION_MAJOR(apiVersion);
    return major > 1 || (major == 1 && VK_API_VERSION_MINOR(apiVersion) >= 2);
}

std::set<std::string> deviceExtensions(VkPhysicalDevice device) {
    // The null layer name asks for the extensions of the driver itself and of implicitly enabled
    // layers, not those of one named layer.
    const std::vector<VkExtensionProperties> extensions = enumerateVulkan<VkExtensionProperties>(
        [&](std::uint32_t* count, VkExtensionProperties* items) {
            return vkEnumerateDeviceExtensionProperties(device, nullptr, count, items);
        });
    std::set<std::string> names;
    for (const VkExtensionProperties& extension : extensions)
        names.insert(boundedText(extension.extensionName));
    return names;
}

GpuReport readReport(VkPhysicalDevice device) {
    GpuReport report;
    // Extensions and basic properties come first because they decide which structures may be
    // chained below: a structure may only be passed when the device's version or an extension
    // defines it.
    report.extensions = deviceExtensions(device);
    vkGetPhysicalDeviceProperties(device, &report.properties);
    const bool vulkan12 = atLeastVulkan12(report.properties.apiVersion);
    const bool hasPci = report.extensions.count(VK_EXT_PCI_BUS_INFO_EXTENSION_NAME) != 0;
    const bool hasHost = report.extensions.count(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) != 0;

    // Each optional structure goes in front of the previous head of the chain.
    VkPhysicalDeviceIDProperties id{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
    VkPhysicalDeviceDriverProperties driver{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES,
    };
    VkPhysicalDevicePCIBusInfoPropertiesEXT pci{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT,
    };
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT,
    };
    // With everything present the driver walks properties, host, pci, driver, id. The structures
    // are locals of this function because the chain holds their addresses and must stay valid
    // until the query returns.
    void* head = &id;
    if (vulkan12) {
        driver.pNext = head;
        head = &driver;
    }
    if (hasPci) {
        pci.pNext = head;
        head = &pci;
    }
    if (hasHost) {
        host.pNext = head;
        head = &host;
    }
    VkPhysicalDeviceProperties2 properties{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
        .pNext = head,
    };
    vkGetPhysicalDeviceProperties2(device, &properties);

    // Chained only for 1.2 devices; otherwise it stays unfilled and shaderFloat16 in the report
    // keeps its default.
    VkPhysicalDeviceVulkan12Features features12{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
    };
    VkPhysicalDeviceFeatures2 features{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
        .pNext = vulkan12 ? &features12 : nullptr,
    };
    vkGetPhysicalDeviceFeatures2(device, &features);

    vkGetPhysicalDeviceMemoryProperties(device, &report.memory);

    // The copies keep pNext pointers into this frame; clear them so nothing can follow them.
    report.id = id;
    // Only the copy is cut loose, after the query has filled the whole chain.
    report.id.pNext = nullptr;
    if (vulkan12) {
        report.driver = driver;
        report.driver->pNext = nullptr;
        report.shaderFloat16 = features12.shaderFloat16 == VK_TRUE;
    }
    if (hasPci) {
        report.pci = pci;
        report.pci->pNext = nullptr;
    }
    if (hasHost) {
        report.memoryHost = host;
        report.memoryHost->pNext = nullptr;
    }
    return report;
}

// Restores nothing: the variable must stay set for the rest of the process.
void keepLayerOut() {
    ::setenv("DISABLE_CORVANE", "1", 1);
}

} // namespace

std::string uuidHex(const GpuInfo& gpu) {
    return uuidHexDigits(gpu.uuid.data());
}

// The variant bits of the packed number are left out, so variant 0, version 1.3.250 reads
// "1.3.250".
std::string vkVersionText(std::uint32_t version) {
    return std::to_string(VK_API_VERSION_MAJOR(version)) + "." +
           std::to_string(VK_API_VERSION_MINOR(version)) + "." +
           std::to_string(VK_API_VERSION_PATCH(version));
}

// Both file descriptor extensions are needed, one for memory and one for semaphores; either alone
// is not enough. CPU devices are refused even when they offer both.
bool supportsFrameGen(const GpuInfo& gpu) {
    return gpu.externalMemoryFd && gpu.externalSemaphoreFd && gpu.type != GpuType::CPU;
}

// Rests on host memory import alone, so a GPU can pass here and fail supportsFrameGen, or the
// reverse.
bool supportsDualGpu(const GpuInfo& gpu) {
    return gpu.externalMemoryHost && gpu.type != GpuType::CPU;
}

// Compares the full 32-bit id: 0x10005 does not fit in 16 bits, and narrowed it would become
// 0x0005 and end up as Other. Two ids map to AMD.
GpuVendor gpuVendorFromId(std::uint32_t vendorID) {
    switch (vendorID) {
    case 0x1002:
    case 0x1022:
        return GpuVendor::AMD;
    case 0x10DE:
        return GpuVendor::NVIDIA;
    case 0x8086:
        return GpuVendor::Intel;
    case 0x106B:
        return GpuVendor::Apple;
    case 0x5143:
        return GpuVendor::Qualcomm;
    case 0x13B5:
        return GpuVendor::Arm;
    case 0x10005:
        return GpuVendor::Software;
    default:
        return GpuVendor::Other;
    }
}

// The default also takes in VK_PHYSICAL_DEVICE_TYPE_OTHER and values added by later Vulkan
// headers.
GpuType gpuTypeFromVk(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return GpuType::Discrete;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return GpuType::Integrated;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return GpuType::Virtual;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return GpuType::CPU;
    default:
        return GpuType::Other;
    }
}

// Without a default label the compiler can warn when a new enumerator has no name here. The return
// after the switch serves Other and values outside the enum.
const char* gpuVendorName(GpuVendor vendor) {
    switch (vendor) {
    case GpuVendor::AMD:
        return "AMD";
    case GpuVendor::NVIDIA:
        return "NVIDIA";
    case GpuVendor::Intel:
        return "Intel";
    case GpuVendor::Apple:
        return "Apple";
    case GpuVendor::Qualcomm:
        return "Qualcomm";
    case GpuVendor::Arm:
        return "Arm";
    case GpuVendor::Software:
        return "Software";
    case GpuVendor::Other:
        break;
    }
    return "Other";
}

const char* gpuTypeName(GpuType type) {
    switch (type) {
    case GpuType::Discrete:
        return "Discrete";
    case GpuType::Integrated:
        return "Integrated";
    case GpuType::Virtual:
        return "Virtual";
    case GpuType::CPU:
        return "CPU";
    case GpuType::Other:
        break;
    }
    return "Other";
}

// NVIDIA packs its driver version differently from Vulkan's layout: the major number in the top 10
// bits, the minor in the next 8. 535.129 is stored as 535 << 22 | 129 << 14, which vkVersionText
// would show as "23.516.0". The low 14 bits are dropped.
std::string driverVersionText(std::uint32_t vendorID, std::uint32_t driverVersion) {
    if (vendorID == 0x10DE)
        return std::to_string(driverVersion >> 22) + "." +
               std::to_string((driverVersion >> 14) & 0xffu);
    return vkVersionText(driverVersion);
}

GpuInfo gpuInfoFromReport(const GpuReport& report) {
    const VkPhysicalDeviceProperties& p = report.properties;
    GpuInfo gpu;
    gpu.name = boundedText(p.deviceName);
    gpu.vendorID = p.vendorID;
    gpu.deviceID = p.deviceID;
    gpu.vendor = gpuVendorFromId(p.vendorID);
    gpu.type = gpuTypeFromVk(p.deviceType);
    gpu.api = vkVersionText(p.apiVersion);
    if (report.driver) {
        gpu.driverName = boundedText(report.driver->driverName);
        gpu.driver = boundedText(report.driver->driverInfo);
    }
    // Reached with an empty text when the device is older than 1.2 or its driver gives no
    // driverInfo; the packed number is then shown instead.
    if (gpu.driver.empty())
        gpu.driver = driverVersionText(p.vendorID, p.driverVersion);
    if (report.pci) {
        char text[32];
        // Domain 0, bus 1, device 0, function 0 gives "0000:01:00.0", with all fields in
        // hexadecimal. Without the PCI extension gpu.pci is not set here.
        std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", report.pci->pciDomain,
                      report.pci->pciBus, report.pci->pciDevice, report.pci->pciFunction);
        gpu.pci = text;
    }
    // The count comes from the driver, so it is capped at the size of the memoryHeaps array.
    const std::uint32_t heaps =
        std::min<std::uint32_t>(report.memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (std::uint32_t i = 0; i < heaps; ++i) {
        const VkMemoryHeap& heap = report.memory.memoryHeaps[i];
        // Takes the largest device-local heap, not the sum: heaps of 8 GiB and 256 MiB give 8 GiB.
        // Heaps without the flag are system memory and do not count.
        if ((heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0)
            gpu.memory = std::max<std::uint64_t>(gpu.memory, heap.size);
    }
    // Copies all VK_UUID_SIZE bytes, so gpu.uuid must have at least that many elements.
    // appendUniqueGpu compares them later.
    std::copy(std::begin(report.id.deviceUUID), std::end(report.id.deviceUUID), gpu.uuid.begin());
    gpu.fp16 = report.shaderFloat16;
    const auto has = [&](const char* name) { return report.extensions.count(name) != 0; };
    gpu.externalMemoryFd = has(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
    gpu.externalMemoryDmaBuf = has(VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME);
    gpu.externalSemaphoreFd = has(VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME);
    gpu.imageDrmFormatModifier = has(VK_EXT_IMAGE_DRM_FORMAT_MODIFIER_EXTENSION_NAME);
    gpu.externalMemoryHost = has(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    if (report.memoryHost)
        gpu.minImportedHostPointerAlignment = report.memoryHost->minImportedHostPointerAlignment;
    return gpu;
}

// Two entries are the same only when UUID and driver name both match, so one card served by two
// drivers is listed twice. The first entry wins; a duplicate returns false and leaves the list
// unchanged.
bool appendUniqueGpu(std::vector<GpuInfo>& list, GpuInfo gpu) {
    for (const GpuInfo& listed : list)
        if (listed.uuid == gpu.uuid && listed.driverName == gpu.driverName)
            return false;
    list.push_back(std::move(gpu));
    return true;
}

std::vector<GpuInfo> listGpus(std::string& error) {
    // Must come before vkCreateInstance, because the loader reads the environment when it chooses
    // the implicit layers for an instance.
    keepLayerOut();
    const VkApplicationInfo app{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pApplicationName = "Corvane",
        .applicationVersion = 0,
        .pEngineName = nullptr,
        .engineVersion = 0,
        .apiVersion = VK_API_VERSION_1_3,
    };
    const VkInstanceCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pApplicationInfo = &app,
    };
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult created = vkCreateInstance(&info, nullptr, &instance);
    if (created != VK_SUCCESS) {
        error = "vkCreateInstance failed (" + std::to_string(static_cast<int>(created)) +
                "); is a Vulkan driver installed?";
        // No instance exists yet, so there is nothing to destroy on this path. An empty list with
        // error untouched means instead that Vulkan works but no device was listed.
        return {};
    }
    const std::vector<VkPhysicalDevice> devices =
        enumerateVulkan<VkPhysicalDevice>([&](std::uint32_t* count, VkPhysicalDevice* items) {
            return vkEnumeratePhysicalDevices(instance, count, items);
        });
    std::vector<GpuInfo> list;
    for (VkPhysicalDevice device : devices) {
        if (device == VK_NULL_HANDLE)
            continue;
        appendUniqueGpu(list, gpuInfoFromReport(readReport(device)));
    }
    // Physical device handles die with their instance, so this follows the loop. The list outlives
    // it because gpuInfoFromReport keeps values and text, not handles.
    vkDestroyInstance(instance, nullptr);
    return list;
}

} // namespace corvane

#pragma once

// The machine's Vulkan GPUs with what frame generation needs to know about each, read through
// a short-lived instance of the linked loader.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane {

enum class GpuVendor : std::uint32_t {
    AMD,
    NVIDIA,
    Intel,
    Apple,
    Qualcomm,
    Arm,
    Software,
    Other,
};

// Discrete comes first on purpose; the Vulkan type values are ordered differently.
enum class GpuType : std::uint32_t {
    Discrete,
    Integrated,
    Virtual,
    CPU,
    Other,
};

struct GpuInfo {
    std::string name;
    GpuVendor vendor = GpuVendor::Other;
    GpuType type = GpuType::Other;
    std::uint32_t vendorID = 0;
    std::uint32_t deviceID = 0;
    std::string driverName; // empty below Vulkan 1.2
    std::string driver;
    std::string api;
    std::uint64_t memory = 0; // bytes in the largest device-local heap
    std::array<std::uint8_t, 16> uuid{};
    std::string pci; // "dddd:bb:dd.f", empty without VK_EXT_pci_bus_info
    bool fp16 = false;
    bool externalMemoryFd = false;
    bool externalMemoryDmaBuf = false;
    bool externalSemaphoreFd = false;
    bool imageDrmFormatModifier = false;
    bool externalMemoryHost = false;
    std::uint64_t minImportedHostPointerAlignment = 0;
};

// Every GPU in the loader's order, duplicates removed. error is written only when no instance
// can be created. Sets DISABLE_CORVANE=1 for the rest of the process so the layer never loads
// into our own Vulkan use.
std::vector<GpuInfo> listGpus(std::string& error);

// The device UUID as 32 lower-case hex digits, byte 0 first: a GPU's identity everywhere.
std::string uuidHex(const GpuInfo& gpu);

// "major.minor.patch" of a packed version; the variant bits are dropped.
std::string vkVersionText(std::uint32_t version);

bool supportsFrameGen(const GpuInfo& gpu);
bool supportsDualGpu(const GpuInfo& gpu);

GpuVendor gpuVendorFromId(std::uint32_t vendorID);
GpuType gpuTypeFromVk(VkPhysicalDeviceType type);

// The words the listings show: "AMD" ... "Other", "Discrete" ... "Other".
const char* gpuVendorName(GpuVendor vendor);
const char* gpuTypeName(GpuType type);

// The driver version when the driver gives no info text: NVIDIA packs major.minor into bits
// 22..31 and 14..21, everyone else uses the Vulkan version packing.
std::string driverVersionText(std::uint32_t vendorID, std::uint32_t driverVersion);

// What one device reported, gathered before it becomes a GpuInfo; the optional structures are
// present exactly when the device's version or extensions allowed chaining them.
struct GpuReport {
    VkPhysicalDeviceProperties properties{};
    std::optional<VkPhysicalDeviceDriverProperties> driver;
    std::optional<VkPhysicalDevicePCIBusInfoPropertiesEXT> pci;
    std::optional<VkPhysicalDeviceExternalMemoryHostPropertiesEXT> memoryHost;
    VkPhysicalDeviceIDProperties id{};
    bool shaderFloat16 = false;
    VkPhysicalDeviceMemoryProperties memory{};
    std::set<std::string> extensions;
};

GpuInfo gpuInfoFromReport(const GpuReport& report);

// Appends gpu unless an entry with the same UUID and driver name is already listed; returns
// whether it was appended.
bool appendUniqueGpu(std::vector<GpuInfo>& list, GpuInfo gpu);

} // namespace corvane

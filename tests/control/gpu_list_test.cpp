/*
 * Checks how raw Vulkan values become the GpuInfo that callers see, using hand-made input and no
 * Vulkan instance. The first tests cover the helpers for texts and words, and the next one the
 * verdicts computed from a GpuInfo's type and flags. For the conversion itself reportOf builds a
 * basic GpuReport, which a test extends and passes to gpuInfoFromReport. The last test covers
 * appendUniqueGpu, which keeps a device reported twice from being listed twice. The tests share no
 * state and can run in any order.
 */
#include "control/gpu_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Fills a fixed-size character array as a driver would. The whole array is zeroed first and at
// most N - 1 bytes are copied, so the text is always terminated: an array of 256 takes up to 255
// characters. Zeroing also lets a later call with "" wipe the earlier text.
template <std::size_t N>
void fillText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Pointers to members let a case name just the flags it sets. The others keep the value of a
// default GpuInfo, and the cases depend on that being false.
GpuInfo gpuWith(GpuType type, std::initializer_list<bool GpuInfo::*> flags) {
    GpuInfo gpu;
    gpu.type = type;
    for (bool GpuInfo::*flag : flags)
        gpu.*flag = true;
    return gpu;
}

TEST(GpuText, UuidIsLowerCaseHexByteZeroFirst) {
    GpuInfo gpu;
    // Values below 16 show that every byte takes two digits: byte 1 is "01", and byte 0 stands at
    // the front of the text.
    for (std::uint8_t i = 0; i < 16; ++i)
        gpu.uuid[i] = i;
    EXPECT_EQ(uuidHex(gpu), "000102030405060708090a0b0c0d0e0f");
    // Bytes above 0x7f must not grow through sign extension, and the final 0xf0 shows that a zero
    // low digit is kept.
    gpu.uuid.fill(0xab);
    gpu.uuid[15] = 0xf0;
    EXPECT_EQ(uuidHex(gpu), "ababababababababababababababab"
                            "f0");
}

TEST(GpuText, VersionTextDropsTheVariantBits) {
    struct Case {
        std::uint32_t version;
        const char* text;
    };

    // A packed version holds 3 variant bits, 7 major, 10 minor and 12 patch bits. The second case
    // sets all variant bits and must still read 1.2.3, and the third fills the other fields to
    // their maximum, so a mask that is too narrow shows up.
    const Case cases[] = {
        {VK_MAKE_API_VERSION(0, 1, 3, 280), "1.3.280"},
        {VK_MAKE_API_VERSION(7, 1, 2, 3), "1.2.3"},
        {VK_MAKE_API_VERSION(0, 127, 1023, 4095), "127.1023.4095"},
        {0, "0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vkVersionText(c.version), c.text);
    }
}

TEST(GpuText, DriverVersionIsMajorMinorForNvidiaOnly) {
    struct Case {
        std::uint32_t vendorID;
        std::uint32_t version;
        const char* text;
    };

    // For vendor 0x10DE the major number is the top 10 bits and the minor the 8 bits below, so
    // (550 << 22) | (131 << 14) reads "550.131". The second case fills the low 14 bits as well,
    // and they must not appear. The other vendors use the ordinary Vulkan layout with three
    // numbers.
    const Case cases[] = {
        {0x10DE, (550u << 22) | (131u << 14), "550.131"},
        {0x10DE, (1023u << 22) | (255u << 14) | 0x3fffu, "1023.255"},
        {0x1002, VK_MAKE_API_VERSION(0, 2, 0, 279), "2.0.279"},
        {0x10005, VK_MAKE_API_VERSION(0, 0, 0, 1), "0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(driverVersionText(c.vendorID, c.version), c.text);
    }
}

TEST(GpuText, VendorAndTypeWords) {
    // Two ids lead to AMD. 0x10de0 contains the digits of 0x10DE but is a different number, so
    // only a comparison of the full id gives "Other".
    const std::pair<std::uint32_t, const char*> vendors[] = {
        {0x1002, "AMD"},    {0x1022, "AMD"},      {0x10DE, "NVIDIA"}, {0x8086, "Intel"},
        {0x106B, "Apple"},  {0x5143, "Qualcomm"}, {0x13B5, "Arm"},    {0x10005, "Software"},
        {0x10de0, "Other"}, {0, "Other"},
    };
    for (const auto& [id, word] : vendors) {
        SCOPED_TRACE(id);
        EXPECT_STREQ(gpuVendorName(gpuVendorFromId(id)), word);
    }
    // The left column holds Vulkan's own numbers for device types. 5 and 0x7fffffff lie outside
    // the named types and must fall to "Other" instead of indexing past a table.
    const std::pair<int, const char*> types[] = {
        {0, "Other"}, {1, "Integrated"}, {2, "Discrete"},       {3, "Virtual"},
        {4, "CPU"},   {5, "Other"},      {0x7fffffff, "Other"},
    };
    for (const auto& [type, word] : types) {
        SCOPED_TRACE(type);
        EXPECT_STREQ(gpuTypeName(gpuTypeFromVk(static_cast<VkPhysicalDeviceType>(type))), word);
    }
    // Pins the numeric values, so reordering the enumerators fails here. GpuType::Discrete is 0
    // while Vulkan's discrete type is 2, which is why a plain cast between the two enums would be
    // wrong.
    EXPECT_EQ(static_cast<std::uint32_t>(GpuType::Discrete), 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(GpuVendor::Software), 6u);
}

TEST(GpuVerdicts, NeedTheirExtensionsAndARealGpu) {
    struct Case {
        const char* what;
        GpuInfo gpu;
        bool frameGen;
        bool dualGpu;
    };

    // Memory and semaphore fds together give frame generation; memory fds with host memory import
    // give dual-GPU use. The second and third cases each satisfy one pair and miss the other, and
    // the last shows that semaphore fds alone are not enough. The first case has every flag set,
    // so only its CPU type can make both verdicts false.
    const Case cases[] = {
        {"CPU with every extension",
         gpuWith(GpuType::CPU, {&GpuInfo::externalMemoryFd, &GpuInfo::externalSemaphoreFd,
                                &GpuInfo::externalMemoryHost, &GpuInfo::externalMemoryDmaBuf,
                                &GpuInfo::imageDrmFormatModifier, &GpuInfo::fp16}),
         false, false},
        {"discrete with memory and semaphore fds",
         gpuWith(GpuType::Discrete, {&GpuInfo::externalMemoryFd, &GpuInfo::externalSemaphoreFd}),
         true, false},
        {"integrated without semaphore fds",
         gpuWith(GpuType::Integrated, {&GpuInfo::externalMemoryFd, &GpuInfo::externalMemoryHost}),
         false, true},
        {"other type with semaphore fds only",
         gpuWith(GpuType::Other, {&GpuInfo::externalSemaphoreFd}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(supportsFrameGen(c.gpu), c.frameGen);
        EXPECT_EQ(supportsDualGpu(c.gpu), c.dualGpu);
    }
}

// Fills in just the fixed device properties. Driver, PCI and host memory structures, heaps and
// extensions stay as a default GpuReport has them, so a test that adds none of them describes a
// device without those features.
GpuReport reportOf(std::uint32_t vendorID, std::uint32_t apiVersion) {
    GpuReport report;
    report.properties.vendorID = vendorID;
    report.properties.deviceID = 0x2204;
    report.properties.apiVersion = apiVersion;
    report.properties.deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    fillText(report.properties.deviceName, "Test GPU");
    return report;
}

TEST(GpuInfoFromReport, OlderDeviceWithoutOptionalStructures) {
    GpuReport report = reportOf(0x10DE, VK_MAKE_API_VERSION(0, 1, 1, 0));
    // No driver structure is given, so the driver text has to come from this packed number,
    // decoded by vendor: "550.131". The driver name has no such substitute and stays empty.
    report.properties.driverVersion = (550u << 22) | (131u << 14);
    report.memory.memoryHeapCount = 2;
    report.memory.memoryHeaps[0] = {.size = 1u << 30, .flags = 0};
    report.memory.memoryHeaps[1] = {.size = 1u << 31, .flags = 0};
    // The bytes run from 0xf0 to 0xff, so a swapped or skipped byte would be visible in the hex
    // text below.
    for (std::uint8_t i = 0; i < VK_UUID_SIZE; ++i)
        report.id.deviceUUID[i] = static_cast<std::uint8_t>(0xf0 + i);

    const GpuInfo gpu = gpuInfoFromReport(report);
    EXPECT_EQ(gpu.name, "Test GPU");
    EXPECT_EQ(gpu.vendor, GpuVendor::NVIDIA);
    EXPECT_EQ(gpu.type, GpuType::Discrete);
    EXPECT_EQ(gpu.deviceID, 0x2204u);
    EXPECT_EQ(gpu.api, "1.1.0");
    EXPECT_EQ(gpu.driverName, "");
    EXPECT_EQ(gpu.driver, "550.131");
    EXPECT_EQ(gpu.pci, "");
    EXPECT_EQ(gpu.memory, 0u) << "host-visible heaps are not device memory";
    EXPECT_EQ(uuidHex(gpu), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_FALSE(gpu.fp16);
    EXPECT_FALSE(gpu.externalMemoryHost);
    EXPECT_EQ(gpu.minImportedHostPointerAlignment, 0u);
}

TEST(GpuInfoFromReport, NewerDeviceWithEveryStructure) {
    GpuReport report = reportOf(0x1002, VK_MAKE_API_VERSION(0, 1, 3, 280));
    report.properties.driverVersion = VK_MAKE_API_VERSION(0, 2, 0, 279);
    VkPhysicalDeviceDriverProperties driver{};
    fillText(driver.driverName, "radv");
    fillText(driver.driverInfo, "Mesa 24.0.0");
    report.driver = driver;
    VkPhysicalDevicePCIBusInfoPropertiesEXT pci{};
    // The domain needs five hex digits, which shows that field widths are minimums: domain
    // 0x1ffff, bus 3, device 0 and function 1 become "1ffff:03:00.1".
    pci.pciDomain = 0x1ffff;
    pci.pciBus = 3;
    pci.pciDevice = 0;
    pci.pciFunction = 1;
    report.pci = pci;
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{};
    host.minImportedHostPointerAlignment = 4096;
    report.memoryHost = host;
    report.shaderFloat16 = true;
    report.memory.memoryHeapCount = 3;
    // Only heaps marked device-local count, and the largest one wins. The 16 GiB heap lacks the
    // flag, and of 256 MiB and 8 GiB the result is 8 GiB, not their sum. The ull suffix is needed
    // because 16u << 30 does not fit in 32 bits.
    report.memory.memoryHeaps[0] = {.size = 256u << 20, .flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    report.memory.memoryHeaps[1] = {.size = 16ull << 30, .flags = 0};
    report.memory.memoryHeaps[2] = {.size = 8ull << 30, .flags = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    // The flags are derived from these names. The PCI extension is not among them, yet an address
    // is expected below, because that text follows the PCI structure in the report.
    report.extensions = {
        VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME,
        VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME,
        VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME,
        VK_EXT_IMAGE_DRM_FORMAT_MODIFIER_EXTENSION_NAME,
        VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME,
    };

    const GpuInfo gpu = gpuInfoFromReport(report);
    EXPECT_EQ(gpu.vendor, GpuVendor::AMD);
    EXPECT_EQ(gpu.api, "1.3.280");
    EXPECT_EQ(gpu.driverName, "radv");
    EXPECT_EQ(gpu.driver, "Mesa 24.0.0");
    EXPECT_EQ(gpu.pci, "1ffff:03:00.1");
    EXPECT_EQ(gpu.memory, 8ull << 30);
    EXPECT_TRUE(gpu.fp16);
    EXPECT_TRUE(gpu.externalMemoryFd);
    EXPECT_TRUE(gpu.externalMemoryDmaBuf);
    EXPECT_TRUE(gpu.externalSemaphoreFd);
    EXPECT_TRUE(gpu.imageDrmFormatModifier);
    EXPECT_TRUE(gpu.externalMemoryHost);
    EXPECT_EQ(gpu.minImportedHostPointerAlignment, 4096u);
    EXPECT_TRUE(supportsFrameGen(gpu));
    EXPECT_TRUE(supportsDualGpu(gpu));

    // An empty info text falls back to the packed driver version.
    fillText(report.driver->driverInfo, "");
    // The vendor is 0x1002, so the packed number is read in the Vulkan layout and gives three
    // parts.
    EXPECT_EQ(gpuInfoFromReport(report).driver, "2.0.279");
}

// None of these arrays contains a terminating zero, so the conversion has to stop at the array's
// size. The full length is expected back: cutting off the last character would fail as well.
TEST(GpuInfoFromReport, NamesFillingTheirWholeArrayStayInBounds) {
    GpuReport report = reportOf(0x8086, VK_MAKE_API_VERSION(0, 1, 3, 0));
    std::memset(report.properties.deviceName, 'n', sizeof report.properties.deviceName);
    VkPhysicalDeviceDriverProperties driver{};
    std::memset(driver.driverName, 'd', sizeof driver.driverName);
    std::memset(driver.driverInfo, 'i', sizeof driver.driverInfo);
    report.driver = driver;
    // The count comes from the driver, and the heap loop must stop at the size of memoryHeaps
    // whatever it says.
    report.memory.memoryHeapCount = 1000; // more than the array holds
    const GpuInfo gpu = gpuInfoFromReport(report);
    EXPECT_EQ(gpu.name, std::string(VK_MAX_PHYSICAL_DEVICE_NAME_SIZE, 'n'));
    EXPECT_EQ(gpu.driverName, std::string(VK_MAX_DRIVER_NAME_SIZE, 'd'));
    EXPECT_EQ(gpu.driver, std::string(VK_MAX_DRIVER_INFO_SIZE, 'i'));
}

TEST(AppendUniqueGpu, KeyIsUuidAndDriverName) {
    GpuInfo first;
    first.uuid.fill(1);
    first.driverName = "radv";
    GpuInfo otherDriver = first;
    otherDriver.driverName = "amdvlk";
    // Differs from the first entry in its name alone, which is not part of the key, so it must be
    // refused.
    GpuInfo sameAgain = first;
    sameAgain.name = "reported twice";
    GpuInfo otherGpu = first;
    // Only the last of the 16 bytes differs, so a comparison that stops early would take this for
    // the same device.
    otherGpu.uuid[15] = 2;

    std::vector<GpuInfo> list;
    EXPECT_TRUE(appendUniqueGpu(list, first));
    EXPECT_TRUE(appendUniqueGpu(list, otherDriver));
    EXPECT_FALSE(appendUniqueGpu(list, sameAgain));
    EXPECT_TRUE(appendUniqueGpu(list, otherGpu));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].driverName, "radv");
    // The entry added first stays as it was; the refused duplicate must not overwrite its name.
    EXPECT_EQ(list[0].name, "");
    EXPECT_EQ(list[1].driverName, "amdvlk");
    EXPECT_EQ(list[2].uuid[15], 2);
}

} // namespace
} // namespace corvane

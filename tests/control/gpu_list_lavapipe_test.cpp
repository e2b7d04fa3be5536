/*
 * Runs listGpus against the real Vulkan loader with the lavapipe software driver chosen through
 * VK_DRIVER_FILES, and compares the result with what the vulkaninfo tool prints for the same
 * driver. The driver is set either in this process through ScopedEnv or in the environment of a
 * child started by runCapture. One fixture gives the tests a home directory of their own, starts
 * them with DISABLE_CORVANE unset and fails them when validation messages were collected. The
 * layer test goes through a probe process instead, because it has to control the loader's
 * environment from the start and read its standard error.
 */
#include "control/gpu_list.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace corvane {
namespace {

using test::ScopedEnv;
using test::ScopedHome;

// "key = value" lines of `vulkaninfo --summary` for its first device.
std::map<std::string, std::string> vulkaninfoSummary() {
    // An env entry without "=" removes that variable from the child, so layers requested through
    // VK_INSTANCE_LAYERS in the caller's environment do not reach the tool.
    const test::ProcessResult run = test::runCapture(
        {"vulkaninfo", "--summary"},
        {.env = {"VK_DRIVER_FILES=" + test::lavapipeIcd().string(), "VK_INSTANCE_LAYERS"}});
    EXPECT_EQ(run.status, 0) << "vulkaninfo failed: " << run.err;
    std::map<std::string, std::string> fields;
    // Reading starts at the first device heading so that instance lines above it are not taken for
    // device fields. Without the heading pos starts at the end, the map stays empty and each later
    // lookup reports its own failure.
    const std::size_t devices = run.out.find("GPU0:");
    std::size_t pos = devices == std::string::npos ? run.out.size() : devices;
    while (pos < run.out.size()) {
        std::size_t end = run.out.find('\n', pos);
        if (end == std::string::npos)
            end = run.out.size();
        const std::string line = run.out.substr(pos, end - pos);
        pos = end + 1;
        // eq is the last blank before the equals sign. A line such as "deviceName   = x" gives the
        // key "deviceName" once the padding is trimmed, and the value "x" from eq + 3.
        const std::size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        const std::size_t start = line.find_first_not_of(" \t");
        std::string key = line.substr(start, eq - start);
        key.erase(key.find_last_not_of(' ') + 1);
        // emplace leaves an existing key alone, so a field repeated under a later device does not
        // replace the value of GPU0.
        fields.emplace(key, line.substr(eq + 3));
    }
    return fields;
}

// Whether the full `vulkaninfo` output lists the extension (instance or device).
bool vulkaninfoLists(const std::string& out, const std::string& extension) {
    // The tab before and the blank after force a whole-name match: a search for
    // VK_KHR_external_memory does not hit VK_KHR_external_memory_fd.
    return out.find("\t" + extension + " ") != std::string::npos;
}

// Four digits are the minimum, not the limit: 0x1002 gives "0x1002" and 0x10005 gives "0x10005".
// The longest result, eight digits with the prefix and the final zero, takes 11 of the 16 bytes.
std::string hexId(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", id);
    return text;
}

class ListGpusOnLavapipe : public ::testing::Test {
protected:
    ScopedHome home;
    test::ValidationLog validation;
    // With the variable unset beforehand, a "1" found after listGpus must have been put there by
    // listGpus.
    ScopedEnv noDisable{"DISABLE_CORVANE", std::nullopt};

    // Runs after the locals of the test body are gone but before the fixture's members are
    // destroyed, so the collected messages can still be read.
    void TearDown() override { EXPECT_EQ(validation.messages(), ""); }
};

TEST_F(ListGpusOnLavapipe, ReportsTheDeviceAsVulkaninfoDoes) {
    ScopedEnv driver("VK_DRIVER_FILES", test::lavapipeIcd().string());
    ScopedEnv disable("DISABLE_CORVANE", "0"); // any earlier value is overwritten
    // A marker instead of an empty string shows that a successful call leaves the argument alone
    // and does not clear it.
    std::string error = "untouched";
    const std::vector<GpuInfo> list = listGpus(error);
    EXPECT_EQ(error, "untouched");
    // Must be an ASSERT, since list[0] below would be out of range for an empty list.
    ASSERT_EQ(list.size(), 1u);
    const GpuInfo& gpu = list[0];

    const std::map<std::string, std::string> info = vulkaninfoSummary();
    // A missing key counts as a failure but yields an empty string, so the remaining fields are
    // still compared.
    const auto field = [&](const std::string& key) {
        const auto it = info.find(key);
        if (it == info.end()) {
            ADD_FAILURE() << "vulkaninfo --summary shows no " << key;
            return std::string();
        }
        return it->second;
    };
    std::string uuid = field("deviceUUID");
    // vulkaninfo prints the UUID in groups joined by dashes, while uuidHex gives 32 digits in a
    // row.
    std::erase(uuid, '-');
    EXPECT_EQ(gpu.name, field("deviceName"));
    EXPECT_EQ(hexId(gpu.vendorID), field("vendorID"));
    EXPECT_EQ(hexId(gpu.deviceID), field("deviceID"));
    EXPECT_EQ(gpu.driverName, field("driverName"));
    EXPECT_EQ(gpu.driver, field("driverInfo"));
    EXPECT_EQ(gpu.api, field("apiVersion"));
    EXPECT_EQ(uuidHex(gpu), uuid);
    EXPECT_EQ(uuidHex(gpu), test::lavapipeUuid());

    EXPECT_EQ(gpu.vendor, GpuVendor::Software);
    EXPECT_EQ(gpu.type, GpuType::CPU);
    EXPECT_GT(gpu.memory, 0u);
    EXPECT_TRUE(gpu.fp16);
    EXPECT_TRUE(gpu.externalMemoryFd);
    EXPECT_FALSE(gpu.externalSemaphoreFd);
    EXPECT_TRUE(gpu.externalMemoryHost);
    EXPECT_GT(gpu.minImportedHostPointerAlignment, 0u);
    // Memory fds and host memory import are both present here, so the dual-GPU verdict is false
    // because of the CPU type and not for want of an extension.
    EXPECT_FALSE(supportsFrameGen(gpu));
    EXPECT_FALSE(supportsDualGpu(gpu));

    // Every extension flag and the PCI address follow the device's own extension list.
    const test::ProcessResult full = test::runCapture(
        {"vulkaninfo"},
        {.env = {"VK_DRIVER_FILES=" + test::lavapipeIcd().string(), "VK_INSTANCE_LAYERS"}});
    ASSERT_EQ(full.status, 0) << full.err;
    // Each flag must agree with the tool in both directions, so an extension that the installed
    // driver lacks must read as false. The PCI address has no flag of its own: an empty text
    // stands for the missing extension.
    const std::pair<bool, const char*> flags[] = {
        {gpu.externalMemoryFd, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME},
        {gpu.externalMemoryDmaBuf, VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME},
        {gpu.externalSemaphoreFd, VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME},
        {gpu.imageDrmFormatModifier, VK_EXT_IMAGE_DRM_FORMAT_MODIFIER_EXTENSION_NAME},
        {gpu.externalMemoryHost, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME},
        {!gpu.pci.empty(), VK_EXT_PCI_BUS_INFO_EXTENSION_NAME},
    };
    for (const auto& [flag, extension] : flags) {
        SCOPED_TRACE(extension);
        EXPECT_EQ(flag, vulkaninfoLists(full.out, extension));
    }

    const char* disabled = std::getenv("DISABLE_CORVANE");
    ASSERT_NE(disabled, nullptr) << "DISABLE_CORVANE must stay set after the enumeration";
    EXPECT_STREQ(disabled, "1");
}

TEST_F(ListGpusOnLavapipe, KeepsAnImplicitLayerOutOfItsInstance) {
    // The loader looks for implicit layer manifests in this directory below the user's data home,
    // and would pick the layer up without being asked to.
    const std::filesystem::path layers = home.dataHome() / "vulkan" / "implicit_layer.d";
    std::filesystem::create_directories(layers);
    const std::filesystem::path junk = home.path() / "libVkLayer_corvane.so";
    // The library is plain text, so an attempt to load it fails and the loader's message names its
    // path. That path is what the last check searches for.
    test::writeFile(junk, "not a library");
    test::writeFile(
        layers / "VkLayer_corvane.json",
        R"({"file_format_version": "1.0.0", "layer": {)"
        R"("name": "VK_LAYER_CORVANE_frame_generation", "type": "GLOBAL", )"
        R"("library_path": ")" +
            junk.string() +
            R"(", "api_version": "1.3.0", "implementation_version": "1", )"
            R"("description": "junk", "disable_environment": {"DISABLE_CORVANE": "1"}}})");

    // Without DISABLE_CORVANE in its environment only listGpus itself can keep the layer out.
    std::vector<std::string> env = home.environment();
    for (const std::string& entry : validation.environment())
        env.push_back(entry);
    // The bare DISABLE_CORVANE entry unsets the variable for the child, and VK_LOADER_DEBUG makes
    // the loader write its errors and warnings to standard error.
    env.insert(env.end(), {"VK_DRIVER_FILES=" + test::lavapipeIcd().string(), "DISABLE_CORVANE",
                           "VK_LOADER_DEBUG=error,warn"});
    const test::ProcessResult run = test::runCapture({CORVANE_GPU_LIST_PROBE}, {.env = env});
    ASSERT_EQ(run.status, 0) << run.err;
    // The error line ends in a blank because the probe prints an empty error text after "error ".
    EXPECT_EQ(run.out, "gpu " + test::lavapipeUuid() + " llvmpipe\nerror \nDISABLE_CORVANE 1\n");
    EXPECT_EQ(run.err.find(junk.string()), std::string::npos)
        << "the loader tried to load the junk layer:\n"
        << run.err;
}

// Two manifests under different paths lead the loader to the same driver twice, so the same device
// can be reported twice with equal UUID and driver name. Only one entry may remain.
TEST_F(ListGpusOnLavapipe, OneDriverListedTwiceGivesOneEntry) {
    const std::string manifest = test::readFile(test::lavapipeIcd());
    const std::filesystem::path first = home.path() / "first.json";
    const std::filesystem::path second = home.path() / "second.json";
    test::writeFile(first, manifest);
    test::writeFile(second, manifest);
    ScopedEnv driver("VK_DRIVER_FILES", first.string() + ":" + second.string());
    std::string error;
    const std::vector<GpuInfo> list = listGpus(error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(uuidHex(list[0]), test::lavapipeUuid());
}

// The value -9 is VK_ERROR_INCOMPATIBLE_DRIVER, which vkCreateInstance returns when the loader has
// found no usable driver. DISABLE_CORVANE is expected to be set on this failing path too.
TEST_F(ListGpusOnLavapipe, MissingDriverGivesTheInstanceError) {
    ScopedEnv driver("VK_DRIVER_FILES", (home.path() / "missing_icd.json").string());
    std::string error;
    const std::vector<GpuInfo> list = listGpus(error);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(error, "vkCreateInstance failed (-9); is a Vulkan driver installed?");
    EXPECT_STREQ(std::getenv("DISABLE_CORVANE"), "1");
}

} // namespace
} // namespace corvane

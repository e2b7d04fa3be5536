// The GPU, extension, feature and queue choices of the device, over plain records: the cases
// lavapipe alone cannot produce.

#include "engine/device.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::fg {
namespace {

// Runs the device's choosing functions on hand-built records, so GPUs, extensions and queues the
// machine lacks can be tried. Most tests walk a table: each row holds the input and the expected
// result, and SCOPED_TRACE names the row where a failure happened. Extension and queue choices
// fail by throwing std::runtime_error, so their rows carry the expected message, empty for
// success. chooseGpu instead returns an empty index when no GPU suits, and missingFeature returns
// null when nothing is missing. Records made here differ in the first UUID byte, which uuidOf
// turns into the text a user would pass.
GpuRecord gpu(std::uint32_t apiVersion, VkPhysicalDeviceType type, std::uint8_t firstByte) {
    GpuRecord record;
    record.apiVersion = apiVersion;
    record.deviceType = type;
    record.uuid[0] = firstByte;
    record.uuid[15] = 0xab;
    return record;
}

// Version and type don't enter the text, so this matches a record of any kind with the same first
// byte: uuidOf(2) names gpu(v13, cpu, 2).
std::string uuidOf(std::uint8_t firstByte) {
    const GpuRecord record = gpu(0, VK_PHYSICAL_DEVICE_TYPE_OTHER, firstByte);
    return hexUuid(record.uuid);
}

TEST(ChooseGpu, UuidMatchThenFirstNonCpuGpuOfVulkan13) {
    const auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    const auto discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    const std::uint32_t v13 = VK_API_VERSION_1_3;
    const std::uint32_t v12 = VK_API_VERSION_1_2;

    struct Case {
        const char* name;
        std::vector<GpuRecord> gpus;
        std::string uuid;
        // Position in the whole list, skipped GPUs included; nullopt when none is suitable.
        std::optional<std::size_t> index;
        // Stays true even when a fallback GPU was found, so the caller can still warn.
        bool uuidNotFound;
    };

    // A CPU device is taken only when its UUID is asked for; the fallback passes over it. A 1.2
    // GPU is out even by UUID: with uuidOf(1) naming the 1.2 GPU at 0, the choice falls to index 1
    // and the UUID counts as not found.
    const Case cases[] = {
        {"first non-CPU", {gpu(v13, cpu, 1), gpu(v13, integrated, 2)}, "", 1, false},
        {"UUID picks a CPU device", {gpu(v13, discrete, 1), gpu(v13, cpu, 2)}, uuidOf(2), 1, false},
        {"upper case never matches",
         {gpu(v13, discrete, 0xcd), gpu(v13, integrated, 2)},
         "CD0000000000000000000000000000AB",
         0,
         true},
        {"UUID of a 1.2 GPU is not counted",
         {gpu(v12, discrete, 1), gpu(v13, integrated, 2)},
         uuidOf(1),
         1,
         true},
        {"1.2 GPUs are skipped", {gpu(v12, discrete, 1), gpu(v13, discrete, 2)}, "", 1, false},
        {"only a CPU device", {gpu(v13, cpu, 1)}, "", std::nullopt, false},
        {"unknown UUID and only a CPU device", {gpu(v13, cpu, 1)}, uuidOf(9), std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GpuChoice choice = chooseGpu(c.gpus, c.uuid);
        EXPECT_EQ(choice.index, c.index);
        EXPECT_EQ(choice.uuidNotFound, c.uuidNotFound);
    }
    // Pins the text form the upper-case row relies on: 16 bytes as 32 lower-case digits, byte 0
    // first, without dashes.
    EXPECT_EQ(uuidOf(0xcd), "cd0000000000000000000000000000ab");
    // An empty list throws, unlike a list with no suitable GPU, which gives nullopt.
    EXPECT_THROW(
        {
            try {
                chooseGpu({}, "");
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "no Vulkan GPUs");
                // EXPECT_THROW must still see the exception after its message is checked.
                throw;
            }
        },
        std::runtime_error);
}

TEST(PlanDeviceExtensions, EnablesInOrderAndNamesWhatIsMissing) {
    // Has neither the semaphore fd extension nor the KHR robustness2, so it drives the interop
    // failure and the fall back to the EXT name.
    const std::set<std::string> lavapipeLike = {"VK_KHR_external_memory_fd", "VK_EXT_robustness2",
                                                "VK_EXT_calibrated_timestamps",
                                                "VK_EXT_external_memory_host", "VK_KHR_swapchain"};
    const std::set<std::string> full = {"VK_KHR_robustness2",        "VK_EXT_robustness2",
                                        "VK_KHR_external_memory_fd", "VK_KHR_external_semaphore_fd",
                                        "VK_KHR_swapchain",          "VK_KHR_calibrated_timestamps",
                                        "VK_EXT_present_timing",     "VK_KHR_present_id2"};

    struct Case {
        const char* name;
        std::set<std::string> available;
        DeviceOptions options;
        // Compared as a vector, so order counts: robustness2 comes last, after the optional
        // extensions.
        std::vector<std::string> enabled;
        std::string error;
    };

    // Extensions that are available but not asked for stay out: the plain row leaves out swapchain
    // and host memory. A missing semaphore fd is an error only with requireInterop.
    const Case cases[] = {
        {"plain", lavapipeLike, {}, {"VK_KHR_external_memory_fd", "VK_EXT_robustness2"}, ""},
        {"interop required",
         lavapipeLike,
         {.requireInterop = true},
         {},
         "GPU lacks VK_KHR_external_semaphore_fd"},
        {"host import",
         lavapipeLike,
         {.hostImport = true},
         {"VK_KHR_external_memory_fd", "VK_EXT_external_memory_host", "VK_EXT_robustness2"},
         ""},
        {"host import missing",
         {"VK_EXT_robustness2"},
         {.hostImport = true},
         {},
         "GPU can't import host memory (VK_EXT_external_memory_host)"},
        {"present without swapchain",
         {"VK_EXT_robustness2"},
         {.present = true},
         {},
         "GPU can't present (no VK_KHR_swapchain)"},
        {"no robustness2",
         {"VK_KHR_external_memory_fd"},
         {},
         {},
         "GPU lacks robustness2 (null descriptors)"},
        {"KHR robustness2 preferred",
         full,
         {.present = true},
         {"VK_KHR_external_memory_fd", "VK_KHR_external_semaphore_fd", "VK_KHR_swapchain",
          "VK_KHR_robustness2"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const ExtensionPlan plan = planDeviceExtensions(c.available, c.options, "GPU");
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(plan.enabled, c.enabled);
            EXPECT_EQ(plan.hostImportEnabled, c.options.hostImport);
        } catch (const std::runtime_error& error) {
            // An unexpected throw fails too, since its message differs from the empty string.
            EXPECT_EQ(error.what(), c.error);
        }
    }
    // Present timing is reported apart from the enabled list: the last row above, with the same
    // input, doesn't list its extensions.
    const ExtensionPlan timing = planDeviceExtensions(full, {.present = true}, "GPU");
    EXPECT_TRUE(timing.presentTimingCandidate);
    EXPECT_EQ(timing.calibratedTimestamps, "VK_KHR_calibrated_timestamps");
    // The same extensions without present give no candidate.
    EXPECT_FALSE(planDeviceExtensions(full, {}, "GPU").presentTimingCandidate);
}

TEST(MissingFeature, ReportsTheFirstInCheckOrder) {
    struct Case {
        RequiredFeatures features;
        const char* missing;
    };

    // With both timeline semaphores and synchronization2 false, only the first is named. The texts
    // begin with a space, so they can follow a GPU name directly.
    const Case cases[] = {
        {{true, true, true, true}, nullptr},
        {{false, false, false, false}, " lacks nullDescriptor"},
        {{true, false, false, true}, " lacks timeline semaphores"},
        {{true, true, false, false}, " lacks synchronization2"},
        {{true, true, true, false}, " lacks shaderStorageImageWriteWithoutFormat"},
    };
    for (const Case& c : cases) {
        const char* missing = missingFeature(c.features);
        EXPECT_EQ(missing == nullptr ? std::string("none") : std::string(missing),
                  c.missing == nullptr ? std::string("none") : std::string(c.missing));
    }
}

TEST(ChooseQueueFamilies, PrefersComputeOnlyAndFindsAPresentFamily) {
    auto family = [](VkQueueFlags flags, std::uint32_t timestampBits) {
        VkQueueFamilyProperties properties{};
        properties.queueFlags = flags;
        properties.queueCount = 1;
        properties.timestampValidBits = timestampBits;
        return properties;
    };
    const VkQueueFlags all = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    const VkQueueFlags compute = VK_QUEUE_COMPUTE_BIT;

    struct Case {
        const char* name;
        std::vector<VkQueueFamilyProperties> families;
        bool present;
        std::uint32_t queueFamily, presentFamily;
        // Belongs to the chosen compute family: with 64 bits on family 0 and 0 on family 1,
        // picking family 1 gives false.
        bool timestamps;
        std::string error;
    };

    // Compute-only wins even when it costs timestamps. Without present, presentFamily equals
    // queueFamily (1, 1); with it, the graphics family is found (1, 0). In rows with an error the
    // numbers are never compared.
    const Case cases[] = {
        {"one family", {family(all, 64)}, false, 0, 0, true, ""},
        {"compute-only preferred", {family(all, 64), family(compute, 0)}, false, 1, 1, false, ""},
        {"present from graphics", {family(all, 64), family(compute, 64)}, true, 1, 0, true, ""},
        {"no compute",
         {family(VK_QUEUE_GRAPHICS_BIT, 64)},
         false,
         0,
         0,
         false,
         "GPU has no compute queue"},
        {"no graphics to present",
         {family(compute, 64)},
         true,
         0,
         0,
         true,
         "GPU has no graphics queue to present from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const QueueChoice choice = chooseQueueFamilies(c.families, c.present, "GPU");
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(choice.queueFamily, c.queueFamily);
            EXPECT_EQ(choice.presentFamily, c.presentFamily);
            EXPECT_EQ(choice.timestamps, c.timestamps);
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

} // namespace
} // namespace corvane::fg

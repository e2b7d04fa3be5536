/*
 * Brings up Vulkan for frame generation and takes it down again. The constructor creates an
 * instance, picks a GPU, builds the logical device with its queues and samplers, and then creates
 * one compute pipeline per embedded module; a failure after the instance exists goes through
 * destroy() before the exception leaves. The decisions on GPU, extensions, features and queue
 * families are free functions over plain data, and the Device methods query Vulkan, pass them the
 * answers and store the results. Later steps read members set by earlier ones, so the order of the
 * calls matters. After construction, submit() and waitIdle() share one mutex around the compute
 * queue.
 */
#include "engine/device.h"

#include "common/vulkan_lists.h"
#include "engine/loader.h"
#include "engine/shaders/modules.h"
#include "engine/vulkan_error.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace corvane::fg {

// One entry of a function list (X-macro) looked up into functions through lookup; a required
// entry the driver lacks is an error naming the table and the function. The site defines
// functions, lookup and table.
#define CORVANE_FG_LOOKUP(type, name, required)                                                    \
    functions.name = reinterpret_cast<type>(lookup(#name));                                        \
    if ((required) && functions.name == nullptr)                                                   \
        throw std::runtime_error(std::string("missing Vulkan ") + table + " function " #name);

namespace {

// Not in the installed headers; layouts and structure types as the Vulkan registry gives them.
constexpr VkStructureType kPresentId2FeaturesType = static_cast<VkStructureType>(1000479002);
constexpr VkStructureType kPresentTimingFeaturesType = static_cast<VkStructureType>(1000208000);

// The driver reads and writes this record through the pNext chain by its sType, so the order and
// types of the fields must not change.
struct PresentId2Features {
    VkStructureType sType;
    void* pNext;
    VkBool32 presentId2;
};

struct PresentTimingFeatures {
    VkStructureType sType;
    void* pNext;
    VkBool32 presentTiming;
    VkBool32 presentAtAbsoluteTime;
    VkBool32 presentAtRelativeTime;
};

using K = DescriptorKind;

// The position of an entry in kinds is its binding number, so the list has to match the bindings
// the shader declares. The word count is held by pointer and read when the pipeline is created.
struct ModuleEntry {
    const char* name;
    const std::uint32_t* code;
    const std::size_t* words;
    std::vector<DescriptorKind> kinds;
};

// Pipeline name, embedded module and declared kinds in binding order, in creation order.
std::vector<ModuleEntry> moduleTable() {
    const K u = K::uniformBuffer;
    const K s = K::sampler;
    const K i = K::sampledImage;
    const K o = K::storageImage;
    return {
        {"flow.luma", spirv::flowLuma, &spirv::flowLumaWords, {u, s, i, o}},
        {"flow.down", spirv::flowDown, &spirv::flowDownWords, {s, i, o}},
        {"flow.search", spirv::flowSearch, &spirv::flowSearchWords, {s, i, i, i, o}},
        {"flow.search.wide", spirv::flowSearchWide, &spirv::flowSearchWideWords, {s, i, i, i, o}},
        {"flow.prop", spirv::flowProp, &spirv::flowPropWords, {s, i, i, i, o}},
        {"flow.smooth", spirv::flowSmooth, &spirv::flowSmoothWords, {s, i, o}},
        {"flow.interp", spirv::flowInterp, &spirv::flowInterpWords, {u, s, i, i, i, i, i, i, i, o}},
        {"flow.still", spirv::flowStill, &spirv::flowStillWords, {u, s, i, i, i, o}},
    };
}

// Puts DISABLE_CORVANE back as it was, however the constructor is left.
class DisableVariable {
public:
    // The variable is set for the whole process, not just this thread. The old value is copied
    // into a string first, because setenv may invalidate the pointer getenv returned.
    DisableVariable() {
        if (const char* value = std::getenv("DISABLE_CORVANE"))
            previous = value;
        ::setenv("DISABLE_CORVANE", "1", 1);
    }

    // The optional tells a variable that was set but empty from one that was not set: the first is
    // written back empty, the second is removed.
    ~DisableVariable() {
        if (previous)
            ::setenv("DISABLE_CORVANE", previous->c_str(), 1);
        else
            ::unsetenv("DISABLE_CORVANE");
    }

    DisableVariable(const DisableVariable&) = delete;
    DisableVariable& operator=(const DisableVariable&) = delete;

private:
    std::optional<std::string> previous;
};

// One address mode serves all three axes. The border colour takes effect only with a
// clamp-to-border mode, and the high maxLod leaves the mip range of the image as the limit.
VkSamplerCreateInfo samplerInfo(VkSamplerAddressMode mode, VkBorderColor border) {
    return VkSamplerCreateInfo{
        .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
        .magFilter = VK_FILTER_LINEAR,
        .minFilter = VK_FILTER_LINEAR,
        .mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR,
        .addressModeU = mode,
        .addressModeV = mode,
        .addressModeW = mode,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_FALSE,
        .maxAnisotropy = 1.0f,
        .compareEnable = VK_FALSE,
        .compareOp = VK_COMPARE_OP_NEVER,
        .minLod = 0.0f,
        .maxLod = 1000.0f,
        .borderColor = border,
        .unnormalizedCoordinates = VK_FALSE,
    };
}

} // namespace

std::string hexUuid(const std::uint8_t (&uuid)[16]) {
    return uuidHexDigits(uuid);
}

GpuChoice chooseGpu(const std::vector<GpuRecord>& gpus, const std::string& wantedUuid) {
    if (gpus.empty())
        throw std::runtime_error("no Vulkan GPUs");
    std::optional<std::size_t> fallback;
    for (std::size_t index = 0; index < gpus.size(); ++index) {
        const GpuRecord& gpu = gpus[index];
        // Tested before the UUID, so a GPU below 1.3 is passed over even when it is the one asked
        // for.
        if (gpu.apiVersion < VK_API_VERSION_1_3)
            continue;
        // An exact match ends the search at once and may be a CPU device, which the fallback below
        // excludes.
        if (!wantedUuid.empty() && hexUuid(gpu.uuid) == wantedUuid)
            return GpuChoice{.index = index, .uuidNotFound = false};
        if (!fallback && gpu.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU)
            fallback = index;
    }
    // Reached without a match, so a UUID that was asked for is reported as not found even when a
    // fallback exists.
    return GpuChoice{.index = fallback, .uuidNotFound = !wantedUuid.empty()};
}

// Turns the extensions a GPU offers and the caller's options into the list to enable. What an
// option demands is an error when absent, and the error names the GPU. Optional extensions are
// left out quietly.
ExtensionPlan planDeviceExtensions(const std::set<std::string>& available,
                                   const DeviceOptions& options,
                                   const std::string& gpuName) {
    ExtensionPlan plan;
    auto has = [&](const char* name) { return available.count(name) != 0; };
    // The two file descriptor extensions are enabled wherever they exist, and their absence is an
    // error only when interop is required.
    for (const char* name : {"VK_KHR_external_memory_fd", "VK_KHR_external_semaphore_fd"}) {
        if (has(name))
            plan.enabled.emplace_back(name);
        else if (options.requireInterop)
            throw std::runtime_error(gpuName + " lacks " + name);
    }
    if (options.hostImport) {
        if (!has("VK_EXT_external_memory_host"))
            throw std::runtime_error(gpuName +
                                     " can't import host memory (VK_EXT_external_memory_host)");
        plan.enabled.emplace_back("VK_EXT_external_memory_host");
        plan.hostImportEnabled = true;
    }
    // Just notes which name the GPU offers, the KHR one first. It joins the enabled list in
    // createLogicalDevice, and only if present timing is used.
    if (has("VK_KHR_calibrated_timestamps"))
        plan.calibratedTimestamps = "VK_KHR_calibrated_timestamps";
    else if (has("VK_EXT_calibrated_timestamps"))
        plan.calibratedTimestamps = "VK_EXT_calibrated_timestamps";
    if (options.present) {
        if (!has("VK_KHR_swapchain"))
            throw std::runtime_error(gpuName + " can't present (no VK_KHR_swapchain)");
        plan.enabled.emplace_back("VK_KHR_swapchain");
        // Still a candidate: the extensions are listed, but the feature bits have yet to be
        // queried. The two present extensions are therefore not in the enabled list at this point.
        plan.presentTimingCandidate = !plan.calibratedTimestamps.empty() &&
                                      has("VK_EXT_present_timing") && has("VK_KHR_present_id2");
    }
    // Null descriptors are required, so one of the two spellings must exist. The KHR name is
    // preferred and only one of them is enabled.
    if (has("VK_KHR_robustness2"))
        plan.enabled.emplace_back("VK_KHR_robustness2");
    else if (has("VK_EXT_robustness2"))
        plan.enabled.emplace_back("VK_EXT_robustness2");
    else
        throw std::runtime_error(gpuName + " lacks robustness2 (null descriptors)");
    return plan;
}

// Returns the first missing feature as text with a leading space, ready to follow the GPU name, or
// nullptr when all four are there.
const char* missingFeature(const RequiredFeatures& features) {
    if (!features.nullDescriptor)
        return " lacks nullDescriptor";
    if (!features.timelineSemaphore)
        return " lacks timeline semaphores";
    if (!features.synchronization2)
        return " lacks synchronization2";
    if (!features.shaderStorageImageWriteWithoutFormat)
        return " lacks shaderStorageImageWriteWithoutFormat";
    return nullptr;
}

// Chooses a family for compute and one to present from. With family 0 offering graphics and
// compute and family 1 compute alone, compute goes to 1 and, when present is set, presenting goes
// to 0. Without present both stay at 1.
QueueChoice chooseQueueFamilies(const std::vector<VkQueueFamilyProperties>& families,
                                bool present,
                                const std::string& gpuName) {
    std::optional<std::uint32_t> compute;
    // First pass: a family with compute but no graphics. The loop condition stops at the first
    // hit, so the lowest index wins.
    for (std::uint32_t i = 0; i < families.size() && !compute; ++i) {
        const VkQueueFlags flags = families[i].queueFlags;
        if ((flags & VK_QUEUE_COMPUTE_BIT) && !(flags & VK_QUEUE_GRAPHICS_BIT))
            compute = i;
    }
    // Second pass, which runs only when no such family exists: any family with compute will do.
    for (std::uint32_t i = 0; i < families.size() && !compute; ++i) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT)
            compute = i;
    }
    if (!compute)
        throw std::runtime_error(gpuName + " has no compute queue");
    QueueChoice choice;
    choice.queueFamily = *compute;
    choice.presentFamily = *compute;
    // Zero valid bits means that queues of this family can't write timestamps.
    choice.timestamps = families[*compute].timestampValidBits != 0;
    // A compute family that also has graphics serves both roles. Otherwise the first graphics
    // family presents and the device gets a second queue.
    if (present && !(families[*compute].queueFlags & VK_QUEUE_GRAPHICS_BIT)) {
        std::optional<std::uint32_t> graphics;
        for (std::uint32_t i = 0; i < families.size() && !graphics; ++i) {
            if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)
                graphics = i;
        }
        if (!graphics)
            throw std::runtime_error(gpuName + " has no graphics queue to present from");
        choice.presentFamily = *graphics;
    }
    return choice;
}

Device::Device(DeviceOptions options)
    : performance(options.performance),
      requireInterop(options.requireInterop),
      present(options.present),
      hostImport(options.hostImport) {
    // Declared first, so it is destroyed last: the variable stays set through the whole
    // constructor body and is restored on an exception too.
    const DisableVariable disable;
    const Loader& vulkan = loader();

    std::uint32_t version = VK_API_VERSION_1_0;
    // A Vulkan 1.0 loader lacks this function. The pointer is then null and the check below
    // refuses the loader.
    if (vulkan.vkEnumerateInstanceVersion != nullptr)
        vulkan.vkEnumerateInstanceVersion(&version);
    if (vulkan.vkEnumerateInstanceVersion == nullptr || version < VK_API_VERSION_1_3)
        throw std::runtime_error("the Vulkan loader is older than 1.3");

    std::vector<const char*> instanceExtensions;
    if (present && vulkan.vkEnumerateInstanceExtensionProperties != nullptr) {
        const std::vector<VkExtensionProperties> availableInstance =
            enumerateVulkan<VkExtensionProperties>(
                [&](std::uint32_t* count, VkExtensionProperties* items) {
                    return vulkan.vkEnumerateInstanceExtensionProperties(nullptr, count, items);
                });
        // Only the surface extensions the loader lists are requested, since vkCreateInstance fails
        // on an unknown name. A missing one is no error here.
        for (const char* name : {"VK_KHR_surface", "VK_KHR_xcb_surface", "VK_KHR_xlib_surface",
                                 "VK_KHR_wayland_surface", "VK_KHR_get_surface_capabilities2"}) {
            for (const VkExtensionProperties& extension : availableInstance) {
                if (std::string(extension.extensionName) == name) {
                    instanceExtensions.push_back(name);
                    break;
                }
            }
        }
    }
    const VkApplicationInfo application{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pApplicationName = "Corvane frame generation",
        .applicationVersion = 0,
        .pEngineName = "Corvane",
        .engineVersion = 0,
        .apiVersion = VK_API_VERSION_1_3,
    };
    const VkInstanceCreateInfo instanceInfo{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pApplicationInfo = &application,
        .enabledExtensionCount = static_cast<std::uint32_t>(instanceExtensions.size()),
        .ppEnabledExtensionNames = instanceExtensions.data(),
    };
    // Outside the try block: if this call fails there is no instance yet and nothing to destroy.
    checkVk(vulkan.vkCreateInstance(&instanceInfo, nullptr, &instance), "vkCreateInstance");

    // A constructor that throws never gets its destructor run, so everything created from here on
    // is released by the catch block.
    try {
        {
            InstanceFunctions& functions = instanceFunctions;
            const auto lookup = [&](const char* name) {
                return vulkan.vkGetInstanceProcAddr(instance, name);
            };
            const char* const table = "instance";
            CORVANE_FG_INSTANCE_FUNCTIONS(CORVANE_FG_LOOKUP)
        }
        const InstanceFunctions& vk = instanceFunctions;

        const std::vector<VkPhysicalDevice> gpus =
            enumerateVulkan<VkPhysicalDevice>([&](std::uint32_t* count, VkPhysicalDevice* items) {
                return vk.vkEnumeratePhysicalDevices(instance, count, items);
            });
        // Fills the caller's id through the pNext chain and returns the core properties by value.
        // The chain points at id only during the call.
        auto readProperties = [&](VkPhysicalDevice candidate, VkPhysicalDeviceIDProperties& id) {
            id = VkPhysicalDeviceIDProperties{
                .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES,
            };
            VkPhysicalDeviceProperties2 properties{
                .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                .pNext = &id,
            };
            vk.vkGetPhysicalDeviceProperties2(candidate, &properties);
            return properties.properties;
        };
        std::vector<GpuRecord> records;
        for (VkPhysicalDevice candidate : gpus) {
            VkPhysicalDeviceIDProperties id;
            const VkPhysicalDeviceProperties properties = readProperties(candidate, id);
            GpuRecord record;
            record.apiVersion = properties.apiVersion;
            record.deviceType = properties.deviceType;
            std::copy(std::begin(id.deviceUUID), std::end(id.deviceUUID), record.uuid);
            records.push_back(record);
        }
        // The records keep the order of gpus, so the chosen index is valid for both lists. An
        // unknown UUID gives a warning and a fallback, while no suitable GPU at all is an error.
        const GpuChoice choice = chooseGpu(records, options.gpuUuid);
        if (choice.uuidNotFound)
            std::fprintf(stderr, "corvane: GPU %s not found, using the first suitable GPU\n",
                         options.gpuUuid.c_str());
        if (!choice.index)
            throw std::runtime_error("no GPU with Vulkan 1.3 found");
        gpu = gpus[*choice.index];
        VkPhysicalDeviceIDProperties id;
        const VkPhysicalDeviceProperties properties = readProperties(gpu, id);
        gpuName = properties.deviceName;
        std::copy(std::begin(id.deviceUUID), std::end(id.deviceUUID), gpuUuid);
        timestampPeriod = properties.limits.timestampPeriod;
        // At least 16 bytes, or more when the device asks for it: a reported 4 becomes 16 and 256
        // stays 256.
        uniformAlignment =
            std::max<std::uint64_t>(16, properties.limits.minUniformBufferOffsetAlignment);
        vk.vkGetPhysicalDeviceMemoryProperties(gpu, &memoryProperties);

        // Needs gpu, gpuName and timestampPeriod from above: error texts use the name, and
        // chooseQueues may reset the period to 0. The pipelines below need the device it creates.
        createLogicalDevice();

        for (const ModuleEntry& module : moduleTable()) {
            createPipeline(module.name, module.code, *module.words,
                           makeShaderBindings(module.kinds), {8, 8});
        }
    } catch (...) {
        destroy();
        throw;
    }
}

namespace {

// What the GPU reports, as one chain: the core features, Vulkan 1.2 and 1.3, robustness2, and in
// front of them the present-timing pair when that is a candidate. The links point into the
// record itself, so it is filled in place and never copied.
struct FoundFeatures {
    explicit FoundFeatures(bool withPresentTiming) {
        robustness.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT;
        features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        features13.pNext = &robustness;
        features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
        features12.pNext = &features13;
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        features.pNext = &features12;
        // The pair is spliced in between the head and the 1.2 features, giving features,
        // presentId2, presentTiming, features12, features13, robustness. Without the extensions
        // the two records stay unlinked and keep their VK_FALSE values.
        if (withPresentTiming) {
            presentTiming.pNext = &features12;
            presentId2.pNext = &presentTiming;
            features.pNext = &presentId2;
        }
    }

    FoundFeatures(const FoundFeatures&) = delete;
    FoundFeatures& operator=(const FoundFeatures&) = delete;

    PresentId2Features presentId2{
        .sType = kPresentId2FeaturesType,
        .pNext = nullptr,
        .presentId2 = VK_FALSE,
    };
    PresentTimingFeatures presentTiming{
        .sType = kPresentTimingFeaturesType,
        .pNext = nullptr,
        .presentTiming = VK_FALSE,
        .presentAtAbsoluteTime = VK_FALSE,
        .presentAtRelativeTime = VK_FALSE,
    };
    VkPhysicalDeviceRobustness2FeaturesEXT robustness{};
    VkPhysicalDeviceVulkan13Features features13{};
    VkPhysicalDeviceVulkan12Features features12{};
    VkPhysicalDeviceFeatures2 features{};
};

// What the device is created with, chained the same way; present timing only when the GPU has
// both of its features.
struct EnabledFeatures {
    // Required features are switched on outright, because missingFeature has already refused a GPU
    // without them. Optional ones are copied from what the GPU reported, since vkCreateDevice
    // fails when asked for a feature the GPU lacks.
    EnabledFeatures(const FoundFeatures& found, bool timing) {
        robustness.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT;
        robustness.nullDescriptor = VK_TRUE;
        // The shaders declare their local size with LocalSizeId, which is only valid with
        // maintenance4; every Vulkan 1.3 device has it.
        features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        features13.pNext = &robustness;
        features13.synchronization2 = VK_TRUE;
        features13.maintenance4 = found.features13.maintenance4;
        features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
        features12.pNext = &features13;
        features12.timelineSemaphore = VK_TRUE;
        presentTiming.pNext = &features12;
        presentTiming.presentAtRelativeTime = found.presentTiming.presentAtRelativeTime;
        presentId2.pNext = &presentTiming;
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        // Chooses where the chain begins. Starting at features12 bypasses both present records,
        // although their own links are set either way.
        features.pNext = timing ? static_cast<void*>(&presentId2) : static_cast<void*>(&features12);
        features.features.shaderStorageImageExtendedFormats =
            found.features.features.shaderStorageImageExtendedFormats;
        features.features.shaderStorageImageReadWithoutFormat =
            found.features.features.shaderStorageImageReadWithoutFormat;
        features.features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    }

    EnabledFeatures(const EnabledFeatures&) = delete;
    EnabledFeatures& operator=(const EnabledFeatures&) = delete;

    VkPhysicalDeviceRobustness2FeaturesEXT robustness{};
    VkPhysicalDeviceVulkan13Features features13{};
    VkPhysicalDeviceVulkan12Features features12{};
    PresentTimingFeatures presentTiming{
        .sType = kPresentTimingFeaturesType,
        .pNext = nullptr,
        .presentTiming = VK_TRUE,
        .presentAtAbsoluteTime = VK_FALSE,
        .presentAtRelativeTime = VK_FALSE,
    };
    PresentId2Features presentId2{
        .sType = kPresentId2FeaturesType,
        .pNext = nullptr,
        .presentId2 = VK_TRUE,
    };
    VkPhysicalDeviceFeatures2 features{};
};

} // namespace

// The order is fixed: the plan decides which records the feature query may chain, the query
// decides whether present timing is used, and both the plan and the queue families must be final
// before the device is created.
void Device::createLogicalDevice() {
    ExtensionPlan plan = planExtensions();
    FoundFeatures found(plan.presentTimingCandidate);
    instanceFunctions.vkGetPhysicalDeviceFeatures2(gpu, &found.features);
    const RequiredFeatures required{
        .nullDescriptor = found.robustness.nullDescriptor == VK_TRUE,
        .timelineSemaphore = found.features12.timelineSemaphore == VK_TRUE,
        .synchronization2 = found.features13.synchronization2 == VK_TRUE,
        .shaderStorageImageWriteWithoutFormat =
            found.features.features.shaderStorageImageWriteWithoutFormat == VK_TRUE,
    };
    if (const char* missing = missingFeature(required))
        throw std::runtime_error(gpuName + missing);

    // Extensions being listed is not enough: both feature bits must be set as well. When one is
    // missing the device is created without present timing, and no error is raised.
    const bool timing = plan.presentTimingCandidate && found.presentId2.presentId2 &&
                        found.presentTiming.presentTiming;
    const EnabledFeatures enabled(found, timing);
    if (timing) {
        plan.enabled.emplace_back("VK_EXT_present_timing");
        plan.enabled.emplace_back("VK_KHR_present_id2");
        // Not empty here, because a candidate requires one of the calibrated timestamp extensions.
        plan.enabled.push_back(plan.calibratedTimestamps);
        presentTiming = true;
    }

    chooseQueues();
    createDeviceAndQueues(plan, enabled.features);
    createSamplers();
}

// Lists the extensions of the chosen GPU and rebuilds the options from the members the constructor
// kept. The UUID stays empty because the planning never reads it.
ExtensionPlan Device::planExtensions() {
    const InstanceFunctions& vk = instanceFunctions;
    const std::vector<VkExtensionProperties> extensions = enumerateVulkan<VkExtensionProperties>(
        [&](std::uint32_t* count, VkExtensionProperties* items) {
            return vk.vkEnumerateDeviceExtensionProperties(gpu, nullptr, count, items);
        });
    std::set<std::string> available;
    for (const VkExtensionProperties& extension : extensions)
        available.insert(extension.extensionName);

    const DeviceOptions options{
        .gpuUuid = {},
        .performance = performance,
        .requireInterop = requireInterop,
        .hostImport = hostImport,
        .present = present,
    };
    ExtensionPlan plan = planDeviceExtensions(available, options, gpuName);
    hostImportEnabled = plan.hostImportEnabled;
    return plan;
}

void Device::chooseQueues() {
    const InstanceFunctions& vk = instanceFunctions;
    // This query returns nothing, unlike the other enumerations, so the lambda supplies VK_SUCCESS
    // as the result for the helper.
    const std::vector<VkQueueFamilyProperties> families = enumerateVulkan<VkQueueFamilyProperties>(
        [&](std::uint32_t* count, VkQueueFamilyProperties* items) {
            vk.vkGetPhysicalDeviceQueueFamilyProperties(gpu, count, items);
            return VK_SUCCESS;
        });
    const QueueChoice queues = chooseQueueFamilies(families, present, gpuName);
    queueFamily = queues.queueFamily;
    presentFamily = queues.presentFamily;
    // A period of 0 marks a compute queue without timestamps. It overwrites the GPU's real period
    // that the constructor stored earlier.
    if (!queues.timestamps)
        timestampPeriod = 0.0f;
}

// The logical device with one queue per family it uses, its function table and its queues.
void Device::createDeviceAndQueues(const ExtensionPlan& plan,
                                   const VkPhysicalDeviceFeatures2& features) {
    const InstanceFunctions& vk = instanceFunctions;
    // The queue records point at this variable, so it has to live until vkCreateDevice returns.
    const float priority = 1.0f;
    const auto oneQueue = [&](std::uint32_t family) {
        return VkDeviceQueueCreateInfo{
            .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
            .queueFamilyIndex = family,
            .queueCount = 1,
            .pQueuePriorities = &priority,
        };
    };
    std::vector<VkDeviceQueueCreateInfo> queueInfos{oneQueue(queueFamily)};
    // Vulkan allows a queue family only once in this list, so a shared family gets a single entry.
    if (presentFamily != queueFamily)
        queueInfos.push_back(oneQueue(presentFamily));
    // These pointers refer to strings inside plan.enabled, which must not change before
    // vkCreateDevice returns.
    std::vector<const char*> names;
    for (const std::string& name : plan.enabled)
        names.push_back(name.c_str());
    // The features travel in the pNext chain as VkPhysicalDeviceFeatures2, and Vulkan then
    // requires pEnabledFeatures to be null.
    const VkDeviceCreateInfo deviceInfo{
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .pNext = &features,
        .queueCreateInfoCount = static_cast<std::uint32_t>(queueInfos.size()),
        .pQueueCreateInfos = queueInfos.data(),
        .enabledExtensionCount = static_cast<std::uint32_t>(names.size()),
        .ppEnabledExtensionNames = names.data(),
        .pEnabledFeatures = nullptr,
    };
    checkVk(vk.vkCreateDevice(gpu, &deviceInfo, nullptr, &device),
            "vkCreateDevice (frame generation)");

    {
        DeviceFunctions& functions = deviceFunctions;
        const auto lookup = [&](const char* name) { return vk.vkGetDeviceProcAddr(device, name); };
        const char* const table = "device";
        CORVANE_FG_DEVICE_FUNCTIONS(CORVANE_FG_LOOKUP)
    }
    const DeviceFunctions& dv = deviceFunctions;
    dv.vkGetDeviceQueue(device, queueFamily, 0, &queue);
    if (present) {
        // When both families are equal this returns the same queue as above, since index 0 is
        // requested both times.
        dv.vkGetDeviceQueue(device, presentFamily, 0, &presentQueue);
        if (dv.vkCreateSwapchainKHR == nullptr || dv.vkQueuePresentKHR == nullptr)
            throw std::runtime_error(gpuName + ": swapchain functions missing");
        // Set last, so it is true only when the present queue was fetched and both swapchain
        // functions exist.
        presentEnabled = true;
    }
}

// Each handle goes straight into its member, so if a later sampler fails, destroy() still finds
// the earlier ones. The black and white samplers differ only in what a read outside the image
// returns; the third repeats the edge texel.
void Device::createSamplers() {
    const DeviceFunctions& dv = deviceFunctions;
    const VkSamplerCreateInfo black = samplerInfo(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
                                                  VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
    checkVk(dv.vkCreateSampler(device, &black, nullptr, &borderBlackSampler), "vkCreateSampler");
    const VkSamplerCreateInfo white =
        samplerInfo(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE);
    checkVk(dv.vkCreateSampler(device, &white, nullptr, &borderWhiteSampler), "vkCreateSampler");
    const VkSamplerCreateInfo edge =
        samplerInfo(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
    checkVk(dv.vkCreateSampler(device, &edge, nullptr, &edgeSampler), "vkCreateSampler");
}

// Releases whatever exists, children before the device and the device before the instance. It must
// cope with a half-built object, since the constructor calls it on failure. Handles are cleared as
// they go, so a second call does nothing.
void Device::destroy() noexcept {
    const DeviceFunctions& dv = deviceFunctions;
    if (device != VK_NULL_HANDLE) {
        // The table may be half filled when its look-up failed; the device still goes.
        PFN_vkDestroyDevice destroyDevice = dv.vkDestroyDevice;
        if (destroyDevice == nullptr)
            destroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(
                instanceFunctions.vkGetDeviceProcAddr(device, "vkDestroyDevice"));
        // Vulkan forbids destroying objects that pending work still uses, so the device is idled
        // before the first one goes.
        if (dv.vkDeviceWaitIdle != nullptr)
            dv.vkDeviceWaitIdle(device);
        for (VkSampler* sampler : {&borderBlackSampler, &borderWhiteSampler, &edgeSampler}) {
            if (*sampler != VK_NULL_HANDLE) {
                dv.vkDestroySampler(device, *sampler, nullptr);
                *sampler = VK_NULL_HANDLE;
            }
        }
        // Each handle is tested on its own, so an entry holding only some of its three objects is
        // released too.
        for (auto& [name, pipeline] : pipelines) {
            if (pipeline.pipeline != VK_NULL_HANDLE)
                dv.vkDestroyPipeline(device, pipeline.pipeline, nullptr);
            if (pipeline.pipelineLayout != VK_NULL_HANDLE)
                dv.vkDestroyPipelineLayout(device, pipeline.pipelineLayout, nullptr);
            if (pipeline.setLayout != VK_NULL_HANDLE)
                dv.vkDestroyDescriptorSetLayout(device, pipeline.setLayout, nullptr);
        }
        pipelines.clear();
        if (destroyDevice != nullptr)
            destroyDevice(device, nullptr);
        device = VK_NULL_HANDLE;
    }
    if (instance != VK_NULL_HANDLE) {
        PFN_vkDestroyInstance destroyInstance = instanceFunctions.vkDestroyInstance;
        // The instance table can be incomplete as well if its look-up threw, so the function is
        // then fetched directly through the loader.
        if (destroyInstance == nullptr) {
            // An instance exists, so the loader did load and loader() cannot throw here.
            try {
                destroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(
                    loader().vkGetInstanceProcAddr(instance, "vkDestroyInstance"));
            } catch (...) {
                destroyInstance = nullptr;
            }
        }
        if (destroyInstance != nullptr)
            destroyInstance(instance, nullptr);
        instance = VK_NULL_HANDLE;
    }
}

// Vulkan wants access to a queue serialised by the application. The mutex does that for threads
// that submit through this method, and it is released once the call returns, not when the GPU
// finishes.
VkResult Device::submit(std::uint32_t count, const VkSubmitInfo2* submits, VkFence fence) {
    std::lock_guard<std::mutex> lock(queueMutex);
    return deviceFunctions.vkQueueSubmit2(queue, count, submits, fence);
}

// Holds the same mutex for the whole wait, so another thread's submit() blocks until the queue has
// drained. It waits for the compute queue only, not for a present queue of another family.
void Device::waitIdle() noexcept {
    std::lock_guard<std::mutex> lock(queueMutex);
    deviceFunctions.vkQueueWaitIdle(queue);
}

Device::~Device() {
    destroy();
}

} // namespace corvane::fg

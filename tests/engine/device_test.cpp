#include "engine/device.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

std::optional<std::string> disableVariable() {
    const char* value = std::getenv("DISABLE_CORVANE");
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string constructionError(const fg::DeviceOptions& options) {
    try {
        fg::Device device(options);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST(Device, BuildsTheEightPipelinesOnLavapipe) {
    EngineEnvironment environment;
    fg::Device device(lavapipeOptions());
    // Declared kinds in binding order: U uniform buffer, S sampler, I sampled, O storage image.
    const std::map<std::string, std::string> declared = {
        {"flow.luma", "USIO"},         {"flow.down", "SIO"},     {"flow.search", "SIIIO"},
        {"flow.search.wide", "SIIIO"}, {"flow.prop", "SIIIO"},   {"flow.smooth", "SIO"},
        {"flow.interp", "USIIIIIIIO"}, {"flow.still", "USIIIO"},
    };
    std::map<std::string, std::string> kinds;
    for (const auto& [name, pipeline] : device.pipelines) {
        EXPECT_NE(pipeline.pipeline, VK_NULL_HANDLE) << name;
        EXPECT_EQ(pipeline.workGroupSize[0], 8u);
        EXPECT_EQ(pipeline.workGroupSize[1], 8u);
        std::string& letters = kinds[name];
        for (std::size_t i = 0; i < pipeline.bindings.size(); ++i) {
            EXPECT_EQ(pipeline.bindings[i].binding, i) << name;
            const auto kind = static_cast<std::size_t>(pipeline.bindings[i].kind);
            letters += kind < 4 ? "USIO"[kind] : '?';
        }
    }
    EXPECT_EQ(kinds, declared);
    EXPECT_EQ(fg::hexUuid(device.gpuUuid), lavapipeUuid());
    EXPECT_NE(device.queue, VK_NULL_HANDLE);
    EXPECT_NE(device.edgeSampler, VK_NULL_HANDLE);
    EXPECT_GT(device.timestampPeriod, 0.0f);
    EXPECT_GE(device.uniformAlignment, 16u);
    EXPECT_FALSE(device.presentEnabled);
    device.destroy();
    device.destroy(); // a second call, and the destructor after it, do nothing
    EXPECT_EQ(device.device, VK_NULL_HANDLE);
    EXPECT_EQ(environment.messages(), "");
}

TEST(Device, PresentsAndImportsHostMemoryWhenAsked) {
    EngineEnvironment environment;
    fg::DeviceOptions options = lavapipeOptions();
    options.present = true;
    options.hostImport = true;
    {
        fg::Device device(options);
        EXPECT_TRUE(device.presentEnabled);
        EXPECT_TRUE(device.hostImportEnabled);
        EXPECT_NE(device.deviceFunctions.vkGetMemoryHostPointerPropertiesEXT, nullptr);
        // lavapipe's one family has graphics, so presenting needs no second queue.
        EXPECT_EQ(device.presentFamily, device.queueFamily);
        EXPECT_EQ(device.presentQueue, device.queue);
        EXPECT_FALSE(device.presentTiming);
    }
    fg::Device plain(lavapipeOptions());
    EXPECT_FALSE(plain.hostImportEnabled);
    EXPECT_EQ(plain.presentQueue, VK_NULL_HANDLE);
    EXPECT_EQ(plain.deviceFunctions.vkCreateSwapchainKHR, nullptr);
    plain.destroy();
    EXPECT_EQ(environment.messages(), "");
}

TEST(Device, PutsDisableCorvaneBackAfterSuccessAndFailure) {
    EngineEnvironment environment;
    fg::DeviceOptions interop = lavapipeOptions();
    interop.requireInterop = true;
    for (const std::optional<std::string>& before :
         {std::optional<std::string>(), std::optional<std::string>("0")}) {
        SCOPED_TRACE(before.value_or("(unset)"));
        ScopedEnv variable("DISABLE_CORVANE", before);
        std::string gpuName;
        {
            fg::Device device(lavapipeOptions());
            gpuName = device.gpuName;
        }
        EXPECT_EQ(disableVariable(), before);
        // lavapipe has no external semaphore fd, so a device that requires interop fails.
        EXPECT_EQ(constructionError(interop), gpuName + " lacks VK_KHR_external_semaphore_fd");
        EXPECT_EQ(disableVariable(), before);
    }
    EXPECT_EQ(environment.messages(), "");
}

TEST(Device, AnUnknownOrUpperCaseUuidWarnsAndNeverPicksTheCpuDevice) {
    EngineEnvironment environment;
    std::string upper = lavapipeUuid();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& uuid : {upper, std::string(32, '0')}) {
        SCOPED_TRACE(uuid);
        fg::DeviceOptions options;
        options.gpuUuid = uuid;
        testing::internal::CaptureStderr();
        const std::string error = constructionError(options);
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_EQ(warning, "corvane: GPU " + uuid + " not found, using the first suitable GPU\n");
        // This machine's only Vulkan device is lavapipe, a CPU device.
        EXPECT_EQ(error, "no GPU with Vulkan 1.3 found");
    }
    EXPECT_EQ(environment.messages(), "");
}

// An implicit layer whose manifest names DISABLE_CORVANE as its switch, with a library the
// loader cannot load: the loader complains whenever it tries, so silence shows that the device
// kept the layer out of its own instance. In a child process, because the loader reads
// VK_LOADER_DEBUG once, when it is loaded.
TEST(DeviceLayerSwitch, KeepsTheLayerOutOfItsOwnInstance) {
    ScopedHome home;
    const std::filesystem::path library = home.path() / "libVkLayer_probe.so";
    writeFile(library, "not a library\n");
    const std::filesystem::path manifests = home.dataHome() / "vulkan" / "implicit_layer.d";
    std::filesystem::create_directories(manifests);
    writeFile(manifests / "probe.json",
              R"({"file_format_version": "1.0.0", "layer": {"name": "VK_LAYER_corvane_probe", )"
              R"("type": "GLOBAL", "library_path": ")" +
                  library.string() +
                  R"(", "api_version": "1.3.0", "implementation_version": "1", )"
                  R"("description": "probe", "disable_environment": {"DISABLE_CORVANE": "1"}}})");
    RunOptions options;
    options.env = home.environment();
    options.env.push_back("VK_LOADER_DEBUG=error,warn");
    options.env.push_back("VK_DRIVER_FILES=" + lavapipeIcd().string());
    options.env.push_back("DISABLE_CORVANE");
    options.env.push_back("VK_INSTANCE_LAYERS");

    const ProcessResult device = runCapture({CORVANE_DEVICE_PROBE, lavapipeUuid()}, options);
    EXPECT_EQ(device.out, "ok\n") << device.err;
    EXPECT_EQ(device.err.find(library.string()), std::string::npos) << device.err;

    // The same manifest is seen by an instance made without the switch.
    const ProcessResult plain = runCapture({CORVANE_DEVICE_PROBE, "plain"}, options);
    EXPECT_EQ(plain.out, "ok\n") << plain.err;
    EXPECT_NE(plain.err.find(library.string()), std::string::npos) << plain.err;
}

} // namespace
} // namespace corvane::test

#pragma once

// Shared set-up of the engine's GPU tests: lavapipe only, the validation layer on, and a device
// options record naming lavapipe by its UUID (the engine never picks a CPU device itself).

#include "engine/device.h"
#include "tests/support/test_support.h"

#include <functional>
#include <memory>
#include <string>

namespace corvane::test {

class EngineEnvironment {
public:
    explicit EngineEnvironment(bool synchronization = false)
        : driver("VK_DRIVER_FILES", lavapipeIcd().string()),
          log(synchronization) {}

    // Everything the validation layer reported so far, less one performance note: the engine
    // keeps every image in VK_IMAGE_LAYOUT_GENERAL for its whole life by design, and the layer
    // suggests transfer layouts for each copy into or out of such an image.
    std::string messages() const {
        const std::string all = log.messages();
        std::string kept;
        bool skipping = false;
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            end = end == std::string::npos ? all.size() : end + 1;
            const std::string line = all.substr(start, end - start);
            if (!line.empty() && line[0] != ' ')
                skipping = line.rfind(kGeneralLayoutNote, 0) == 0 &&
                           line.find("For optimal performance") != std::string::npos &&
                           line.find("instead of GENERAL") != std::string::npos;
            if (!skipping)
                kept += line;
            start = end;
        }
        return kept;
    }

private:
    static constexpr const char* kGeneralLayoutNote =
        "UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout(WARN / PERF)";
    ScopedEnv driver;
    ValidationLog log;
};

inline fg::DeviceOptions lavapipeOptions() {
    fg::DeviceOptions options;
    options.gpuUuid = lavapipeUuid();
    return options;
}

} // namespace corvane::test

#include "engine/context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvane::test {

// A lavapipe device under the validation layer; the layer's log must be empty once the device
// is gone (undestroyed objects are reported when it is destroyed).
class EngineTest : public testing::Test {
protected:
    void SetUp() override {
        environment = std::make_unique<EngineEnvironment>(synchronization());
        device = std::make_unique<fg::Device>(lavapipeOptions());
    }

    void TearDown() override {
        device.reset();
        EXPECT_EQ(environment->messages(), "");
        environment.reset();
    }

    virtual bool synchronization() const { return false; }

    std::unique_ptr<fg::Context> makeContext(std::uint32_t width,
                                             std::uint32_t height,
                                             std::uint32_t generated,
                                             float flowScale = 1.0f,
                                             VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
        return std::make_unique<fg::Context>(*device, VkExtent2D{width, height}, generated,
                                             flowScale, false, false, format);
    }

    // What the consumer does once it is done with the generated frames of frame n.
    void signalConsumed(fg::Context& context, std::uint64_t value) {
        const VkSemaphoreSignalInfo info{
            .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO,
            .semaphore = context.consumed(),
            .value = value,
        };
        ASSERT_EQ(device->deviceFunctions.vkSignalSemaphore(device->device, &info), VK_SUCCESS);
    }

    std::unique_ptr<EngineEnvironment> environment;
    std::unique_ptr<fg::Device> device;
};

// Engine tests with synchronisation validation on: released waits and reused ring slots must
// leave no hazard behind either.
class SynchronizedEngineTest : public EngineTest {
protected:
    bool synchronization() const override { return true; }
};

// The message of the exception a call throws, or "" when it returns normally.
inline std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

inline std::vector<std::uint8_t> solidFrame(
    std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = r;
        bytes[i + 1] = g;
        bytes[i + 2] = b;
        bytes[i + 3] = 255;
    }
    return bytes;
}

} // namespace corvane::test

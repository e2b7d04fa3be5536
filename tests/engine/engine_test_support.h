#pragma once

// Shared set-up of the engine's GPU tests: lavapipe only, the validation layer on, and a device
// options record naming lavapipe by its UUID (the engine never picks a CPU device itself).

#include "engine/device.h"
#include "tests/support/test_support.h"

#include <memory>
#include <string>

namespace corvane::test {

class EngineEnvironment {
public:
    explicit EngineEnvironment(bool synchronization = false)
        : driver("VK_DRIVER_FILES", lavapipeIcd().string()),
          log(synchronization) {}

    // Everything the validation layer reported so far.
    std::string messages() const { return log.messages(); }

private:
    ScopedEnv driver;
    ValidationLog log;
};

inline fg::DeviceOptions lavapipeOptions() {
    fg::DeviceOptions options;
    options.gpuUuid = lavapipeUuid();
    return options;
}

} // namespace corvane::test

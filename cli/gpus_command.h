// `corvane-cli gpus`: every Vulkan GPU with what frame generation needs from it.
#pragma once

#include "control/gpu_list.h"

#include <cstddef>
#include <string>

namespace corvane {

int gpusCommand();

// The lines of GPU number index, every one ended by a line break.
std::string gpuLines(std::size_t index, const GpuInfo& gpu);

} // namespace corvane

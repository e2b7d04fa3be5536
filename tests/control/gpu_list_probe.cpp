// Lists the GPUs in a process of its own, so a test can give it a fresh loader environment
// (the loader reads VK_LOADER_DEBUG once, when it is loaded) and watch its standard error.
// Prints one "uuid driverName" line per GPU, then the error text and DISABLE_CORVANE.

#include "control/gpu_list.h"

#include <cstdio>
#include <cstdlib>

int main() {
    std::string error;
    for (const corvane::GpuInfo& gpu : corvane::listGpus(error))
        std::printf("gpu %s %s\n", corvane::uuidHex(gpu).c_str(), gpu.driverName.c_str());
    std::printf("error %s\n", error.c_str());
    const char* disabled = std::getenv("DISABLE_CORVANE");
    std::printf("DISABLE_CORVANE %s\n", disabled != nullptr ? disabled : "(unset)");
    return 0;
}

/*
 * Lists the GPUs that listGpus finds, one block of text for each, on standard output. gpusCommand
 * numbers the blocks by position in the list, and gpuLines builds each block as a string without
 * printing it. An empty list counts as a failure: the reason goes to standard error and the status
 * is 1.
 */
#include "cli/gpus_command.h"

#include "cli/text_format.h"

#include <cstdio>
#include <vector>

namespace corvane {

namespace {

const char* yesNo(bool value) {
    return value ? "yes" : "no";
}

} // namespace

std::string gpuLines(std::size_t index, const GpuInfo& g) {
    std::string text;
    appendf(text, "[%zu] %s\n", index, g.name.c_str());
    // The ids are padded to four hex digits, so 0x2c prints as 002c.
    appendf(text, "    vendor   %s (%04x:%04x), %s\n", gpuVendorName(g.vendor), g.vendorID,
            g.deviceID, gpuTypeName(g.type));
    appendf(text, "    driver   %s %s, Vulkan %s\n", g.driverName.c_str(), g.driver.c_str(),
            g.api.c_str());
    // Memory is a byte count shown in binary units: 8589934592 bytes print as 8.0 GiB.
    appendf(text, "    memory   %.1f GiB device-local\n",
            static_cast<double>(g.memory) / (1024.0 * 1024.0 * 1024.0));
    // The line is dropped when the address is empty, so the number of lines differs between GPUs.
    if (!g.pci.empty())
        appendf(text, "    pci      %s\n", g.pci.c_str());
    appendf(text, "    uuid     %s\n", uuidHex(g).c_str());
    appendf(text,
            "    fp16 %s | ext. memory %s | dma-buf %s | ext. semaphores %s | drm modifiers %s\n",
            yesNo(g.fp16), yesNo(g.externalMemoryFd), yesNo(g.externalMemoryDmaBuf),
            yesNo(g.externalSemaphoreFd), yesNo(g.imageDrmFormatModifier));
    // The cast matches the argument to %llu whatever integer type the field has.
    appendf(text, "    host memory import %s (alignment %llu)\n", yesNo(g.externalMemoryHost),
            static_cast<unsigned long long>(g.minImportedHostPointerAlignment));
    appendf(text, "    frame generation: %s, dual-GPU sharing: %s\n",
            supportsFrameGen(g) ? "supported" : "NOT supported",
            supportsDualGpu(g) ? "supported" : "not supported");
    return text;
}

int gpusCommand() {
    std::string error;
    const std::vector<GpuInfo> list = listGpus(error);
    if (list.empty()) {
        std::fprintf(stderr, "no GPUs found: %s\n", error.c_str());
        return 1;
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        std::fputs(gpuLines(i, list[i]).c_str(), stdout);
    return 0;
}

} // namespace corvane

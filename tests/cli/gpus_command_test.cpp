/*
 * Checks the GPU listing from two sides. Hand-filled GpuInfo values go straight into gpuLines, so
 * the exact text can be compared without a device, and the remaining tests start the built
 * corvane-cli in a temporary home. Those runs see lavapipe or no driver at all, depending on the
 * environment set up before the child starts. One test carries the printed uuid on into fgtest,
 * which ties the two commands to the same device.
 */
#include "cli/gpus_command.h"
#include "tests/cli/cli_runner.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::runCli;

TEST(GpuLines, PrintsEveryFieldAndBothVerdicts) {
    // fp16, dma-buf and drm modifiers keep their defaults and print "no", yet both verdicts are
    // positive, so neither verdict requires them.
    GpuInfo gpu;
    gpu.name = "Big GPU";
    gpu.vendor = GpuVendor::AMD;
    gpu.type = GpuType::Discrete;
    gpu.vendorID = 0x1002;
    gpu.deviceID = 0x73bf;
    gpu.driverName = "radv";
    gpu.driver = "Mesa 24.0";
    gpu.api = "1.3.274";
    gpu.memory = 16ull << 30;
    // Each byte holds its own index, so a swapped order or a lost leading zero would show in the
    // printed digits.
    for (std::size_t i = 0; i < gpu.uuid.size(); ++i)
        gpu.uuid[i] = static_cast<std::uint8_t>(i);
    gpu.pci = "0000:03:00.0";
    gpu.externalMemoryFd = true;
    gpu.externalSemaphoreFd = true;
    gpu.externalMemoryHost = true;
    gpu.minImportedHostPointerAlignment = 4096;
    EXPECT_EQ(
        gpuLines(1, gpu),
        "[1] Big GPU\n"
        "    vendor   AMD (1002:73bf), Discrete\n"
        "    driver   radv Mesa 24.0, Vulkan 1.3.274\n"
        "    memory   16.0 GiB device-local\n"
        "    pci      0000:03:00.0\n"
        "    uuid     000102030405060708090a0b0c0d0e0f\n"
        "    fp16 no | ext. memory yes | dma-buf no | ext. semaphores yes | drm modifiers no\n"
        "    host memory import yes (alignment 4096)\n"
        "    frame generation: supported, dual-GPU sharing: supported\n");

    // No pci line without an address; ids wider than four digits print whole.
    GpuInfo soft;
    // With driverName, driver and api left empty, the driver line keeps its separators, which is
    // why the expected text has a space before the comma and one at the end.
    soft.name = "soft";
    soft.vendor = GpuVendor::Software;
    soft.type = GpuType::CPU;
    soft.vendorID = 0x10005;
    // 3 << 29 bytes is 1.5 GiB, which checks the decimal that 16.0 cannot.
    soft.memory = 3ull << 29;
    soft.fp16 = true;
    // Both external handle flags match the first GPU's, yet the verdicts below are negative: these
    // flags alone do not make a GPU supported.
    soft.externalMemoryFd = true;
    soft.externalSemaphoreFd = true;
    EXPECT_EQ(gpuLines(0, soft),
              "[0] soft\n"
              "    vendor   Software (10005:0000), CPU\n"
              "    driver    , Vulkan \n"
              "    memory   1.5 GiB device-local\n"
              "    uuid     00000000000000000000000000000000\n"
              "    fp16 yes | ext. memory yes | dma-buf no | ext. semaphores yes | drm modifiers "
              "no\n"
              "    host memory import no (alignment 0)\n"
              "    frame generation: NOT supported, dual-GPU sharing: not supported\n");
}

TEST(GpusCommand, ListsLavapipe) {
    test::ScopedHome home;
    const test::ValidationLog validation;
    test::RunOptions options;
    options.env = validation.environment();
    options.env.push_back("VK_DRIVER_FILES=" + test::lavapipeIcd().string());

    // The extra words must change nothing: the command ignores them and still ends with status 0.
    const test::ProcessResult r = runCli({"gpus", "ignored", "--words"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> l = test::outputLines(r.out);
    ASSERT_EQ(l.size(), 8u) << r.out; // lavapipe has no PCI address
    EXPECT_EQ(l[0].rfind("[0] llvmpipe", 0), 0u);
    EXPECT_EQ(l[1], "    vendor   Software (10005:0000), CPU");
    EXPECT_EQ(l[2].rfind("    driver   llvmpipe Mesa ", 0), 0u);
    EXPECT_TRUE(l[2].ends_with(", Vulkan 1.3.230")) << l[2];
    EXPECT_TRUE(l[3].ends_with(" GiB device-local")) << l[3];
    const std::string uuid = test::lavapipeUuid();
    EXPECT_EQ(l[4], "    uuid     " + uuid);
    EXPECT_EQ(
        l[5],
        "    fp16 yes | ext. memory yes | dma-buf no | ext. semaphores no | drm modifiers no");
    // The alignment itself is left open; the prefix only demands that the import is offered.
    EXPECT_EQ(l[6].rfind("    host memory import yes (alignment ", 0), 0u);
    EXPECT_EQ(l[7], "    frame generation: NOT supported, dual-GPU sharing: not supported");
    EXPECT_EQ(validation.messages(), "");
}

TEST(GpusCommand, ItsUuidSelectsTheGpuInTheEngineTest) {
    test::ScopedHome home;
    // The engine's own environment: lavapipe, and the validation log without the note on its
    // by-design general image layout.
    const test::EngineEnvironment environment;
    const test::ProcessResult list = runCli({"gpus"});
    const std::string prefix = "    uuid     ";
    // The first match belongs to GPU 0, as does the name cut from the first line, so both describe
    // the same device. The 32 characters are the 16 uuid bytes at two digits each.
    const std::size_t at = list.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << list.out << list.err;
    const std::string uuid = list.out.substr(at + prefix.size(), 32);
    // For "[0] llvmpipe" the line break is at 12, and 12 - 4 gives the 8 characters of the name.
    const std::string name = list.out.substr(4, list.out.find('\n') - 4); // past "[0] "

    const test::ProcessResult fg = runCli(
        {"fgtest", "--gpu", uuid, "--size", "64x64", "--frames", "4"}, {.env = {"FGTEST_NOLIGHT"}});
    // At 64x64 the generated frame does not beat the baselines: the run ends with the verdict's
    // failure, not an engine error.
    EXPECT_EQ(fg.status, 2) << fg.out << fg.err;
    // fgtest opens its header with the chosen GPU's name, which proves that the uuid picked the
    // listed device.
    EXPECT_EQ(fg.out.rfind("GPU " + name + ", ", 0), 0u) << fg.out;
    EXPECT_EQ(environment.messages(), "");
}

TEST(GpusCommand, WithoutADriverFailsWithTheReason) {
    test::ScopedHome home;
    test::TempDir empty;
    test::RunOptions options;
    // The directory is empty, so the driver file named here does not exist and the loader finds no
    // driver through it.
    options.env = {"VK_DRIVER_FILES=" + (empty / "none.json").string(), "VK_ICD_FILENAMES"};
    const test::ProcessResult r = runCli({"gpus"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("no GPUs found: ", 0), 0u) << r.err;
    // The first line break is also the last character, so the reason fits on exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

} // namespace
} // namespace corvane

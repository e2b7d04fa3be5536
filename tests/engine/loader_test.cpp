/*
 * Checks how the Vulkan loader library is found and what is asked of it at instance creation, by
 * running probe programs as child processes and comparing their output. Each test fills a
 * temporary directory with real, junk or fixture libraries and names it in the child's
 * LD_LIBRARY_PATH. Separate processes are needed because the dynamic linker reads that variable at
 * program start. The probes are expected to exit with 0 even when loading fails, so a failure is
 * judged by its printed text.
 */
#include "engine/loader.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// The system's own loader, found through the copy this test program links.
fs::path realLoader() {
    // dladdr tells which shared object contains an address, here that of the linked
    // vkGetInstanceProcAddr. canonical then follows the links to the actual file, so the path
    // works from any directory.
    Dl_info info{};
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::vkGetInstanceProcAddr), &info), 0);
    return fs::canonical(info.dli_fname);
}

// extraArgs go to the probe after its own path. Without them the library directory stays as the
// test prepared it for the whole run.
ProcessResult probe(const fs::path& libraryDir, const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> argv = {CORVANE_LOADER_PROBE};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    RunOptions options;
    options.env = {"LD_LIBRARY_PATH=" + libraryDir.string()};
    return runCapture(argv, options);
}

TEST(Loader, LoadsTheSystemLoaderOnce) {
    TempDir empty;
    // An empty directory adds nothing to the search, so the linker goes on to the system's own
    // paths.
    const ProcessResult result = probe(empty.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ok 1\nok 1\n");
}

TEST(Loader, FallsBackToTheUnversionedName) {
    // A junk libvulkan.so.1 hides the real one; libvulkan.so is the real loader.
    TempDir dir;
    writeFile(dir / "libvulkan.so.1", "not a library\n");
    fs::create_symlink(realLoader(), dir / "libvulkan.so");
    const ProcessResult result = probe(dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ok 1\nok 1\n");
}

TEST(Loader, FailuresGiveTheirTextAndAreNeverRetried) {
    struct Case {
        const char* name;
        fs::path library; // becomes both libvulkan.so.1 and libvulkan.so
        std::string prefix;
    };

    TempDir dir;
    const fs::path junk = dir / "junk";
    writeFile(junk, "not a library\n");
    // The first text stops where the linker's own wording begins, which varies between systems.
    // The other two end in a newline and so fix the whole line.
    const Case cases[] = {
        {"junk file", junk, "error cannot load libvulkan.so.1: "},
        {"no entry point", CORVANE_FIXTURE_NO_ENTRY,
         "error libvulkan has no vkGetInstanceProcAddr\n"},
        {"no vkCreateInstance", CORVANE_FIXTURE_NO_CREATE, "error Vulkan loader unavailable\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir libs;
        fs::copy_file(c.library, libs / "libvulkan.so.1");
        fs::copy_file(c.library, libs / "libvulkan.so");
        // Between the two calls the child puts a working loader in place: a second search
        // would find it, so the same failure twice shows the search ran once.
        const ProcessResult result = probe(libs.path(), {libs.path().string(), realLoader()});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::size_t newline = result.out.find('\n');
        ASSERT_NE(newline, std::string::npos) << result.out;
        // Keeps the newline, so that first + first below must equal the complete output of both
        // calls.
        const std::string first = result.out.substr(0, newline + 1);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(first.rfind(c.prefix, 0), 0u) << first;
        EXPECT_EQ(result.out, first + first);
    }
}

TEST(Loader, ReportsTheLinkerTextOfTheUnversionedName) {
    TempDir libs;
    writeFile(libs / "libvulkan.so.1", "not a library\n");
    writeFile(libs / "libvulkan.so", "not a library either\n");
    const ProcessResult result = probe(libs.path());
    ASSERT_EQ(result.status, 0) << result.err;
    // Both names fail here. The message is headed by the versioned name but carries the linker's
    // text for the second attempt, which starts with the path of libvulkan.so.
    const std::string line =
        "error cannot load libvulkan.so.1: " + (libs / "libvulkan.so").string();
    EXPECT_EQ(result.out.rfind(line + ": ", 0), 0u) << result.out;
}

// The device's instance step against a loader stand-in (fixtures/fake_loader.c), which prints
// what vkCreateInstance was asked for and when the instance is destroyed.
TEST(DeviceInstance, NeedsA13LoaderAndAsksForPlainVulkan13) {
    // Ends inside the open bracket: each case adds the extension names it expects and closes it.
    // Vulkan packs a version as major << 22 | minor << 12 | patch, so 1.3.0 is 0x400000 + 0x3000 =
    // 0x403000.
    const std::string created = "vkCreateInstance app \"Corvane frame generation\" 0, engine "
                                "\"Corvane\" 0, api 0x403000, layers 0, extensions [";

    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool present;
        std::string out;
        std::string err;
    };

    // 0x402fff is 1.2 with the largest patch number that 12 bits hold, the highest version still
    // below 1.3.
    const Case cases[] = {
        {"no vkEnumerateInstanceVersion",
         {"FAKE_VK_VERSION", "FAKE_VK_CREATE_RESULT"},
         false,
         "error the Vulkan loader is older than 1.3\n",
         ""},
        {"loader 1.2.4095",
         {"FAKE_VK_VERSION=402fff", "FAKE_VK_CREATE_RESULT"},
         false,
         "error the Vulkan loader is older than 1.3\n",
         ""},
        {"instance creation fails",
         {"FAKE_VK_VERSION=403000", "FAKE_VK_CREATE_RESULT=-9"},
         false,
         "error vkCreateInstance (VkResult -9)\n",
         created + "], DISABLE_CORVANE 1\n"},
        {"instance without functions",
         {"FAKE_VK_VERSION=403000", "FAKE_VK_CREATE_RESULT"},
         false,
         "error missing Vulkan instance function vkEnumeratePhysicalDevices\n",
         created + "], DISABLE_CORVANE 1\nvkDestroyInstance ours\n"},
        {"present enables the surface extensions it finds, in its own order",
         {"FAKE_VK_VERSION=403000", "FAKE_VK_CREATE_RESULT"},
         true,
         "error missing Vulkan instance function vkEnumeratePhysicalDevices\n",
         created +
             "VK_KHR_surface VK_KHR_xcb_surface VK_KHR_wayland_surface "
             "VK_KHR_get_surface_capabilities2], DISABLE_CORVANE 1\nvkDestroyInstance ours\n"},
    };
    TempDir libs;
    // The versioned name alone is enough, as it is the first one tried.
    fs::copy_file(CORVANE_FIXTURE_FAKE_LOADER, libs / "libvulkan.so.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.env = c.env;
        options.env.push_back("LD_LIBRARY_PATH=" + libs.path().string());
        options.env.push_back("DISABLE_CORVANE");
        std::vector<std::string> argv = {CORVANE_DEVICE_PROBE, std::string(32, '0')};
        if (c.present)
            argv.push_back("present");
        const ProcessResult result = runCapture(argv, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

} // namespace
} // namespace corvane::test

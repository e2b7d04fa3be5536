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
    Dl_info info{};
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::vkGetInstanceProcAddr), &info), 0);
    return fs::canonical(info.dli_fname);
}

ProcessResult probe(const fs::path& libraryDir, const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> argv = {CORVANE_LOADER_PROBE};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    RunOptions options;
    options.env = {"LD_LIBRARY_PATH=" + libraryDir.string()};
    return runCapture(argv, options);
}

TEST(Loader, LoadsTheSystemLoaderOnce) {
    TempDir empty;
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
        const std::string first = result.out.substr(0, newline + 1);
        EXPECT_EQ(first.rfind(c.prefix, 0), 0u) << first;
        EXPECT_EQ(result.out, first + first);
    }
}

} // namespace
} // namespace corvane::test

// The screenshot run of the real program on lavapipe, without an X server or a session bus.

#include "desktop/shell/screenshots.h"
#include "tests/control/private_mounts.h"
#include "tests/desktop/support/desktop_env.h"
#include "tests/support/png_decode.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

using test::ProcessResult;
using test::runCapture;
using test::ScopedHome;
using test::TempDir;
using test::writeConfig;

using Bytes = std::vector<std::uint8_t>;

const char* const kPictures[] = {"page-0.png", "page-1.png", "page-2.png", "page-3.png",
                                 "page-1-game.png"};

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgb;

    std::array<int, 3> at(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (std::size_t{y} * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// The program's PNG files, checked as strictly as the writer's own tests check them.
Picture readPicture(const std::filesystem::path& path) {
    SCOPED_TRACE(path.string());
    const std::string text = test::readFile(path);
    test::DecodedPng png = test::decodePng(Bytes(text.begin(), text.end()));
    return Picture{png.width, png.height, std::move(png.rgb)};
}

// The program with a temporary home holding two game profiles (one upscaled with FSR 1), the
// software driver, the validation layer, and neither a display nor a session bus.
class ScreenshotRunTest : public ::testing::Test {
protected:
    ScreenshotRunTest() {
        writeConfig(home.configFile(), "hook_delay = 5\n"
                                       "[[game]]\nname = \"Elden Ring\"\n"
                                       "match = [\"eldenring.exe\"]\nscaling = \"fsr1\"\n"
                                       "[[game]]\nname = \"Hades\"\nmatch = [\"Hades.exe\"]\n");
    }

    ProcessResult run(const std::filesystem::path& dir, const char* size = nullptr) {
        std::vector<std::string> env = home.environment();
        const std::vector<std::string> validation = log.environment();
        env.insert(env.end(), validation.begin(), validation.end());
        env.push_back("VK_DRIVER_FILES=" + test::lavapipeIcd().string());
        env.push_back("CORVANE_SCREENSHOT=" + dir.string());
        env.push_back(size ? std::string("CORVANE_SCREENSHOT_SIZE=") + size
                           : std::string("CORVANE_SCREENSHOT_SIZE"));
        env.push_back("DISPLAY");
        env.push_back("WAYLAND_DISPLAY");
        env.push_back("DBUS_SESSION_BUS_ADDRESS");
        test::RunOptions options;
        options.env = env;
        return runCapture({CORVANE_EXE}, options);
    }

    ScopedHome home;
    test::ValidationLog log;
    TempDir out;
};

TEST_F(ScreenshotRunTest, WritesEveryPageWithItsKnownPixels) {
    const std::filesystem::path dir = out / "shots" / "nested";
    const ProcessResult result = run(dir);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(log.messages(), "");

    std::vector<Bytes> seen;
    for (const char* name : kPictures) {
        SCOPED_TRACE(name);
        // Stored blocks only: the size is fixed by the picture's size.
        EXPECT_EQ(std::filesystem::file_size(dir / name), 2833083u);
        const Picture picture = readPicture(dir / name);
        ASSERT_EQ(picture.width, 1180u);
        ASSERT_EQ(picture.height, 800u);
        using Rgb = std::array<int, 3>;
        // The page area's background where the page draws nothing (its top right padding).
        EXPECT_EQ(picture.at(1160, 70), (Rgb{10, 18, 34}));
        // The navigation bar's lower edge line, and its gradient's left end.
        EXPECT_EQ(picture.at(590, 61), (Rgb{29, 45, 79}));
        const Rgb left = picture.at(1, 4);
        EXPECT_NEAR(left[0], 13, 1);
        EXPECT_NEAR(left[1], 26, 1);
        EXPECT_NEAR(left[2], 51, 1);
        // The status bar's strip at the bottom.
        EXPECT_EQ(picture.at(590, 798), (Rgb{8, 16, 31}));
        seen.push_back(picture.rgb);
    }
    // Each page draws something of its own.
    for (std::size_t i = 0; i < seen.size(); ++i)
        for (std::size_t j = i + 1; j < seen.size(); ++j)
            EXPECT_NE(seen[i], seen[j]) << kPictures[i] << " and " << kPictures[j];
}

TEST_F(ScreenshotRunTest, SizeFromTheEnvironment) {
    struct Case {
        const char* size;
        std::uint32_t width;
        std::uint32_t height;
    };

    const Case cases[] = {{"1920x1080", 1920, 1080},
                          {"1600", 1600, 800},
                          {"", 1180, 800},
                          {"big", 1180, 800},
                          // The widest picture lavapipe allows.
                          {"16384x10", 16384, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const ProcessResult result = run(dir.path(), c.size);
        ASSERT_EQ(result.status, 0) << result.err;
        for (const char* name : kPictures) {
            const Picture picture = readPicture(dir / name);
            EXPECT_EQ(picture.width, c.width) << name;
            EXPECT_EQ(picture.height, c.height) << name;
        }
    }
    EXPECT_EQ(log.messages(), "");
}

TEST_F(ScreenshotRunTest, SizesTheGpuCannotDrawAreRefusedBeforeAnyFile) {
    struct Case {
        const char* size;
        const char* message;
    };

    // lavapipe's images and framebuffers stop at 16384 in both directions.
    const Case cases[] = {
        {"0x600", "CORVANE_SCREENSHOT_SIZE must be WIDTHxHEIGHT with both above 0 (got 0x600)"},
        {"640x0", "CORVANE_SCREENSHOT_SIZE must be WIDTHxHEIGHT with both above 0 (got 640x0)"},
        {"-5x10", "CORVANE_SCREENSHOT_SIZE must be WIDTHxHEIGHT with both above 0 (got -5x10)"},
        {"0", "CORVANE_SCREENSHOT_SIZE must be WIDTHxHEIGHT with both above 0 (got 0x800)"},
        {"100000x100000", "offscreen size 100000x100000 is above the GPU's limit of 16384x16384"},
        {"2147483647x1", "offscreen size 2147483647x1 is above the GPU's limit of 16384x16384"},
        {"16385x10", "offscreen size 16385x10 is above the GPU's limit of 16384x16384"},
        {"10x16385", "offscreen size 10x16385 is above the GPU's limit of 16384x16384"},
        // Once wrapped to 1x1 by the 32-bit scan.
        {"4294967297x1", "offscreen size 4294967297x1 is above the GPU's limit of 16384x16384"},
        {"-4294967295x1",
         "CORVANE_SCREENSHOT_SIZE must be WIDTHxHEIGHT with both above 0 (got -4294967295x1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::filesystem::path dir = out / "refused";
        const ProcessResult result = run(dir, c.size);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, std::string("corvane: ") + c.message + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir));
    }
    EXPECT_EQ(log.messages(), "");
}

// What is found under a picture's name is replaced, never written through or waited on.
TEST_F(ScreenshotRunTest, LinksAndFifosInTheDirectoryAreReplaced) {
    TempDir elsewhere;
    test::writeFile(elsewhere / "victim", "not a picture");
    std::filesystem::create_symlink(elsewhere / "victim", out / "page-0.png");
    std::filesystem::create_symlink(elsewhere / "missing", out / "page-2.png");
    ASSERT_EQ(::mkfifo((out / "page-1.png").c_str(), 0600), 0);

    const ProcessResult result = run(out.path(), "64x48");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(test::readFile(elsewhere / "victim"), "not a picture");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "missing"));
    for (const char* name : kPictures) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(out / name)));
        EXPECT_EQ(readPicture(out / name).width, 64u);
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(out.path()))
        ++entries;
    EXPECT_EQ(entries, std::size(kPictures)) << "a temporary file was left behind";
}

// A disk that fills up while a picture is written leaves no part of it: an older picture under
// the name stays as it was and no temporary remains.
TEST_F(ScreenshotRunTest, AFullDiskLeavesNoHalfPicture) {
    const std::filesystem::path dir = out / "small";
    std::filesystem::create_directories(dir);
    std::vector<std::string> env = home.environment();
    env.push_back("VK_DRIVER_FILES=" + test::lavapipeIcd().string());
    env.push_back("CORVANE_SCREENSHOT=" + dir.string());
    // 320 x 200 pictures are 192 KiB: the first fits into 256 KiB, the second does not.
    env.push_back("CORVANE_SCREENSHOT_SIZE=320x200");
    env.push_back("DISPLAY");
    env.push_back("DBUS_SESSION_BUS_ADDRESS");
    // The small disk exists only in the child's mount namespace: a shell there lists it after
    // the run.
    const char* const script = "\"$0\"; status=$?; ls -A \"$1\"; cat \"$1/page-3.png\"; "
                               "pngcheck -q \"$1/page-0.png\" && exit $status";
    const ProcessResult result = test::runWithPrivateMounts(
        {{.dir = dir, .mode = "0755", .size = "256k"}},
        [&] { test::writeFile(dir / "page-3.png", "an older picture"); },
        {"/bin/sh", "-c", script, CORVANE_EXE, dir.string()}, env);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "page-0.png\npage-3.png\nan older picture");
    for (const char* name : {"page-1.png", "page-2.png", "page-3.png", "page-1-game.png"}) {
        const std::string line =
            std::string("corvane: cannot write ") + (dir / name).string() + ": ";
        EXPECT_NE(result.err.find(line), std::string::npos) << name << "\n" << result.err;
    }
    EXPECT_EQ(result.err.find("page-0.png"), std::string::npos) << result.err;
}

TEST_F(ScreenshotRunTest, FileThatCannotBeWrittenIsReported) {
    // An existing directory is reused; a directory where a picture should go cannot be written.
    // The directory's name holds control characters, which the message shows escaped.
    const std::filesystem::path dir = out / "shots\n\x1b[2J\xc2\x9b";
    std::filesystem::create_directories(dir / "page-2.png");
    const ProcessResult result = run(dir);
    EXPECT_EQ(result.status, 1);
    const std::string shown = (out / "shots\\x0a\\x1b[2J\\xc2\\x9b/page-2.png").string();
    EXPECT_EQ(result.err.rfind("corvane: cannot write " + shown + ": ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    for (const char* name : kPictures) {
        if (std::string(name) != "page-2.png") {
            EXPECT_EQ(readPicture(dir / name).width, 1180u) << name;
        }
    }
}

TEST(ParseScreenshotSize, ScanfPatternOverTheDefault) {
    struct Case {
        const char* value;
        std::int64_t width;
        std::int64_t height;
    };

    const Case cases[] = {
        {nullptr, 1180, 800},
        {"", 1180, 800},
        {"1920x1080", 1920, 1080},
        {"1600", 1600, 800},
        {"x600", 1180, 800},
        {"0x600", 0, 600},
        {"-5x10", -5, 10},
        {"640X480", 640, 800},
        {" +12x\t34", 12, 34},
        {"12 x34", 12, 800},
        {"4294967297x1", 4294967297, 1},
        // Beyond the 64-bit range the number stays at its end instead of wrapping.
        {"99999999999999999999x7", std::numeric_limits<std::int64_t>::max(), 7},
        {"-99999999999999999999x7", std::numeric_limits<std::int64_t>::min(), 7},
        {"9223372036854775807x-9223372036854775808", std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const ScreenshotSize size = parseScreenshotSize(c.value);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
    }
}

} // namespace
} // namespace corvane

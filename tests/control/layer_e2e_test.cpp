// The whole control road with the real Vulkan loader: install the manifest, start a Vulkan
// program on lavapipe, find it through its status file, command it, and clean up after it.
// The layer is the test stand-in, which finds the runtime directory with its own code.

#include "control/hook.h"
#include "control/hook_target.h"
#include "control/layer.h"
#include "tests/control/private_mounts.h"
#include "tests/control/runtime_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LayerEndToEndTest : public test::RuntimeDirTest {
protected:
    void SetUp() override {
        test::RuntimeDirTest::SetUp();
        base = fs::canonical(root.path());
        bin = base / "pkg" / "bin";
        fs::create_directories(bin);
        // The probe is copied, not run where it was built, because its own directory decides which
        // library the manifest will name.
        fs::copy_file(CORVANE_LAYER_PROBE, bin / "probe");
        fs::copy_file(CORVANE_STAND_IN_LAYER, bin / kLayerLibraryName);
    }

    // Entries without an equals sign drop that variable, so settings of the developer's shell
    // cannot switch the layer on or off. The extra entries go last and so win: "CORVANE=1" from a
    // test follows the bare "CORVANE" here.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env = {
            "XDG_DATA_HOME=" + (base / "data").string(),
            "HOME=" + (base / "home").string(),
            "CORVANE_RUNTIME_DIR=" + dir.string(),
            "VK_DRIVER_FILES=" + test::lavapipeIcd().string(),
            "CORVANE",
            "CORVANE_PROFILE",
            "DISABLE_CORVANE",
            "APPIMAGE",
            "CORVANE_RUN",
        };
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Runs the installer as a separate process and stops at a failed exit status, with its output
    // as the message. ASSERT_EQ can only leave a void function, hence no return value.
    void install(const char* mode) {
        test::RunOptions options;
        options.env = environment();
        const test::ProcessResult result =
            test::runCapture({(bin / "probe").string(), "install", mode}, options);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
    }

    // Runs the game until its instance exists and returns what it reported: pid and layer.
    std::map<std::string, std::string> playOnce(const std::vector<std::string>& extra) {
        test::RunOptions options;
        options.env = environment(extra);
        options.timeout = 60s;
        const test::ProcessResult result = test::runCapture({CORVANE_TEST_GAME, "--once"}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        return parseKv(result.out);
    }

    bool hasStatusFile(const std::string& pid) const { return fs::exists(dir / (pid + ".status")); }

    test::TempDir root;
    fs::path base;
    fs::path bin;
};

TEST_F(LayerEndToEndTest, ClickToHookTurnsARunningGameOnAndOff) {
    install("click");
    test::ValidationLog validation;
    std::vector<std::string> env = environment(validation.environment());
    // Without --once the game keeps running, so it can take commands until the test kills it.
    test::ChildProcess game({CORVANE_TEST_GAME}, env);
    const int pid = game.pid();

    std::optional<HookStatus> status;
    // The lambda assigns to the outer status, so the value that ended the wait is the one checked
    // below, without a second read.
    ASSERT_TRUE(test::waitFor([&] { return (status = readStatus(pid)).has_value(); }, 60s))
        << "the layer wrote no status file";
    EXPECT_EQ(status->process, "corvane_test_game");
    EXPECT_FALSE(status->active) << "click to hook starts idle";

    // The test itself is the game's parent: a descendant match.
    const std::optional<HookStatus> target = resolveHookTarget(::getpid());
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->pid, pid);

    // sendCommand() writes the sequence number into the command passed to it, so the object cannot
    // be const. The second command is a new object and still gets 2, so the count belongs to the
    // target and not to the object.
    HookCommand on{.active = true, .profile = "auto"};
    ASSERT_TRUE(sendCommand(target->pid, on));
    EXPECT_EQ(on.sequence, 1u);
    EXPECT_TRUE(test::waitFor([&] {
        status = readStatus(pid);
        return status && status->active;
    }));
    EXPECT_EQ(status->profile, "auto");

    // Switching off also carries a new profile, which shows that the profile is taken over even
    // when the layer goes idle.
    HookCommand off{.active = false, .profile = "Quality"};
    ASSERT_TRUE(sendCommand(target->pid, off));
    EXPECT_EQ(off.sequence, 2u);
    EXPECT_TRUE(test::waitFor([&] {
        status = readStatus(pid);
        return status && !status->active;
    }));
    EXPECT_EQ(status->profile, "Quality");

    ASSERT_EQ(listHooked().size(), 1u);
    // SIGKILL leaves the game no chance to remove its own files. The list is asked for first, and
    // only after that are the status and command files expected to be gone.
    game.stop(SIGKILL);
    EXPECT_TRUE(listHooked().empty());
    EXPECT_FALSE(fs::exists(statusPath(pid)));
    EXPECT_FALSE(fs::exists(commandPath(pid)));
    EXPECT_EQ(validation.messages(), "");
}

TEST_F(LayerEndToEndTest, LaunchOptionModeLoadsOnlyWithCorvane1) {
    install("launch");
    auto plain = playOnce({});
    EXPECT_EQ(plain["layer"], "absent");
    EXPECT_FALSE(hasStatusFile(plain["pid"]));

    // Setting the variable is not enough: the loader compares its value with the "1" in the
    // manifest, so "0" keeps the layer out.
    auto other = playOnce({"CORVANE=0"});
    EXPECT_EQ(other["layer"], "absent");

    auto launched = playOnce({"CORVANE=1", "CORVANE_PROFILE=Fast"});
    EXPECT_EQ(launched["layer"], "loaded");
    // The game has already exited here, and its status is read from the file it left behind.
    const std::optional<HookStatus> status = readStatus(std::stoi(launched["pid"]));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->active) << "a launched game starts active";
    EXPECT_EQ(status->profile, "Fast");
}

TEST_F(LayerEndToEndTest, DisableCorvaneAlwaysKeepsItOut) {
    for (const char* mode : {"click", "launch"}) {
        SCOPED_TRACE(mode);
        // The second install replaces the first, so the launch manifest is the one in place after
        // the loop. That is why the last check has to set CORVANE=1 to get the layer.
        install(mode);
        auto played = playOnce({"CORVANE=1", "DISABLE_CORVANE=1"});
        EXPECT_EQ(played["layer"], "absent");
        EXPECT_FALSE(hasStatusFile(played["pid"]));
    }
    // The same game does get the layer without the switch.
    EXPECT_EQ(playOnce({"CORVANE=1"})["layer"], "loaded");
}

// Without CORVANE_RUNTIME_DIR, the layer and the control library must still settle on the same
// directory: each case runs the game and then the control side in one private /tmp.
TEST(LayerRuntimeDir, TheLayerFollowsTheSameRule) {
    const std::string uid = std::to_string(::getuid());
    const fs::path tmpDir = "/tmp/corvane-" + uid;
    const std::string manifest = manifestText(CORVANE_STAND_IN_LAYER, true);

    // setup prepares the private /tmp before the programs start; dir is the directory the control
    // side should settle on, and game the process name it should find there, or "none".
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string dir;
        const char* game;
    };

    const Case cases[] = {
        {"a private /tmp directory", [] {}, tmpDir.string(), "corvane_test_game"},
        {"/tmp directory of mode 0750",
         [&] {
             fs::create_directory(tmpDir);
             // The mode is set in a second step because the umask can take bits away from a
             // directory as it is created.
             fs::permissions(tmpDir, fs::perms(0750));
         },
         "/tmp/home/.cache/corvane/run", "corvane_test_game"},
        {"/tmp directory is a link",
         [&] {
             fs::create_directory("/tmp/private");
             // The link's target is itself open to its owner alone, so it is the link that rules
             // this path out and not the mode behind it.
             fs::permissions("/tmp/private", fs::perms::owner_all);
             fs::create_directory_symlink("/tmp/private", tmpDir);
         },
         "/tmp/home/.cache/corvane/run", "corvane_test_game"},
        {"no usable directory",
         [&] {
             // Both choices are blocked: a plain file stands at the /tmp path and a link at the
             // cache path. The result is an empty directory name and no game found.
             test::writeFile(tmpDir, "");
             fs::create_directories("/tmp/home/.cache/corvane");
             fs::create_directory("/tmp/elsewhere");
             fs::create_directory_symlink("/tmp/elsewhere", "/tmp/home/.cache/corvane/run");
         },
         "", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Setup runs once the empty /tmp is mounted, so the manifest and the directories of one
        // case never reach the real /tmp or the next case.
        const test::ProcessResult result = test::runWithPrivateMounts(
            {{"/tmp", "1777"}},
            [&] {
                fs::create_directories("/tmp/data/vulkan/implicit_layer.d");
                test::writeFile("/tmp/data/vulkan/implicit_layer.d/VkLayer_corvane.json", manifest);
                c.setup();
            },
            {CORVANE_RUNTIME_DIR_PROBE, CORVANE_TEST_GAME},
            {"CORVANE_RUNTIME_DIR", "HOME=/tmp/home", "XDG_DATA_HOME=/tmp/data",
             "VK_DRIVER_FILES=" + test::lavapipeIcd().string(), "CORVANE=1", "DISABLE_CORVANE",
             "APPIMAGE", "CORVANE_RUN"});
        ASSERT_EQ(result.status, 0) << result.err;
        // at() throws on a missing field, so the empty directory expected in the last case cannot
        // be met by a field that was never printed.
        const auto fields = parseKv(result.out);
        EXPECT_EQ(fields.at("game"), c.game) << result.out;
        EXPECT_EQ(fields.at("dir"), c.dir);
    }
}

} // namespace
} // namespace corvane

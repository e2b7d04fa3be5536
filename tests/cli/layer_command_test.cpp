/*
 * Tests the `layer` command: first the status wording from hand-built LayerStatus values, then the
 * program itself installing and removing its Vulkan manifest. Each process test takes a ScopedHome
 * for the per-user manifest and a CliCopy, a copy of the program in its own directory with or
 * without the library beside it. status() and manifestOf() build the expected report. The last two
 * tests change mounts, so they run the copy through `unshare -m`.
 */
#include "cli/layer_command.h"
#include "tests/cli/cli_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane {
namespace {

namespace fs = std::filesystem;

using test::CliCopy;

// The library line falls back to a hint when no path is known, "points to" appears when the
// installed manifest is not of this copy, and the system line is added whether or not the user's
// own manifest is installed.
TEST(LayerStatusText, WordsEveryInstallState) {
    struct Case {
        const char* what;
        LayerStatus status;
        const char* text;
    };

    // "/old\0/lib.so" is given its length of 12, because the literal would otherwise end at the
    // NUL and the escape would go untested.
    const Case cases[] = {
        {"nothing anywhere",
         {.manifest = "/d/VkLayer_corvane.json"},
         "library   (not found next to this program)\n"
         "manifest  /d/VkLayer_corvane.json\n"
         "installed no\n"},
        {"installed from this copy",
         {.manifest = "/d/m.json",
          .library = "/opt/c/lib.so",
          .installed = true,
          .this_copy = true,
          .manifest_library = "/opt/c/lib.so"},
         "library   /opt/c/lib.so\nmanifest  /d/m.json\ninstalled yes\n"},
        {"installed from another copy, with a system manifest",
         {.manifest = "/d/m.json",
          .library = "/opt/c/lib.so",
          .installed = true,
          .system_wide = true,
          .manifest_library = "/old/lib.so"},
         "library   /opt/c/lib.so\nmanifest  /d/m.json\ninstalled yes (points to /old/lib.so)\n"
         "system    a system-wide manifest is also installed\n"},
        {"control bytes in the paths (from HOME, from the manifest) are shown escaped",
         {.manifest = "/home/a\nb/m.json",
          .library = "/opt/\x1b[2Jc/lib.so",
          .installed = true,
          .manifest_library = std::string("/old\0/lib.so", 12)},
         "library   /opt/\\x1b[2Jc/lib.so\nmanifest  /home/a\\x0ab/m.json\n"
         "installed yes (points to /old\\x00/lib.so)\n"},
        {"system-wide only",
         {.manifest = "/d/m.json", .library = "/opt/c/lib.so", .system_wide = true},
         "library   /opt/c/lib.so\nmanifest  /d/m.json\ninstalled no\n"
         "system    a system-wide manifest is also installed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(layerStatusText(c.status), c.text);
    }
}

// The per-user directory in which the Vulkan loader looks for implicit layers. This only builds
// the path; the file need not exist.
fs::path manifestOf(const test::ScopedHome& home) {
    return home.dataHome() / "vulkan/implicit_layer.d/VkLayer_corvane.json";
}

// Builds the three lines that every report has. `installed` is the whole rest of its line, so
// callers can pass "yes (points to ...)"; the system-wide line is appended by the caller.
std::string
status(const std::string& library, const fs::path& manifest, const std::string& installed) {
    return "library   " + library + "\nmanifest  " + manifest.string() + "\ninstalled " +
           installed + "\n";
}

// Showing the status works without the library and exits with 0; only `install` needs it, and it
// must fail before anything is written.
TEST(LayerCommand, WithoutALibraryShowsTheStatusAndRefusesToInstall) {
    test::ScopedHome home;
    const CliCopy cli(false);
    const fs::path manifest = manifestOf(home);

    const test::ProcessResult shown = cli.run({"layer"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, status("(not found next to this program)", manifest, "no"));
    EXPECT_EQ(shown.err, "");

    const test::ProcessResult install = cli.run({"layer", "install"});
    EXPECT_EQ(install.status, 1);
    EXPECT_EQ(install.out, "");
    // The program reports its directory with links resolved, so the expected path is resolved too;
    // a temporary directory reached through a link would differ otherwise.
    EXPECT_EQ(install.err, "cannot find libVkLayer_corvane.so next to " +
                               fs::weakly_canonical(cli.dir.path()).string() + "\n");
    EXPECT_FALSE(fs::exists(manifest));
}

// Each install rewrites the same manifest according to the configuration at that moment. The
// printed report is the same in both modes, so the mode has to be checked in the manifest itself.
TEST(LayerCommand, InstallsInTheConfiguredModeAndUninstalls) {
    test::ScopedHome home;
    const CliCopy cli(true);
    const fs::path manifest = manifestOf(home);
    const std::string installed = status(cli.library(), manifest, "yes");
    const std::string absent = status(cli.library(), manifest, "no");

    // No configuration file: click to hook, so no enable_environment line. The word after
    // `install` is ignored.
    const test::ProcessResult click = cli.run({"layer", "install", "please"});
    EXPECT_EQ(click.status, 0) << click.err;
    EXPECT_EQ(click.out, installed);
    // Kept as the reference for the install with a broken configuration further down.
    const std::string clickManifest = test::readFile(manifest);
    EXPECT_NE(clickManifest.find("\"library_path\": \"" + cli.library() + "\","),
              std::string::npos);
    EXPECT_EQ(clickManifest.find("enable_environment"), std::string::npos);
    EXPECT_EQ(cli.run({"layer"}).out, installed);

    // With enable_environment in the manifest, the Vulkan loader activates the layer only in
    // programs started with CORVANE=1 set.
    test::writeConfig(home, "hook_mode = \"launch\"\n");
    const test::ProcessResult launch = cli.run({"layer", "install"});
    EXPECT_EQ(launch.status, 0) << launch.err;
    EXPECT_EQ(launch.out, installed);
    EXPECT_NE(
        test::readFile(manifest).find("    \"enable_environment\": { \"CORVANE\": \"1\" },\n"),
        std::string::npos);

    // A broken configuration is not reported; the defaults (click to hook) apply.
    test::writeConfig(home, "hook_mode = \"launch\"\n[[[\n");
    const test::ProcessResult broken = cli.run({"layer", "install"});
    EXPECT_EQ(broken.status, 0);
    EXPECT_EQ(broken.err, "");
    // The broken file still has a valid "launch" line ahead of the error. Getting the click
    // manifest back, byte for byte, shows that nothing read before the error is used.
    EXPECT_EQ(test::readFile(manifest), clickManifest);

    // The second round finds no manifest any more and must succeed with the same output.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const test::ProcessResult removed = cli.run({"layer", "uninstall"});
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(removed.out, absent);
        EXPECT_FALSE(fs::exists(manifest));
    }
}

// Both copies share one manifest location, so the copy that installed last owns it. Installing
// over another copy's manifest is allowed and needs no uninstall first.
TEST(LayerCommand, AManifestOfAnotherCopyPointsThereUntilReinstalled) {
    test::ScopedHome home;
    const CliCopy first(true);
    const CliCopy second(true);
    const fs::path manifest = manifestOf(home);
    ASSERT_EQ(first.run({"layer", "install"}).status, 0);

    const test::ProcessResult other = second.run({"layer"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out,
              status(second.library(), manifest, "yes (points to " + first.library() + ")"));

    const test::ProcessResult again = second.run({"layer", "install"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, status(second.library(), manifest, "yes"));
}

TEST(LayerCommand, ReportsASystemWideManifest) {
    test::ScopedHome home;
    const CliCopy cli(true);
    const fs::path manifest = manifestOf(home);
    const std::string systemLine = "system    a system-wide manifest is also installed\n";
    // A private mount namespace with an empty tmpfs keeps the real system directory untouched.
    const auto inSystemNamespace = [&](const std::string& args) {
        // The steps are joined with && so that the manifest is created only once the tmpfs covers
        // the directory; after a failed mount it would land in the real one. `sh -c` takes the
        // argument after the script as $0, which is the path of the program here. The directory
        // must already exist to serve as mount point.
        const std::string script =
            "mount -t tmpfs corvane-test /etc/vulkan/implicit_layer.d && "
            ": > /etc/vulkan/implicit_layer.d/VkLayer_corvane.json && exec \"$0\" " +
            args;
        return test::runCapture(
            {"unshare", "-m", "sh", "-c", script, (cli.dir.path() / "corvane-cli").string()});
    };

    const test::ProcessResult alone = inSystemNamespace("layer");
    EXPECT_EQ(alone.status, 0) << alone.err;
    // A system-wide manifest does not count as installed: the line stays "no" and only the extra
    // line is added.
    EXPECT_EQ(alone.out, status(cli.library(), manifest, "no") + systemLine);

    // Installed outside the namespace, yet visible inside it, because only the system directory is
    // covered there.
    ASSERT_EQ(cli.run({"layer", "install"}).status, 0);
    const test::ProcessResult both = inSystemNamespace("layer");
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out, status(cli.library(), manifest, "yes") + systemLine);
}

TEST(LayerCommand, AProgramDirectoryThatCannotBeFoundIsOneErrorLine) {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer learns the stack bounds from /proc; without it every thrown exception
    // is reported as a stack overflow, so this case only means something in a plain build.
    GTEST_SKIP() << "needs /proc under AddressSanitizer";
#endif
    test::ScopedHome home;
    const CliCopy cli(true);
    // Without /proc and with a deleted working directory neither way to find the program's
    // own directory works; a private mount namespace keeps /proc for everyone else.
    const fs::path gone = cli.dir / "gone";
    fs::create_directory(gone);
    // The order matters: the shell has to enter the directory before removing it, so that the
    // program inherits a working directory that no longer exists. `umount -l` detaches /proc even
    // while it is in use.
    const std::string script =
        "umount -l /proc && cd \"$1\" && rmdir \"$1\" && exec \"$0\" layer install";
    const test::ProcessResult r = test::runCapture(
        {"unshare", "-m", "sh", "-c", script, (cli.dir / "corvane-cli").string(), gone.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The text of the std::filesystem exception behind the program's name: the failure ends as a
    // message and status 1, not as an abort.
    EXPECT_EQ(r.err, "corvane-cli: filesystem error: cannot get current path: No such file or "
                     "directory\n");
    EXPECT_FALSE(fs::exists(manifestOf(home)));
}

} // namespace
} // namespace corvane

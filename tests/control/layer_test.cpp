/*
 * Checks how the layer's manifest is written, read back, refreshed and removed, and which library
 * file it names. Most tests copy the probe program into a temporary package, run it with a data
 * directory in the same tree, and compare its key=value output with the files on disk. Each run is
 * a new process, so state passes from one to the next only through those files, and the order of
 * runs within a test matters. The search for the library path in manifest text is also called
 * directly, and system directories are replaced by private mounts.
 */
#include "control/hook.h"
#include "control/layer.h"
#include "tests/control/private_mounts.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// The expected manifest, spelled out here so that the installer's output is compared byte for byte
// with an independent text. The two modes differ only in the enable_environment line, present for
// launch. The path is inserted as it is, so this serves only for paths that need no JSON escaping.
std::string manifestOf(const std::string& libraryPath, bool launch) {
    return std::string("{\n"
                       "  \"file_format_version\": \"1.0.0\",\n"
                       "  \"layer\": {\n"
                       "    \"name\": \"VK_LAYER_CORVANE_frame_generation\",\n"
                       "    \"type\": \"GLOBAL\",\n"
                       "    \"library_path\": \"") +
           libraryPath +
           "\",\n"
           "    \"api_version\": \"1.4.0\",\n"
           "    \"implementation_version\": \"1\",\n"
           "    \"description\": \"Corvane: frame generation and upscaling\",\n" +
           (launch ? "    \"enable_environment\": { \"CORVANE\": \"1\" },\n" : "") +
           "    \"disable_environment\": { \"DISABLE_CORVANE\": \"1\" }\n"
           "  }\n"
           "}\n";
}

// Each operation runs in a copy of a small program placed where a test wants it, since the
// library is looked for next to the running executable.
class LayerInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program reports library paths with links resolved, so the expected paths must start
        // from a resolved root too, or they would differ wherever the temporary directory lies
        // behind a link.
        base = fs::canonical(root.path());
        data = base / "data";
        bin = installProbe(base / "pkg" / "bin");
    }

    // Puts a probe into dir and returns dir, ready to be passed to probe(). Overwriting lets a
    // test use the same directory twice.
    fs::path installProbe(const fs::path& dir) {
        fs::create_directories(dir);
        fs::copy_file(CORVANE_LAYER_PROBE, dir / "probe", fs::copy_options::overwrite_existing);
        return dir;
    }

    // The bytes only need to be recognisable: the probe looks for, compares and copies the file,
    // and no test here loads it as a library.
    fs::path placeLibrary(const fs::path& dir, const std::string& bytes = "layer v1") {
        fs::create_directories(dir);
        writeFile(dir / kLayerLibraryName, bytes);
        return dir / kLayerLibraryName;
    }

    fs::path manifest() const { return data / "vulkan/implicit_layer.d/VkLayer_corvane.json"; }

    // Where a packaged program keeps its own copy of the library. It lies in the data directory,
    // outside the package, and the manifest then names this path and not the one in the package.
    fs::path stableCopy() const { return data / "corvane/lib/libVkLayer_corvane.so"; }

    // The probe's output as key=value pairs, plus "exit" with its status.
    std::map<std::string, std::string> probe(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env = {},
                                             const fs::path& dir = {}) {
        // An empty dir stands for the fixture's own bin directory.
        std::vector<std::string> argv = {((dir.empty() ? bin : dir) / "probe").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::RunOptions options;
        // The two bare names remove the variables that mark a program as packaged, so a test is
        // unpackaged unless its env, appended afterwards, sets one of them.
        options.env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + (base / "home").string(),
                       "APPIMAGE", "CORVANE_RUN"};
        options.env.insert(options.env.end(), env.begin(), env.end());
        const test::ProcessResult result = test::runCapture(argv, options);
        // Anything on the error stream fails the test, even when the exit status is the expected
        // one.
        EXPECT_EQ(result.err, "");
        std::map<std::string, std::string> fields = parseKv(result.out);
        // Added after parsing, so the real exit status replaces any field of that name in the
        // output.
        fields["exit"] = std::to_string(result.status);
        return fields;
    }

    test::TempDir root;
    fs::path base;
    fs::path data;
    fs::path bin;
};

TEST_F(LayerInstallTest, WithoutALibraryNothingIsWritten) {
    auto st = probe({"status"});
    EXPECT_EQ(st["library"], "");
    EXPECT_EQ(st["installed"], "0");
    EXPECT_EQ(st["this_copy"], "0");

    auto result = probe({"install", "click"});
    EXPECT_EQ(result["exit"], "1");
    EXPECT_EQ(result["error"], "cannot find libVkLayer_corvane.so next to " + bin.string());
    EXPECT_FALSE(fs::exists(manifest()));
    // Even the data directory is missing, so the install gave up before it created any directory.
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(LayerInstallTest, WritesEachModesManifestAndReadsItBack) {
    const fs::path library = placeLibrary(bin);

    auto st = probe({"install", "click"});
    ASSERT_EQ(st["exit"], "0") << st["error"];
    EXPECT_EQ(readFile(manifest()), manifestOf(library.string(), false));
    EXPECT_EQ(st["manifest"], manifest().string());
    EXPECT_EQ(st["library"], library.string());
    EXPECT_EQ(st["installed"], "1");
    EXPECT_EQ(st["this_copy"], "1");
    EXPECT_EQ(st["manifest_library"], library.string());
    EXPECT_EQ(st["click_mode"], "1");
    EXPECT_EQ(st["system_wide"], "0");

    // Installs over the existing manifest without an uninstall between. The byte comparison shows
    // that the new text replaces the old one entirely.
    st = probe({"install", "launch"});
    ASSERT_EQ(st["exit"], "0") << st["error"];
    EXPECT_EQ(readFile(manifest()), manifestOf(library.string(), true));
    EXPECT_EQ(st["this_copy"], "1");
    EXPECT_EQ(st["click_mode"], "0");

    st = probe({"uninstall"});
    ASSERT_EQ(st["exit"], "0") << st["error"];
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_EQ(st["installed"], "0");
    // The library still stands next to the probe; only what was read from the manifest turns
    // empty.
    EXPECT_EQ(st["manifest_library"], "");
    EXPECT_EQ(st["click_mode"], "0");
    EXPECT_EQ(probe({"uninstall"})["exit"], "0") << "nothing to remove is no error";
}

TEST_F(LayerInstallTest, TakesTheFirstLibraryCandidate) {
    struct Case {
        std::vector<const char*> dirs; // under the package directory
        const char* want;
    };

    // Each pair holds two neighbours of the search order, so together they fix
    // lib/x86_64-linux-gnu, lib, lib64, lib/corvane, with bin ahead of lib. The single entry shows
    // that the last place is found on its own. A new candidate needs a pair with each of its
    // neighbours.
    const Case cases[] = {
        {{"bin", "lib"}, "bin"},          {{"lib/x86_64-linux-gnu", "lib"}, "lib/x86_64-linux-gnu"},
        {{"lib", "lib64"}, "lib"},        {{"lib64", "lib/corvane"}, "lib64"},
        {{"lib/corvane"}, "lib/corvane"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Every case gets a new package with its own probe, so a library placed for an earlier
        // case cannot be found by a later one.
        const fs::path package = base / ("package" + std::to_string(n++));
        const fs::path dir = installProbe(package / "bin");
        for (const char* d : c.dirs)
            placeLibrary(package / d);
        auto st = probe({"status"}, {}, dir);
        EXPECT_EQ(st["library"], (package / c.want / kLayerLibraryName).string());
    }

    // A directory under the library's name is no library.
    const fs::path package = base / "package-dir";
    const fs::path dir = installProbe(package / "bin");
    // The directory sits in bin, which would win if the name alone counted. The search has to pass
    // over it and go on to lib64.
    fs::create_directories(dir / kLayerLibraryName);
    placeLibrary(package / "lib64");
    EXPECT_EQ(probe({"status"}, {}, dir)["library"],
              (package / "lib64" / kLayerLibraryName).string());
}

TEST_F(LayerInstallTest, RecordsALinkedLibraryByItsTarget) {
    // The library lies outside the package, and bin holds only a link to it. Both the reported
    // library and the manifest must give the path under store/v2, and this_copy holds because the
    // two are equal.
    const fs::path real = placeLibrary(base / "store" / "v2");
    fs::create_symlink(real, bin / kLayerLibraryName);
    auto st = probe({"install", "click"});
    ASSERT_EQ(st["exit"], "0") << st["error"];
    EXPECT_EQ(st["library"], real.string());
    EXPECT_EQ(st["manifest_library"], real.string());
    EXPECT_EQ(st["this_copy"], "1");
}

TEST_F(LayerInstallTest, TellsAManifestOfAnotherCopy) {
    const fs::path other = installProbe(base / "other" / "bin");
    const fs::path otherLibrary = placeLibrary(other);
    const fs::path library = placeLibrary(bin);
    // Both probes share one data directory, so this install writes the manifest that the probe in
    // bin then reads.
    ASSERT_EQ(probe({"install", "launch"}, {}, other)["exit"], "0");

    auto st = probe({"status"});
    EXPECT_EQ(st["installed"], "1");
    EXPECT_EQ(st["this_copy"], "0");
    EXPECT_EQ(st["manifest_library"], otherLibrary.string());
    EXPECT_EQ(st["click_mode"], "0");

    // Installing takes over the other copy's manifest and changes its mode from launch to click
    // along the way.
    st = probe({"install", "click"});
    EXPECT_EQ(st["this_copy"], "1");
    EXPECT_EQ(st["manifest_library"], library.string());

    // Only library_path is looked at; a manifest without it is someone else's.
    writeFile(manifest(), "{\"layer\": {}}\n");
    st = probe({"status"});
    EXPECT_EQ(st["installed"], "1");
    EXPECT_EQ(st["manifest_library"], "");
    EXPECT_EQ(st["this_copy"], "0");
    // Text without an enable_environment entry reads as click mode, so click_mode says little
    // unless manifest_library is filled too.
    EXPECT_EQ(st["click_mode"], "1");
}

// Run by a user who may see the manifest but not read it: installed, nothing read back.
TEST_F(LayerInstallTest, AnUnreadableManifestIsInstalledWithNothingReadBack) {
    placeLibrary(bin);
    ASSERT_EQ(probe({"install", "launch"})["exit"], "0");
    // Opens each directory from the manifest's up to and including base, so that another user can
    // reach the file. The loop ends at the parent of base, which is left as it is.
    for (fs::path p = manifest().parent_path(); p != base.parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms(0755));
    // The package is a separate branch below base that the loop above does not touch, yet the
    // other user has to run the probe from it.
    fs::permissions(bin.parent_path(), fs::perms(0755));
    fs::permissions(bin, fs::perms(0755));
    // Taking away all permissions does not stop root from reading, which is why the probe below
    // runs under another user id.
    fs::permissions(manifest(), fs::perms::none);

    test::RunOptions options;
    options.env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + (base / "home").string(), "APPIMAGE",
                   "CORVANE_RUN"};
    // Changing user and groups needs a privileged caller, so the test has to run as root. The
    // probe is given no command, which means status.
    const test::ProcessResult result = test::runCapture(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", (bin / "probe").string()},
        options);
    ASSERT_EQ(result.status, 0) << result.err;
    auto st = parseKv(result.out);
    EXPECT_EQ(st["installed"], "1");
    EXPECT_EQ(st["manifest_library"], "");
    EXPECT_EQ(st["this_copy"], "0");
    // The manifest was installed in launch mode, so 1 here is the value reported when the text
    // could not be read, not one found in the file.
    EXPECT_EQ(st["click_mode"], "1");
}

// Paths that need escaping: always valid JSON, but they never read back as this copy.
TEST_F(LayerInstallTest, EscapesTheLibraryPath) {
    struct Case {
        const char* dirName;
        const char* escaped;
        const char* readBack; // the part of the directory name that reads back
    };

    const Case cases[] = {
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"quo\"te", "quo\\\"te", "quo\\"},
        {"line\nfeed\ttab", "line\\u000afeed\\u0009tab", "line\\u000afeed\\u0009tab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        const fs::path package = base / c.dirName;
        const fs::path dir = installProbe(package);
        placeLibrary(dir);
        auto st = probe({"install", "click"}, {}, dir);
        ASSERT_EQ(st["exit"], "0") << st["error"];
        // Compares the whole line with its indent and comma, so a quote or line feed that slipped
        // through unescaped would break the match.
        const std::string line = "    \"library_path\": \"" + base.string() + "/" + c.escaped +
                                 "/" + kLayerLibraryName + "\",\n";
        EXPECT_NE(readFile(manifest()).find(line), std::string::npos) << readFile(manifest());
        // The probe's output splits at the line feed of one path, so read it back here.
        const std::string got = manifestLibraryPath(readFile(manifest()));
        // rfind() from position 0 matches only at the start. The first and third values go on with
        // the library's name, while the quoted one stops inside the directory name.
        EXPECT_EQ(got.rfind(base.string() + "/" + c.readBack, 0), 0u) << got;
        EXPECT_EQ(st["this_copy"], "0");
    }
}

// Calls the scanner without a probe. A value counts only if the key is followed by a colon and a
// closed string, with white space allowed around the colon. A key without these is passed over and
// the search goes on, so a number after the first key leads to "/b" from the second. Without a
// match the result is empty, the same as for an empty value.
TEST(ManifestLibraryPath, FindsTheFirstCompleteValue) {
    struct Case {
        std::string text;
        std::string want;
    };

    const Case cases[] = {
        {"\"library_path\": \"/a/lib.so\",", "/a/lib.so"},
        {"\"library_path\" \n\t:\r\n   \"/a/lib.so\"", "/a/lib.so"},
        {"\"library_path\":\"\"", ""},
        {"\"library_path\": 5, \"library_path\": \"/b\"", "/b"},
        {"\"library_path\"\"library_path\": \"/c\"", "/c"},
        {"\"library_path\": \"/d\", \"library_path\": \"/e\"", "/d"},
        {"\"library_path\": \"/unclosed", ""},
        {"\"path\": \"/x\"", ""},
        {"", ""},
        // Damaged manifests of any size read in one pass, without deep recursion.
        {std::string(1 << 22, ' ') + "\"library_path\": \"" + std::string(1 << 22, 'x'), ""},
        {[] {
             std::string s;
             // 200,000 keys in a row, about 3 MB, each followed by another key where a colon
             // should be. Only the last one has a value, so a scanner that recursed or started
             // over for each key would show here.
             for (int i = 0; i < 200000; ++i)
                 s += "\"library_path\" ";
             return s + ": \"/f\"";
         }(),
         "/f"},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters because the longest text is over 8 MiB and would flood the failure
        // message.
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(manifestLibraryPath(c.text), c.want);
    }
}

// Follows one manifest through install, update, refresh and uninstall of a packaged program. Every
// step builds on the files left by the one before, so the steps cannot be reordered.
TEST_F(LayerInstallTest, PackagedProgramsPointAtAStableCopy) {
    const fs::path library = placeLibrary(bin, "layer v1");
    // Either CORVANE_RUN or APPIMAGE marks a program as packaged; the status check with APPIMAGE
    // below shows that both lead to the same stable copy.
    const std::vector<std::string> packaged = {"CORVANE_RUN=/opt/corvane/run"};

    auto st = probe({"install", "launch"}, packaged);
    ASSERT_EQ(st["exit"], "0") << st["error"];
    EXPECT_EQ(readFile(stableCopy()), "layer v1");
    EXPECT_FALSE(fs::exists(stableCopy().string() + ".new"));
    EXPECT_EQ(readFile(manifest()), manifestOf(stableCopy().string(), true));
    EXPECT_EQ(st["this_copy"], "1");
    EXPECT_EQ(probe({"status"}, {"APPIMAGE=/x/Corvane.AppImage"})["this_copy"], "1");
    EXPECT_EQ(probe({"status"})["this_copy"], "0") << "unpackaged, the copy is not this library";

    // An update of the program brings a new library of the same size.
    writeFile(library, "layer v2");
    st = probe({"status"}, packaged);
    EXPECT_EQ(st["this_copy"], "0");
    EXPECT_EQ(st["manifest_library"], stableCopy().string());

    // Copies the new library over the stable one. The manifest needs no new path, and its launch
    // mode stays.
    st = probe({"refresh"}, packaged);
    EXPECT_EQ(readFile(stableCopy()), "layer v2");
    EXPECT_EQ(st["this_copy"], "1");
    EXPECT_EQ(st["click_mode"], "0") << "the refresh keeps the mode";

    // Pointing straight at the program's own library is another copy to a packaged program,
    // and the refresh leaves such a manifest alone.
    ASSERT_EQ(probe({"install", "click"})["exit"], "0");
    st = probe({"refresh"}, packaged);
    EXPECT_EQ(st["this_copy"], "0");
    EXPECT_EQ(st["manifest_library"], library.string());

    st = probe({"uninstall"}, packaged);
    ASSERT_EQ(st["exit"], "0") << st["error"];
    EXPECT_FALSE(fs::exists(manifest()));
    // The copy goes as well, although the manifest just removed was pointing at the other library.
    EXPECT_FALSE(fs::exists(stableCopy()));
}

TEST_F(LayerInstallTest, ReportsFailuresWithTheirTexts) {
    // Without a library every install would stop at "cannot find" and never reach the failures
    // meant here.
    placeLibrary(bin);

    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string error;
        bool manifestAfter; // something is left under the manifest's name
    };

    const Case cases[] = {
        {"the copy's directory is a file: no manifest is written",
         [&] {
             // A file named lib stands where the copy's directory has to be. The copy fails before
             // the manifest is written, so no manifest is left that names a missing library.
             fs::create_directories(data / "corvane");
             writeFile(data / "corvane" / "lib", "");
         },
         {"install", "click"},
         {"CORVANE_RUN=1"},
         "cannot copy the layer to " + stableCopy().string() + ": Not a directory",
         false},
        {"the manifest is a directory",
         [&] { fs::create_directories(manifest()); },
         {"install", "click"},
         {},
         "cannot write " + manifest().string(),
         true},
        {"the manifest is a directory that is not empty",
         [&] { fs::create_directories(manifest() / "x"); },
         {"uninstall"},
         {},
         "Directory not empty",
         true},
        {"the manifest cannot go, the copy can",
         [&] {
             // The manifest's name is held by a directory with something in it, which a plain
             // remove refuses, while the copy is an ordinary file. The error of the manifest must
             // be reported even though the other removal can succeed.
             fs::create_directories(manifest() / "x");
             placeLibrary(stableCopy().parent_path());
         },
         {"uninstall"},
         {"CORVANE_RUN=1"},
         "Directory not empty",
         true},
        {"neither can go: the copy's error is the one reported",
         [&] {
             // With vulkan as a file, the manifest's path runs through something that is no
             // directory, which would give another error text. "Directory not empty" can therefore
             // come only from the copy. Nothing exists under the manifest's name, so manifestAfter
             // is false.
             writeFile(data / "vulkan", "");
             fs::create_directories(stableCopy() / "x");
         },
         {"uninstall"},
         {"CORVANE_RUN=1"},
         "Directory not empty",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty data directory, since the obstacles of the one before
        // would change its error. The library in bin is outside it and stays.
        fs::remove_all(data);
        fs::create_directories(data);
        c.setup();
        auto result = probe(c.args, c.env);
        EXPECT_EQ(result["exit"], "1");
        EXPECT_EQ(result["error"], c.error);
        std::error_code ec;
        EXPECT_EQ(fs::exists(manifest(), ec), c.manifestAfter);
    }
}

// A huge file in the manifest's place is not read into memory: it counts as installed with
// nothing read back, like an unreadable one.
TEST_F(LayerInstallTest, AHugeManifestIsNotReadWhole) {
    placeLibrary(bin);
    fs::create_directories(manifest().parent_path());
    // The file begins with a complete launch manifest for this very library and is then stretched
    // to 1 GiB with zero bytes. A reader that took just the first part would find the path and
    // report this_copy as 1, so the expected empty fields show that the size rules out the whole
    // file.
    writeFile(manifest(), manifestOf((bin / kLayerLibraryName).string(), true));
    fs::resize_file(manifest(), std::uintmax_t(1) << 30);
    auto st = probe({"status"});
    EXPECT_EQ(st["exit"], "0");
    EXPECT_EQ(st["installed"], "1");
    EXPECT_EQ(st["manifest_library"], "");
    EXPECT_EQ(st["this_copy"], "0");
    EXPECT_EQ(st["click_mode"], "1");
}

// A link planted under the stable copy's temporary name must not lead the copy onto its target.
TEST_F(LayerInstallTest, APlantedLinkAtTheCopysTemporaryIsNotFollowed) {
    placeLibrary(bin, "layer v2");
    // Sets a known mode on the source, so that the check further down can tell that the copy
    // carries it over.
    fs::permissions(bin / kLayerLibraryName, fs::perms(0755));
    const fs::path victim = base / "victim";
    writeFile(victim, "keep");
    fs::create_directories(stableCopy().parent_path());
    // Writing through this link would put "layer v2" into victim, which is why its text is checked
    // after the install.
    fs::create_symlink(victim, stableCopy().string() + ".new");

    auto result = probe({"install", "click"}, {"CORVANE_RUN=1"});
    EXPECT_EQ(result["exit"], "0") << result["error"];
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_EQ(readFile(stableCopy()), "layer v2");
    // symlink_status() looks at the entry itself. Following links, the check would also pass if
    // the planted link had been moved to the copy's final name.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stableCopy())));
    EXPECT_EQ(fs::status(stableCopy()).permissions(), fs::perms(0755));
    // Asks about the link and not its target, so a leftover link is noticed wherever it points.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stableCopy().string() + ".new")));
    EXPECT_EQ(readFile(manifest()), manifestOf(stableCopy().string(), false));
}

// The three system directories are covered by empty tmpfs mounts in a child process; where one
// does not exist, its nearest existing parent is covered and the rest created inside.
TEST_F(LayerInstallTest, SeesASystemWideManifest) {
    // The places where a manifest counts as system-wide. The user's own manifest is never written
    // in this test, so installed stays 0 throughout.
    const fs::path systemDirs[] = {"/usr/share/vulkan/implicit_layer.d",
                                   "/usr/local/share/vulkan/implicit_layer.d",
                                   "/etc/vulkan/implicit_layer.d"};
    std::vector<test::CoveredDir> covered;
    std::vector<fs::path> recreate;
    for (const fs::path& dir : systemDirs) {
        // Climbs to the nearest directory that exists, as a mount needs one. If /etc/vulkan is
        // there but its implicit_layer.d is not, /etc/vulkan is covered and the missing part is
        // created inside the mount.
        fs::path existing = dir;
        while (!fs::is_directory(existing))
            existing = existing.parent_path();
        // An empty mount over one of these would also hide the system's libraries or settings,
        // which the child process needs to run at all.
        ASSERT_TRUE(existing != "/" && existing != "/usr" && existing != "/etc")
            << dir << " is missing, and covering " << existing << " would hide too much";
        covered.push_back({existing, "0755"});
        recreate.push_back(dir);
    }
    placeLibrary(bin);

    struct Case {
        const char* name;
        std::function<void()> place;
        const char* want;
    };

    // The content "{}" is enough, since only a regular file under the manifest's name counts,
    // whatever it says. The last case has the name but as a directory, so it gives 0.
    const Case cases[] = {
        {"none", [] {}, "0"},
        {"in /usr/share",
         [] { writeFile("/usr/share/vulkan/implicit_layer.d/VkLayer_corvane.json", "{}"); }, "1"},
        {"in /usr/local/share",
         [] { writeFile("/usr/local/share/vulkan/implicit_layer.d/VkLayer_corvane.json", "{}"); },
         "1"},
        {"in /etc", [] { writeFile("/etc/vulkan/implicit_layer.d/VkLayer_corvane.json", "{}"); },
         "1"},
        {"a directory of that name",
         [] { fs::create_directory("/etc/vulkan/implicit_layer.d/VkLayer_corvane.json"); }, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets fresh mounts, so a manifest placed for one is gone for the next and the
        // real system directories are never written.
        const test::ProcessResult result = test::runWithPrivateMounts(
            covered,
            [&] {
                // The mounts start empty, so the full paths have to exist again before place() can
                // write into them.
                for (const fs::path& dir : recreate)
                    fs::create_directories(dir);
                c.place();
            },
            {(bin / "probe").string(), "status"},
            {"XDG_DATA_HOME=" + data.string(), "HOME=" + (base / "home").string(), "APPIMAGE",
             "CORVANE_RUN"});
        ASSERT_EQ(result.status, 0) << result.err;
        auto st = parseKv(result.out);
        EXPECT_EQ(st["system_wide"], c.want);
        EXPECT_EQ(st["installed"], "0");
    }
}

} // namespace
} // namespace corvane

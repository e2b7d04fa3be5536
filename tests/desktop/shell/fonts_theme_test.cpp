/*
 * Tests the font and theme setup, the lookup of font files and the opening of links in an outside
 * program. Where the result depends on the machine, several tests replace the surroundings:
 * scripts in a temporary directory stand in for fc-match and xdg-open, and one test runs the font
 * probe under a private mount. Tests and scripts exchange data through environment variables and
 * files. Environment, working directory and signal handling belong to the whole process, so
 * changes to them are undone or held in scoped objects.
 */
#include "desktop/shell/fonts_theme.h"
#include "tests/desktop/support/headless_ui.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::HeadlessUi;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// The shebang is absolute, so the script starts even when PATH holds nothing but its own
// directory. Without the execute bit that owner_all includes, it would not be run.
void writeScript(const fs::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

std::string pathWith(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

TEST(SetupFontsAndTheme, FontSizeIsFifteenPixelsScaledAndRounded) {
    struct Case {
        float scale;
        float fontSize;
    };

    // 15 * 1.5 = 22.5 gives 23 and 15 * 1.25 = 18.75 gives 19, where cutting off would give 22 and
    // 18.
    const Case cases[] = {{1.0f, 15}, {1.5f, 23}, {1.25f, 19}, {3.0f, 45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        HeadlessUi ui(c.scale);
        EXPECT_EQ(uiScale, c.scale);
        EXPECT_EQ(uiFontSize, c.fontSize);
        EXPECT_EQ(ImGui::GetStyle().FontSizeBase, c.fontSize);
        // The base size takes effect when a frame starts, so GetFontSize is asked after one has
        // run.
        ui.frame({});
        EXPECT_EQ(ImGui::GetFontSize(), c.fontSize);
    }
}

TEST(SetupFontsAndTheme, StyleSizesAreScaledAndTruncated) {
    {
        HeadlessUi ui(2.0f);
        const ImGuiStyle& style = ImGui::GetStyle();
        EXPECT_EQ(style.FramePadding, ImVec2(24, 14));
        EXPECT_EQ(style.FrameRounding, 24);
        EXPECT_EQ(style.ItemSpacing, ImVec2(20, 20));
        EXPECT_EQ(style.ItemInnerSpacing, ImVec2(16, 12));
        EXPECT_EQ(style.ChildRounding, 32);
        EXPECT_EQ(style.PopupRounding, 24);
        EXPECT_EQ(style.ScrollbarSize, 20);
        EXPECT_EQ(style.ScrollbarRounding, 12);
        EXPECT_EQ(style.GrabMinSize, 36);
        EXPECT_EQ(style.GrabRounding, 18);
        EXPECT_EQ(style.TabRounding, 34);
        EXPECT_EQ(style.WindowPadding, ImVec2(0, 0));
        // Border widths and alignments are not sizes ScaleAllSizes touches.
        EXPECT_EQ(style.WindowBorderSize, 0);
        EXPECT_EQ(style.FrameBorderSize, 1);
        EXPECT_EQ(style.SelectableTextAlign, ImVec2(0, 0.5f));
    }
    {
        // A factor that leaves fractions shows the difference from the font size: there 18.75 is
        // rounded up to 19, here 8.75 becomes 8.
        HeadlessUi ui(1.25f);
        // 7 * 1.25 = 8.75 and 17 * 1.25 = 21.25: whole pixels, cut towards zero.
        EXPECT_EQ(ImGui::GetStyle().FramePadding, ImVec2(15, 8));
        EXPECT_EQ(ImGui::GetStyle().TabRounding, 21);
    }
}

TEST(SetupFontsAndTheme, ReplacesTheWholeStyleAndSetsTheThemeColours) {
    const ImGuiStyle defaults;
    // The context is made by hand because values have to be set between its creation and the
    // setup, and HeadlessUi leaves no gap for that.
    ImGui::CreateContext();
    ImGuiStyle& style = ImGui::GetStyle();
    // Anything set before is gone afterwards: the style starts again from the defaults.
    style.Alpha = 0.25f;
    style.IndentSpacing = 99;
    // The theme has no colour for this slot, so the later comparison with the defaults shows that
    // the red is gone.
    style.Colors[ImGuiCol_PlotLines] = ImVec4(1, 0, 0, 1);
    setupFontsAndTheme(1.0f);
    EXPECT_EQ(style.Alpha, defaults.Alpha);
    EXPECT_EQ(style.IndentSpacing, defaults.IndentSpacing);

    struct Case {
        ImGuiCol slot;
        ImU32 colour;
    };

    const Case cases[] = {
        {ImGuiCol_Text, IM_COL32(230, 240, 255, 255)},
        {ImGuiCol_WindowBg, IM_COL32(10, 18, 34, 255)},
        {ImGuiCol_ChildBg, IM_COL32(17, 28, 51, 255)},
        {ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0)},
        {ImGuiCol_Header, IM_COL32(34, 211, 238, 46)},
        {ImGuiCol_TableRowBgAlt, IM_COL32(255, 255, 255, 6)},
        {ImGuiCol_NavCursor, IM_COL32(34, 211, 238, 255)},
        {ImGuiCol_ModalWindowDimBg, IM_COL32(5, 10, 20, 170)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ImGui::GetStyleColorName(c.slot));
        const ImVec4 want = ImGui::ColorConvertU32ToFloat4(c.colour);
        EXPECT_EQ(style.Colors[c.slot].x, want.x);
        EXPECT_EQ(style.Colors[c.slot].y, want.y);
        EXPECT_EQ(style.Colors[c.slot].z, want.z);
        EXPECT_EQ(style.Colors[c.slot].w, want.w);
    }
    // Slots outside the theme keep the library's own colours.
    for (ImGuiCol slot : {ImGuiCol_PlotLines, ImGuiCol_DragDropTarget, ImGuiCol_Tab}) {
        SCOPED_TRACE(ImGui::GetStyleColorName(slot));
        EXPECT_EQ(style.Colors[slot].x, defaults.Colors[slot].x);
        EXPECT_EQ(style.Colors[slot].w, defaults.Colors[slot].w);
    }
    ImGui::DestroyContext();
}

TEST(SetupFontsAndTheme, LoadsTheFontsFontconfigNames) {
    // With no fallbacks given, the result is fontconfig's own answer or empty, so it can serve as
    // the expected value below.
    const std::string regular = findFontFile(regularFontLookup().pattern, {});
    const std::string bold = findFontFile(boldFontLookup().pattern, {});
    ASSERT_FALSE(regular.empty()) << "fontconfig found no regular sans-serif font";
    ASSERT_FALSE(bold.empty()) << "fontconfig found no bold sans-serif font";
    // With one file for both weights, the checks on the bold font would prove nothing.
    ASSERT_NE(regular, bold);

    HeadlessUi ui;
    ASSERT_NE(fontRegular, nullptr);
    ASSERT_NE(fontBold, nullptr);
    EXPECT_EQ(fontRegular->GetDebugName(), fs::path(regular).filename().string());
    EXPECT_EQ(fontBold->GetDebugName(), fs::path(bold).filename().string());
    EXPECT_EQ(ImGui::GetIO().FontDefault, fontRegular);
    ui.frame([] {
        EXPECT_EQ(ImGui::GetFont(), fontRegular);
        ImGui::PushFont(fontBold, 0.0f);
        // Rendering glyphs of both fonts must work from the real files.
        EXPECT_GT(ImGui::CalcTextSize("Corvane").x, 0.0f);
        ImGui::PopFont();
    });
}

TEST(SetupFontsAndTheme, NeverWritesSettingsOrLogFiles) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    // imgui.ini is a relative name, so a file written by mistake would land in this empty
    // directory.
    fs::current_path(dir.path());
    {
        // The library also saves settings when its context is destroyed, so the interface has to
        // end with this block, before the directory is inspected.
        HeadlessUi ui;
        EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
        EXPECT_EQ(ImGui::GetIO().LogFilename, nullptr);
        // A moved window would be saved to imgui.ini at the end otherwise.
        ui.frame([] {
            ImGui::Begin("moved");
            ImGui::SetWindowPos(ImVec2(40, 40));
            ImGui::End();
        });
        ui.frame({});
    }
    // Must happen before TempDir goes, or later tests would run in a deleted directory.
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// fontconfig's answer is used only when it names an existing TrueType or OpenType file;
// otherwise the first fallback that exists decides.
TEST(FindFontFile, TakesFontconfigsAnswerOrTheFirstExistingFallback) {
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // Stand-in fc-match: prints $FC_ANSWER and records its arguments.
    writeScript(bin / "fc-match",
                "printf '%s\\n' \"$@\" > \"$FC_ARGS\"\nprintf '%s' \"$FC_ANSWER\"\n");
    for (const char* name :
         {"a.ttf", "b.otf", "c.ttc", "d.pcf.gz", "e.TTF", "first.ttf", "second.ttf"})
        writeFile(dir / name, "font");
    // Kept in named strings because the fallback arrays hold bare pointers into them.
    const std::string missing = (dir / "missing.ttf").string();
    const std::string first = (dir / "first.ttf").string();
    const std::string second = (dir / "second.ttf").string();

    struct Case {
        const char* what;
        bool fontconfig;
        std::string answer;
        // Places a row leaves out are null pointers, and the lookup has to cope with them: in the
        // last row two missing paths are followed by two nulls.
        std::array<const char*, 4> fallbacks;
        std::string want;
    };

    const std::string a = (dir / "a.ttf").string();
    const std::string b = (dir / "b.otf").string();
    const std::string c = (dir / "c.ttc").string();
    const Case cases[] = {
        {"ttf", true, a, {first.c_str()}, a},
        {"otf", true, b, {first.c_str()}, b},
        {"ttc", true, c, {first.c_str()}, c},
        {"bitmap font", true, (dir / "d.pcf.gz").string(), {first.c_str()}, first},
        {"suffix case differs", true, (dir / "e.TTF").string(), {first.c_str()}, first},
        {"answer does not exist", true, missing, {first.c_str()}, first},
        {"empty answer", true, "", {missing.c_str(), second.c_str()}, second},
        {"no fontconfig", false, a, {missing.c_str(), missing.c_str(), first.c_str()}, first},
        {"nothing exists", false, "", {missing.c_str(), missing.c_str()}, ""},
    };
    const fs::path argsFile = dir / "args";
    ScopedEnv args("FC_ARGS", argsFile.string());
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        ScopedEnv answer("FC_ANSWER", row.answer);
        // Without fontconfig PATH holds no fc-match at all; popen's /bin/sh is absolute.
        ScopedEnv path("PATH", row.fontconfig ? bin.string() : (dir / "empty").string());
        EXPECT_EQ(findFontFile("sans-serif:weight=bold", row.fallbacks), row.want);
        // Without fontconfig the file still holds the arguments of an earlier row. The
        // one-per-line listing shows that the pattern arrived as a single argument, unchanged by
        // the shell.
        if (row.fontconfig) {
            EXPECT_EQ(readFile(argsFile), "-f\n%{file}\nsans-serif:weight=bold\n");
        }
    }
}

TEST(EndsWith, ComparesTheLastBytes) {
    EXPECT_TRUE(endsWith("a.ttf", ".ttf"));
    EXPECT_TRUE(endsWith("a.ttf", ""));
    EXPECT_TRUE(endsWith(".ttf", ".ttf"));
    // The text is shorter than the suffix, so a comparison counted back from the end would begin
    // before the text.
    EXPECT_FALSE(endsWith("ttf", ".ttf"));
    EXPECT_FALSE(endsWith("a.TTF", ".ttf"));
}

// A file the library cannot read or parse must leave the built-in font in place, not stop the
// program (the library's assertions are live in debug builds).
TEST(SetupFontsAndTheme, UnusableFontFilesFallBackToTheBuiltInFont) {
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    writeScript(bin / "fc-match", "printf '%s' \"$FC_ANSWER\"\n");
    // The three names pass the checks on suffix and existence and fail later: the first file has
    // no font structure, the second ends after the four-byte OpenType tag, and the third is a
    // directory.
    writeFile(dir / "garbage.ttf", std::string(4096, 'x'));
    writeFile(dir / "tiny.ttf", "OTTO");
    fs::create_directories(dir / "folder.ttf");
    ScopedEnv path("PATH", bin.string());
    for (const char* name : {"garbage.ttf", "tiny.ttf", "folder.ttf"}) {
        SCOPED_TRACE(name);
        ScopedEnv answer("FC_ANSWER", (dir / name).string());
        HeadlessUi ui;
        ASSERT_NE(fontRegular, nullptr);
        EXPECT_STREQ(fontRegular->GetDebugName(), "ProggyClean.ttf");
        EXPECT_EQ(fontBold, fontRegular);
        ui.frame([] { EXPECT_GT(ImGui::CalcTextSize("Corvane").x, 0.0f); });
    }
}

// The fixed fallback paths, tested in a private mount namespace whose /usr/share/fonts holds
// only the files the case puts there, with no fc-match on PATH.
TEST(SetupFontsAndTheme, FallbackPathsWithoutFontconfig) {
    // The asserts make DejaVu a requirement of the machine, because the files are copied below and
    // put into the namespace under that name.
    const std::string dejavu = findFontFile(regularFontLookup().pattern, {});
    ASSERT_TRUE(endsWith(dejavu, "DejaVuSans.ttf")) << dejavu;
    const std::string dejavuBold = findFontFile(boldFontLookup().pattern, {});
    ASSERT_TRUE(endsWith(dejavuBold, "DejaVuSans-Bold.ttf")) << dejavuBold;
    const std::string probe = CORVANE_FONT_PROBE;
    // Copies outside /usr/share/fonts, which the namespace hides.
    TempDir copies;
    fs::copy_file(dejavu, copies / "regular.ttf");
    fs::copy_file(dejavuBold, copies / "bold.ttf");

    struct Case {
        const char* what;
        // Runs in the shell with the regular copy as $1 and the bold copy as $2. Where it installs
        // no bold file, the regular font serves for both weights, hence same=1.
        std::string setup;
        std::string want;
    };

    const Case cases[] = {
        {"regular only",
         "mkdir -p /usr/share/fonts/TTF && cp \"$1\" /usr/share/fonts/TTF/DejaVuSans.ttf",
         "regular=DejaVuSans.ttf bold=DejaVuSans.ttf same=1"},
        {"later fallbacks",
         "mkdir -p /usr/share/fonts/truetype/dejavu /usr/share/fonts/liberation && "
         "cp \"$1\" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf && "
         "cp \"$2\" /usr/share/fonts/liberation/LiberationSans-Bold.ttf",
         "regular=DejaVuSans.ttf bold=LiberationSans-Bold.ttf same=0"},
        {"no font at all", "true", "regular=ProggyClean.ttf bold=ProggyClean.ttf same=1"},
    };
    TempDir empty;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // set -e ends the script if the mount or a copy fails, so the probe cannot run against the
        // real fonts. PATH changes on the exec line and not earlier, because mount, mkdir and cp
        // still have to be found.
        const std::string script = "set -e; mount -t tmpfs tmpfs /usr/share/fonts; " + c.setup +
                                   "; PATH=" + empty.path().string() + " exec \"$3\"";
        // Private propagation keeps the mount from reaching the rest of the system, and it
        // vanishes with the process. The word sh after the script becomes $0, which makes the
        // copies and the probe $1, $2 and $3. Without the right to mount, the status check below
        // fails.
        const test::ProcessResult result = test::runCapture(
            {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
             (copies / "regular.ttf").string(), (copies / "bold.ttf").string(), probe});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.want + "\n");
    }
}

// The stand-in opener records its arguments and pid, writes to both output streams, and then
// blocks until the test writes a line into its fifo.
TEST(OpenExternal, SpawnsTheOpenerWithoutWaitingAndReapsIt) {
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // pid is written last of the three files and moved into place, so once it exists the others
    // are complete and it is never read half written. The script then blocks on opening the fifo.
    writeScript(bin / "xdg-open", "d=\"$OPENER_DIR\"\n"
                                  "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                                  "grep '^SigIgn:' /proc/$$/status > \"$d/ignored\"\n"
                                  "echo $$ > \"$d/pid.tmp\" && mv \"$d/pid.tmp\" \"$d/pid\"\n"
                                  "echo out; echo err >&2\n"
                                  "read line < \"$d/release\"\n");

    // As in the program: an ignored SIGPIPE must not reach the opener.
    struct IgnoredPipe {
        // Unlike a handler, an ignored signal stays ignored across exec, so the opener would
        // inherit this unless it is reset.
        IgnoredPipe() { previous = ::signal(SIGPIPE, SIG_IGN); }

        ~IgnoredPipe() { ::signal(SIGPIPE, previous); }

        sighandler_t previous;
    } ignoredPipe;

    ScopedEnv path("PATH", pathWith(bin));
    ScopedEnv opener("OPENER_DIR", dir.path().string());
    const std::string cwd = fs::current_path().string();

    struct Case {
        std::string url;
        std::string arg;
    };

    // A shell would split the spaces and expand $(d), so the first row shows that the address
    // arrives as one untouched argument.
    const Case cases[] = {
        {"https://example.org/a b?c=$(d)", "https://example.org/a b?c=$(d)"},
        {"/home/u/My Games", "/home/u/My Games"},
        // A leading "-" would be one of xdg-open's options.
        {"-rf", cwd + "/-rf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A pid file from the previous row would end the wait below at once, and a fifo left over
        // would make mkfifo fail.
        fs::remove(dir / "pid");
        fs::remove(dir / "release");
        ASSERT_EQ(::mkfifo((dir / "release").c_str(), 0600), 0);

        EXPECT_EQ(openExternal(c.url), "");
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(dir / "pid"); }))
            << "the opener did not start";
        const int pid = std::stoi(readFile(dir / "pid"));
        const fs::path proc = "/proc/" + std::to_string(pid);
        EXPECT_EQ(readFile(dir / "args"), c.arg + "\n");
        // SigIgn is a hexadecimal mask in which signal n is bit n - 1.
        const std::string ignored = readFile(dir / "ignored");
        ASSERT_EQ(ignored.rfind("SigIgn:", 0), 0u) << ignored;
        // SIGPIPE is 13 on Linux, so the mask is 0x1000. substr(7) drops the label, and stoull
        // passes over the blank after it.
        EXPECT_EQ(std::stoull(ignored.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u)
            << ignored;
        // Still running (blocked on the fifo) while we carry on: the call did not wait.
        EXPECT_TRUE(fs::exists(proc));
        EXPECT_EQ(fs::read_symlink(proc / "fd/1"), "/dev/null");
        EXPECT_EQ(fs::read_symlink(proc / "fd/2"), "/dev/null");

        // Opening the fifo waits for the script to open its end. The temporary stream is flushed
        // and closed when the statement ends, which lets the script finish.
        std::ofstream(dir / "release") << "go\n";
        // A zombie keeps its /proc entry until it is reaped.
        EXPECT_TRUE(test::waitFor([&] { return !fs::exists(proc); }))
            << "the opener was not reaped: " << readFile(proc / "stat");
    }

    // No opener on PATH: the caller hears of it.
    ScopedEnv none("PATH", (dir / "empty").string());
    EXPECT_EQ(openExternal("https://example.org"), "xdg-open is not installed");
}

} // namespace
} // namespace corvane

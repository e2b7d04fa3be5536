/*
 * Checks the text and list helpers behind the window's pages by comparing what they return with
 * literal expected strings, mostly row by row from tables, without opening a window or drawing a
 * frame. Profiles are addressed by a selection number throughout: 0 is Default and n is
 * config.games[n - 1], so a test that builds three games uses selections 1 to 3. The launch option
 * is the one text that is also run, through a real shell, because its quoting can only be judged
 * by what the started program receives. The tests share no state; each builds its own Config,
 * status structs or GPU lists, but within one test later checks often depend on what earlier calls
 * left behind.
 */
#include "desktop/ui/page_text.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::ui {
namespace {

// Each profile gets its name plus ".exe" as its one executable, so a test can tell a copied match
// list from an empty one: "b" carries "b.exe".
Config configWithGames(const std::vector<std::string>& names) {
    Config config;
    for (const std::string& name : names) {
        Profile game;
        game.name = name;
        game.match = {name + ".exe"};
        config.games.push_back(game);
    }
    return config;
}

// What a game started with the pasted launch option sees in CORVANE_PROFILE: the text is run
// by /bin/sh the way a launcher runs it, with %command% standing for the game.
std::string profileSeenByGame(const std::string& launch) {
    std::string script = launch;
    const std::string placeholder = "%command%";
    // The variable assignments stand before %command%, so putting printenv there gives it exactly
    // the environment the game would get. The text must contain the placeholder: without it find
    // returns npos and replace throws std::out_of_range.
    script.replace(script.find(placeholder), placeholder.size(), "printenv CORVANE_PROFILE");
    const test::ProcessResult result = test::runCapture({"/bin/sh", "-c", script});
    // printenv exits with a non-zero status when the variable is not set, so a launch text that
    // lost the assignment fails here and not only in the caller's comparison.
    EXPECT_EQ(result.status, 0) << result.err;
    std::string out = result.out;
    // Only the one newline that printenv adds is taken off; stripping all trailing whitespace
    // would hide a name whose own end was changed on the way.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(LaunchOptionText, AwkwardNamesReachTheGameUnchanged) {
    // Inside double quotes the shell still acts on the double quote, the dollar sign, the
    // backquote and the backslash, so these names use each of them. The name ending in a backslash
    // matters most: unescaped, it would swallow the closing quote. The others hold characters that
    // would split, glob or chain commands if the quotes were lost.
    const std::vector<std::string> names = {
        "Elden Ring",        "Say \"hi\"",    "$HOME and ${PATH}",
        "`id` $(id)",        "back\\slash\\", "it's; rm -rf x & echo done | cat",
        "*?[a] ~user #hash", "tab\there",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The extra profile in front makes the tested one selection 2, so an off-by-one in the
        // selection would yield "first".
        const Config config = configWithGames({"first", name});
        const std::string launch = launchOptionText(config, 2);
        // rfind with position 0 can match only at the start, which makes this a prefix test. It
        // pins the double quotes, which the shell run alone would not notice.
        EXPECT_EQ(launch.rfind("CORVANE=1 CORVANE_PROFILE=\"", 0), 0u) << launch;
        EXPECT_EQ(profileSeenByGame(launch), name);
    }
}

TEST(LaunchOptionText, DefaultProfileAndPlainNames) {
    const Config config = configWithGames({"Elden Ring"});
    EXPECT_EQ(launchOptionText(config, 0), "CORVANE=1 %command%");
    // A selection past the end of the list gives the same text as Default instead of reading
    // outside games.
    EXPECT_EQ(launchOptionText(config, 5), "CORVANE=1 %command%");
    EXPECT_EQ(launchOptionText(config, 1), "CORVANE=1 CORVANE_PROFILE=\"Elden Ring\" %command%");
}

TEST(ProfileListActions, DuplicateRemoveAndAdd) {
    Config config = configWithGames({"a", "b", "c"});
    config.defaults.multiplier = 4;
    config.defaults.scaling = ScalingMode::fsr1;

    // Duplicating Default copies every setting but gives no executables.
    int selection = duplicateProfile(config, 0);
    // The copy is appended and its selection returned: three games become four, so the result is 4
    // and the profile is games[3].
    ASSERT_EQ(selection, 4);
    Profile expected = config.defaults;
    // Comparing whole profiles, with only the name changed, also covers settings that this test
    // does not set.
    expected.name = "Default (copy)";
    EXPECT_EQ(config.games[3], expected);

    // A game profile keeps its executables; names are not made unique.
    EXPECT_EQ(duplicateProfile(config, 2), 5);
    EXPECT_EQ(duplicateProfile(config, 2), 6);
    EXPECT_EQ(config.games[4].name, "b (copy)");
    EXPECT_EQ(config.games[5].name, "b (copy)");
    EXPECT_EQ(config.games[4].match, std::vector<std::string>{"b.exe"});

    // Removing the selected last profile selects the new last one; a middle one its successor.
    EXPECT_EQ(removeProfile(config, 6), 5);
    EXPECT_EQ(config.games.size(), 5u);
    // Selection 2 is "b" in a, b, c, Default (copy), b (copy). Once it is gone "c" moves into its
    // place, so the same number now selects the successor.
    EXPECT_EQ(removeProfile(config, 2), 2);
    EXPECT_EQ(config.games[1].name, "c");
    // Default is never removed.
    EXPECT_EQ(removeProfile(config, 0), 0);
    EXPECT_EQ(config.games.size(), 4u);

    Config one = configWithGames({"only"});
    // With no game left the selection falls back to 0, which is Default and exists even when the
    // list is empty.
    EXPECT_EQ(removeProfile(one, 1), 0);
    EXPECT_TRUE(one.games.empty());

    // Add copies Default, with the executable as typed as its one entry.
    EXPECT_EQ(addGameProfile(one, "New", "a.exe, b.exe"), 1);
    // The comma does not split the typed text into two executables; it stays a single entry.
    EXPECT_EQ(one.games[0].match, std::vector<std::string>{"a.exe, b.exe"});
    EXPECT_EQ(one.games[0].multiplier, one.defaults.multiplier);
    EXPECT_EQ(addGameProfile(one, "Bare", ""), 2);
    // An empty executable gives an empty match list, not a list holding one empty string.
    EXPECT_TRUE(one.games[1].match.empty());
}

TEST(NewGameDialog, PickerAndNameRules) {
    const std::vector<RunningProgram> programs = {
        {10, "game.EXE", true},
        {11, "vkcube", false},
        {12, "cut\xe2\x82", false}, // a process names itself with any bytes
    };
    // The two stray bytes are the start of a three-byte character whose end is missing. Together
    // they become one U+FFFD, so the label is valid UTF-8.
    const std::vector<std::string> labels = pickerLabels(programs);
    ASSERT_EQ(labels,
              (std::vector<std::string>{"game.EXE  (Wine/Proton)", "vkcube", "cut\xef\xbf\xbd"}));
    EXPECT_EQ(pickerExecutable(labels[0]), "game.EXE");
    EXPECT_EQ(pickerExecutable(labels[1]), "vkcube");
    // Only the exact Wine/Proton suffix that the labels add is removed; a program whose own name
    // ends in parentheses keeps them.
    EXPECT_EQ(pickerExecutable("odd (name)"), "odd (name)");

    struct Case {
        const char* exe;
        const char* name;
    };

    // The ending is matched without regard to case and only at the very end, so "setup.exe.bak"
    // stays whole. A bare ".exe" is kept too, since removing it would leave an empty name, which a
    // new game may not have.
    const Case cases[] = {
        {"game.EXE", "game"}, {"eldenring.exe", "eldenring"}, {".exe", ".exe"},
        {"a.exe", "a"},       {"vkcube", "vkcube"},           {"setup.exe.bak", "setup.exe.bak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(nameFromExecutable(c.exe), c.name);
    }

    const Config config = configWithGames({"Elden Ring"});
    EXPECT_TRUE(newGameNameAllowed(config, "Hades"));
    // Names are compared byte for byte: another case or a trailing space makes a different name.
    // The refused ones are a name already in the list, Default's own name and the empty name.
    EXPECT_TRUE(newGameNameAllowed(config, "elden ring"));
    EXPECT_TRUE(newGameNameAllowed(config, "Elden Ring "));
    EXPECT_FALSE(newGameNameAllowed(config, "Elden Ring"));
    EXPECT_FALSE(newGameNameAllowed(config, "Default"));
    EXPECT_FALSE(newGameNameAllowed(config, ""));
}

TEST(RunningGameRow, Texts) {
    struct Case {
        bool active;
        double fps;
        double outputFps;
        const char* note;
        const char* state;
        const char* fpsText;
    };

    // The first two rows bracket the point where the output rate is worth showing: at 60 real
    // frames, 72 shows "60" alone and anything just above adds the arrow. Both rates are rounded,
    // so 59.6 and 119.4 read 60 and 119. An unusable real rate empties the whole text, while an
    // unusable output rate drops only its own half.
    const Case cases[] = {
        {true, 60, 72.0001, "", "Hooked - auto", "60 -> 72"},
        {true, 60, 72, "", "Hooked - auto", "60"},
        {true, 59.6, 119.4, "", "Hooked - auto", "60 -> 119"},
        {true, 0, 120, "", "Hooked - auto", ""},
        {false, 60, 120, "", "Idle", ""},
        {false, 0, 0, "no swapchain", "Idle - problem", ""},
        // Rates that are not plain numbers of a sane size show no digits of theirs.
        {true, 1e308, 1e308, "", "Hooked - auto", ""},
        {true, std::nan(""), 120, "", "Hooked - auto", ""},
        {true, std::numeric_limits<double>::infinity(), 0, "", "Hooked - auto", ""},
        {true, 60, 1e308, "", "Hooked - auto", "60"},
        {true, 60, std::nan(""), "", "Hooked - auto", "60"},
    };
    for (const Case& c : cases) {
        HookStatus game;
        game.active = c.active;
        game.profile = "auto";
        game.fps = c.fps;
        game.output_fps = c.outputFps;
        game.note = c.note;
        SCOPED_TRACE(c.state);
        EXPECT_EQ(runningStateText(game), c.state);
        EXPECT_EQ(runningFpsText(game), c.fpsText);
    }

    HookStatus game;
    // A status that has no size yet gives an empty text, not "0x0".
    EXPECT_EQ(runningSizeText(game), "");
    game.width = 1920;
    game.height = 1080;
    EXPECT_EQ(runningSizeText(game), "1920x1080");
    game.note = "x";
    game.active = true;
    // The game is both active and has a note here, a pair that no row of the table above combines.
    EXPECT_EQ(runningStateColour(game), IM_COL32(252, 211, 77, 255));
}

TEST(TextCuts, NeverInsideACharacter) {
    const std::string e = "\xc3\xa9"; // é, two bytes
    const std::string euro = "\xe2\x82\xac";

    struct Case {
        std::string text;
        std::size_t limit;
        std::size_t cut;
    };

    // The cut is the last character boundary that is not past the limit, and never past the end of
    // the text. In the third row the three-byte character fills bytes 2 to 4, so a limit of 4
    // falls back to 2 and a limit of 5 takes it whole; a four-byte character at the start with a
    // limit of 3 leaves nothing.
    const Case cases[] = {
        {std::string(126, 'a') + e + e, 127, 126}, // the second byte of é would be cut off
        {std::string(125, 'a') + e + e, 127, 127},
        {"ab" + euro, 4, 2},
        {"ab" + euro, 5, 5},
        {"\xf0\x9f\x98\x80x", 3, 0},
        {"short", 127, 5},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8Cut(c.text, c.limit), c.cut);
    }

    char buffer[128];
    // The array holds 127 bytes of text and the terminator. The first é would need bytes 126 and
    // 127, so it is dropped whole and 126 letters remain.
    copyCut(buffer, std::string(126, 'a') + e + e);
    EXPECT_EQ(std::string(buffer), std::string(126, 'a'));
    // The status line is formatted into 512 bytes.
    const std::string status = formatText(512, "%s%s", std::string(510, 's').c_str(), e.c_str());
    // Of the 512 bytes one is the terminator, leaving 511 for text. The 510 letters and the
    // two-byte é need 512, so the é goes completely.
    EXPECT_EQ(status, std::string(510, 's'));
    EXPECT_EQ(formatText(512, "%d %s", 7, e.c_str()), "7 " + e);

    // A text too long for its field is shown cut, with an ellipsis, in the field's bytes.
    const std::string ellipsis = "\xe2\x80\xa6";
    EXPECT_EQ(editorText("Hades", 128), "Hades");
    EXPECT_EQ(editorText(std::string(127, 'n'), 128), std::string(127, 'n'));
    // A field of 128 bytes shows 127. The ellipsis takes three of them, which leaves 124 letters;
    // 127 letters, as in the check before, still fit uncut.
    EXPECT_EQ(editorText(std::string(128, 'n'), 128), std::string(124, 'n') + ellipsis);
    EXPECT_EQ(editorText(std::string(123, 'n') + e + "xxx", 128),
              std::string(123, 'n') + ellipsis); // é does not fit before the ellipsis

    EXPECT_EQ(trimSpaces("  Elden Ring  "), "Elden Ring");
    EXPECT_EQ(trimSpaces("   "), "");
    // Only spaces are trimmed: the leading tab stays while the space after the x goes.
    EXPECT_EQ(trimSpaces("\tx "), "\tx");
}

TEST(ErrorSummary, FirstLineAndTheLineItPointsAt) {
    struct Case {
        const char* error;
        const char* summary;
    };

    // The line number comes from a later line made of a number directly followed by a bar, as in "
    // 14 | match". In the third row an x stands between the number and the bar, so nothing is
    // added to the first line.
    const Case cases[] = {
        {"Could not read the config file, defaults are shown: [error] toml::parse_array: "
         "expected value-separator `,` or closing `]`\n --> /home/u/.config/corvane/config.toml\n"
         "   |\n 14 | match = [\"a\" \"b\"]\n   |              ^-- here\n",
         "Could not read the config file, defaults are shown: [error] toml::parse_array: "
         "expected value-separator `,` or closing `]` (line 14)"},
        {"Save failed: cannot write /x/config.toml", "Save failed: cannot write /x/config.toml"},
        {"one\ntwo\n 12 x | not a source line", "one"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(errorSummary(c.error), c.summary);
    }
}

TEST(LayerTexts, EveryInstallState) {
    struct Case {
        const char* what;
        bool installed, systemWide, thisCopy, clickMode, haveLibrary;
        const char* heroNote; // "" = none
        const char* tileBadge;
        const char* tileText;
        const char* tileButton; // "" = none
        const char* settingsBadge;
        const char* installLabel;
        bool installEnabled;
    };

    const Case cases[] = {
        {"this copy, click", true, false, true, true, true, "", "Ready",
         "Games started from now on can be hooked.", "", "Installed", "Install", false},
        {"this copy, launch option", true, false, true, false, true,
         "The layer is in launch-option mode: only games started with CORVANE=1 can be hooked.",
         "Ready", "Launch option mode: CORVANE=1 %command%", "", "Installed", "Install", false},
        {"other copy", true, false, false, true, true,
         "The layer was set up from another copy of Corvane.", "Other copy",
         "Set up from a different copy of Corvane.", "Use this copy", "Installed from another copy",
         "Switch to this copy", true},
        {"other copy, no library here", true, false, false, true, false, "", "Other copy",
         "The layer wasn't found next to the app.", "", "Installed from another copy",
         "Switch to this copy", false},
        {"system-wide only", false, true, false, false, true, "", "Ready (system)",
         "Installed by a package.", "", "Installed system-wide", "Install", true},
        {"not installed", false, false, false, false, true, "The Corvane layer isn't set up yet.",
         "Not set up", "One click, per user, no root.", "Set up", "Not installed", "Install", true},
        {"not installed, no library", false, false, false, false, false,
         "The Corvane layer isn't set up yet.", "Not set up",
         "The layer wasn't found next to the app.", "", "Not installed", "Install", false},
        {"launch option from another copy, no library here", true, false, false, false, false,
         "The layer is in launch-option mode: only games started with CORVANE=1 can be hooked.",
         "Other copy", "The layer wasn't found next to the app.", "", "Installed from another copy",
         "Switch to this copy", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerStatus layer;
        layer.installed = c.installed;
        layer.system_wide = c.systemWide;
        layer.this_copy = c.thisCopy;
        layer.click_mode = c.clickMode;
        if (c.haveLibrary)
            layer.library = "/opt/corvane/libVkLayer_corvane.so";
        const std::optional<HeroLayerNote> note = heroLayerNote(layer);
        if (*c.heroNote == '\0') {
            // The streamed text is evaluated only when the check fails, that is when the note has
            // a value, so reading through the optional here does not touch an empty one.
            EXPECT_FALSE(note.has_value()) << note->text;
        } else {
            // Set up is offered exactly when the tile offers a button: with a library to install.
            ASSERT_TRUE(note.has_value());
            EXPECT_EQ(note->offerSetup, c.haveLibrary);
            const std::string tail =
                c.haveLibrary ? " Games started after setup can be hooked."
                              : " This copy's layer library was not found next to the app, so it "
                                "cannot be set up from here.";
            EXPECT_EQ(note->text, c.heroNote + tail);
        }
        const LayerTile tile = layerTile(layer);
        EXPECT_STREQ(tile.badge, c.tileBadge);
        EXPECT_STREQ(tile.text, c.tileText);
        // The tile has a null button when it offers none, and EXPECT_STREQ treats null and "" as
        // different, so null is mapped to the table's "" first.
        EXPECT_STREQ(tile.button ? tile.button : "", c.tileButton);
        EXPECT_STREQ(layerBadgeText(layerState(layer)), c.settingsBadge);
        EXPECT_STREQ(installButtonLabel(layer), c.installLabel);
        // In these rows the button is enabled when there is a library to install and this copy is
        // not the one already installed. A system-wide layer does not disable it, so a per-user
        // install on top remains possible.
        EXPECT_EQ(installButtonEnabled(layer), c.installEnabled);
    }
}

TEST(LayerTexts, SettingsDetailLines) {
    // The angle brackets mark every path that went through the callback, so a path put into the
    // text without shortening would show up in the comparison.
    const auto shorten = [](const std::string& path) { return "<" + path + ">"; };
    LayerStatus layer;
    layer.manifest = "/m.json";
    EXPECT_EQ(layerDetailText(layer, shorten),
              "Manifest: </m.json>\nThis copy's layer library was not found next to the app.");
    layer.library = "/here/lib.so";
    layer.installed = true;
    layer.manifest_library = "/there/lib.so";
    EXPECT_EQ(layerDetailText(layer, shorten),
              "Manifest: </m.json>\nLibrary: </there/lib.so>\nThis copy: </here/lib.so>");
    // Once the installed layer is this copy, the separate "This copy" line disappears, as it would
    // only repeat the library path.
    layer.this_copy = true;
    layer.manifest_library = "/here/lib.so";
    EXPECT_EQ(layerDetailText(layer, shorten), "Manifest: </m.json>\nLibrary: </here/lib.so>");
}

GpuInfo gpu(const std::string& name, bool dual) {
    GpuInfo info;
    info.name = name;
    info.externalMemoryFd = dual;
    info.externalSemaphoreFd = dual;
    info.externalMemoryHost = dual;
    return info;
}

TEST(GpuTexts, CountsBadgesAndFigures) {
    const std::vector<GpuInfo> none;
    const std::vector<GpuInfo> one = {gpu("a", false)};
    const std::vector<GpuInfo> two = {gpu("a", false), gpu("b", false)};
    const std::vector<GpuInfo> three = {gpu("a", true), gpu("b", false), gpu("c", false)};
    // The reason is appended as it is, so an empty one leaves the colon and the space at the end.
    EXPECT_EQ(gpuCountLine(none, ""), "No Vulkan GPU found: ");
    EXPECT_EQ(gpuCountLine(none, "no driver"), "No Vulkan GPU found: no driver");
    EXPECT_EQ(gpuCountLine(one, ""),
              "One GPU found. Frame generation runs on it alongside the game.");
    EXPECT_EQ(gpuCountLine(two, ""),
              "2 GPUs found. Pick the frame generation GPU per game under Games.");
    EXPECT_EQ(gpuTileBadge(one), "1 GPU");
    EXPECT_EQ(gpuTileBadge(three), "3 GPUs");

    GpuInfo info;
    // The ull suffix is needed: 8 << 30 is 2^33, which does not fit a 32-bit int.
    info.memory = 8ull << 30;
    EXPECT_EQ(gpuMemoryText(info), "8.0 GiB");
    info.memory = 0;
    EXPECT_EQ(gpuMemoryText(info), "0.0 GiB");
    info.driver = "23.2.1";
    EXPECT_EQ(gpuDriverText(info), " 23.2.1");
}

TEST(GamesTexts, CombosAndLines) {
    // One frame of each group is the real one, so 12x means 11 generated.
    EXPECT_EQ(multiplierText(12), "12x  (11 generated per real frame)");
    EXPECT_EQ(maxMultiplierText(6), "6x");
    // The flag, not the name, decides: with it set "auto" is the automatic choice, without it the
    // text is taken as a profile's name and shown unchanged.
    EXPECT_EQ(homeProfilePreview("auto", true), "Auto (match the game, else Default)");
    EXPECT_EQ(homeProfilePreview("auto", false), "auto"); // a game profile of that name
    EXPECT_EQ(homeProfilePreview("Removed game", false), "Removed game");
    EXPECT_EQ(gameProfilesLine(1), "1 game with its own settings under Games.");
    EXPECT_EQ(gameProfilesLine(2), "2 games with their own settings under Games.");

    Profile defaults;
    EXPECT_EQ(engineDefaultText(defaults), "Default: 2x fixed");
    defaults.adaptive = true;
    EXPECT_EQ(engineDefaultText(defaults), "Default: adaptive, up to 6x");

    std::vector<GpuInfo> gpus = {gpu("llvmpipe (LLVM 15.0.6, 256 bits)", false)};
    gpus[0].uuid[0] = 0xab;
    Profile profile;
    EXPECT_EQ(frameGenGpuPreview(profile, gpus), "Same GPU as the game");
    profile.frame_gen_gpu = uuidHex(gpus[0]);
    // The profile stores the GPU's id in hex, and the preview looks it up in the list. The name is
    // shown without the part in parentheses.
    EXPECT_EQ(frameGenGpuPreview(profile, gpus), "llvmpipe");
    // An id that matches no listed GPU is shown itself with a remark, so a choice made for a GPU
    // that is now absent stays visible instead of looking like the default.
    profile.frame_gen_gpu = "00112233445566778899aabbccddeeff";
    EXPECT_EQ(frameGenGpuPreview(profile, gpus), "00112233445566778899aabbccddeeff (not present)");
}

} // namespace
} // namespace corvane::ui

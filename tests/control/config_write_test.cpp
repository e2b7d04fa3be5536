/*
 * Checks how a Config becomes text and how that text reaches the disk. The formatting tests
 * compare formatConfig or a saved file with literal text, and the round trip reads a save back
 * through loadConfig. The others look at the replacement step: save writes a temporary beside the
 * target, named after the process id, and renames it over the target. They make that step fail,
 * find stale or foreign files in its way, or race it against a reader, and check that the old file
 * stays whole.
 */
#include "control/config.h"
#include "tests/control/config_test_util.h"
#include "tests/control/private_mounts.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// With no profiles the writer puts an empty game list before [defaults]; after that header TOML
// would read the key as part of the defaults table. Once there are profiles, [[game]] blocks take
// its place, since a file with both would define the same key twice.
const char* const kDefaultText =
    R"(# Corvane configuration. The app rewrites this file; edits are kept
# as long as they are valid. Game profiles inherit unset keys from [defaults].

version = 1
hook_mode = "click"
hook_delay = 10
game = []

[defaults]
frame_gen = true
multiplier = 2
flow_scale = 1.0
performance_mode = false
hdr = false
present_mode = "fifo"
adaptive = false
max_multiplier = 6
min_base_fps = 0.0
frame_gen_gpu = ""
display_on_frame_gen_gpu = false
scaling = "off"
render_scale = 1.0
sharpness = 0.5
fullscreen_on_hook = true

)";

// Every setting away from its default.
Profile offDefault(const std::string& name) {
    // A field left at its default here would let a writer that skips it, or a reader that ignores
    // it, pass the round trip. A new Profile field therefore needs a line here too.
    Profile p;
    p.name = name;
    p.match = {"Game.EXE", "game-bin"};
    p.frame_gen = false;
    p.multiplier = 3;
    p.flow_scale = 0.5;
    p.performance_mode = true;
    p.hdr = true;
    p.present_mode = PresentMode::mailbox;
    p.adaptive = true;
    p.max_multiplier = 4;
    p.min_base_fps = 59.5;
    p.frame_gen_gpu = "0123456789abcdef0123456789abcdef";
    p.display_on_frame_gen_gpu = true;
    p.scaling = ScalingMode::fsr1;
    p.render_scale = 0.57;
    p.sharpness = 0.25;
    p.fullscreen_on_hook = false;
    return p;
}

// Must give the same name as save does in the same process: for process 4321, config.toml becomes
// config.toml.tmp4321. The id is read at the time of the call, so a forked child gets its own
// name.
std::filesystem::path temporaryOf(const std::filesystem::path& path) {
    return path.string() + ".tmp" + std::to_string(::getpid());
}

TEST(SaveConfig, DefaultFileByteForByte) {
    test::TempDir dir;
    // Neither sub nor dir exists yet, so save has to create the parents itself.
    const std::filesystem::path file = dir / "sub" / "dir" / "config.toml";
    // A save that succeeds leaves the error string alone, so callers must go by the return value
    // and not by what the string holds.
    std::string error = "untouched";
    ASSERT_TRUE(Config().save(file, error)) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(test::readFile(file), kDefaultText);
    EXPECT_EQ(loadConfig(file), Config());
    EXPECT_FALSE(std::filesystem::exists(temporaryOf(file)));
}

TEST(SaveConfig, GameBlocksInListOrderWithTheWritersValueForms) {
    Config config;
    config.hook_mode = HookMode::launch;
    config.hook_delay = 33;
    // Numbers are written with six significant digits: 0.00001 becomes 1e-05 and 0.123456789
    // becomes 0.123457. Such a value does not come back exactly, which is why the round trip test
    // uses short ones.
    config.defaults.min_base_fps = 0.00001;
    config.defaults.sharpness = 0.123456789;
    config.games.push_back(offDefault("Second"));
    config.games.push_back(offDefault("First"));
    config.games[1].match.clear();
    // A whole number gets ".0" so that TOML reads it as a float; a bare 240 would be an integer.
    config.games[1].min_base_fps = 240;
    // A value outside the enumeration is written as "?" in place of a mode name.
    config.games[1].present_mode = static_cast<PresentMode>(9);
    // With quotes the entries take 32, 27 and 11 characters, and the two separators 4 more: 74 is
    // over the limit of 60, so the list is split, with a comma after the last entry too.
    config.games[1].match = {"a-long-executable-name-one.exe", "another-long-name-two.exe",
                             "three.exe"};

    const std::string text = formatConfig(config);
    const std::string expected =
        R"(# Corvane configuration. The app rewrites this file; edits are kept
# as long as they are valid. Game profiles inherit unset keys from [defaults].

version = 1
hook_mode = "launch"
hook_delay = 33

[defaults]
frame_gen = true
multiplier = 2
flow_scale = 1.0
performance_mode = false
hdr = false
present_mode = "fifo"
adaptive = false
max_multiplier = 6
min_base_fps = 1e-05
frame_gen_gpu = ""
display_on_frame_gen_gpu = false
scaling = "off"
render_scale = 1.0
sharpness = 0.123457
fullscreen_on_hook = true

[[game]]
name = "Second"
match = ["Game.EXE", "game-bin"]
frame_gen = false
multiplier = 3
flow_scale = 0.5
performance_mode = true
hdr = true
present_mode = "mailbox"
adaptive = true
max_multiplier = 4
min_base_fps = 59.5
frame_gen_gpu = "0123456789abcdef0123456789abcdef"
display_on_frame_gen_gpu = true
scaling = "fsr1"
render_scale = 0.57
sharpness = 0.25
fullscreen_on_hook = false

[[game]]
name = "First"
match = [
    "a-long-executable-name-one.exe",
    "another-long-name-two.exe",
    "three.exe",
]
frame_gen = false
multiplier = 3
flow_scale = 0.5
performance_mode = true
hdr = true
present_mode = "?"
adaptive = true
max_multiplier = 4
min_base_fps = 240.0
frame_gen_gpu = "0123456789abcdef0123456789abcdef"
display_on_frame_gen_gpu = true
scaling = "fsr1"
render_scale = 0.57
sharpness = 0.25
fullscreen_on_hook = false

)";
    EXPECT_EQ(text, expected);
}

TEST(SaveConfig, MatchListsLongerThanSixtyCharactersTakeOneLinePerEntry) {
    // Measured on the written entries: quotes, escapes and the ", " between entries count.
    struct Case {
        std::vector<std::string> match;
        std::string lines;
    };

    // Two quotes bring 58 letters to exactly 60, which still fits one line; one more letter splits
    // the list. Two entries of 27 letters make 29 + 2 + 29 = 60. An inner quote counts as two
    // characters because it is written with a backslash, so 57 letters and a quote make 61, and 56
    // make 60.
    const std::string a58(58, 'a');
    const std::string b27(27, 'b');
    const Case cases[] = {
        {{}, "match = []\n"},
        {{a58}, "match = [\"" + a58 + "\"]\n"},
        {{a58 + "x"}, "match = [\n    \"" + a58 + "x\",\n]\n"},
        {{b27, b27}, "match = [\"" + b27 + "\", \"" + b27 + "\"]\n"},
        {{b27, b27 + "x"}, "match = [\n    \"" + b27 + "\",\n    \"" + b27 + "x\",\n]\n"},
        {{std::string(57, 'q') + "\""},
         "match = [\n    \"" + std::string(57, 'q') + "\\\"\",\n]\n"},
        {{std::string(56, 'q') + "\""}, "match = [\"" + std::string(56, 'q') + "\\\"\"]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Config config;
        config.games.push_back(Profile());
        config.games.back().name = "G";
        config.games.back().match = c.match;
        const std::string text = formatConfig(config);
        const std::string before = "[[game]]\nname = \"G\"\n";
        // The match key follows the name directly, so the end of this piece is where the list must
        // start.
        const std::size_t at = text.find(before);
        ASSERT_NE(at, std::string::npos) << text;
        // The 10 extra characters are the length of "frame_gen ". Comparing them as well shows
        // that the list ends where expected and that the next key follows without a blank line.
        EXPECT_EQ(text.substr(at + before.size(), c.lines.size() + 10), c.lines + "frame_gen ");
    }
}

TEST(SaveConfig, RoundTripKeepsEveryField) {
    Config config;
    config.hook_mode = HookMode::launch;
    config.hook_delay = 1;
    config.defaults = offDefault("Default");
    // The [defaults] block has neither a name nor a match key, so a match list set here would be
    // lost on the way. The name "Default" works because the loaded defaults compare equal with it.
    config.defaults.match.clear();
    config.games.push_back(offDefault("One"));
    config.games.push_back(Profile());
    config.games.back().name = "Two";
    config.games.push_back(offDefault("One")); // duplicate names stay
    // Strings the file must escape, and bytes beyond ASCII.
    Profile odd = offDefault("quote \" backslash \\ newline \n tab \t cr \r");
    // Quotes, backslashes and control characters have to be escaped on writing and restored on
    // reading, while the two bytes of the accented letter may pass as they are. The empty last
    // entry must stay an entry and not vanish from the list.
    odd.match = {"C:\\Games\\x.exe", "bell \x07 esc \x1b del \x7f nul-free", "caf\xC3\xA9",
                 "'single' \"double\"", ""};
    // If the backslash were written unescaped, the reader would take the first six characters for
    // an escape and return the letter A.
    odd.frame_gen_gpu = "\\u0041 not an escape";
    config.games.push_back(odd);

    test::TempDir dir;
    const std::filesystem::path file = dir / "config.toml";
    std::string error;
    ASSERT_TRUE(config.save(file, error)) << error;
    std::string readError;
    EXPECT_EQ(loadConfig(file, &readError), config);
    EXPECT_EQ(readError, "");
}

TEST(SaveConfig, TextTheReaderWouldRejectIsRefused) {
    // A match entry picked from /proc can hold any bytes; written as they are, the next read
    // would fail and every profile in the file would be lost.
    test::TempDir dir;
    const std::filesystem::path file = dir / "config.toml";
    test::writeFile(file, "hook_delay = 7\n");

    struct Case {
        std::string text;
        bool valid;
    };

    // The length 13 takes in the literal's closing NUL, so the first text holds one NUL in the
    // middle and one at its end. The two rows after it sit on the edges of the valid ranges, such
    // as U+D7FF and U+E000 on either side of the surrogates.
    const Case cases[] = {
        {std::string("nul \0 inside", 13), true},
        {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", true},
        {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true},
        {"Gam\xE9.exe", false},      // Latin-1
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xC0\x80", false},         // overlong NUL
        {"\xE0\x80\x80", false},     // overlong
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\x80", false},             // stray continuation byte
        {"end \xE2\x82", false},     // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Puts the same text in three places in turn: a profile's name, a later entry of its match
        // list, and the GPU of the defaults. A check that covers only names or only game profiles
        // fails here.
        for (int field = 0; field < 3; ++field) {
            Config config;
            config.games.push_back(Profile());
            Profile& game = config.games.back();
            game.name = "Game";
            if (field == 0)
                game.name = c.text;
            else if (field == 1)
                game.match = {"ok.exe", c.text};
            else
                config.defaults.frame_gen_gpu = c.text;
            std::string error;
            if (c.valid) {
                ASSERT_TRUE(config.save(file, error)) << error;
                EXPECT_EQ(loadConfig(file), config);
                continue;
            }
            // Written again for each refused text, because the valid rows before it have replaced
            // the file with their own saves.
            test::writeFile(file, "hook_delay = 7\n");
            EXPECT_FALSE(config.save(file, error));
            // The message names the profile that holds the text, and when the name itself is
            // broken it must still be printable. Each byte from 0x80 up is shown as one question
            // mark: Gam\xE9.exe becomes Gam?.exe, and the three bytes of the surrogate become
            // three marks.
            std::string shown = field == 0 ? c.text : field == 1 ? "Game" : "Default";
            for (char& ch : shown) {
                if (static_cast<unsigned char>(ch) >= 0x80)
                    ch = '?';
            }
            EXPECT_EQ(error, "profile \"" + shown + "\" holds text that is not valid UTF-8");
            EXPECT_EQ(test::readFile(file), "hook_delay = 7\n");
        }
    }
}

TEST(SaveConfig, FailuresGiveTheirTextAndLeaveTheOldFile) {
    test::TempDir dir;
    Config config;
    config.hook_delay = 42;
    std::string error;

    // The parent is a regular file: the temporary cannot be created.
    const std::filesystem::path parentFile = dir / "parent";
    test::writeFile(parentFile, "old");
    // A path below a regular file can be neither created nor opened, and the message names the
    // temporary, not the target.
    const std::filesystem::path underFile = parentFile / "config.toml";
    EXPECT_FALSE(config.save(underFile, error));
    EXPECT_EQ(error, "cannot write " + temporaryOf(underFile).string());
    EXPECT_EQ(test::readFile(parentFile), "old");

    // The target is a directory: the rename fails with the bare system message, and the
    // temporary, which no later save could rename either, goes.
    const std::filesystem::path dirTarget = dir / "target";
    std::filesystem::create_directory(dirTarget);
    test::writeFile(dirTarget / "inside", "kept");
    // Here the temporary is written in full and the rename is the step that fails, because a file
    // cannot replace a directory.
    EXPECT_FALSE(config.save(dirTarget, error));
    EXPECT_EQ(error, "Is a directory");
    EXPECT_EQ(test::readFile(dirTarget / "inside"), "kept");
    EXPECT_FALSE(std::filesystem::exists(temporaryOf(dirTarget)));
    // With the directory out of the way, the same path must save normally: the failed attempt may
    // leave nothing behind that blocks it.
    std::filesystem::remove_all(dirTarget);
    error.clear();
    ASSERT_TRUE(Config().save(dirTarget, error)) << error;
    EXPECT_EQ(test::readFile(dirTarget), kDefaultText);
    EXPECT_FALSE(std::filesystem::exists(temporaryOf(dirTarget)));

    // An existing configuration stays as it was when its temporary cannot be made.
    const std::filesystem::path file = dir / "config.toml";
    test::writeFile(file, "hook_delay = 7\n");
    // A directory that is not empty can be removed neither by unlink nor by rmdir, so save cannot
    // clear the name before creating its temporary.
    std::filesystem::create_directory(temporaryOf(file));
    test::writeFile(temporaryOf(file) / "blocker", "");
    EXPECT_FALSE(config.save(file, error));
    EXPECT_EQ(error, "cannot write " + temporaryOf(file).string());
    EXPECT_EQ(test::readFile(file), "hook_delay = 7\n");
}

// A save killed between creating its temporary and the rename leaves the temporary behind; the
// next save removes those of processes that no longer run and leaves everything else.
TEST(SaveConfig, RemovesTemporariesOfSavesThatNoLongerRun) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "config.toml";
    // Gives a process id that has just been in use. The child has to be reaped by waitpid as well,
    // because until then it is a zombie and its id still counts as existing.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    // The parent of the test process stands for another program that is still running and may be
    // in the middle of its own save.
    const std::string live = std::to_string(::getppid());
    // Names that must not be taken for a dead save's temporary: one of a running process, one with
    // a sign before the number, one with text after it, one beside another file, and one without a
    // number. A loose number parser would accept the second or the third.
    const std::vector<std::string> kept = {
        "config.toml.tmp" + live, "config.toml.tmp+" + dead, "config.toml.tmp" + dead + ".bak",
        "other.toml.tmp" + dead,  "config.toml.tmp",
    };
    test::writeFile(dir / ("config.toml.tmp" + dead), "half a file");
    for (const std::string& name : kept)
        test::writeFile(dir / name, "keep");
    std::string error;
    ASSERT_TRUE(Config().save(file, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(dir / ("config.toml.tmp" + dead)));
    for (const std::string& name : kept)
        EXPECT_EQ(test::readFile(dir / name), "keep") << name;
    EXPECT_EQ(test::readFile(file), kDefaultText);
}

TEST(SaveConfig, FullDiskGivesWriteFailedAndLeavesTheOldFile) {
    // A tiny tmpfs in a private mount namespace, in a child so the test's own mounts stay.
    test::TempDir dir;
    const std::filesystem::path mountPoint = dir / "small";
    std::filesystem::create_directory(mountPoint);
    const std::filesystem::path file = mountPoint / "config.toml";
    Config config;
    // A block of offDefault takes at least 388 bytes, so 200 of them need over 77 000, more than
    // the 65 536 bytes of the tmpfs.
    for (int i = 0; i < 200; ++i)
        config.games.push_back(offDefault("Game " + std::to_string(i)));

    // The child reports through its exit code, since a failed assertion in it would not reach the
    // parent's results. _exit also skips destructors, so the child's copy of dir does not clean up
    // the directory the parent still uses.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!test::mountPrivateTmpfs(mountPoint, "size=64k"))
            ::_exit(2);
        test::writeFile(file, "hook_delay = 7\n");
        std::string error;
        if (config.save(file, error))
            ::_exit(3);
        // Must be worked out in the child, whose id is part of the name save used.
        if (error != "write failed for " + temporaryOf(file).string())
            ::_exit(4);
        if (test::readFile(file) != "hook_delay = 7\n")
            ::_exit(5);
        // After a failed write the temporary stays, unlike after a failed rename.
        if (!std::filesystem::is_regular_file(temporaryOf(file)))
            ::_exit(6);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this comes before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 mount, 3 saved, 4 text, 5 old file, 6 no temporary";
}

TEST(SaveConfig, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "config.toml";
    const std::filesystem::path victim = dir / "victim";
    test::writeFile(victim, "precious");
    // The name can be known beforehand. Opening it plainly would write the configuration into
    // victim, and renaming the link would turn config.toml into a link to it; the checks below
    // rule out both.
    std::filesystem::create_symlink(victim, temporaryOf(file));

    std::string error;
    ASSERT_TRUE(Config().save(file, error)) << error;
    EXPECT_EQ(test::readFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(test::readFile(file), kDefaultText);
}

TEST(SaveConfig, KeepsTheFilesModeAndMakesNewFilesPrivate) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "config.toml";
    std::string error;
    ASSERT_TRUE(Config().save(file, error)) << error;

    struct stat info {};

    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The rename puts a new file in place of the old one, so 0640 survives only if save carries
    // the mode over; otherwise the file would fall back to 0600.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(Config().save(file, error)) << error;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(SaveConfig, AReaderNeverSeesAPartialFile) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "config.toml";
    // Delays of 5 and 50 both differ from the default 10, so a read that falls back to default
    // values matches neither configuration and counts as bad. The sizes differ widely so that a
    // mix of old and new text would show.
    Config small;
    small.hook_delay = 5;
    Config large;
    large.hook_delay = 50;
    for (int i = 0; i < 40; ++i)
        large.games.push_back(offDefault("Game " + std::to_string(i)));
    std::string error;
    // Puts a whole file in place before the threads start, so a missing file cannot be mistaken
    // for a broken save.
    ASSERT_TRUE(small.save(file, error)) << error;

    // The one variable both threads touch while the writer runs. writerError belongs to the writer
    // until join, which makes reading it afterwards sound.
    std::atomic<bool> done{false};
    std::string writerError;
    std::thread writer([&] {
        for (int i = 0; i < 200 && writerError.empty(); ++i) {
            // Even rounds write the large file and odd ones the small. A failure without a message
            // gets a text of its own, because the empty string is what tells the loop and the
            // final check that all went well.
            if (!(i % 2 == 0 ? large : small).save(file, writerError) && writerError.empty())
                writerError = "save failed without text";
        }
        done = true;
    });
    int reads = 0;
    int bad = 0;
    // The second condition ensures one read even if the writer finishes first, so the test cannot
    // pass without having looked.
    while (!done || reads == 0) {
        std::string readError;
        const Config read = loadConfig(file, &readError);
        // Bad reads are counted rather than asserted: leaving the test early would destroy a
        // thread that is still joinable, and that ends the whole process.
        if (!readError.empty() || !(read == small || read == large))
            ++bad;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(writerError, "");
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

} // namespace
} // namespace corvane

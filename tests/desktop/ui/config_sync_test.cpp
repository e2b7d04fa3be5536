// The window's configuration against its file on a fake clock: a file another program is still
// writing is left alone until it has settled, a reload that removes profiles says so, and the
// save at exit waits for a file still being written and reports what it could not write.

#include "control/config.h"
#include "desktop/ui/config_sync.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::ui {
namespace {

constexpr std::int64_t kMs = 1'000'000;

class ConfigSyncTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(file().parent_path()); }

    std::filesystem::path file() const { return home.configFile(); }

    // The window's side: what a reload or merge showed, and the notices.
    ConfigSync::Hooks hooks() {
        return {
            .show =
                [this](Config loaded) {
                    config = std::move(loaded);
                    ++shown;
                },
            .notice = [this](const std::string& text, bool) { notice = text; },
            .wait =
                [this](std::int64_t ns) {
                    nowMs += ns / kMs;
                    ++waits;
                    if (duringWait)
                        duringWait(waits);
                },
        };
    }

    // Ticks through ms milliseconds of the fake clock in steps of stepMs.
    void run(ConfigSync& sync, int ms, int stepMs = 50) {
        for (int t = 0; t < ms; t += stepMs) {
            nowMs += stepMs;
            sync.tick();
        }
    }

    test::ScopedHome home;
    Config config;
    int shown = 0;
    std::string notice;
    // The exit save's pauses: how many so far, and what another program does during each.
    int waits = 0;
    std::function<void(int wait)> duringWait;
    std::int64_t nowMs = 1'000'000;
    Clock clock = [this] { return nowMs * kMs; };
};

Config withGames(const std::vector<std::string>& names) {
    Config config;
    for (const std::string& name : names) {
        Profile game;
        game.name = name;
        config.games.push_back(game);
    }
    return config;
}

// An editor rewriting the file in place passes through an empty and a half-written file. Each
// stage seen at one look only is not taken; the finished file is, once two looks 250 ms apart
// saw it.
TEST_F(ConfigSyncTest, AFileCaughtHalfWrittenIsNotTaken) {
    test::writeFile(file(), formatConfig(withGames({"Alpha", "Beta"})));
    ConfigSync sync(config, clock, hooks());
    sync.load();
    ASSERT_EQ(config.games.size(), 2u);

    const std::string full = formatConfig(withGames({"Alpha", "Beta", "Gamma"}));
    test::writeFile(file(), "");
    run(sync, 1000); // the regular look sees the empty file
    EXPECT_EQ(sync.nextDueNs(), (nowMs + 250) * kMs) << "the second look is due";
    test::writeFile(file(), full.substr(0, full.size() / 2));
    run(sync, 250); // the second look sees another stamp: still changing
    test::writeFile(file(), full);
    run(sync, 250); // seen once
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(config.games.size(), 2u);
    run(sync, 200);
    EXPECT_EQ(shown, 0);
    run(sync, 50); // and again, 250 ms later
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(config, withGames({"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(notice, "");
    EXPECT_EQ(sync.error, "");
}

// An edit waiting for its autosave while the file is being written: the save waits until the
// file has settled and then merges onto what it settled to, never onto the empty stage.
TEST_F(ConfigSyncTest, AnAutosaveWaitsForAFileBeingWritten) {
    test::writeFile(file(), formatConfig(withGames({"Alpha", "Beta"})));
    ConfigSync sync(config, clock, hooks());
    sync.load();
    config.hook_delay = 4;
    sync.markDirty();
    test::writeFile(file(), "");
    run(sync, 400);
    EXPECT_TRUE(sync.dirty) << "saved over a file still being written";
    test::writeFile(file(), formatConfig(withGames({"Alpha", "Beta", "Gamma"})));
    run(sync, 600);
    EXPECT_FALSE(sync.dirty);
    Config expected = withGames({"Alpha", "Beta", "Gamma"});
    expected.hook_delay = 4;
    EXPECT_EQ(loadConfig(file()), expected);
    EXPECT_EQ(config, expected);
    EXPECT_TRUE(sync.saved);
}

// A settled file with fewer profiles is taken (it may be what the user meant), and the status
// bar says which went.
TEST_F(ConfigSyncTest, AReloadThatRemovesProfilesSaysSo) {
    test::writeFile(file(), formatConfig(withGames({"Alpha", "Beta", "Gamma"})));
    ConfigSync sync(config, clock, hooks());
    sync.load();
    test::writeFile(file(), formatConfig(withGames({"Beta"})));
    run(sync, 1250);
    EXPECT_EQ(config, withGames({"Beta"}));
    EXPECT_EQ(notice, "The config file changed outside the window: 2 profiles removed "
                      "(Alpha, Gamma).");

    test::writeFile(file(), "");
    run(sync, 1250);
    EXPECT_TRUE(config.games.empty());
    EXPECT_EQ(notice, "The config file changed outside the window: 1 profile removed (Beta).");
}

// The last save fails: false with the status bar's text. An edit whose autosave failed earlier
// is tried once more at exit, and a clean configuration has nothing to write.
TEST_F(ConfigSyncTest, TheSaveAtExitReportsWhatItCouldNotWrite) {
    test::writeFile(file(), "hook_delay = [\n");
    const std::filesystem::path copy = file().string() + ".bak";
    std::filesystem::create_directories(copy / "inside");
    ConfigSync sync(config, clock, hooks());
    sync.load();
    std::string failure;
    EXPECT_TRUE(sync.saveAtExit(failure)) << "nothing to save";

    config.hook_delay = 3;
    sync.markDirty();
    run(sync, 400);
    EXPECT_FALSE(sync.saved);
    EXPECT_FALSE(sync.dirty);
    EXPECT_FALSE(sync.saveAtExit(failure));
    EXPECT_EQ(failure, "Save failed: cannot write " + copy.string());
    EXPECT_EQ(test::readFile(file()), "hook_delay = [\n");

    std::filesystem::remove_all(copy);
    failure.clear();
    EXPECT_TRUE(sync.saveAtExit(failure)) << failure;
    EXPECT_EQ(loadConfig(file()).hook_delay, 3);
    EXPECT_EQ(test::readFile(copy), "hook_delay = [\n");
}

// Another program rewrites the file in place while the window ends with an edit not saved: the
// exit save waits for the file to settle and merges onto what it settled to.
TEST_F(ConfigSyncTest, TheSaveAtExitMergesOntoAFileOnceItSettles) {
    test::writeFile(file(), formatConfig(withGames({"Alpha", "Beta"})));
    ConfigSync sync(config, clock, hooks());
    sync.load();
    config.hook_delay = 4;
    sync.markDirty();
    const std::string full = formatConfig(withGames({"Alpha", "Beta", "Gamma"}));
    test::writeFile(file(), "");
    duringWait = [&](int wait) {
        if (wait == 1)
            test::writeFile(file(), full.substr(0, full.size() / 2));
        if (wait == 2)
            test::writeFile(file(), full);
    };
    std::string message;
    EXPECT_TRUE(sync.saveAtExit(message)) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(waits, 3) << "the third look is the first to see the same file twice";
    Config expected = withGames({"Alpha", "Beta", "Gamma"});
    expected.hook_delay = 4;
    EXPECT_EQ(loadConfig(file()), expected);
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".bak"));
}

// A file that is still changing after every look: it is no base for a merge (this stage lacks
// Beta, which a merge would take for deleted). The window's settings are written, the file as
// the other program has it is kept as the copy, where that program's last write lands too, and
// the message says where it went.
TEST_F(ConfigSyncTest, TheSaveAtExitKeepsAFileThatNeverSettles) {
    test::writeFile(file(), formatConfig(withGames({"Alpha", "Beta"})));
    ConfigSync sync(config, clock, hooks());
    sync.load();
    config.hook_delay = 4;
    sync.markDirty();
    const int writer = ::open(file().c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const auto writeStage = [&](const std::string& text) {
        ASSERT_EQ(::ftruncate(writer, 0), 0);
        ASSERT_EQ(::pwrite(writer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    };
    // Each stage one byte longer, so each is a new stamp however coarse the file times are.
    const auto stage = [](int n) {
        return formatConfig(withGames({"Alpha"})) + "#" + std::string(n, '-') + "\n";
    };
    writeStage(stage(0));
    duringWait = [&](int wait) { writeStage(stage(wait)); };
    std::string message;
    EXPECT_TRUE(sync.saveAtExit(message)) << message;
    const std::string copy = file().string() + ".bak";
    EXPECT_EQ(message,
              "another program was still writing the config file; its text is kept at " + copy);
    EXPECT_EQ(waits, 8);
    Config expected = withGames({"Alpha", "Beta"});
    expected.hook_delay = 4;
    EXPECT_EQ(loadConfig(file()), expected);
    EXPECT_EQ(test::readFile(copy), stage(8));
    writeStage("finished = true\n");
    EXPECT_EQ(test::readFile(copy), "finished = true\n");
    EXPECT_EQ(loadConfig(file()), expected);
    ::close(writer);
}

} // namespace
} // namespace corvane::ui

// The application object's rules without a window and without the interface library: a fake
// clock drives autosave, the countdown, the refresh of the hooked games and the hook itself.

#include "control/hook.h"
#include "desktop/shell/x11_window.h"
#include "desktop/ui/app.h"
#include "desktop/ui/page_text.h"
#include "tests/control/runtime_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui {
namespace {

using test::ChildProcess;
using test::ScopedEnv;
using test::ScopedHome;

// Turns the fixture's milliseconds into the nanoseconds App works in, so 400 ms is 400,000,000.
constexpr std::int64_t kMs = 1'000'000;

// Everything App reaches at construction is private to the test: no Vulkan driver (the GPU
// scan fails fast), no session bus, no X display (the probe's X11 fallback fails).
class AppTest : public test::RuntimeDirTest {
protected:
    // App reads the configuration when it is constructed, so a file must not be there yet; the
    // directory is made because some tests write their own file into it before calling makeApp.
    void SetUp() override {
        test::RuntimeDirTest::SetUp();
        std::filesystem::remove(configFile());
        std::filesystem::create_directories(configFile().parent_path());
    }

    // The clock captures the fixture and reads nowMs at each call, so a test moves App's time just
    // by changing that field. The App must not outlive the fixture, which holds because tests keep
    // it in a local variable.
    std::unique_ptr<App> makeApp() {
        return std::make_unique<App>(nullptr, [this] { return nowMs * kMs; });
    }

    std::filesystem::path configFile() const { return home.configFile(); }

    // Plays the part of the layer inside a process: a file named after the pid in the runtime
    // directory makes that process hookable. Write it before makeApp when the test needs the game
    // in the first list.
    void writeStatusFile(int pid, const std::string& process, bool active) {
        test::writeFile(dir / (std::to_string(pid) + ".status"),
                        "process=" + process + "\nactive=" + (active ? "1" : "0") + "\n");
    }

    // Starts well above zero, so times taken back from it, such as nowMs - 600, stay positive.
    std::int64_t nowMs = 1'000'000; // the fake clock, in milliseconds
    ScopedHome home;
    ScopedEnv noDisplay{"DISPLAY", std::nullopt};
    ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"};
    ScopedEnv noDriver{"VK_DRIVER_FILES", "/nonexistent/corvane-test-icd.json"};
    // Vulkan loaders may read either this variable or VK_DRIVER_FILES, so both point at the same
    // absent manifest and no installed driver is picked up.
    ScopedEnv noIcd{"VK_ICD_FILENAMES", "/nonexistent/corvane-test-icd.json"};
};

// The comparison must be a strict order to be usable for sorting, so equal entries give false. The
// pids are 1 and 2 in every case, and the last case still expects false, so a lower pid does not
// break a tie.
TEST(HookStatusLess, ActiveFirstThenProcessBytes) {
    struct Case {
        bool activeA;
        const char* processA;
        bool activeB;
        const char* processB;
        bool less;
    };

    const Case cases[] = {
        {true, "zeta", false, "alpha", true},
        {false, "alpha", true, "zeta", false},
        {false, "alpha", false, "beta", true},
        {false, "Zeta", false, "alpha", true},  // plain bytes: upper case sorts first
        {true, "game", true, "game.exe", true}, // a prefix comes first
        {true, "game", true, "game", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.processA) + " / " + c.processB);
        const HookStatus a{.pid = 1, .process = c.processA, .active = c.activeA};
        const HookStatus b{.pid = 2, .process = c.processB, .active = c.activeB};
        EXPECT_EQ(hookStatusLess(a, b), c.less);
    }
}

TEST_F(AppTest, ConstructionReadsEverythingAndReportsOnlyTheGpuScan) {
    const std::unique_ptr<App> app = makeApp();
    EXPECT_EQ(app->page, 0);
    EXPECT_EQ(app->homeProfile, "auto");
    EXPECT_TRUE(app->sync.error.empty()) << app->sync.error;
    EXPECT_FALSE(app->sync.dirty);
    EXPECT_TRUE(app->gpus.empty());
    EXPECT_FALSE(app->gpuError.empty());
    EXPECT_FALSE(app->bus.connected());
    ASSERT_NE(app->kwin, nullptr);
    EXPECT_STREQ(app->nameBuf, "Default");
    EXPECT_EQ(app->gamesRefreshedAt, nowMs * kMs);
    EXPECT_FALSE(std::filesystem::exists(configFile())); // a clean start writes nothing
}

// One table of timed steps: each acts at a fake time and checks what it names.
enum class Act {
    tick,
    edit,
    orb,
    hookSelf,      // the window belongs to this program
    hookFocusFlag, // the program's own window has the focus
    hookUnhooked,  // a live process without a status file
    hookGame,      // a live process with a status file
    hookPidZero,
};

// The optional fields left empty, and a null status, are not checked, so a step states just what
// matters to it. Times count from the start of the case, not from the step before.
struct Step {
    std::int64_t atMs;
    Act act;
    std::optional<bool> fileExists{};   // the configuration file after the step
    const char* status = nullptr;       // App::status starts with this
    std::optional<bool> isError{};      // App::statusIsError
    std::optional<int> countdown{};     // App::countdown
    std::optional<bool> probePending{}; // App::probePending
    std::optional<bool> refreshed{};    // the list was read in this step
};

// hookDelay goes into the configuration before the first step. A case needs at least one step,
// since the loop looks at steps.front() afterwards.
struct TickCase {
    const char* name;
    int hookDelay;
    std::vector<Step> steps;
};

// Covers the timing limits from both sides. Autosave counts from the last edit and includes its
// limit: edits at 0 and 300 ms are saved at 700, not at 400 or 699. A refresh needs an age above
// 1000 ms: after construction at 0 it happens at 1001, and then not at 2001, when the list is
// exactly 1000 ms old.
TEST_F(AppTest, TickRules) {
    const char* countdown3 = "Click your game window now. Hooking the focused window in 3 s...";
    const char* countdown2 = "Click your game window now. Hooking the focused window in 2 s...";
    const char* countdown1 = "Click your game window now. Hooking the focused window in 1 s...";
    const char* noWindow = "Couldn't find the focused window: ";
    const char* itself = "Corvane itself had focus: click the game window during the countdown.";
    const TickCase cases[] = {
        {"two edits 300 ms apart save once, 400 ms after the second",
         10,
         {
             {0, Act::edit},
             {300, Act::edit},
             {400, Act::tick, false},
             {699, Act::tick, false},
             {700, Act::tick, true},
         }},
        {"a countdown of 3 steps down once a second, then probes",
         3,
         {
             {0, Act::orb, {}, countdown3, false, 3, false},
             {999, Act::tick, {}, countdown3, {}, 3},
             {1000, Act::tick, {}, countdown2, false, 2},
             {2000, Act::tick, {}, countdown1, false, 1},
             // No display: the X11 fallback answers in the frame that starts the probe.
             {3000, Act::tick, {}, noWindow, true, 0, false},
         }},
        {"a hook delay of 0 starts a 1-second countdown",
         0,
         {
             {0, Act::orb, {}, countdown1, false, 1},
             {1000, Act::tick, {}, noWindow, true, 0, false},
         }},
        {"the orb during the countdown cancels it and no probe starts",
         5,
         {
             {0, Act::orb, {}, nullptr, {}, 5},
             {500, Act::orb, {}, "Cancelled.", false, 0},
             {5000, Act::tick, {}, "Cancelled.", false, 0, false},
         }},
        {"the list is read again only when older than 1 s",
         10,
         {
             {1000, Act::tick, {}, nullptr, {}, {}, {}, false},
             {1001, Act::tick, {}, nullptr, {}, {}, {}, true},
             {2001, Act::tick, {}, nullptr, {}, {}, {}, false},
         }},
        {"the program's own pid never leads to a command",
         10,
         {
             {0, Act::hookSelf, {}, itself, true},
         }},
        {"the program's own focused window never leads to a command",
         10,
         {
             {0, Act::hookFocusFlag, {}, itself, true},
         }},
        {"a process without the layer is named by its class when the title is empty",
         10,
         {
             {0, Act::hookUnhooked, {}, "\"steam_app_7\" (PID ", true},
         }},
        {"pid 0 cannot be hooked",
         10,
         {
             {0, Act::hookPidZero, {}, "\"Game\" (PID 0) can't be hooked", true},
         }},
        {"after a hook the list is read again about 400 ms later",
         10,
         {
             {0, Act::hookGame, {}, "Hooked \"Game\" (testgame, PID ", false},
             {399, Act::tick, {}, nullptr, {}, {}, {}, false},
             {401, Act::tick, {}, nullptr, {}, {}, {}, true},
         }},
    };

    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case saves a file; removing it keeps that result, and its changed hook delay,
        // out of the cases that follow.
        std::filesystem::remove(configFile());
        const std::int64_t start = nowMs;
        // Both children are real running processes so that their pids are live. Only game gets a
        // status file; other stands for a program without the layer.
        ChildProcess game({"sleep", "600"});
        writeStatusFile(game.pid(), "testgame", false);
        ChildProcess other({"sleep", "600"});
        // Declared before app, so it is destroyed after it and a pointer held by app cannot
        // dangle. It is attached just for the hookFocusFlag step.
        X11Window ownWindow;
        ownWindow.focused = true;
        const std::unique_ptr<App> app = makeApp();
        app->config.hook_delay = c.hookDelay;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.atMs);
            // Set from the case's start rather than added up, so inserting a step does not shift
            // the later ones.
            nowMs = start + step.atMs;
            // Taken before the action so that a changed time stamp shows whether this very step
            // read the list again.
            const std::int64_t refreshedBefore = app->gamesRefreshedAt;
            switch (step.act) {
            case Act::tick:
                app->tick();
                break;
            case Act::edit:
                // The value itself is not checked here; markConfigDirty is what starts the
                // autosave delay, and calling it again starts the delay anew.
                app->config.hook_delay = 7;
                app->markConfigDirty();
                break;
            case Act::orb:
                app->pressOrb();
                break;
            case Act::hookSelf:
                app->hookFocusedGame({.pid = ::getpid(), .title = "Corvane", .method = "x11"});
                break;
            case Act::hookFocusFlag:
                // Our own window has the focus, whatever window the probe reports.
                app->window = &ownWindow;
                // The pid is that of a hookable game, so a refusal can come only from the focused
                // flag of the program's own window.
                app->hookFocusedGame({.pid = game.pid(), .title = "Game"});
                app->window = nullptr;
                break;
            case Act::hookUnhooked:
                // Leaves the title empty, so the message has to fall back to the window class.
                app->hookFocusedGame({.pid = other.pid(), .wmClass = "steam_app_7"});
                break;
            case Act::hookPidZero:
                app->hookFocusedGame({.pid = 0, .title = "Game"});
                break;
            case Act::hookGame:
                app->hookFocusedGame({.pid = game.pid(), .title = "Game", .method = "x11"});
                break;
            }
            if (step.fileExists) {
                EXPECT_EQ(std::filesystem::exists(configFile()), *step.fileExists);
            }
            if (step.status != nullptr) {
                // Compares just the beginning, because the real messages go on with a pid or a
                // reason that differs between runs.
                EXPECT_EQ(app->status.rfind(step.status, 0), 0u) << app->status;
            }
            if (step.isError) {
                EXPECT_EQ(app->statusIsError, *step.isError);
            }
            if (step.countdown) {
                EXPECT_EQ(app->countdown, *step.countdown);
            }
            if (step.probePending) {
                EXPECT_EQ(app->probePending, *step.probePending);
            }
            if (step.refreshed) {
                EXPECT_EQ(app->gamesRefreshedAt != refreshedBefore, *step.refreshed);
            }
        }
        // Looks at the first step alone, so a case that hooks a game must start with hookGame; a
        // later one would land in the other branch, which demands that no command was written.
        // There, the refused hooks and the plain timing cases are checked alike.
        if (c.steps.front().act == Act::hookGame) {
            const std::string command = test::readFile(commandPath(game.pid()));
            EXPECT_NE(command.find("active=1"), std::string::npos) << command;
            // No case picks a profile, so the command carries the initial Home choice.
            EXPECT_NE(command.find("profile=auto"), std::string::npos) << command;
        } else {
            EXPECT_FALSE(std::filesystem::exists(commandPath(game.pid())));
            EXPECT_FALSE(std::filesystem::exists(commandPath(other.pid())));
        }
        // Puts 100 s between cases, so each new App starts at a time later than any step before
        // it.
        nowMs += 100'000;
    }
}

// Fields other than name and match keep their defaults, so comparing a whole Profile with a fresh
// one from here shows whether anything else was changed.
Profile gameProfile(const std::string& name, std::vector<std::string> match) {
    Profile profile;
    profile.name = name;
    profile.match = std::move(match);
    return profile;
}

// The main loop draws a frame at App's next due time instead of waiting for its idle time-out:
// at that time tick must have the work to do, and not a moment before.
TEST_F(AppTest, NextDueTimeIsWhenTickHasWork) {
    std::int64_t now = 5'000'000'000;
    App app(nullptr, [&] { return now; });
    const auto tickAt = [&](std::int64_t at) {
        now = at;
        app.tick();
    };

    // On Home: the next read of the Running games list, also when a hook moved it closer.
    for (const std::int64_t back : {std::int64_t{0}, kGamesRefreshAfterHookNs}) {
        SCOPED_TRACE(back);
        app.gamesRefreshedAt = now - back;
        const std::int64_t read = app.gamesRefreshedAt;
        const std::int64_t due = app.nextDueNs();
        EXPECT_EQ(due, read + kGamesRefreshNs + 1);
        tickAt(due - 1);
        EXPECT_EQ(app.gamesRefreshedAt, read);
        tickAt(due);
        EXPECT_EQ(app.gamesRefreshedAt, due);
    }

    // Elsewhere the list is not shown, and nothing else is due.
    app.page = static_cast<int>(Page::games);
    EXPECT_EQ(app.nextDueNs(), kNoDueTime);

    app.markConfigDirty();
    const std::int64_t save = app.nextDueNs();
    EXPECT_EQ(save, now + kAutosaveDelayNs);
    tickAt(save - 1);
    EXPECT_TRUE(app.sync.dirty);
    tickAt(save);
    EXPECT_FALSE(app.sync.dirty);

    app.config.hook_delay = 3;
    app.pressOrb();
    const std::int64_t step = app.nextDueNs();
    EXPECT_EQ(step, now + kCountdownStepNs);
    tickAt(step - 1);
    EXPECT_EQ(app.countdown, 3);
    tickAt(step);
    EXPECT_EQ(app.countdown, 2);
    EXPECT_EQ(app.nextDueNs(), now + kCountdownStepNs);
}

TEST_F(AppTest, EditorAppliesOnlyTheEditedFieldByItsRules) {
    const std::vector<std::string> eldenExes = {"eldenring.exe", "start_protected_game.exe"};

    struct Case {
        const char* name;
        ProfileField field;
        const char* buffer;
        const char* wantName;
        std::vector<std::string> wantMatch;
        bool dirty;
        const char* notice; // the status bar's notice, "" for none
        const char* shown;  // the field afterwards
    };

    const char* const refusedDefault =
        "\"Default\" is the name of the profile for all games; choose another name.";
    const Case cases[] = {
        {"a new name loses the spaces around it", ProfileField::name, "  Elden Ring  ",
         "Elden Ring", eldenExes, true, "", "Elden Ring"},
        {"Default is refused and the name put back", ProfileField::name, "Default", "Elden",
         eldenExes, false, refusedDefault, "Elden"},
        {"an empty name is refused", ProfileField::name, "", "Elden", eldenExes, false,
         "A game profile needs a name.", "Elden"},
        {"spaces only are refused", ProfileField::name, "   ", "Elden", eldenExes, false,
         "A game profile needs a name.", "Elden"},
        {"another profile's name is refused", ProfileField::name, "Hades", "Elden", eldenExes,
         false, "A game profile named \"Hades\" exists already.", "Elden"},
        {"its own name with a space is no change", ProfileField::name, "Elden ", "Elden", eldenExes,
         false, "", "Elden"},
        {"pieces are trimmed, empty ones dropped, order kept",
         ProfileField::executables,
         " a.exe ,b ,, c.exe,",
         "Elden",
         {"a.exe", "b", "c.exe"},
         true,
         "",
         "a.exe, b, c.exe"},
        {"an empty list empties the match entries",
         ProfileField::executables,
         "",
         "Elden",
         {},
         true,
         "",
         ""},
        {"Enter on the text as loaded changes nothing", ProfileField::executables,
         "eldenring.exe, start_protected_game.exe", "Elden", eldenExes, false, "",
         "eldenring.exe, start_protected_game.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<App> app = makeApp();
        app->config.games = {gameProfile("Elden", eldenExes), gameProfile("Hades", {"hades.exe"})};
        app->gamesSelection = 1;
        app->loadProfileEditor();
        EXPECT_STREQ(app->exesBuf, "eldenring.exe, start_protected_game.exe");
        char* buffer = c.field == ProfileField::name ? app->nameBuf : app->exesBuf;
        std::snprintf(buffer,
                      c.field == ProfileField::name ? sizeof app->nameBuf : sizeof app->exesBuf,
                      "%s", c.buffer);
        app->applyProfileEdits(c.field);
        EXPECT_EQ(app->config.games[0].name, c.wantName);
        EXPECT_EQ(app->config.games[0].match, c.wantMatch);
        EXPECT_EQ(app->config.games[1], gameProfile("Hades", {"hades.exe"}));
        EXPECT_EQ(app->sync.dirty, c.dirty);
        EXPECT_EQ(app->notice, c.notice);
        EXPECT_EQ(app->statusBarText().text, c.notice);
        EXPECT_STREQ(buffer, c.shown);
    }
}

TEST_F(AppTest, EditorBuffersShowLongTextsCutWithoutCuttingTheProfile) {
    const std::unique_ptr<App> app = makeApp();
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string longName(200, 'n');
    std::vector<std::string> manyExes;
    for (int i = 0; i < 60; ++i)
        manyExes.push_back("game-number-" + std::to_string(i) + ".exe");
    app->config.games = {gameProfile(longName, manyExes)};
    app->gamesSelection = 1;
    app->loadProfileEditor();
    EXPECT_EQ(std::string(app->nameBuf), longName.substr(0, 124) + ellipsis);
    const std::string exes = app->exesBuf;
    EXPECT_LE(exes.size(), 511u);
    EXPECT_EQ(exes.substr(exes.size() - 3), ellipsis);

    // Applying a field as shown (Enter without typing) keeps both whole.
    app->applyProfileEdits(ProfileField::name);
    app->applyProfileEdits(ProfileField::executables);
    EXPECT_EQ(app->config.games[0].name, longName);
    EXPECT_EQ(app->config.games[0].match, manyExes);
    EXPECT_FALSE(app->sync.dirty);

    // Applying the executables must not write the cut name back, and the other way round.
    std::snprintf(app->exesBuf, sizeof app->exesBuf, "%s", "one.exe");
    app->applyProfileEdits(ProfileField::executables);
    EXPECT_EQ(app->config.games[0].name, longName);
    app->config.games[0].match = manyExes;
    std::snprintf(app->nameBuf, sizeof app->nameBuf, "%s", "Short");
    app->applyProfileEdits(ProfileField::name);
    EXPECT_EQ(app->config.games[0].name, "Short");
    EXPECT_EQ(app->config.games[0].match, manyExes);

    // Selections outside the game profiles show Default and apply nothing.
    for (int selection : {0, -1, 2}) {
        app->gamesSelection = selection;
        app->loadProfileEditor();
        EXPECT_STREQ(app->nameBuf, "Default");
        app->sync.dirty = false;
        std::snprintf(app->nameBuf, sizeof app->nameBuf, "%s", "Other");
        app->applyProfileEdits(ProfileField::name);
        EXPECT_FALSE(app->sync.dirty);
    }
}

TEST_F(AppTest, FullscreenOnHookFollowsTheChosenProfile) {
    Profile scaled = gameProfile("Scaled", {"game.exe"});
    scaled.scaling = ScalingMode::fsr1;
    Profile noFullscreen = gameProfile("Windowed", {"other.exe"});
    noFullscreen.scaling = ScalingMode::fsr1;
    noFullscreen.fullscreen_on_hook = false;
    // A game profile may be named like the automatic choice.
    Profile namedAuto = gameProfile("auto", {});
    namedAuto.scaling = ScalingMode::fsr1;

    struct Case {
        const char* name;
        const char* homeProfile;
        bool homeAuto;
        const char* process;
        bool fullscreen;
    };

    const Case cases[] = {
        {"Default as the Home choice goes on to the executable match", "Default", false, "GAME.EXE",
         true},
        {"auto with a match", "auto", true, "game.exe", true},
        {"a named profile wins over the match", "Windowed", false, "game.exe", false},
        {"a removed profile name goes on to the match", "Gone", false, "game.exe", true},
        {"no match: the Default profile, scaling off", "auto", true, "unknown", false},
        {"a match without fullscreen on hook", "auto", true, "other.exe", false},
        {"the game profile named auto, chosen by its entry", "auto", false, "unknown", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<App> app = makeApp();
        app->config.games = {noFullscreen, scaled, namedAuto};
        app->homeProfile = c.homeProfile;
        app->homeAuto = c.homeAuto;
        app->applyFullscreenOnHook(4242, c.process, true);
        EXPECT_EQ(app->fullscreenedPids.count(4242), c.fullscreen ? 1u : 0u);
        // Unhooking another pid (the hooked child of the window's process) keeps it.
        app->applyFullscreenOnHook(4343, c.process, false);
        EXPECT_EQ(app->fullscreenedPids.count(4242), c.fullscreen ? 1u : 0u);
        app->applyFullscreenOnHook(4242, c.process, false);
        EXPECT_TRUE(app->fullscreenedPids.empty());
    }
}

TEST_F(AppTest, AProfileNamedAutoIsHookedByItsName) {
    ChildProcess game({"sleep", "600"});
    writeStatusFile(game.pid(), "testgame", false);
    const std::unique_ptr<App> app = makeApp();
    app->homeProfile = "auto";
    app->homeAuto = false;
    app->hookFocusedGame({.pid = game.pid(), .title = "Game", .method = "x11"});
    EXPECT_NE(app->status.find("with profile auto."), std::string::npos) << app->status;
    app->homeAuto = true;
    app->hookFocusedGame({.pid = game.pid(), .title = "Game", .method = "x11"});
    EXPECT_NE(app->status.find("with profile Auto."), std::string::npos) << app->status;
}

TEST_F(AppTest, ASuccessClearsTheErrorOfTheSameActionOnly) {
    const std::unique_ptr<App> app = makeApp();
    app->finishLayerAction(false, "cannot write /m.json", "Installed.");
    EXPECT_EQ(app->status, "cannot write /m.json");
    EXPECT_TRUE(app->statusIsError);
    EXPECT_EQ(app->layerResult, "cannot write /m.json");
    EXPECT_TRUE(app->layerResultIsError);
    app->finishLayerAction(true, "", "Installed.");
    EXPECT_EQ(app->status, "");
    EXPECT_EQ(app->layerResult, "Installed.");
    EXPECT_FALSE(app->layerResultIsError);

    // Another action's error stays.
    app->setStatus("Could not send the hook command.", true, StatusTopic::hook);
    app->finishLayerAction(true, "", "Uninstalled.");
    EXPECT_EQ(app->status, "Could not send the hook command.");
}

TEST_F(AppTest, FailedLoadKeepsACopyBeforeTheFirstSave) {
    const std::string unreadable = "hook_delay = [ this is not toml\n[[game]]\nname = \"Mine\"\n";
    test::writeFile(configFile(), unreadable);
    const std::filesystem::path backup = configFile().string() + ".bak";
    test::writeFile(backup, "an older copy\n");
    const std::unique_ptr<App> app = makeApp();
    EXPECT_EQ(app->sync.error.rfind("Could not read the config file, defaults are shown: ", 0), 0u);
    // The status bar has one line of the parser's message, with the line it points at.
    EXPECT_EQ(app->statusBarText().text, errorSummary(app->sync.error));
    EXPECT_NE(app->statusBarText().text.find("(line 1)"), std::string::npos);
    EXPECT_TRUE(app->statusBarText().isError);
    EXPECT_FALSE(app->sync.dirty); // a failed load alone writes nothing
    nowMs += 5000;
    app->tick();
    EXPECT_EQ(test::readFile(configFile()), unreadable);

    app->config.hook_delay = 4;
    app->markConfigDirty();
    nowMs += 400;
    app->tick();
    EXPECT_EQ(test::readFile(backup), unreadable);
    EXPECT_EQ(loadConfig(configFile()).hook_delay, 4);
    EXPECT_TRUE(app->sync.error.empty()) << app->sync.error;
    EXPECT_TRUE(app->sync.saved);
    EXPECT_EQ(app->sync.backupPath, backup.string());
    EXPECT_NE(app->statusBarText().text.find(backup.filename().string()), std::string::npos)
        << app->statusBarText().text;
    EXPECT_FALSE(app->statusBarText().isError);

    // Later saves write over the good file and leave the copy alone.
    app->config.hook_delay = 5;
    app->markConfigDirty();
    app->saveConfigIfDirty();
    EXPECT_EQ(test::readFile(backup), unreadable);
    EXPECT_EQ(loadConfig(configFile()).hook_delay, 5);
}

TEST_F(AppTest, NoSaveWhenTheCopyCannotBeMade) {
    const std::string unreadable = "not = [ toml\n";
    test::writeFile(configFile(), unreadable);
    // A directory where the copy goes: the copy fails, so the unreadable file must stay.
    std::filesystem::create_directories(configFile().string() + ".bak/x");
    const std::unique_ptr<App> app = makeApp();
    app->markConfigDirty();
    app->saveConfigIfDirty();
    EXPECT_EQ(test::readFile(configFile()), unreadable);
    EXPECT_EQ(app->sync.error.rfind("Save failed: cannot write ", 0), 0u) << app->sync.error;
    EXPECT_FALSE(app->sync.saved);
    EXPECT_FALSE(app->sync.dirty); // not retried until the next edit
    EXPECT_TRUE(app->statusBarText().isError);
}

// A hand edit (or corvane-cli, or a dotfiles tool) while the window is open: noticed by a stat
// at most once a second, shown, and kept by the next autosave.
TEST_F(AppTest, HandEditsBetweenAutosavesAreShownAndKept) {
    test::writeFile(configFile(), "hook_delay = 5\n[[game]]\nname = \"Alpha\"\n");
    const std::unique_ptr<App> app = makeApp();
    app->config.hook_mode = HookMode::launch;
    app->markConfigDirty();
    nowMs += 400;
    app->tick();
    ASSERT_EQ(loadConfig(configFile()).hook_mode, HookMode::launch);

    Config byHand = loadConfig(configFile());
    byHand.hook_delay = 7;
    byHand.games.push_back(byHand.games[0]);
    byHand.games[1].name = "Beta";
    test::writeFile(configFile(), formatConfig(byHand) + "# a comment of the user's\n");
    nowMs += 599; // 999 ms after the last check
    app->tick();
    EXPECT_EQ(app->config.hook_delay, 5);
    nowMs += 1;
    app->tick();
    EXPECT_EQ(app->config.hook_delay, 5) << "taken at the first look";
    nowMs += 250; // the second look at the changed file
    app->tick();
    EXPECT_EQ(app->config, byHand);
    EXPECT_FALSE(app->sync.dirty);
    EXPECT_TRUE(app->sync.error.empty()) << app->sync.error;

    app->config.defaults.hdr = true;
    app->markConfigDirty();
    nowMs += 400;
    app->tick();
    byHand.defaults.hdr = true;
    EXPECT_EQ(loadConfig(configFile()), byHand);

    // Its own save is no change on disk: nothing is read again.
    app->config.hook_delay = 8; // as if an edit had not been marked yet
    nowMs += 1000;
    app->tick();
    EXPECT_EQ(app->config.hook_delay, 8);
}

// A reload that moves profiles keeps the editor on the profile it showed; a file that is gone
// for a moment leaves the window as it is.
TEST_F(AppTest, AReloadKeepsTheShownProfileAndAMissingFileChangesNothing) {
    test::writeFile(configFile(), "[[game]]\nname = \"Alpha\"\n[[game]]\nname = \"Beta\"\n");
    const std::unique_ptr<App> app = makeApp();
    app->gamesSelection = 2;
    app->loadProfileEditor();
    ASSERT_STREQ(app->nameBuf, "Beta");

    test::writeFile(configFile(), "[[game]]\nname = \"Beta\"\nmultiplier = 3\n");
    nowMs += 1000;
    app->tick();
    nowMs += 250; // the second look at the changed file
    app->tick();
    ASSERT_EQ(app->config.games.size(), 1u);
    EXPECT_EQ(app->gamesSelection, 1);
    EXPECT_STREQ(app->nameBuf, "Beta");

    test::writeFile(configFile(), "[[game]]\nname = \"Gamma\"\n[[game]]\nname = \"Delta\"\n");
    nowMs += 1000;
    app->tick();
    nowMs += 250; // the second look at the changed file
    app->tick();
    EXPECT_EQ(app->gamesSelection, 0) << "the shown profile is gone: Default is shown";
    EXPECT_STREQ(app->nameBuf, "Default");

    const Config shown = app->config;
    std::filesystem::remove(configFile());
    nowMs += 1000;
    app->tick();
    nowMs += 250; // the second look at the changed file
    app->tick();
    EXPECT_EQ(app->config, shown);
    EXPECT_TRUE(app->sync.error.empty()) << app->sync.error;
}

TEST_F(AppTest, APendingEditGoesOntoTheChangedFile) {
    test::writeFile(configFile(),
                    "[[game]]\nname = \"Alpha\"\n[[game]]\nname = \"Beta\"\nmultiplier = 3\n");
    const std::unique_ptr<App> app = makeApp();
    app->gamesSelection = 2;
    app->loadProfileEditor();
    nowMs += 900;
    app->config.games[0].multiplier = 4;
    app->markConfigDirty();

    Config byHand = loadConfig(configFile());
    byHand.hook_delay = 9;
    byHand.games[1].name = "Beta (hand)";
    byHand.games.push_back(byHand.games[0]);
    byHand.games[2].name = "Gamma";
    test::writeFile(configFile(), formatConfig(byHand));
    nowMs += 100; // a check while the edit waits reads nothing
    app->tick();
    EXPECT_EQ(app->config.hook_delay, 10);
    EXPECT_EQ(app->config.games[0].multiplier, 4);
    nowMs += 300;
    app->tick();
    nowMs += 250; // the second look at the changed file
    app->tick();

    Config expected = byHand;
    expected.games[0].multiplier = 4;
    EXPECT_EQ(loadConfig(configFile()), expected);
    EXPECT_EQ(app->config, expected);
    // The edited profile's name came from the file: the editor shows it.
    EXPECT_STREQ(app->nameBuf, "Beta (hand)");
    EXPECT_TRUE(app->sync.error.empty()) << app->sync.error;
    EXPECT_FALSE(std::filesystem::exists(configFile().string() + ".bak"));
}

TEST_F(AppTest, AChangedFileThatNoLongerReadsLeavesTheWindowAsItIs) {
    test::writeFile(configFile(), "[[game]]\nname = \"Alpha\"\n");
    const std::unique_ptr<App> app = makeApp();
    const Config shown = app->config;
    const std::string broken = "[[game]]\nname = \"Alpha\"\nmultiplier = [\n";
    test::writeFile(configFile(), broken);
    nowMs += 1000;
    app->tick();
    nowMs += 250; // the second look at the changed file
    app->tick();
    EXPECT_EQ(app->config, shown);
    EXPECT_EQ(app->statusBarText().text.rfind("The config file changed and could not be read", 0),
              0u)
        << app->statusBarText().text;
    EXPECT_TRUE(app->statusBarText().isError);

    // Mended by hand: read again, and the message goes.
    test::writeFile(configFile(), "[[game]]\nname = \"Beta\"\n");
    nowMs += 1000;
    app->tick();
    nowMs += 250; // the second look at the changed file
    app->tick();
    ASSERT_EQ(app->config.games.size(), 1u);
    EXPECT_EQ(app->config.games[0].name, "Beta");
    EXPECT_EQ(app->statusBarText().text, "");

    // Broken again and then edited here: the broken file is kept as the copy before the save.
    test::writeFile(configFile(), broken);
    nowMs += 1000;
    app->tick();
    nowMs += 250; // the second look at the changed file
    app->tick();
    app->config.hook_delay = 12;
    app->markConfigDirty();
    nowMs += 400;
    app->tick();
    EXPECT_EQ(test::readFile(configFile().string() + ".bak"), broken);
    EXPECT_EQ(loadConfig(configFile()).games[0].name, "Beta");
    EXPECT_EQ(loadConfig(configFile()).hook_delay, 12);
    EXPECT_FALSE(app->statusBarText().isError) << app->statusBarText().text;
}

TEST_F(AppTest, FailedSaveIsReportedAndRetriedOnTheNextEdit) {
    const std::unique_ptr<App> app = makeApp();
    // The configuration's directory is a regular file: the writer cannot create its file.
    const std::filesystem::path config = home.path() / "blocked" / "config.toml";
    test::writeFile(home.path() / "blocked", "a file, not a directory\n");
    ScopedEnv blocked("CORVANE_CONFIG", config.string());
    EXPECT_EQ(app->statusBarText().text, "");
    app->markConfigDirty();
    nowMs += 400;
    app->tick();
    EXPECT_EQ(app->sync.error.rfind("Save failed: ", 0), 0u) << app->sync.error;
    EXPECT_FALSE(app->sync.saved);
    EXPECT_FALSE(app->sync.dirty);

    ScopedEnv writable("CORVANE_CONFIG", configFile().string());
    app->markConfigDirty();
    nowMs += 400;
    app->tick();
    EXPECT_TRUE(app->sync.error.empty()) << app->sync.error;
    EXPECT_EQ(app->statusBarText().text, "Saved");
}

// The layer writes the status file; a value cut inside a character is drawn as U+FFFD, never
// handed on with its last character cut.
TEST_F(AppTest, RunningGamesShowStatusValuesAsValidText) {
    ChildProcess game({"sleep", "600"});
    test::writeFile(dir / (std::to_string(game.pid()) + ".status"),
                    "process=game\xf3\nactive=1\nprofile=\xe2\x82\nnote=bad \xff note\n");
    const std::unique_ptr<App> app = makeApp();
    ASSERT_EQ(app->runningGames.size(), 1u);
    EXPECT_EQ(app->runningGames[0].process, "game\xef\xbf\xbd");
    EXPECT_EQ(app->runningGames[0].profile, "\xef\xbf\xbd");
    EXPECT_EQ(app->runningGames[0].note, "bad \xef\xbf\xbd note");
}

// Home's choice follows its profile when the Games page renames it, and when the file renamed
// it (the same profile in its place under another name); a profile that is gone stays chosen
// by its name.
TEST_F(AppTest, TheHomeChoiceFollowsARename) {
    ChildProcess game({"sleep", "600"});
    writeStatusFile(game.pid(), "testgame", false);
    test::writeFile(configFile(), "[[game]]\nname = \"Alpha\"\n[[game]]\nname = \"Beta\"\n");
    const std::unique_ptr<App> app = makeApp();
    app->homeProfile = "Alpha";
    app->homeAuto = false;
    app->gamesSelection = 1;
    app->loadProfileEditor();
    std::snprintf(app->nameBuf, sizeof app->nameBuf, "%s", "Gamma");
    app->applyProfileEdits(ProfileField::name);
    EXPECT_EQ(app->homeProfile, "Gamma");
    ASSERT_EQ(app->runningGames.size(), 1u);
    app->toggleHook(app->runningGames[0]);
    const std::string command = test::readFile(commandPath(game.pid()));
    EXPECT_NE(command.find("profile=Gamma\n"), std::string::npos) << command;
    nowMs += 400;
    app->tick();

    // Renamed in the file; Beta left alone, so the editor's profile is not the one renamed.
    app->gamesSelection = 2;
    app->loadProfileEditor();
    test::writeFile(configFile(), "[[game]]\nname = \"Delta\"\n[[game]]\nname = \"Beta\"\n");
    nowMs += 1000;
    app->tick();
    nowMs += 250;
    app->tick();
    ASSERT_EQ(app->config.games[0].name, "Delta");
    EXPECT_EQ(app->homeProfile, "Delta");
    EXPECT_FALSE(app->homeIsAuto());

    test::writeFile(configFile(), "[[game]]\nname = \"Beta\"\n");
    nowMs += 1000;
    app->tick();
    nowMs += 250;
    app->tick();
    ASSERT_EQ(app->config.games.size(), 1u);
    EXPECT_EQ(app->homeProfile, "Delta");
}

TEST_F(AppTest, HookAndUnhookButtonsSendTheOppositeState) {
    ChildProcess game({"sleep", "600"});
    writeStatusFile(game.pid(), "testgame", true);
    const std::unique_ptr<App> app = makeApp();
    ASSERT_EQ(app->runningGames.size(), 1u);
    app->homeProfile = "Fast";
    app->toggleHook(app->runningGames[0]);
    const std::string command = test::readFile(commandPath(game.pid()));
    EXPECT_NE(command.find("active=0\nprofile=Fast\n"), std::string::npos) << command;
    EXPECT_EQ(app->gamesRefreshedAt, (nowMs - 600) * kMs);

    // A process whose command cannot be written (its command path is a directory).
    std::filesystem::remove(commandPath(game.pid()));
    std::filesystem::create_directories(commandPath(game.pid()) / "x");
    app->toggleHook(app->runningGames[0]);
    EXPECT_EQ(app->status, "Could not send the hook command.");
    EXPECT_TRUE(app->statusIsError);
    // Once it goes through, the error is gone.
    std::filesystem::remove_all(commandPath(game.pid()));
    app->toggleHook(app->runningGames[0]);
    EXPECT_EQ(app->status, "");
    EXPECT_FALSE(app->statusIsError);
}

} // namespace
} // namespace corvane::ui

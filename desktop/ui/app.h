// The desktop program's single application object: every piece of state the pages draw from,
// and the rules by which it changes over time (autosave, the click-to-hook countdown and probe,
// fullscreen on hook, the refresh of the hooked games).
#pragma once

#include "common/steady_clock.h"
#include "control/config.h"
#include "control/focused_window.h"
#include "control/gpu_list.h"
#include "control/hook.h"
#include "control/layer.h"
#include "desktop/shell/kwin_scripts.h"
#include "desktop/shell/session_bus.h"
#include "desktop/ui/config_sync.h"
#include "desktop/ui/frame_pacing.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace corvane {
struct X11Window;
} // namespace corvane

namespace corvane::ui {

// The current page; App::page holds it as an int, and any other value draws Settings.
enum class Page : int {
    home = 0,
    games = 1,
    gpus = 2,
    settings = 3,
};

// The id of the child region of the root window "##root" that page scrolls in: each page has
// its own, so each keeps its scroll position.
const char* pageRegionId(Page page);

// The bus work of one tick in all: a Start press's probe start (KWinScripts::kStartBudgetNs),
// and a hook's fullscreen request when the probe ends in the same frame, share it.
inline constexpr std::int64_t kTickBusBudgetNs = 1'400'000'000;
inline constexpr std::int64_t kCountdownStepNs = 1'000'000'000;
inline constexpr std::int64_t kGamesRefreshNs = 1'000'000'000;
// A hook moves the last refresh back by this much, so the list is read again about 400 ms
// later and shows the layer's answer.
inline constexpr std::int64_t kGamesRefreshAfterHookNs = 600'000'000;

// The order of hooked programs on the Home page: frame generation on first, then by process
// name in plain byte order.
bool hookStatusLess(const HookStatus& a, const HookStatus& b);

// Which action last wrote App::status, so that a later success of the same action clears the
// error it left there.
enum class StatusTopic {
    other,
    hook,
    layer,
};

// Which of the Games editor's two text fields was applied. Only that field is written back,
// so a name or list longer than its buffer is never cut by applying the other field.
enum class ProfileField {
    name,
    executables,
};

class App {
public:
    // window may be null (pages drawn offscreen). clock is for tests; the program passes none.
    // Every time in App, the bus's and KWin's included, comes from it (monotonic nanoseconds).
    explicit App(X11Window* window, Clock clock = steadyNowNs);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // One frame between the interface library's new-frame and render calls: tick, then the
    // root window with the current page.
    void frame();
    // At the end of a run, between the library's frames: the field being edited (if any) is
    // applied as a loss of focus applies it, in one frame of its own that is not rendered.
    void applyFieldBeingEdited();
    void tick();
    void hookFocusedGame(const FocusedWindow& focused);

    void saveConfigIfDirty() { sync.saveIfDirty(); }

    // The save when the program ends: false, with the failure text, when edits could not be
    // written; a message also when it succeeded and kept another program's unfinished file.
    bool saveConfigAtExit(std::string& message) {
        exitSaveDone = true;
        return sync.saveAtExit(message);
    }

    void loadProfileEditor();
    void applyProfileEdits(ProfileField field);
    void refreshLayerStatus();
    void rescanGpus();
    void refreshRunningGames();
    void applyFullscreenOnHook(int pid, const std::string& process, bool on);

    // Every page that edits config calls this: the file is written 400 ms after the last edit.
    void markConfigDirty() { sync.markDirty(); }

    // The earliest time at which tick has work of its own: the autosave, the next countdown
    // step, and on Home (the page that shows it) the next read of the Running games list.
    // kNoDueTime when nothing is due. The main loop draws a frame then instead of waiting for
    // its idle time-out.
    std::int64_t nextDueNs() const;

    // The Home page's orb: starts the countdown when idle, cancels it while counting, and does
    // nothing while the probe is pending.
    void pressOrb();

    // The Home page's Hook or Unhook button for one row of runningGames.
    void toggleHook(const HookStatus& row);

    // The Home page's status line, and who wrote it.
    void setStatus(const std::string& text, bool isError, StatusTopic topic = StatusTopic::other);

    // The outcome of a layer install, switch, uninstall or hook-mode rewrite, from Home or
    // Settings: a failure goes to the status line and to layerResult; a success clears an
    // earlier layer error there and puts done into layerResult. The layer is read again
    // either way.
    void finishLayerAction(bool ok, const std::string& error, const char* done);

    // A short message in the status bar about the last field edit or button (a refused name, a
    // cut text, no program to open a link); it stays until the next one or the next save.
    void setNotice(const std::string& text, bool isError);

    // The Home choice is the automatic entry (homeProfile then holds "auto" but names no
    // profile; a game profile may carry that name too, and is chosen by its own entry).
    bool homeIsAuto() const { return homeAuto && homeProfile == "auto"; }

    // The status bar's right-hand text and whether it is an error; empty when nothing to say.
    struct StatusBarText {
        std::string text;
        bool isError = false;
    };

    StatusBarText statusBarText() const;

    std::int64_t now() const { return clock(); }

    void drawNavBar();
    void drawStatusBar();

    // The four pages, each drawn into the page region of the root window.
    void drawHomePage();
    void drawGamesPage();
    void drawGpusPage();
    void drawSettingsPage();

    X11Window* window = nullptr;
    SessionBus bus;
    std::unique_ptr<KWinScripts> kwin;
    Config config;
    // The file side of config: autosave, merge, copies, reloads; its error is the status bar's.
    ConfigSync sync;
    bool exitSaveDone = false; // saveConfigAtExit has run
    std::vector<GpuInfo> gpus;
    std::string gpuError;
    LayerStatus layer;
    int page = static_cast<int>(Page::home);
    std::string homeProfile = "auto";
    int countdown = 0;
    std::int64_t nextTick = 0;
    bool probePending = false;
    std::string status;
    bool statusIsError = false;
    std::vector<HookStatus> runningGames;
    std::int64_t gamesRefreshedAt = 0;
    std::set<int> fullscreenedPids;
    int gamesSelection = 0;
    char nameBuf[128] = {};
    char exesBuf[512] = {};
    bool openNewGame = false;
    char newNameBuf[128] = {};
    char newExeBuf[256] = {};
    std::vector<std::string> pickerLabels;

    // Set with homeProfile by the Home profile box: false when a name was chosen, so that a
    // profile named "auto" is told apart from the automatic choice.
    bool homeAuto = true;
    StatusTopic statusTopic = StatusTopic::other;
    // The last layer action's outcome, which the Settings page shows under its buttons.
    std::string layerResult;
    bool layerResultIsError = false;
    std::string notice;
    bool noticeIsError = false;

private:
    // Shows config read from the file or merged with it; the editor fields follow only when
    // their profile changed, so a reload does not clear what is being typed into them, and the
    // Home choice follows its profile through a rename.
    void showConfig(Config loaded);

    Clock clock;
};

} // namespace corvane::ui

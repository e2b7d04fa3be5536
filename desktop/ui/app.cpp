#include "desktop/ui/app.h"

#include "control/config_text.h"
#include "control/hook_target.h"
#include "control/paths.h"
#include "control/proc.h"
#include "desktop/shell/x11_window.h"
#include "desktop/ui/page_text.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace corvane::ui {
namespace {

// The status texts are formatted into 512 bytes; a longer result is cut to 511.
constexpr std::size_t kStatusLimit = 512;

std::string countdownText(int seconds) {
    return formatText(kStatusLimit,
                      "Click your game window now. Hooking the focused window in %d s...", seconds);
}

std::string joinedExecutables(const Profile& profile) {
    std::string joined;
    for (const std::string& entry : profile.match) {
        if (!joined.empty())
            joined += ", ";
        joined += entry;
    }
    return joined;
}

// Where game profile index of before is in after: the profile of the same name (names are
// unique), or the one in its place when that is it renamed (equal to it but for a name that
// before did not have).
std::optional<std::size_t>
sameProfileAfter(const Config& before, const Config& after, std::size_t index) {
    const Profile& profile = before.games[index];
    for (std::size_t i = 0; i < after.games.size(); ++i) {
        if (after.games[i].name == profile.name)
            return i;
    }
    if (index >= after.games.size())
        return std::nullopt;
    Profile renamed = after.games[index];
    const bool nameIsNew =
        std::none_of(before.games.begin(), before.games.end(),
                     [&](const Profile& game) { return game.name == renamed.name; });
    renamed.name = profile.name;
    if (nameIsNew && renamed == profile)
        return index;
    return std::nullopt;
}

} // namespace

// Active rows come first, then order by process name. Rows equal in both tie, and std::sort may
// leave tied rows in any order.
bool hookStatusLess(const HookStatus& a, const HookStatus& b) {
    if (a.active != b.active)
        return a.active;
    return a.process < b.process;
}

App::App(X11Window* mainWindow, Clock clockSource)
    : window(mainWindow),
      sync(
          config,
          clockSource,
          {
              .show = [this](Config loaded) { showConfig(std::move(loaded)); },
              .notice = [this](const std::string& text, bool isError) { setNotice(text, isError); },
          }),
      clock(std::move(clockSource)) {
    sync.load();
    // The bus and KWin read the same clock as every rule here.
    bus.useClock(clock);
    {
        const BusBudget budget(bus, SessionBus::kConnectWaitNs);
        if (bus.connect())
            bus.requestName(busName());
    }
    kwin = std::make_unique<KWinScripts>(&bus);
    rescanGpus();
    refreshLayerStatus();
    refreshRunningGames();
    loadProfileEditor();
}

App::~App() {
    // The windowed run has saved already and said how it went; saving again would repeat a
    // failed write and its waits for nothing.
    if (exitSaveDone)
        return;
    std::string ignored;
    sync.saveAtExit(ignored);
}

void App::setStatus(const std::string& text, bool isError, StatusTopic topic) {
    status = text;
    statusIsError = isError;
    statusTopic = topic;
}

void App::finishLayerAction(bool ok, const std::string& error, const char* done) {
    if (ok) {
        if (statusIsError && statusTopic == StatusTopic::layer)
            setStatus("", false);
        layerResult = done;
    } else {
        setStatus(error, true, StatusTopic::layer);
        layerResult = error;
    }
    layerResultIsError = !ok;
    refreshLayerStatus();
}

void App::setNotice(const std::string& text, bool isError) {
    notice = text;
    noticeIsError = isError;
}

void App::tick() {
    const std::int64_t current = clock();
    // Whatever the bus does, one frame's bus work (a probe start, a fullscreen on hook, the
    // unload of a script) holds the window this long at most.
    const BusBudget busBudget(bus, kTickBusBudgetNs);
    sync.tick();
    kwin->unloadFullscreenScript();

    if (countdown > 0 && current >= nextTick) {
        --countdown;
        if (countdown > 0) {
            nextTick = current + kCountdownStepNs;
            setStatus(countdownText(countdown), false);
        } else {
            probePending = true;
            if (!kwin->probeActive) {
                kwin->probeActive = true;
                kwin->probeLoaded = kwin->startProbe();
                kwin->probeDeadline = clock() + KWinScripts::kProbeWaitNs;
            }
        }
    }

    if (probePending) {
        std::optional<FocusedWindow> found;
        std::string error;
        if (kwin->pollProbe(found, error)) {
            probePending = false;
            if (found) {
                hookFocusedGame(*found);
            } else {
                setStatus("Couldn't find the focused window: " + error +
                              ". Pick the game from the list below instead.",
                          true);
            }
        }
    }

    if (current - gamesRefreshedAt > kGamesRefreshNs) {
        refreshRunningGames();
        // Without a layer library next to the program there is nothing to set up, until one is
        // put there (an update, a build): the tiles and the Settings card then follow without a
        // restart. With one, the status is not read on every refresh (a packaged program
        // compares two copies of the library byte for byte).
        if (layer.library.empty())
            refreshLayerStatus();
    }
}

std::int64_t App::nextDueNs() const {
    std::int64_t due = sync.nextDueNs();
    if (countdown > 0)
        due = std::min(due, nextTick);
    // tick reads the list once it is strictly older than the refresh period.
    if (page == static_cast<int>(Page::home))
        due = std::min(due, gamesRefreshedAt + kGamesRefreshNs + 1);
    return due;
}

void App::hookFocusedGame(const FocusedWindow& focused) {
    // Another program's bytes, shown in the status line.
    const std::string name = validUtf8(focused.title.empty() ? focused.wmClass : focused.title);
    if ((window != nullptr && window->focused) || focused.pid == ::getpid()) {
        setStatus("Corvane itself had focus: click the game window during the countdown.", true);
        return;
    }
    const std::optional<HookStatus> target =
        focused.pid > 0 ? resolveHookTarget(focused.pid) : std::nullopt;
    if (!target) {
        setStatus(formatText(kStatusLimit,
                             "\"%s\" (PID %d) can't be hooked: Corvane hasn't loaded into it. "
                             "Start the game after setting up click to hook (games already "
                             "running then need a restart). Only Vulkan games (including "
                             "DXVK and VKD3D-Proton) work.",
                             name.c_str(), focused.pid),
                  true);
        return;
    }
    HookCommand command{.active = true, .profile = homeProfile, .sequence = 0};
    if (!sendCommand(target->pid, command)) {
        setStatus("Could not send the hook command.", true, StatusTopic::hook);
        return;
    }
    // The window's own pid, not the hooked one: fullscreen acts on the windows of a process.
    applyFullscreenOnHook(focused.pid, target->process, true);
    const std::string profile = homeIsAuto() ? "Auto" : homeProfile;
    setStatus(formatText(kStatusLimit, "Hooked \"%s\" (%s, PID %d) with profile %s.", name.c_str(),
                         validUtf8(target->process).c_str(), target->pid, profile.c_str()),
              false);
    gamesRefreshedAt = clock() - kGamesRefreshAfterHookNs;
}

// One button with three meanings: ignored while a probe is pending, cancel during the countdown,
// start otherwise.
void App::pressOrb() {
    if (probePending)
        return;
    if (countdown > 0) {
        countdown = 0;
        setStatus("Cancelled.", false);
        return;
    }
    // At least 1, because tick() only advances a countdown above 0: a hook_delay of 0 would show
    // the message and never reach the probe.
    countdown = std::max(1, static_cast<int>(config.hook_delay));
    nextTick = clock() + kCountdownStepNs;
    setStatus(countdownText(countdown), false);
}

void App::toggleHook(const HookStatus& row) {
    HookCommand command{.active = !row.active, .profile = homeProfile, .sequence = 0};
    if (!sendCommand(row.pid, command)) {
        setStatus("Could not send the hook command.", true, StatusTopic::hook);
        return;
    }
    if (statusIsError && statusTopic == StatusTopic::hook)
        setStatus("", false);
    if (const std::optional<HookStatus> current = readStatus(row.pid))
        applyFullscreenOnHook(row.pid, current->process, command.active);
    gamesRefreshedAt = clock() - kGamesRefreshAfterHookNs;
}

void App::showConfig(Config loaded) {
    const Config before = std::move(config);
    config = std::move(loaded);
    // Profiles may have moved in the file: the selection follows the shown profile, so the
    // editor never silently changes to another profile.
    const Profile& shown = editedProfile(before, gamesSelection);
    const std::optional<std::size_t> shownNow =
        isGameSelection(before, gamesSelection)
            ? sameProfileAfter(before, config, static_cast<std::size_t>(gamesSelection - 1))
            : std::nullopt;
    gamesSelection = shownNow ? static_cast<int>(*shownNow) + 1 : 0;
    if (!(editedProfile(config, gamesSelection) == shown))
        loadProfileEditor();
    // The Home choice follows its profile through a rename; a profile that is gone stays
    // chosen by its name.
    if (!homeIsAuto()) {
        for (std::size_t i = 0; i < before.games.size(); ++i) {
            if (before.games[i].name != homeProfile)
                continue;
            if (const std::optional<std::size_t> now = sameProfileAfter(before, config, i))
                homeProfile = config.games[*now].name;
            break;
        }
    }
}

void App::loadProfileEditor() {
    const Profile& profile = editedProfile(config, gamesSelection);
    copyCut(nameBuf, editorText(profile.name, sizeof nameBuf));
    copyCut(exesBuf, editorText(joinedExecutables(profile), sizeof exesBuf));
}

void App::applyProfileEdits(ProfileField field) {
    if (!isGameSelection(config, gamesSelection))
        return;
    Profile& profile = editedProfile(config, gamesSelection);
    // A field still showing what was loaded into it was not edited: applying it would write
    // back a text cut to the buffer's size.
    if (field == ProfileField::name) {
        if (nameBuf == editorText(profile.name, sizeof nameBuf))
            return;
        const std::string name = trimSpaces(nameBuf);
        if (name != profile.name) {
            if (const std::optional<std::string> refusal = profileNameRefusal(config, name)) {
                setNotice(*refusal, true);
                copyCut(nameBuf, editorText(profile.name, sizeof nameBuf));
                return;
            }
            // Home hooks with the profile chosen there, under its new name.
            if (!homeIsAuto() && homeProfile == profile.name)
                homeProfile = name;
            profile.name = name;
            markConfigDirty();
        }
        copyCut(nameBuf, editorText(profile.name, sizeof nameBuf));
        return;
    }
    if (exesBuf == editorText(joinedExecutables(profile), sizeof exesBuf))
        return;
    profile.match.clear();
    const std::string_view text = exesBuf;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        std::string piece = trimSpaces(text.substr(start, comma - start));
        if (!piece.empty())
            profile.match.push_back(std::move(piece));
        start = comma + 1;
    }
    copyCut(exesBuf, editorText(joinedExecutables(profile), sizeof exesBuf));
    markConfigDirty();
}

void App::refreshLayerStatus() {
    layer = queryLayerStatus();
}

void App::rescanGpus() {
    // Cleared first so that an old message does not outlast a successful rescan.
    gpuError.clear();
    gpus = listGpus(gpuError);
}

void App::refreshRunningGames() {
    runningGames = listHooked();
    // The layer inside each game writes these values; the rows draw them.
    for (HookStatus& game : runningGames) {
        game.process = validUtf8(game.process);
        game.profile = validUtf8(game.profile);
        game.note = validUtf8(game.note);
    }
    std::sort(runningGames.begin(), runningGames.end(), hookStatusLess);
    gamesRefreshedAt = clock();
}

void App::applyFullscreenOnHook(int pid, const std::string& process, bool on) {
    if (!on) {
        if (fullscreenedPids.erase(pid) > 0)
            kwin->setFullscreen(pid, false);
        return;
    }
    const Profile* chosen = nullptr;
    if (!homeProfile.empty() && !homeIsAuto()) {
        for (const Profile& game : config.games) {
            if (game.name == homeProfile) {
                chosen = &game;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        const std::string lowered = toLower(process);
        for (const Profile& game : config.games) {
            const bool matches =
                std::any_of(game.match.begin(), game.match.end(), [&](const std::string& entry) {
                    return exeNameMatches(lowered, entry);
                });
            if (matches) {
                chosen = &game;
                break;
            }
        }
    }
    if (chosen == nullptr)
        chosen = &config.defaults;
    if (chosen->scaling != ScalingMode::off && chosen->fullscreen_on_hook) {
        kwin->setFullscreen(pid, true);
        fullscreenedPids.insert(pid);
    }
}

} // namespace corvane::ui

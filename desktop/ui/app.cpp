#include "desktop/ui/app.h"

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

} // namespace

bool hookStatusLess(const HookStatus& a, const HookStatus& b) {
    if (a.active != b.active)
        return a.active;
    return a.process < b.process;
}

App::App(X11Window* mainWindow, Clock clockSource)
    : window(mainWindow),
      clock(std::move(clockSource)) {
    const std::filesystem::path path = configPath();
    // Taken before the read, so a change made while it reads shows at the next check.
    configStamp = fileStamp(path);
    std::string loadError;
    config = loadConfig(path, &loadError);
    configOnDisk = config;
    configCheckedAt = clock();
    if (!loadError.empty()) {
        configError = "Could not read the config file, defaults are shown: " + loadError;
        backupBeforeSave = true;
    }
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
    saveConfigIfDirty();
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

void App::markConfigDirty() {
    configDirty = true;
    autosaveAt = clock() + kAutosaveDelayNs;
}

void App::tick() {
    const std::int64_t current = clock();
    // Whatever the bus does, one frame's bus work (a probe start, a fullscreen on hook, the
    // unload of a script) holds the window this long at most.
    const BusBudget busBudget(bus, kTickBusBudgetNs);
    if (configDirty && current >= autosaveAt)
        saveConfigIfDirty();
    if (current - configCheckedAt >= kConfigCheckNs) {
        configCheckedAt = current;
        checkConfigOnDisk();
    }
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
    std::int64_t due = kNoDueTime;
    if (configDirty)
        due = std::min(due, autosaveAt);
    if (countdown > 0)
        due = std::min(due, nextTick);
    // tick reads the list once it is strictly older than the refresh period.
    if (page == static_cast<int>(Page::home))
        due = std::min(due, gamesRefreshedAt + kGamesRefreshNs + 1);
    return due;
}

void App::hookFocusedGame(const FocusedWindow& focused) {
    const std::string& name = focused.title.empty() ? focused.wmClass : focused.title;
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
                         target->process.c_str(), target->pid, profile.c_str()),
              false);
    gamesRefreshedAt = clock() - kGamesRefreshAfterHookNs;
}

void App::pressOrb() {
    if (probePending)
        return;
    if (countdown > 0) {
        countdown = 0;
        setStatus("Cancelled.", false);
        return;
    }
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

void App::saveConfigIfDirty() {
    if (!configDirty)
        return;
    configDirty = false;
    const std::filesystem::path path = configPath();
    const FileStamp onDisk = fileStamp(path);
    if (onDisk.exists && !(onDisk == configStamp)) {
        // Another program wrote the file since this window read it: the edits made here go
        // onto its new content instead of the whole old copy going over it.
        std::string readError;
        Config current = loadConfig(path, &readError);
        if (readError.empty()) {
            showConfig(mergeConfigEdits(configOnDisk, config, current));
            configOnDisk = std::move(current);
            configStamp = onDisk;
        } else {
            backupBeforeSave = true; // nothing to merge with: the file is kept as the copy
        }
    }
    std::string error;
    // A refused save must not move the unreadable file aside first: where no hard link can be
    // made, keeping the copy renames the file, and the refusal would leave no file at all.
    bool saved = config.savable(error);
    if (saved && backupBeforeSave) {
        std::string backup;
        saved = keepConfigBackup(path, backup, error);
        if (saved) {
            backupBeforeSave = false;
            if (!backup.empty())
                configBackupPath = backup;
        }
    }
    if (saved)
        saved = config.save(path, error);
    if (saved) {
        configOnDisk = config;
        configStamp = fileStamp(path);
    }
    // The save's outcome replaces an older notice, so a failure is never hidden behind one.
    notice.clear();
    configError = saved ? std::string() : "Save failed: " + error;
    configSaved = configError.empty();
}

void App::checkConfigOnDisk() {
    const std::filesystem::path path = configPath();
    const FileStamp stamp = fileStamp(path);
    if (stamp == configStamp || configDirty || !(config == configOnDisk))
        return;
    configStamp = stamp;
    // A file that is gone for a moment (a program replacing it by delete-and-write, a directory
    // that cannot be searched) holds no settings to show: the window keeps its own, and the
    // next save writes them.
    if (!stamp.exists)
        return;
    std::string error;
    Config loaded = loadConfig(path, &error);
    if (!error.empty()) {
        notice.clear(); // the error must not wait behind an older notice
        configError =
            "The config file changed and could not be read; the window keeps its settings: " +
            error;
        // The next save would write over what the file holds now: it keeps a copy first.
        backupBeforeSave = true;
        return;
    }
    configError.clear();
    backupBeforeSave = false;
    configOnDisk = loaded;
    showConfig(std::move(loaded));
}

void App::showConfig(Config loaded) {
    const Profile shown = editedProfile(config, gamesSelection);
    const bool gameShown = isGameSelection(config, gamesSelection);
    config = std::move(loaded);
    // Profiles may have moved in the file: the selection follows the shown profile by its name
    // (names are unique), or stays in its place when the profile there is the shown one renamed,
    // so the editor never silently changes to another profile.
    const auto byName = std::find_if(config.games.begin(), config.games.end(),
                                     [&](const Profile& game) { return game.name == shown.name; });
    if (byName != config.games.end() && gameShown) {
        gamesSelection = static_cast<int>(byName - config.games.begin()) + 1;
    } else if (!gameShown || !isGameSelection(config, gamesSelection)) {
        gamesSelection = 0;
    } else {
        Profile renamed = editedProfile(config, gamesSelection);
        renamed.name = shown.name;
        if (!(renamed == shown))
            gamesSelection = 0;
    }
    if (!(editedProfile(config, gamesSelection) == shown))
        loadProfileEditor();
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
    gpuError.clear();
    gpus = listGpus(gpuError);
}

void App::refreshRunningGames() {
    runningGames = listHooked();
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

#include "desktop/ui/app.h"

#include "control/atomic_write.h"
#include "control/hook_target.h"
#include "control/paths.h"
#include "control/proc.h"
#include "desktop/shell/x11_window.h"
#include "desktop/ui/page_text.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace corvane::ui {
namespace {

// The status texts are formatted into 512 bytes; a longer result is cut to 511.
constexpr std::size_t kStatusLimit = 512;

std::string countdownText(int seconds) {
    return formatText(kStatusLimit,
                      "Click your game window now. Hooking the focused window in %d s...", seconds);
}

std::string trimmedSpaces(std::string_view text, bool leading) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (leading) {
        while (begin < end && text[begin] == ' ')
            ++begin;
    }
    while (end > begin && text[end - 1] == ' ')
        --end;
    return std::string(text.substr(begin, end - begin));
}

// Copies an unreadable configuration file to path + ".bak" (replacing an older copy) before
// the first save overwrites it. Only a regular file (also behind a symbolic link) holds anything
// to keep: a missing file or another kind of entry needs no copy. Sets backup to the copy's
// path when one was made.
bool keepUnreadableConfig(const std::filesystem::path& path,
                          std::string& backup,
                          std::string& error) {
    std::error_code ec;
    const std::filesystem::file_status entry = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(entry))
        return true;
    const std::filesystem::path target = path.string() + ".bak";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) {
        error = "cannot read " + path.string() + " to keep a copy of it";
        return false;
    }
    const AtomicWriteResult written =
        writeFileAtomically(target, temporaryPathFor(target, ".tmp"), bytes.str());
    if (!written.ok()) {
        error = "cannot write " + target.string();
        return false;
    }
    backup = target.string();
    return true;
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
    std::string loadError;
    config = loadConfig(configPath(), &loadError);
    if (!loadError.empty()) {
        configError = "Could not read the config file, defaults are shown: " + loadError;
        backupBeforeSave = true;
    }
    if (bus.connect())
        bus.requestName(busName());
    kwin = std::make_unique<KWinScripts>(&bus);
    rescanGpus();
    refreshLayerStatus();
    refreshRunningGames();
    loadProfileEditor();
}

App::~App() {
    saveConfigIfDirty();
}

void App::setStatus(const std::string& text, bool isError) {
    status = text;
    statusIsError = isError;
}

void App::markConfigDirty() {
    configDirty = true;
    autosaveAt = clock() + kAutosaveDelayNs;
}

void App::tick() {
    const std::int64_t current = clock();
    if (configDirty && current >= autosaveAt)
        saveConfigIfDirty();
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
                // KWinScripts compares its deadline with the steady clock itself, so it is
                // read here too rather than through the (injectable) clock of App.
                kwin->probeDeadline = steadyNowNs() + KWinScripts::kProbeWaitNs;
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

    if (current - gamesRefreshedAt > kGamesRefreshNs)
        refreshRunningGames();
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
        setStatus("Could not send the hook command.", true);
        return;
    }
    // The window's own pid, not the hooked one: fullscreen acts on the windows of a process.
    applyFullscreenOnHook(focused.pid, target->process, true);
    const std::string profile = homeProfile == "auto" ? "Auto" : homeProfile;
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
        setStatus("Could not send the hook command.", true);
        return;
    }
    if (const std::optional<HookStatus> current = readStatus(row.pid))
        applyFullscreenOnHook(row.pid, current->process, command.active);
    gamesRefreshedAt = clock() - kGamesRefreshAfterHookNs;
}

void App::saveConfigIfDirty() {
    if (!configDirty)
        return;
    configDirty = false;
    const std::filesystem::path path = configPath();
    std::string error;
    bool saved = true;
    if (backupBeforeSave) {
        saved = keepUnreadableConfig(path, configBackupPath, error);
        if (saved)
            backupBeforeSave = false;
    }
    if (saved)
        saved = config.save(path, error);
    configError = saved ? std::string() : "Save failed: " + error;
    configSaved = configError.empty();
}

void App::loadProfileEditor() {
    const Profile& profile = editedProfile(config, gamesSelection);
    copyCut(nameBuf, profile.name);
    std::string joined;
    for (const std::string& entry : profile.match) {
        if (!joined.empty())
            joined += ", ";
        joined += entry;
    }
    copyCut(exesBuf, joined);
}

void App::applyProfileEdits(ProfileField field) {
    if (!isGameSelection(config, gamesSelection))
        return;
    Profile& profile = editedProfile(config, gamesSelection);
    if (field == ProfileField::name) {
        // The profile's own name counts as taken too, so an unchanged name is no edit.
        const std::string name = trimmedSpaces(nameBuf, false);
        if (newGameNameAllowed(config, name))
            profile.name = name;
    } else {
        profile.match.clear();
        const std::string_view text = exesBuf;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t comma = text.find(',', start);
            if (comma == std::string_view::npos)
                comma = text.size();
            std::string piece = trimmedSpaces(text.substr(start, comma - start), true);
            if (!piece.empty())
                profile.match.push_back(std::move(piece));
            start = comma + 1;
        }
    }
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
    if (!homeProfile.empty() && homeProfile != "auto") {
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

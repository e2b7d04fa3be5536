#include "desktop/ui/config_sync.h"

#include "control/paths.h"
#include "desktop/ui/frame_pacing.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace corvane::ui {
namespace {

// At exit a file still being written is waited for this many looks at most, then saved over.
constexpr int kExitSettleLooks = 8;

// The names of shown's game profiles that loaded lacks, when a reload leaves fewer profiles.
std::string removedProfilesText(const Config& shown, const Config& loaded) {
    std::string names;
    std::size_t count = 0;
    for (const Profile& game : shown.games) {
        const bool kept =
            std::any_of(loaded.games.begin(), loaded.games.end(),
                        [&](const Profile& other) { return other.name == game.name; });
        if (kept)
            continue;
        names += names.empty() ? "" : ", ";
        names += game.name;
        ++count;
    }
    if (count == 0 || loaded.games.size() >= shown.games.size())
        return {};
    return "The config file changed outside the window: " + std::to_string(count) +
           (count == 1 ? " profile" : " profiles") + " removed (" + names + ").";
}

} // namespace

ConfigSync::ConfigSync(Config& syncedConfig, Clock clockSource, Hooks syncHooks)
    : config(syncedConfig),
      clock(std::move(clockSource)),
      hooks(std::move(syncHooks)) {}

void ConfigSync::load() {
    const std::filesystem::path path = configPath();
    // Taken before the read, so a change made while it reads shows at the next check.
    stamp = fileStamp(path);
    std::string loadError;
    config = loadConfig(path, &loadError);
    onDisk = config;
    checkedAt = clock();
    if (!loadError.empty()) {
        error = "Could not read the config file, defaults are shown: " + loadError;
        backupBeforeSave = true;
    }
}

void ConfigSync::markDirty() {
    dirty = true;
    unsaved = true;
    autosaveAt = clock() + kAutosaveDelayNs;
}

void ConfigSync::tick() {
    const std::int64_t now = clock();
    if (dirty && now >= autosaveAt)
        saveIfDirty();
    const bool secondLook = changePending && now - changeSeenAt >= kConfigSettleNs;
    if (secondLook || now - checkedAt >= kConfigCheckNs) {
        checkedAt = now;
        check();
    }
}

std::int64_t ConfigSync::nextDueNs() const {
    std::int64_t due = kNoDueTime;
    if (dirty)
        due = std::min(due, autosaveAt);
    if (changePending)
        due = std::min(due, changeSeenAt + kConfigSettleNs);
    return due;
}

bool ConfigSync::settled(const FileStamp& seen, std::int64_t now) {
    if (!changePending || !(seen == changeSeen)) {
        changePending = true;
        changeSeen = seen;
        changeSeenAt = now;
        return false;
    }
    return now - changeSeenAt >= kConfigSettleNs;
}

void ConfigSync::saveIfDirty() {
    if (!dirty)
        return;
    const FileStamp seen = fileStamp(configPath());
    if (seen.exists && !(seen == stamp) && !settled(seen, clock())) {
        // Another program is writing the file: the edits wait until it has settled, so the
        // merge never reads a half-written file.
        autosaveAt = changeSeenAt + kConfigSettleNs;
        return;
    }
    dirty = false;
    write();
}

bool ConfigSync::saveAtExit(std::string& message) {
    if (!unsaved)
        return true;
    bool stillChanging = false;
    for (int look = 0; look < kExitSettleLooks; ++look) {
        const FileStamp first = fileStamp(configPath());
        stillChanging = first.exists && !(first == stamp);
        if (!stillChanging)
            break;
        if (hooks.wait)
            hooks.wait(kConfigSettleNs);
        else
            std::this_thread::sleep_for(std::chrono::nanoseconds(kConfigSettleNs));
        stillChanging = !(fileStamp(configPath()) == first);
        if (!stillChanging)
            break;
    }
    dirty = false;
    if (stillChanging) {
        // Whatever stage of the other program's write the file is at could lose profiles in a
        // merge. The window's settings go in and the file is kept as the copy: a hard link, so
        // a program still writing into it finishes its text there.
        backupBeforeSave = true;
        backupPath.clear();
    }
    if (!write(!stillChanging)) {
        message = error;
        return false;
    }
    if (stillChanging && !backupPath.empty()) {
        message =
            "another program was still writing the config file; its text is kept at " + backupPath;
    }
    return true;
}

bool ConfigSync::write(bool mergeWithFile) {
    const std::filesystem::path path = configPath();
    const FileStamp seen = fileStamp(path);
    std::string mergeNote;
    if (mergeWithFile && seen.exists && !(seen == stamp)) {
        // Another program wrote the file since this window read it: the edits made here go
        // onto its new content instead of the whole old copy going over it.
        std::string readError;
        Config current = loadConfig(path, &readError);
        if (readError.empty()) {
            Config merged = mergeConfigEdits(onDisk, config, current, &mergeNote);
            onDisk = std::move(current);
            stamp = seen;
            hooks.show(std::move(merged));
        } else {
            backupBeforeSave = true; // nothing to merge with: the file is kept as the copy
        }
    }
    changePending = false;
    std::string saveError;
    bool ok = false;
    if (backupBeforeSave) {
        std::string backup;
        ok = saveConfigKeepingCopy(config, path, backup, saveError);
        if (ok) {
            backupBeforeSave = false;
            if (!backup.empty())
                backupPath = backup;
        }
    } else {
        ok = config.save(path, saveError);
    }
    if (ok) {
        unsaved = false;
        onDisk = config;
        stamp = fileStamp(path);
    }
    // The save's outcome replaces an older notice, so a failure is never hidden behind one.
    hooks.notice(ok ? mergeNote : std::string(), false);
    error = ok ? std::string() : "Save failed: " + saveError;
    saved = ok;
    return ok;
}

void ConfigSync::check() {
    const std::filesystem::path path = configPath();
    const FileStamp seen = fileStamp(path);
    if (seen == stamp) {
        changePending = false;
        return;
    }
    if (dirty || !(config == onDisk))
        return;
    if (!settled(seen, clock()))
        return;
    changePending = false;
    stamp = seen;
    // A file that is gone for a moment (a program replacing it by delete-and-write, a directory
    // that cannot be searched) holds no settings to show: the window keeps its own, and the
    // next save writes them.
    if (!seen.exists)
        return;
    std::string loadError;
    Config loaded = loadConfig(path, &loadError);
    if (!loadError.empty()) {
        hooks.notice("", false); // the error must not wait behind an older notice
        error = "The config file changed and could not be read; the window keeps its settings: " +
                loadError;
        // The next save would write over what the file holds now: it keeps a copy first.
        backupBeforeSave = true;
        return;
    }
    error.clear();
    backupBeforeSave = false;
    const std::string removed = removedProfilesText(config, loaded);
    onDisk = loaded;
    hooks.show(std::move(loaded));
    if (!removed.empty())
        hooks.notice(removed, false);
}

} // namespace corvane::ui

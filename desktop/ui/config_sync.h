// The window's configuration kept in step with its file: the autosave after the last edit, the
// save at exit, the merge with what another program wrote meanwhile, the copy kept of a file that
// could not be read, and the reload of outside changes once the file has settled.
#pragma once

#include "common/steady_clock.h"
#include "control/config.h"
#include "control/file_read.h"

#include <cstdint>
#include <functional>
#include <string>

namespace corvane::ui {

inline constexpr std::int64_t kAutosaveDelayNs = 400'000'000;
// How often the configuration file is stat'ed for changes made outside the window.
inline constexpr std::int64_t kConfigCheckNs = 1'000'000'000;
// A changed file is taken only once two looks this far apart saw the same stamp: an editor that
// rewrites the file in place passes through an empty or half-written file on the way.
inline constexpr std::int64_t kConfigSettleNs = 250'000'000;

class ConfigSync {
public:
    struct Hooks {
        // Shows a configuration read from the file, or the window's edits merged onto it.
        std::function<void(Config)> show;
        // A status-bar notice about what a reload or a merge did; an empty text clears it.
        std::function<void(const std::string& text, bool isError)> notice;
        // Pauses the save at exit between two looks at a file another program is still
        // writing; when empty, the thread sleeps that long.
        std::function<void(std::int64_t ns)> wait;
    };

    // config is the window's copy, which the pages edit; it outlives this object.
    ConfigSync(Config& config, Clock clock, Hooks hooks);
    ConfigSync(const ConfigSync&) = delete;
    ConfigSync& operator=(const ConfigSync&) = delete;

    // Reads the file into config at start. A file that cannot be read leaves the defaults, says
    // so in error, and is kept as a copy by the first save.
    void load();

    // Every edit of config: the file is written kAutosaveDelayNs after the last one.
    void markDirty();

    // Once a frame: the autosave when it is due, and a look at the file when one is.
    void tick();

    // Writes config when it has edits not saved yet; a file that another program is still
    // writing puts the save off until it has settled.
    void saveIfDirty();

    // The last save: every edit not written yet (also one whose autosave failed) is written,
    // after waiting a little for a file that is still changing. false with the failure text in
    // message. A file that never settles is not merged with (it may be half-written): it is
    // kept as the copy, the window's configuration is written, and message says where the
    // other program's text went.
    bool saveAtExit(std::string& message);

    // Reads the file again when another program changed it, it has settled, and nothing here
    // waits to be saved; pending edits are applied to the new content by the next save instead.
    void check();

    // The next time tick has work: the autosave, or the second look at a changed file.
    // kNoDueTime (frame_pacing.h) when neither is due.
    std::int64_t nextDueNs() const;

    bool dirty = false;          // edits wait for the autosave
    std::int64_t autosaveAt = 0; // when they are written
    // The last load or save failure as the status bar shows it; empty when none.
    std::string error;
    bool saved = false; // the last save succeeded
    // Where the copy of an unreadable file was kept, once it was; the status bar names it.
    std::string backupPath;

private:
    // The file's stamp has held still for kConfigSettleNs; a new stamp starts the wait again.
    bool settled(const FileStamp& seen, std::int64_t now);
    // Writes config now, merged with a changed file when there is one and mergeWithFile.
    bool write(bool mergeWithFile = true);

    Config& config;
    Clock clock;
    Hooks hooks;
    bool unsaved = false; // edits made since the last successful save
    // The file's content as last read or written, the base against which this window's edits
    // are told apart from another program's, and what stat said of the file then.
    Config onDisk;
    FileStamp stamp;
    std::int64_t checkedAt = 0;
    // A stamp other than the known one, seen first at changeSeenAt; waiting to settle.
    bool changePending = false;
    FileStamp changeSeen;
    std::int64_t changeSeenAt = 0;
    // The file could not be read: the next save keeps a copy of it (configPath() + ".bak")
    // before writing, so an autosave of defaults never destroys the user's profiles.
    bool backupBeforeSave = false;
};

} // namespace corvane::ui

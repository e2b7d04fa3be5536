#pragma once

// KWin scripting for the two features that use the compositor when it runs: asking it for the
// focused window (the probe, answered by a `report` call back to our bus name) and making a
// game's windows fullscreen. Both fall back to X11 when KWin is absent or does not answer.

#include "common/steady_clock.h"
#include "control/focused_window.h"
#include "control/path_trust.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class SessionBus;

// The directory for script files, open: the first of $XDG_RUNTIME_DIR and the control
// library's runtime directory that passes the path rule (control/path_trust.h), so that no
// other user can swap it, a directory above it or a link on the way between our write and
// KWin's read. Not ok() when neither does, and KWin is then not used.
TrustedDirectory scriptDirectory();

// scriptDirectory()'s path + "/" + name; empty without a directory.
std::string runtimeFilePath(const std::string& name);

// Script names in KWin and file names; both carry the process id, so that two instances never
// overwrite or unload each other's script.
std::string probeScriptName();
std::string fullscreenScriptName();

// The process id in a script file name of either kind ("corvane-probe-<pid>.js",
// "corvane-fullscreen-<pid>.js"); 0 for any other name.
std::int32_t scriptFilePid(std::string_view fileName);

std::string probeScriptText(const std::string& busName);
std::string fullscreenScriptText(std::int32_t pid, bool on);

// Writes text to a new file name in dir, mode 0600, created relative to dir's descriptor. An
// old file or link of that name is removed first and the new one created exclusively, so no
// planted link is ever followed. False when the file cannot be created or not all of text
// reaches it: KWin would load a cut script.
bool writeScriptFile(const TrustedDirectory& dir, const std::string& name, const std::string& text);

// Every bus action here has one time budget for all its calls (see BusBudget), nested in any
// budget the caller holds: a bus that stalls, answers slowly or floods holds the caller that long
// at most. A script whose unload got no answer keeps its file: the file marks it as maybe still
// loaded, and the next load of that script or a later instance's clean-up unloads it.
class KWinScripts {
public:
    explicit KWinScripts(SessionBus* sessionBus) : bus(sessionBus) {}

    // Unloads and deletes both scripts at once.
    ~KWinScripts();
    KWinScripts(const KWinScripts&) = delete;
    KWinScripts& operator=(const KWinScripts&) = delete;

    // Writes, loads and runs the probe script, within kStartBudgetNs; true when it runs in KWin.
    bool startProbe();

    // True once the probe has finished, with window filled or error set; false while it still
    // waits for KWin's report, and when no probe is active. Reads what has arrived for
    // kPollBudgetNs at most, so a flood of messages cannot hold it.
    bool pollProbe(std::optional<FocusedWindow>& window, std::string& error);

    void unloadProbe();

    // Makes pid's windows fullscreen (on) or not: its normal windows through KWin (within
    // kFullscreenBudgetNs), else every client window of pid through the window manager. A pid
    // below 1 changes nothing.
    void setFullscreen(std::int32_t pid, bool on);

    // Unloads and deletes the fullscreen script once fullscreenUnloadAt has passed.
    void unloadFullscreenScript();

    // The time on the bus's clock (steadyNowNs without a bus): the base of both deadlines.
    std::int64_t now() const;

    SessionBus* bus; // not owned; may be unconnected
    // How a caller runs a probe: when probeActive is false, set it, then probeLoaded =
    // startProbe(), then probeDeadline = now() + kProbeWaitNs; poll until true.
    bool probeActive = false;
    bool probeLoaded = false;
    std::int64_t probeDeadline = 0;
    std::string probeScriptPath;
    std::int64_t fullscreenUnloadAt = 0;
    std::string fullscreenScriptPath;

    static constexpr std::int64_t kProbeWaitNs = 1'500'000'000;
    static constexpr std::int64_t kFullscreenScriptLifeNs = 1'000'000'000;
    // Everything a probe start sends and waits for; the scripts of ended instances get a part
    // of it, and those left when it is spent wait for a later use.
    static constexpr std::int64_t kStartBudgetNs = 1'300'000'000;
    static constexpr std::int64_t kLeftoverBudgetNs = 400'000'000;
    static constexpr std::int64_t kFullscreenBudgetNs = 1'300'000'000;
    // One script's unload and deletion.
    static constexpr std::int64_t kUnloadBudgetNs = 300'000'000;
    // One poll's reading of what has arrived.
    static constexpr std::int64_t kPollBudgetNs = 50'000'000;
};

// The end of a probe without a usable KWin answer: unloads the probe, runs the X11 detection
// and fills window, or sets error to the X11 error (after reason and "; " when reason is not
// empty). Always true: the probe is finished.
bool probeFallback(KWinScripts& kwin,
                   std::optional<FocusedWindow>& window,
                   std::string& error,
                   const std::string& reason);

} // namespace corvane

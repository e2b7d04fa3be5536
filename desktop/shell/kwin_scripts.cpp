#include "desktop/shell/kwin_scripts.h"

#include "control/hook.h"
#include "control/pid_files.h"
#include "control/runtime_dir.h"
#include "control/xcb_handles.h"
#include "desktop/shell/session_bus.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane {

namespace {

// The file names of probeScriptName() and fullscreenScriptName(), around the pid.
constexpr std::string_view kScriptPrefixes[] = {"corvane-probe-", "corvane-fullscreen-"};
constexpr std::string_view kScriptSuffix = ".js";

const char kKWin[] = "org.kde.KWin";
const char kScriptingPath[] = "/Scripting";
const char kScriptingInterface[] = "org.kde.kwin.Scripting";
const char kScriptInterface[] = "org.kde.kwin.Script";

// True when KWin, or the daemon for it, answered: the script is not loaded any more (an error
// says there is no KWin, and with it no script).
bool unloadScript(SessionBus& bus, const std::string& name) {
    return bus
        .callForAnswer(kKWin, kScriptingPath, kScriptingInterface, "unloadScript",
                       {stringArg(name)})
        .has_value();
}

// The script id KWin gives the loaded file; -1 when loading failed.
std::int64_t loadScript(SessionBus& bus, const std::string& path, const std::string& name) {
    const std::optional<BusMessage> reply =
        bus.call(kKWin, kScriptingPath, kScriptingInterface, "loadScript",
                 {stringArg(path), stringArg(name)});
    if (!reply || reply->args.empty() || reply->args[0].number < 0)
        return -1;
    return reply->args[0].number;
}

bool runScript(SessionBus& bus, std::int64_t id) {
    return bus.call(kKWin, "/Scripting/Script" + std::to_string(id), kScriptInterface, "run", {})
        .has_value();
}

void removeFile(const std::string& path) {
    if (!path.empty())
        ::unlink(path.c_str());
}

// Unloads the script name from KWin (no call without a connection), deletes its file and
// forgets the path. Without an answer the file stays: it marks the script as maybe still loaded
// for a later clean-up, and no frame tries again.
void dropScript(SessionBus* bus, const std::string& name, std::string& path) {
    bool unloaded = true;
    if (bus != nullptr && bus->connected()) {
        const BusBudget budget(*bus, KWinScripts::kUnloadBudgetNs);
        unloaded = unloadScript(*bus, name);
    }
    if (unloaded)
        removeFile(path);
    path.clear();
}

// The scripts of instances that ended without cleaning up (killed, or a crash): unloaded from
// KWin and deleted, so they do not pile up there for the rest of the session. They get a part of
// the action's budget; those it does not reach, or whose unload is not answered, stay for a later
// use.
void removeLeftoverScripts(SessionBus& bus, const TrustedDirectory& dir) {
    const BusBudget budget(bus, KWinScripts::kLeftoverBudgetNs);
    std::vector<std::string> names;
    for (const std::string_view prefix : kScriptPrefixes) {
        for (const PidFile& file : filesOfGoneProcesses(dir.path(), prefix, kScriptSuffix))
            names.push_back(file.path.filename().string());
    }
    // Looked at and removed through the checked directory, as the scripts are written.
    for (const std::string& name : names) {
        struct stat st {};

        if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
            continue;
        if (!unloadScript(bus, std::filesystem::path(name).stem().string()))
            break;
        ::unlinkat(dir.fd(), name.c_str(), 0);
    }
}

void answerReport(SessionBus& bus, const BusMessage& call) {
    bus.send(BusMessage{
        .type = kMethodReturn,
        .serial = bus.nextSerial(),
        .replySerial = call.serial,
        .destination = call.sender,
    });
}

// The X11 road of setFullscreen: the EWMH state request for every client window of pid.
void setFullscreenX11(std::int32_t pid, bool on) {
    int screenNumber = 0;
    XcbConnection connection(xcb_connect(nullptr, &screenNumber));
    if (!connection || xcb_connection_has_error(connection.get()) != 0)
        return;
    xcb_connection_t* c = connection.get();
    const xcb_screen_t* screen = screenAt(c, screenNumber);
    if (screen == nullptr)
        return;
    const xcb_window_t root = screen->root;

    const std::string list =
        getPropertyBytes(c, root, internAtom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
    const xcb_atom_t fullscreen = internAtom(c, "_NET_WM_STATE_FULLSCREEN");
    const xcb_atom_t wmPid = internAtom(c, "_NET_WM_PID");
    for (std::size_t at = 0; at + 4 <= list.size(); at += 4) {
        xcb_window_t window = 0;
        std::memcpy(&window, list.data() + at, 4);
        if (windowPid(c, window, wmPid) != pid)
            continue;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.sequence = 0;
        event.window = window;
        event.type = state;
        event.data.data32[0] = on ? 1 : 0; // add or remove
        event.data.data32[1] = fullscreen;
        event.data.data32[2] = 0;
        event.data.data32[3] = 1; // the request comes from a normal application
        event.data.data32[4] = 0;
        xcb_send_event(c, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    }
    // A flush is not enough: the X server drops the requests it has not read yet when a client
    // hangs up, and a busy server reads them only after we close. A reply comes once every
    // request before it has been handled, so the state requests are sure to have been sent on.
    XcbReply<xcb_get_input_focus_reply_t> handled(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace

TrustedDirectory scriptDirectory() {
    // Scripts go only where no other user can plant or swap a file between our write and KWin's
    // read. CORVANE_RUNTIME_DIR names the runtime directory unchecked, so it is checked here.
    const char* xdg = ::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg != '\0') {
        TrustedDirectory dir = openTrustedDirectory(xdg);
        if (dir.ok())
            return dir;
    }
    return openTrustedDirectory(computeRuntimeDir());
}

std::string runtimeFilePath(const std::string& name) {
    const TrustedDirectory dir = scriptDirectory();
    if (!dir.ok())
        return std::string();
    return (dir.path() / name).string();
}

std::string probeScriptName() {
    return "corvane-probe-" + std::to_string(::getpid());
}

std::string fullscreenScriptName() {
    return "corvane-fullscreen-" + std::to_string(::getpid());
}

std::int32_t scriptFilePid(std::string_view fileName) {
    for (const std::string_view prefix : kScriptPrefixes) {
        const std::optional<std::int32_t> pid = pidFromFileName(fileName, prefix, kScriptSuffix);
        if (pid && *pid > 0)
            return *pid;
    }
    return 0;
}

std::string probeScriptText(const std::string& busName) {
    return "const w = workspace.activeWindow;\n"
           "callDBus(\"" +
           busName + "\", \"/Probe\", \"" + busName +
           ".Probe\", \"report\",\n"
           "         w ? w.pid : 0, w ? String(w.resourceClass) : \"\", w ? String(w.caption) : "
           "\"\");\n";
}

std::string fullscreenScriptText(std::int32_t pid, bool on) {
    return "for (const w of workspace.windowList()) {\n"
           "    if (w.pid === " +
           std::to_string(pid) + " && w.normalWindow) w.fullScreen = " + (on ? "true" : "false") +
           ";\n"
           "}\n";
}

bool writeScriptFile(const TrustedDirectory& dir,
                     const std::string& name,
                     const std::string& text) {
    if (!dir.ok() || name.empty() || name.find('/') != std::string::npos)
        return false;
    // A leftover of an earlier process with our pid, or a link we planted ourselves.
    ::unlinkat(dir.fd(), name.c_str(), 0);
    const int fd = ::openat(dir.fd(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    return done == text.size() && closed;
}

KWinScripts::~KWinScripts() {
    unloadProbe();
    if (!fullscreenScriptPath.empty())
        dropScript(bus, fullscreenScriptName(), fullscreenScriptPath);
}

bool KWinScripts::startProbe() {
    if (bus == nullptr || !bus->connected())
        return false;
    const BusBudget budget(*bus, kStartBudgetNs);
    if (!bus->nameHasOwner(kKWin))
        return false;
    // Only KWin's own connection may say what has focus: calls of anyone else are refused as
    // they arrive.
    const std::optional<std::string> owner = bus->nameOwner(kKWin);
    if (!owner)
        return false;
    bus->acceptCallsFrom(*owner);
    const TrustedDirectory dir = scriptDirectory();
    if (!dir.ok())
        return false;
    removeLeftoverScripts(*bus, dir);
    const std::string name = probeScriptName();
    probeScriptPath = (dir.path() / (name + ".js")).string();
    if (!writeScriptFile(dir, name + ".js", probeScriptText(busName())))
        return false;
    unloadScript(*bus, name);
    const std::int64_t id = loadScript(*bus, probeScriptPath, name);
    if (id < 0)
        return false;
    if (runScript(*bus, id))
        return true;
    unloadProbe();
    return false;
}

bool KWinScripts::pollProbe(std::optional<FocusedWindow>& window, std::string& error) {
    if (!probeActive)
        return false;
    if (!probeLoaded)
        return probeFallback(*this, window, error, "");
    std::optional<BusMessage> report;
    if (bus != nullptr) {
        const BusBudget budget(*bus, kPollBudgetNs);
        BusMessage message;
        while (bus->connected() && bus->timeLeft() && bus->receive(message, 0)) {
            if (message.type == kMethodCall)
                bus->queueCall(std::move(message));
        }
        // Only KWin's calls were queued. Every other call, before or after the report, is
        // dropped unanswered.
        for (BusMessage& call : bus->takePendingCalls()) {
            if (call.member == "report" && call.path == "/Probe") {
                report = std::move(call);
                break;
            }
        }
        if (report)
            answerReport(*bus, *report);
    }
    if (report) {
        const std::vector<BusArg>& args = report->args;
        const bool usable = args.size() >= 3 && args[0].number >= 1 &&
                            args[0].number <= std::numeric_limits<std::int32_t>::max();
        if (!usable)
            return probeFallback(*this, window, error, "KWin reported no active window");
        unloadProbe();
        probeActive = false;
        window = FocusedWindow{
            .pid = static_cast<std::int32_t>(args[0].number),
            .title = args[2].text,
            .wmClass = args[1].text,
            .method = "kwin",
        };
        return true;
    }
    if (now() <= probeDeadline)
        return false;
    return probeFallback(*this, window, error, "KWin did not answer");
}

void KWinScripts::unloadProbe() {
    if (!probeScriptPath.empty())
        dropScript(bus, probeScriptName(), probeScriptPath);
}

void KWinScripts::setFullscreen(std::int32_t pid, bool on) {
    // pid 0 would match every window whose owner cannot be told.
    if (pid < 1)
        return;
    const TrustedDirectory dir = scriptDirectory();
    std::optional<BusBudget> budget;
    if (bus != nullptr && bus->connected())
        budget.emplace(*bus, kFullscreenBudgetNs);
    if (dir.ok() && budget && bus->nameHasOwner(kKWin)) {
        removeLeftoverScripts(*bus, dir);
        const std::string name = fullscreenScriptName();
        fullscreenScriptPath = (dir.path() / (name + ".js")).string();
        // A script that could not be written whole would fail in KWin without a word; the
        // window manager's request does the same job.
        if (writeScriptFile(dir, name + ".js", fullscreenScriptText(pid, on))) {
            unloadScript(*bus, name);
            const std::int64_t id = loadScript(*bus, fullscreenScriptPath, name);
            if (id >= 0) {
                runScript(*bus, id);
                fullscreenUnloadAt = now() + kFullscreenScriptLifeNs;
                return;
            }
        }
    }
    setFullscreenX11(pid, on);
}

void KWinScripts::unloadFullscreenScript() {
    if (!fullscreenScriptPath.empty() && now() > fullscreenUnloadAt)
        dropScript(bus, fullscreenScriptName(), fullscreenScriptPath);
}

std::int64_t KWinScripts::now() const {
    return bus != nullptr ? bus->now() : steadyNowNs();
}

bool probeFallback(KWinScripts& kwin,
                   std::optional<FocusedWindow>& window,
                   std::string& error,
                   const std::string& reason) {
    kwin.unloadProbe();
    kwin.probeActive = false;
    std::string x11Error;
    window = detectFocusedWindowX11(x11Error);
    if (!window)
        error = reason.empty() ? x11Error : reason + "; " + x11Error;
    return true;
}

} // namespace corvane

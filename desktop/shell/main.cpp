// corvane: picks the run mode from the command line and the environment. `cli` hands over to
// corvane-cli, --probe and --fullscreen are diagnostics through KWin or X11, and everything else
// is the screenshot run or the windowed run.

#include "control/focused_window.h"
#include "control/layer.h"
#include "control/paths.h"
#include "control/terminal_text.h"
#include "desktop/shell/kwin_scripts.h"
#include "desktop/shell/screenshots.h"
#include "desktop/shell/session_bus.h"
#include "desktop/shell/windowed_run.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>

namespace corvane {
namespace {

// The SIGTERM or SIGINT that asked --probe or --fullscreen to end; 0 while none has.
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void noteStopSignal(int signal) {
    stopSignal = signal;
}

// Without SA_RESTART, so a bus wait or a sleep in progress ends at once and the mode can unload
// its script and delete the file before it ends.
void catchStopSignals() {
    struct sigaction action {};

    action.sa_handler = noteStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// After the clean-up: ends the process by the signal that stopped it, so its parent sees it
// killed as it asked; returns status otherwise.
int endStatus(int status) {
    const int signal = stopSignal;
    if (signal != 0) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    return status;
}

// Sleeps the whole time even when a signal interrupts it, unless it is a stop signal.
void sleepFor(time_t seconds, long nanoseconds) {
    timespec left{seconds, nanoseconds};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR && stopSignal == 0) {
    }
}

// Each mode's bus work has one budget, connecting included; the unloads at the end have their
// own (KWinScripts::kUnloadBudgetNs each). However the bus answers, stalls or floods, --probe
// ends within about 3.1 s and --fullscreen, with its 1.2 s pause, within about 3.4 s.
constexpr std::int64_t kProbeBusBudgetNs = 2'800'000'000;
constexpr std::int64_t kFullscreenBusBudgetNs = 1'600'000'000;

// Replaces this process with corvane-cli from our own directory; returns only on failure.
int handOff(char** argv) {
    std::string path;
    try {
        path = (exeDir() / "corvane-cli").string();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: %s\n", escapeControlChars(e.what()).c_str());
        return 127;
    }
    argv[1] = path.data();
    ::execv(path.c_str(), argv + 1);
    const int failure = errno;
    std::fprintf(stderr, "%s: %s\n", escapeControlChars(path).c_str(), std::strerror(failure));
    return 127;
}

// The probe's one line on standard output; the exit status: 0 with a window, else 1.
int printProbeResult(const std::optional<FocusedWindow>& window, const std::string& error) {
    if (!window) {
        // The reason may quote the window's title.
        std::printf("no focused window: %s\n", escapeControlChars(error).c_str());
        return 1;
    }
    // The title and class are other programs' text: no control character of theirs reaches
    // the terminal.
    std::printf("focused window: \"%s\" class=%s pid=%d via %s\n",
                escapeControlChars(window->title).c_str(),
                escapeControlChars(window->wmClass).c_str(), window->pid, window->method.c_str());
    return 0;
}

int runProbe() {
    catchStopSignals();
    SessionBus bus;
    int status = 1;
    {
        std::optional<FocusedWindow> window;
        std::string error;
        // Its destructor unloads the script and deletes the file, also after a stop signal or
        // once the budget below is spent.
        KWinScripts kwin(&bus);
        {
            const BusBudget budget(bus, kProbeBusBudgetNs);
            if (bus.connect())
                bus.requestName(busName());
            kwin.probeActive = true;
            kwin.probeLoaded = stopSignal == 0 && kwin.startProbe();
            // The wait ends while the budget still holds the unload that giving up makes: an
            // unload left to a spent budget is never sent, and the script would stay in KWin.
            kwin.probeDeadline = std::min(kwin.now() + KWinScripts::kProbeWaitNs,
                                          budget.deadline() - KWinScripts::kUnloadBudgetNs);
            while (stopSignal == 0 && !kwin.pollProbe(window, error))
                sleepFor(0, 20'000'000);
        }
        // A probe ended by a stop signal has no answer to print.
        if (stopSignal == 0)
            status = printProbeResult(window, error);
        window.reset();
    }
    return endStatus(status);
}

int runFullscreen(const char* pidText, const char* onText) {
    const bool on = std::strcmp(onText, "on") == 0;
    // A number outside the pid range must not wrap onto some other process; it becomes 0,
    // which changes nothing.
    const long value = std::strtol(pidText, nullptr, 10);
    const std::int32_t pid = value >= 1 && value <= std::numeric_limits<std::int32_t>::max()
                                 ? static_cast<std::int32_t>(value)
                                 : 0;
    catchStopSignals();
    SessionBus bus;
    {
        // Its destructor unloads the script and deletes the file, also after a stop signal.
        KWinScripts kwin(&bus);
        if (stopSignal == 0) {
            {
                const BusBudget budget(bus, kFullscreenBusBudgetNs);
                bus.connect();
                kwin.setFullscreen(pid, on);
            }
            sleepFor(1, 200'000'000);
        }
        kwin.unloadFullscreenScript();
    }
    return endStatus(0);
}

} // namespace
} // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc >= 2 && std::strcmp(argv[1], "cli") == 0)
        return handOff(argv);

    // Writes to a bus or X connection that has gone away fail instead of ending the program.
    // Set only after the hand-off: an ignored SIGPIPE would survive exec into corvane-cli.
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("DISABLE_CORVANE", "1", 1);

    if (argc >= 2 && std::strcmp(argv[1], "--probe") == 0)
        return runProbe();
    if (argc >= 4 && std::strcmp(argv[1], "--fullscreen") == 0)
        return runFullscreen(argv[2], argv[3]);

    refreshPackagedLayer();
    const char* screenshots = ::getenv("CORVANE_SCREENSHOT");
    try {
        if (screenshots != nullptr && *screenshots != '\0')
            return runScreenshots(screenshots);
        return runWindowed();
    } catch (const std::exception& e) {
        // File-system errors name their paths, which come from HOME and the like.
        std::fprintf(stderr, "corvane: %s\n", escapeControlChars(e.what()).c_str());
        return 1;
    }
}

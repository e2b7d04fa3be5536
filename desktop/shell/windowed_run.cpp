#include "desktop/shell/windowed_run.h"

#include "control/terminal_text.h"
#include "desktop/shell/fonts_theme.h"
#include "desktop/shell/kwin_scripts.h"
#include "desktop/shell/shown_frame.h"
#include "desktop/shell/single_window.h"
#include "desktop/shell/window_renderer.h"
#include "desktop/shell/x11_window.h"
#include "desktop/ui/app.h"
#include "desktop/ui/frame_pacing.h"

#include <imgui.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace corvane {
namespace {

// SIGTERM, SIGINT and SIGHUP (a logout) end the loop through the normal shut-down, so an
// unsaved edit is still written. The handler only sets a flag and wakes the loop's poll
// through a pipe; the handlers are removed again when the run ends.
volatile sig_atomic_t terminationRequested = 0;
int wakeWrite = -1;

extern "C" void onTerminationSignal(int) {
    terminationRequested = 1;
    const int saved = errno;
    if (wakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);
    }
    errno = saved;
}

class TerminationSignals {
public:
    TerminationSignals() {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead = fds[0];
            wakeWrite = fds[1];
        }
        terminationRequested = 0;
        struct sigaction action = {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            ::sigaction(kSignals[i], &action, &previous[i]);
    }

    ~TerminationSignals() {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            ::sigaction(kSignals[i], &previous[i], nullptr);
        if (wakeWrite >= 0)
            ::close(wakeWrite);
        if (wakeRead >= 0)
            ::close(wakeRead);
        wakeWrite = -1;
    }

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    bool requested() const { return terminationRequested != 0; }

    int fd() const { return wakeRead; }

private:
    static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
    std::array<struct sigaction, 3> previous{};
    int wakeRead = -1;
};

// Waits until the X connection or the signal pipe is readable, for at most timeoutMs.
void waitForInput(int xFd, int signalFd, int timeoutMs) {
    std::array<pollfd, 2> fds{};
    fds[0] = {.fd = xFd, .events = POLLIN, .revents = 0};
    fds[1] = {.fd = signalFd, .events = POLLIN, .revents = 0};
    const nfds_t count = signalFd >= 0 ? 2 : 1;
    ::poll(fds.data(), count, timeoutMs);
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
        char drain[16];
        while (::read(signalFd, drain, sizeof drain) > 0) {
        }
    }
}

void updateCursor(X11Window& window) {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.MouseDrawCursor) {
        if (window.cursorIndex != -1) {
            window.cursorIndex = -1;
            window.showCursor(0);
        }
        return;
    }
    const int wanted = ImGui::GetMouseCursor();
    if (wanted != window.cursorIndex) {
        window.cursorIndex = wanted;
        window.showCursor(wanted);
    }
}

// Draws the frame the pacer asked for; returns whether it was rendered or left the picture on
// screen as it was (FramePacer::shouldRender).
bool drawFrame(X11Window& window,
               WindowRenderer& renderer,
               ui::App& app,
               ShownFrame& shown,
               ui::FramePacer& pacer,
               const ui::FramePass& pass) {
    window.dirty = false;
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(window.width), static_cast<float>(window.height));
    // Two frames may read the same clock value; the floor keeps the library's timers moving.
    const float delta = static_cast<float>(pass.elapsedNs) / 1e9f;
    io.DeltaTime = delta > 0.0001f ? delta : 0.0001f;
    beginFrame(renderer);
    ImGui::NewFrame();
    app.frame();
    ImGui::Render();
    updateCursor(window);
    ImDrawData* drawData = ImGui::GetDrawData();
    if (drawData != nullptr && !drawData->Valid)
        drawData = nullptr;
    const bool render = pacer.shouldRender({
        .library = ui::libraryPending(),
        .uploadPending = drawData != nullptr && textureUploadPending(*drawData),
        .sameAsShown = [&] { return shown.sameAsShown(drawData); },
    });
    if (!render)
        return false;
    if (renderFrame(renderer, drawData))
        shown.markShown();
    else
        shown.forget();
    return true;
}

// Rounded up, so a wait never ends just before what it waits for.
int waitMs(std::int64_t ns) {
    return static_cast<int>((ns + 999'999) / 1'000'000);
}

// The ends of the loop that are no failure, each followed by the normal shut-down: a close
// request, another client destroying the window (its event, or the surface lost before it
// arrives), a termination signal, and the X connection closed (the server ended).
bool runEnded(const X11Window& window,
              const WindowRenderer& renderer,
              const TerminationSignals& signals) {
    return !window.running || renderer.surfaceLost || signals.requested() ||
           xcb_connection_has_error(window.connection) != 0;
}

void runLoop(X11Window& window,
             WindowRenderer& renderer,
             ui::App& app,
             const TerminationSignals& signals,
             const WindowedRunHooks& hooks) {
    xcb_connection_t* connection = window.connection;
    const int xFd = xcb_get_file_descriptor(connection);
    ui::FramePacer pacer(steadyNowNs);
    ShownFrame shown;
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            window.handleEvent(event);
            std::free(event);
        }
        if (runEnded(window, renderer, signals))
            return;
        const ui::FramePass pass = pacer.next({
            .dirty = window.dirty,
            .timeoutNs =
                ui::idleTimeoutNs(app.page, app.countdown, app.probePending, app.sync.dirty),
            .appDueNs = app.nextDueNs(),
        });
        if (!pass.draw) {
            // The renderer's presentation talks over the same connection and may have read
            // events into the library's queue, which the descriptor would no longer announce.
            if (xcb_generic_event_t* queued = xcb_poll_for_queued_event(connection)) {
                window.handleEvent(queued);
                std::free(queued);
                continue;
            }
            waitForInput(xFd, signals.fd(), waitMs(pass.waitNs));
            continue;
        }
        if (hooks.beforeFrame)
            hooks.beforeFrame(app, pass.cause);
        bool rendered = false;
        try {
            rendered = drawFrame(window, renderer, app, shown, pacer, pass);
        } catch (const std::exception&) {
            // The server may end between the check above and the frame: the renderer's calls
            // over the closed connection fail then, and that is the end, not the failure.
            if (xcb_connection_has_error(connection) != 0)
                return;
            throw;
        }
        if (hooks.afterFrame)
            hooks.afterFrame(app, rendered);
    }
}

} // namespace

int runWindowed() {
    return runWindowed(WindowedRunHooks{});
}

int runWindowed(const WindowedRunHooks& hooks) {
    const SingleWindow single;
    if (single.heldElsewhere())
        return single.giveWay();
    const TerminationSignals signals;
    X11Window window = openWindow();
    single.publish(window.window);
    ImGui::CreateContext();
    setupFontsAndTheme(window.scale);
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.UserData = &window;
    ImGuiPlatformIO& platform = ImGui::GetPlatformIO();
    platform.Platform_GetClipboardTextFn = getClipboardText;
    platform.Platform_SetClipboardTextFn = setClipboardText;

    WindowRenderer* renderer = createRenderer(&window, 0, 0);
    int status = 0;
    std::string saveMessage;
    try {
        ui::App app(&window);
        xcb_map_window(window.connection, window.window);
        xcb_flush(window.connection);
        if (hooks.beforeLoop)
            hooks.beforeLoop(app);
        runLoop(window, *renderer, app, signals, hooks);
        // Every normal end keeps what was typed into a field without Enter, and a save that
        // fails then is the run's failure: the edit is lost, and the user must learn it.
        app.applyFieldBeingEdited();
        if (!app.saveConfigAtExit(saveMessage))
            status = 1;
    } catch (...) {
        // The App is gone already; the renderer goes before the window, as in a normal end.
        destroyRenderer(renderer);
        throw;
    }
    destroyRenderer(renderer);
    ImGui::DestroyContext();
    // The save's failure, or where it kept a file another program had not finished writing.
    if (!saveMessage.empty())
        std::fprintf(stderr, "corvane: %s\n", escapeControlChars(saveMessage).c_str());
    return status;
}

} // namespace corvane

// When the windowed run draws a frame and when it waits: input draws the frame that handles it
// and two more, input the interface library holds back draws until it is all handled, a changed
// picture draws until it settles, timers draw when they are due, otherwise one frame per idle
// time-out; the wait never exceeds 100 ms. FramePacer holds the whole rule and its state; the
// loop only reads the window and the App, waits and draws as it says.
#pragma once

#include "common/steady_clock.h"

#include <cstdint>
#include <functional>
#include <limits>

namespace corvane::ui {

// The longest single wait on the X connection, so the loop looks at the clock this often.
inline constexpr std::int64_t kMaxWaitNs = 100'000'000;
// Frames still owed after an input event: the one that handles it is drawn now, then these.
inline constexpr int kFramesAfterInput = 2;
// Frames drawn in a row because the picture changed: the library lays out some things (table
// columns, windows that fit their contents) from the frame before, so a change may take a frame
// or two to settle. The limit keeps a picture that changes every frame from drawing without end.
inline constexpr int kSettleFrames = 3;
// No due time.
inline constexpr std::int64_t kNoDueTime = std::numeric_limits<std::int64_t>::max();
// While the library holds input back, the frame after this one follows at once and shows more
// of it; frames are rendered this often at least, so a long burst still shows its progress.
inline constexpr std::int64_t kRenderDuringInputNs = 50'000'000;

// Why a frame is drawn, in the order the rule looks at them.
enum class FrameCause {
    input,       // the window's flag: input, an exposure or a size change
    queuedInput, // the library kept input events for later frames
    owed,        // one of the frames owed after input
    settling,    // the last frame changed the picture, or the library measures a window
    due,         // a timer of the library or a due time of the App
    timeOut,     // the idle time-out
};

// 100 ms while a countdown, a probe or an unsaved edit needs the clock; else 1 s on Home and
// 2 s on every other page.
std::int64_t idleTimeoutNs(int page, int countdown, bool probePending, bool configDirty);

struct FramePacingInput {
    bool dirty = false;         // the window's flag: input, an exposure or a size change
    bool inputQueued = false;   // the library kept input events for later frames
    bool changed = false;       // the last frame drawn changed the picture, or is still settling
    std::int64_t elapsedNs = 0; // since the last drawn frame
    std::int64_t timeoutNs = 0; // idle time-out
    // Until the earliest timer of the library or due time of the App; 0 or less is due now,
    // kNoDueTime none.
    std::int64_t dueInNs = kNoDueTime;
    int owed = 0;    // frames still owed after input
    int settled = 0; // frames drawn in a row for a change alone
};

struct FrameDecision {
    bool draw = false;
    FrameCause cause = FrameCause::timeOut; // when drawing
    int owed = 0;                           // the owed-frame count after this pass
    int settled = 0;                        // the settle count after this pass
    // Not the frame that handles input, an exposure or a size change: when it would draw the
    // same picture as the one on screen, it may leave that picture in place.
    bool keepIfSame = false;
    std::int64_t waitNs = 0; // when not drawing: the longest wait for input before the next pass
};

// One pass of the loop, from its inputs alone (FramePacer keeps them between passes).
FrameDecision decideFrame(const FramePacingInput& in);

// What the interface library still has to do by itself after a frame, read from its state.
struct LibraryPending {
    bool inputQueued = false; // input events left for later frames (it takes about one key
                              // change a frame)
    bool settling = false;    // a window is hidden for a frame while it measures its size
    // Until a hover delay runs out or the next step of the dimming behind a modal dialog, from
    // the frame just drawn; kNoDueTime when none.
    std::int64_t timerInNs = kNoDueTime;
};

// Reads the current context after Render. On the Dear ImGui version the program is tested with
// it reads the library's private state; on any other, whose private state may differ, it gives
// libraryPendingFromPublicState's answer.
LibraryPending libraryPending();

// The same from the library's public state alone, which never misses work but takes more
// frames: queued input is reported while frames still handle some, and a timer of one
// animation step always runs.
LibraryPending libraryPendingFromPublicState();

// What the loop reads for a pass, from the window and the App.
struct PassInput {
    bool dirty = false;                 // the window's flag
    std::int64_t timeoutNs = 0;         // idleTimeoutNs for the App's state
    std::int64_t appDueNs = kNoDueTime; // App::nextDueNs, a time on the clock
};

// What a pass does.
struct FramePass {
    bool draw = false;
    FrameCause cause = FrameCause::timeOut; // when drawing
    std::int64_t elapsedNs = 0;             // since the last drawn frame: the frame's delta time
    std::int64_t waitNs = 0; // when not drawing: the longest wait for input before the next pass
};

// A frame the pass asked for, built up to the library's Render.
struct BuiltFrame {
    LibraryPending library;     // libraryPending() after its Render
    bool uploadPending = false; // it uploads a texture, which only rendering does
    // Whether it would put the picture on screen again (ShownFrame::sameAsShown); not asked for
    // a frame whose render is left to the frames after it.
    std::function<bool()> sameAsShown;
};

// The draw-or-wait rule of the windowed run with its state: the time of the last frame and of
// the last rendered one, the frames owed after input, the settle count, and the library's work
// left after the last frame. The clock is read once a pass.
class FramePacer {
public:
    // Reads the clock as the time of the last frame; two frames are owed, as after input.
    explicit FramePacer(Clock now);

    // Draw, or how long to wait for input before the next pass.
    FramePass next(const PassInput& in);

    // After the frame next() asked for is built: whether to render it, or leave the picture on
    // screen as it is. A frame that may keep the picture (not the one that handles input, an
    // exposure or a size change) keeps it when it would show the same pixels: on a software
    // renderer, rendering and presenting are nearly all of an idle window's cost. A frame after
    // which the library still holds input (a burst of keys is handled about one key a frame)
    // leaves its picture to the frames that follow while the last render is recent, so a burst
    // is handled at the speed of frames that are not rendered; a texture upload always renders.
    bool shouldRender(const BuiltFrame& frame);

private:
    Clock clock;
    std::int64_t lastFrame = 0;
    std::int64_t lastRendered = 0;
    std::int64_t frameAt = 0; // the pass that asked for the frame being built
    int owed = kFramesAfterInput;
    int settled = 0;
    bool changed = false;
    bool keepIfSame = false;
    LibraryPending library;
};

} // namespace corvane::ui

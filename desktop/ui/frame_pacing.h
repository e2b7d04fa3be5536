// When the windowed run draws a frame and when it waits: input draws the frame that handles it
// and two more, input the interface library holds back draws until it is all handled, a changed
// picture draws until it settles, timers draw when they are due, otherwise one frame per idle
// time-out; the wait never exceeds 100 ms.
#pragma once

#include <cstdint>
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
    int owed = 0;    // the owed-frame count after this pass
    int settled = 0; // the settle count after this pass
    // Not the frame that handles input, an exposure or a size change: when it would draw the
    // same picture as the one on screen, it may leave that picture in place.
    bool keepIfSame = false;
    std::int64_t waitNs = 0; // when not drawing: the longest wait for input before the next pass
};

// One pass of the loop.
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

} // namespace corvane::ui

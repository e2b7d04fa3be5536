// When the windowed run draws a frame and when it waits: input draws the frame that handles it
// and two more, otherwise one frame per idle time-out, and the wait never exceeds 100 ms.
#pragma once

#include <cstdint>

namespace corvane::ui {

// The longest single wait on the X connection, so the loop looks at the clock this often.
inline constexpr std::int64_t kMaxWaitNs = 100'000'000;
// Frames still owed after an input event: the one that handles it is drawn now, then these.
inline constexpr int kFramesAfterInput = 2;

// 100 ms while a countdown, a probe or an unsaved edit needs the clock; else 1 s on Home and
// 2 s on every other page.
std::int64_t idleTimeoutNs(int page, int countdown, bool probePending, bool configDirty);

struct FrameDecision {
    bool draw = false;
    int owed = 0; // the owed-frame count after this pass
    // Drawn for the time-out alone: no input, exposure or size change, and no frame owed after
    // one. Only such a frame may leave the picture already on screen in place.
    bool timedOut = false;
};

// One pass of the loop: dirty is the window's "something happened" flag, elapsed the time
// since the last drawn frame, owed the frames still owed before this pass.
FrameDecision decideFrame(bool dirty, std::int64_t elapsedNs, std::int64_t timeoutNs, int owed);

} // namespace corvane::ui

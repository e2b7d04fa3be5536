// The draw-or-wait rule of the windowed run, alone and played out over simulated time the way
// the loop runs it: a wait ends at the next event or after 100 ms, whichever comes first.

#include "desktop/ui/frame_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvane::ui {
namespace {

// Nanoseconds in a millisecond. The tables below are written in milliseconds, while the pacing
// functions take and return nanoseconds.
constexpr std::int64_t kMs = 1'000'000;

TEST(FramePacing, IdleTimeout) {
    struct Case {
        int page;
        int countdown;
        bool probePending;
        bool configDirty;
        std::int64_t timeoutMs;
    };

    // Page 0 waits 1000 ms, and pages 1 to 3 and the out-of-range 7 wait 2000 ms. The last three
    // rows each turn on a single condition, so a countdown, a pending probe and a dirty
    // configuration are each shown to cut the wait to 100 ms by themselves.
    const Case cases[] = {
        {0, 0, false, false, 1000}, {1, 0, false, false, 2000}, {2, 0, false, false, 2000},
        {3, 0, false, false, 2000}, {7, 0, false, false, 2000}, {0, 3, false, false, 100},
        {1, 0, true, false, 100},   {2, 0, false, true, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "page " << c.page << " countdown " << c.countdown << " probe "
                     << c.probePending << " dirty " << c.configDirty);
        EXPECT_EQ(idleTimeoutNs(c.page, c.countdown, c.probePending, c.configDirty),
                  c.timeoutMs * kMs);
    }
}

TEST(FramePacing, DecideFrame) {
    struct Case {
        bool dirty;
        std::int64_t elapsedMs;
        int owed;
        bool draw;
        int owedAfter;
        bool timedOut; // drawn for the time-out alone, so it may keep the picture on screen
    };

    // A dirty frame draws and sets the owed count back to 2, even from 1. A clean frame with some
    // owed draws and takes one off. With nothing owed the time-out decides, and it is inclusive:
    // 999 ms waits, 1000 ms draws. The two 1500 ms rows are past the time-out but still owed, so
    // timedOut stays false.
    const Case cases[] = {
        {true, 0, 0, true, 2, false},     {true, 5000, 0, true, 2, false},
        {true, 5000, 1, true, 2, false},  {false, 10, 2, true, 1, false},
        {false, 10, 1, true, 0, false},   {false, 999, 0, false, 0, false},
        {false, 1000, 0, true, 0, true},  {false, 1500, 2, true, 1, false},
        {false, 1500, 1, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "dirty " << c.dirty << " elapsed " << c.elapsedMs << " owed " << c.owed);
        const FrameDecision d = decideFrame(c.dirty, c.elapsedMs * kMs, 1000 * kMs, c.owed);
        EXPECT_EQ(d.draw, c.draw);
        EXPECT_EQ(d.owed, c.owedAfter);
        EXPECT_EQ(d.timedOut, c.timedOut);
    }
}

// The loop over simulated time: the window starts dirty with two frames owed, each event
// marks it dirty, drawing takes no time. Returns the times of the frames drawn.
std::vector<std::int64_t>
simulate(std::int64_t timeoutNs, std::vector<std::int64_t> events, std::int64_t endNs) {
    std::vector<std::int64_t> frames;
    std::int64_t now = 0;
    std::int64_t lastFrame = 0;
    int owed = kFramesAfterInput;
    bool dirty = true;
    std::size_t next = 0;
    while (now < endNs) {
        // Takes in every event due by now, so several at one moment make a single dirty mark. The
        // events must be in ascending order, because only the next one is looked at.
        while (next < events.size() && events[next] <= now) {
            dirty = true;
            ++next;
        }
        const FrameDecision d = decideFrame(dirty, now - lastFrame, timeoutNs, owed);
        owed = d.owed;
        if (d.draw) {
            dirty = false;
            frames.push_back(now);
            lastFrame = now;
            // Time stands still after a draw, so owed frames are drawn at the same instant. This
            // ends because each clean draw lowers owed and the elapsed time is then zero, below
            // any positive time-out.
            continue;
        }
        // The events left are all later than now, so each wait moves time forward.
        std::int64_t wake = now + kMaxWaitNs;
        if (next < events.size())
            wake = std::min(wake, events[next]);
        now = wake;
    }
    return frames;
}

TEST(FramePacing, FramesOverTime) {
    struct Case {
        const char* name;
        std::int64_t timeoutNs;
        std::vector<std::int64_t> events;
        std::int64_t fromMs; // frames counted in [from, to)
        std::int64_t toMs;
        std::size_t frames;
    };

    const std::int64_t home = idleTimeoutNs(0, 0, false, false);
    const std::int64_t games = idleTimeoutNs(1, 0, false, false);
    const std::int64_t countdown = idleTimeoutNs(0, 5, false, false);
    // Windows that start at 1 ms leave out the three opening frames, and an end of 10'001 lets the
    // frame at 10'000 ms count. In the key press rows the waits run to 5'300 ms and the next is
    // cut short at 5'350, where three frames are drawn. The following one falls at 6'350, just
    // outside the first window and inside the second.
    const Case cases[] = {
        {"start: the first frame and the two owed", home, {}, 0, 1, 3},
        {"idle Home: one frame a second", home, {}, 1, 10'001, 10},
        {"idle Games: one frame every two seconds", games, {}, 1, 10'001, 5},
        {"a countdown: one frame every 100 ms", countdown, {}, 1, 1'001, 10},
        {"one key press draws exactly three frames", home, {5'350 * kMs}, 5'350, 6'350, 3},
        {"after the key press the next frame comes a time-out later",
         home,
         {5'350 * kMs},
         5'351,
         6'351,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int64_t> frames = simulate(c.timeoutNs, c.events, c.toMs * kMs);
        const std::size_t count = static_cast<std::size_t>(
            std::count_if(frames.begin(), frames.end(),
                          [&](std::int64_t t) { return t >= c.fromMs * kMs && t < c.toMs * kMs; }));
        EXPECT_EQ(count, c.frames);
    }
}

} // namespace
} // namespace corvane::ui

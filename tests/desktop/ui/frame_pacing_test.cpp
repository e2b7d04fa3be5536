// The draw-or-wait rule of the windowed run, alone and played out over simulated time the way
// the loop runs it: a wait ends at the next event or after 100 ms, whichever comes first.

#include "desktop/ui/frame_pacing.h"
#include "tests/desktop/support/headless_ui.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <functional>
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
    // Times in the rows are in ms, scaled below; the time-out is 1 s. A wait is checked only
    // when the row does not draw.
    struct Case {
        const char* name;
        FramePacingInput in;
        FrameDecision want;
    };

    const Case cases[] = {
        {"input draws and owes two",
         {.dirty = true},
         {.draw = true, .cause = FrameCause::input, .owed = 2}},
        {"input after a long idle",
         {.dirty = true, .elapsedNs = 5000, .owed = 1, .settled = 2},
         {.draw = true, .cause = FrameCause::input, .owed = 2}},
        {"an owed frame",
         {.elapsedNs = 10, .owed = 2},
         {.draw = true, .cause = FrameCause::owed, .owed = 1, .keepIfSame = true}},
        {"the last owed frame",
         {.elapsedNs = 10, .owed = 1},
         {.draw = true, .cause = FrameCause::owed, .keepIfSame = true}},
        {"input still queued draws on",
         {.inputQueued = true, .elapsedNs = 1},
         {.draw = true, .cause = FrameCause::queuedInput, .owed = 2}},
        {"a changed picture draws again at once",
         {.changed = true, .elapsedNs = 1},
         {.draw = true, .cause = FrameCause::settling, .settled = 1, .keepIfSame = true}},
        {"a picture that keeps changing stops after the settle frames, until the time-out",
         {.changed = true, .elapsedNs = 1, .settled = kSettleFrames},
         {.settled = kSettleFrames, .waitNs = 100}},
        {"the time-out draws a picture that keeps changing again",
         {.changed = true, .elapsedNs = 1000, .settled = kSettleFrames},
         {.draw = true, .cause = FrameCause::timeOut, .keepIfSame = true}},
        {"idle before the time-out waits at most 100 ms", {.elapsedNs = 500}, {.waitNs = 100}},
        {"the wait ends at the time-out", {.elapsedNs = 950}, {.waitNs = 50}},
        {"the time-out draws",
         {.elapsedNs = 1000},
         {.draw = true, .cause = FrameCause::timeOut, .keepIfSame = true}},
        {"a library timer pending ends the wait at it",
         {.elapsedNs = 10, .dueInNs = 140},
         {.waitNs = 100}},
        {"a library timer due soon", {.elapsedNs = 100, .dueInNs = 40}, {.waitNs = 40}},
        {"the App's next due time draws",
         {.elapsedNs = 400, .dueInNs = 0},
         {.draw = true, .cause = FrameCause::due, .keepIfSame = true}},
        {"a due time already past draws",
         {.elapsedNs = 420, .dueInNs = -20},
         {.draw = true, .cause = FrameCause::due, .keepIfSame = true}},
        {"a due time just after the time-out takes its frame",
         {.elapsedNs = 1000, .dueInNs = 3},
         {.waitNs = 3}},
        {"a due time well after the time-out does not hold it back",
         {.elapsedNs = 1000, .dueInNs = 400},
         {.draw = true, .cause = FrameCause::timeOut, .keepIfSame = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePacingInput in = c.in;
        in.elapsedNs *= kMs;
        in.timeoutNs = 1000 * kMs;
        if (in.dueInNs != kNoDueTime)
            in.dueInNs *= kMs;
        const FrameDecision d = decideFrame(in);
        EXPECT_EQ(d.draw, c.want.draw);
        EXPECT_EQ(d.owed, c.want.owed);
        EXPECT_EQ(d.settled, c.want.settled);
        EXPECT_EQ(d.keepIfSame, c.want.keepIfSame);
        if (d.draw) {
            EXPECT_EQ(d.cause, c.want.cause);
        } else {
            EXPECT_EQ(d.waitNs, c.want.waitNs * kMs);
        }
    }
}

// The windowed loop over simulated time with the pacer: each pass reads the clock once, a wait
// ends at the next event or after the pass's wait, and building a frame takes frameNs. The window
// starts dirty, as a new one is.
struct World {
    std::int64_t timeoutNs = 1000 * kMs;
    std::vector<std::int64_t> events; // times at which input marks the window dirty
    std::int64_t frameNs = 0;
    // App::nextDueNs before a pass at now.
    std::function<std::int64_t(std::int64_t now)> appDue = [](std::int64_t) { return kNoDueTime; };
    // The frame built at a time: by default the picture on screen and nothing left to do.
    std::function<BuiltFrame(std::int64_t at)> build = [](std::int64_t) {
        return BuiltFrame{.sameAsShown = [] { return true; }};
    };
};

struct SimulatedFrame {
    std::int64_t at;
    FrameCause cause;
    bool rendered;
};

std::vector<SimulatedFrame> simulate(const World& world, std::int64_t endNs) {
    std::vector<SimulatedFrame> frames;
    std::int64_t now = 0;
    FramePacer pacer([&] { return now; });
    bool dirty = true;
    std::size_t next = 0;
    while (now < endNs) {
        while (next < world.events.size() && world.events[next] <= now) {
            dirty = true;
            ++next;
        }
        const FramePass pass = pacer.next({
            .dirty = dirty,
            .timeoutNs = world.timeoutNs,
            .appDueNs = world.appDue(now),
        });
        if (pass.draw) {
            dirty = false;
            const std::int64_t at = now;
            now += world.frameNs;
            const bool rendered = pacer.shouldRender(world.build(at));
            frames.push_back({at, pass.cause, rendered});
            continue;
        }
        EXPECT_GT(pass.waitNs, 0) << "the loop would spin at " << now;
        EXPECT_LE(pass.waitNs, kMaxWaitNs);
        std::int64_t wake = now + std::max<std::int64_t>(pass.waitNs, 1);
        if (next < world.events.size())
            wake = std::min(wake, world.events[next]);
        now = wake;
    }
    return frames;
}

std::size_t
framesIn(const std::vector<SimulatedFrame>& frames, std::int64_t from, std::int64_t to) {
    return static_cast<std::size_t>(std::count_if(
        frames.begin(), frames.end(), [&](const auto& f) { return f.at >= from && f.at < to; }));
}

std::vector<SimulatedFrame> framesFrom(const std::vector<SimulatedFrame>& frames,
                                       std::int64_t from) {
    std::vector<SimulatedFrame> out;
    for (const SimulatedFrame& f : frames) {
        if (f.at >= from)
            out.push_back(f);
    }
    return out;
}

TEST(FramePacer, FramesOverTime) {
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
        const std::vector<SimulatedFrame> frames =
            simulate({.timeoutNs = c.timeoutNs, .events = c.events}, c.toMs * kMs);
        EXPECT_EQ(framesIn(frames, c.fromMs * kMs, c.toMs * kMs), c.frames);
    }
}

// However long a frame takes, a key press draws its frame and the two owed, and the next one
// waits for the time-out counted from the start of the last of them.
TEST(FramePacer, AKeyPressDrawsThreeFramesThenTheTimeOut) {
    for (const std::int64_t frameNs : {std::int64_t{0}, 30 * kMs, 400 * kMs, 1500 * kMs}) {
        SCOPED_TRACE(testing::Message() << "frames of " << frameNs / kMs << " ms");
        const std::int64_t key = 20'000 * kMs;
        const std::vector<SimulatedFrame> frames =
            framesFrom(simulate({.events = {key}, .frameNs = frameNs}, key + 10'000 * kMs), key);
        ASSERT_GE(frames.size(), 4u);
        EXPECT_EQ(frames[0].cause, FrameCause::input);
        EXPECT_EQ(frames[1].cause, FrameCause::owed);
        EXPECT_EQ(frames[2].cause, FrameCause::owed);
        EXPECT_EQ(frames[1].at, frames[0].at + frameNs);
        EXPECT_EQ(frames[2].at, frames[1].at + frameNs);
        EXPECT_EQ(frames[3].cause, FrameCause::timeOut);
        EXPECT_EQ(frames[3].at, frames[2].at + std::max(1000 * kMs, frameNs));
        // The key's frame renders; the owed ones keep the same picture.
        EXPECT_TRUE(frames[0].rendered);
        EXPECT_FALSE(frames[1].rendered);
    }
}

// On Home the Running games list is read when it is strictly older than a second: that due
// time falls just after each time-out and takes its frame, so the idle window still draws one
// frame a second.
TEST(FramePacer, ADueTimeJustAfterTheTimeOutTakesItsFrame) {
    std::int64_t refreshedAt = 0;
    World world;
    world.appDue = [&](std::int64_t) { return refreshedAt + 1000 * kMs + 1; };
    world.build = [&](std::int64_t at) {
        if (at - refreshedAt > 1000 * kMs)
            refreshedAt = at;
        return BuiltFrame{.sameAsShown = [] { return true; }};
    };
    const std::vector<SimulatedFrame> frames = simulate(world, 10'001 * kMs);
    const std::vector<SimulatedFrame> idle = framesFrom(frames, 1);
    ASSERT_EQ(idle.size(), 10u);
    for (const SimulatedFrame& f : idle) {
        EXPECT_EQ(f.cause, FrameCause::due) << f.at;
        EXPECT_FALSE(f.rendered) << f.at;
    }
}

// A burst of key changes the library handles one a frame: the frames follow each other at
// once, rendering at most every 50 ms until the last change is handled, which renders; then
// the two owed frames keep the picture and the loop waits.
TEST(FramePacer, ABurstOfKeysIsHandledAtOnceAndRenderedEvery50Ms) {
    const std::int64_t burst = 5'000 * kMs;
    int left = 0; // key changes the library still holds
    std::int64_t lastChange = -1;
    World world;
    world.events = {burst};
    world.frameNs = 2 * kMs;
    world.build = [&](std::int64_t at) {
        if (at == burst)
            left = 40;
        const bool handled = left > 0;
        if (handled) {
            --left;
            lastChange = at;
        }
        return BuiltFrame{.library = {.inputQueued = left > 0},
                          .sameAsShown = [handled] { return !handled; }};
    };
    const std::vector<SimulatedFrame> frames =
        framesFrom(simulate(world, burst + 1'500 * kMs), burst);
    ASSERT_EQ(frames.size(), 43u); // 40 changes, two owed frames, then the time-out
    EXPECT_EQ(frames[0].cause, FrameCause::input);
    std::vector<std::int64_t> rendered;
    for (std::size_t i = 0; i < 42; ++i) {
        if (i > 0 && i < 40) {
            EXPECT_EQ(frames[i].cause, FrameCause::queuedInput) << i;
        }
        EXPECT_EQ(frames[i].at, burst + static_cast<std::int64_t>(i) * 2 * kMs) << i;
        if (frames[i].rendered)
            rendered.push_back((frames[i].at - burst) / kMs);
    }
    EXPECT_EQ(frames[40].cause, FrameCause::owed);
    EXPECT_EQ(frames[41].cause, FrameCause::owed);
    EXPECT_EQ(lastChange, burst + 39 * 2 * kMs);
    EXPECT_EQ(rendered, (std::vector<std::int64_t>{0, 50, 78}));
    EXPECT_EQ(frames[42].cause, FrameCause::timeOut);
    EXPECT_EQ(frames[42].at, frames[41].at + 1000 * kMs);
}

// The dimming behind a dialog fades in over 170 ms with the library's timer (33 ms) asking for
// frames, not the 2 s time-out of Games; each changed picture draws the settle frames at once.
// Once the dimming is full the loop waits for the time-out. A picture that changes in every
// frame draws the settle frames and then waits too.
TEST(FramePacer, LibraryTimersAndSettlingDrawThenTheLoopWaits) {
    const std::int64_t games = idleTimeoutNs(1, 0, false, false);
    const std::int64_t opened = 10'000 * kMs; // a time-out frame opens the dialog
    const std::int64_t fade = 170 * kMs;
    double lastRatio = -1;
    World dimming;
    dimming.timeoutNs = games;
    dimming.frameNs = 5 * kMs;
    dimming.build = [&](std::int64_t at) {
        const double ratio =
            at < opened ? -1 : std::min(1.0, static_cast<double>(at - opened) / fade);
        const bool same = ratio == lastRatio;
        lastRatio = ratio;
        return BuiltFrame{.library = {.timerInNs = ratio >= 0 && ratio < 1 ? 33 * kMs : kNoDueTime},
                          .sameAsShown = [same] { return same; }};
    };
    const std::vector<SimulatedFrame> frames = framesFrom(simulate(dimming, 16'000 * kMs), opened);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].cause, FrameCause::timeOut);
    std::size_t full = 1; // the first frame with the full dimming
    while (full < frames.size() && frames[full].at < opened + fade) {
        EXPECT_TRUE(frames[full].cause == FrameCause::due ||
                    frames[full].cause == FrameCause::settling)
            << full;
        ++full;
    }
    ASSERT_LT(full, frames.size());
    EXPECT_LT(frames[full].at, opened + fade + 33 * kMs);
    EXPECT_TRUE(frames[full].rendered);
    std::size_t after = full + 1;
    while (after < frames.size() && frames[after].cause == FrameCause::settling)
        ++after;
    EXPECT_EQ(after, full + 2) << "one settling frame finds the picture unchanged";
    ASSERT_LT(after, frames.size());
    EXPECT_EQ(frames[after].cause, FrameCause::timeOut);
    EXPECT_EQ(frames[after].at, frames[after - 1].at + games);

    World changing;
    changing.build = [](std::int64_t) { return BuiltFrame{.sameAsShown = [] { return false; }}; };
    const std::vector<SimulatedFrame> always = simulate(changing, 2'500 * kMs);
    // The start's three frames and the settle frames, then each time-out with its own.
    const std::size_t start = 3 + kSettleFrames;
    ASSERT_EQ(always.size(), start + 2 * (1 + kSettleFrames));
    for (std::size_t i = 3; i < start; ++i)
        EXPECT_EQ(always[i].cause, FrameCause::settling) << i;
    EXPECT_EQ(always[start].cause, FrameCause::timeOut);
    EXPECT_EQ(always[start].at, always[start - 1].at + 1000 * kMs);
}

// What the library still has to do by itself, read from a real context between frames.
TEST(LibraryPending, QueuedInputHoverDelaysAndTheDimmingBehindAModal) {
    test::HeadlessUi ui;
    const auto button = [] {
        ImGui::SetCursorPos(ImVec2(20, 20));
        ImGui::Button("Hover me");
        ImGui::SetItemTooltip("A tooltip");
    };
    ui.windowFrame(button);
    EXPECT_FALSE(libraryPending().inputQueued);

    // The library takes one change of a key a frame and keeps the rest.
    for (const bool down : {true, false, true, false})
        ui.key(ImGuiKey_A, down);
    ui.windowFrame(button);
    EXPECT_TRUE(libraryPending().inputQueued);
    for (int i = 0; i < 4; ++i)
        ui.windowFrame(button);
    EXPECT_FALSE(libraryPending().inputQueued);

    // A tooltip waits for the mouse to rest on its item: a timer runs until it shows, no
    // longer than the library's delays, and none is left once it shows.
    EXPECT_EQ(libraryPending().timerInNs, kNoDueTime);
    ui.moveMouse(ImVec2(40, 30));
    ui.windowFrame(button);
    ui.windowFrame(button);
    const std::int64_t first = libraryPending().timerInNs;
    EXPECT_GT(first, 0);
    EXPECT_LE(first, 400 * kMs);
    int frames = 0;
    while (libraryPending().timerInNs != kNoDueTime && frames < 60) {
        ui.windowFrame(button);
        ++frames;
    }
    EXPECT_LT(frames, 60) << "the hover timer never ran out";
    EXPECT_GT(frames, 5) << "the timer ended before the tooltip's delay";

    // A modal dialog dims what is behind it over a few frames, and the dimming fades again
    // after it closes.
    ui.moveMouse(ImVec2(-FLT_MAX, -FLT_MAX));
    bool open = true;
    const auto dialog = [&] {
        if (open && !ImGui::IsPopupOpen("Dialog"))
            ImGui::OpenPopup("Dialog");
        if (ImGui::BeginPopupModal("Dialog")) {
            if (!open)
                ImGui::CloseCurrentPopup();
            ImGui::TextUnformatted("Inside");
            ImGui::EndPopup();
        }
    };
    const auto framesWhileTimed = [&] {
        int count = 0;
        do {
            ui.windowFrame(dialog);
            ++count;
        } while (libraryPending().timerInNs != kNoDueTime && count < 60);
        return count;
    };
    EXPECT_GT(framesWhileTimed(), 3);
    EXPECT_EQ(ImGui::GetCurrentContext()->DimBgRatio, 1.0f);
    open = false;
    EXPECT_GT(framesWhileTimed(), 3);
    EXPECT_EQ(ImGui::GetCurrentContext()->DimBgRatio, 0.0f);
}

// The answer from the public state alone, for library versions whose private state may differ:
// every burst of queued input is handled before it reports none, and a timer always runs, so
// hover delays and the dimming still get their frames.
TEST(LibraryPending, PublicStateMissesNoQueuedInput) {
    test::HeadlessUi ui;
    const auto button = [] {
        ImGui::SetCursorPos(ImVec2(20, 20));
        ImGui::Button("Hover me");
    };
    ui.windowFrame(button);
    ui.windowFrame(button);
    EXPECT_FALSE(libraryPendingFromPublicState().inputQueued);
    EXPECT_LE(libraryPendingFromPublicState().timerInNs, kMaxWaitNs);

    struct Case {
        const char* what;
        std::function<void()> queue;
    };

    const Case cases[] = {
        {"key changes",
         [&] {
             for (const bool down : {true, false, true, false, true, false})
                 ui.key(ImGuiKey_A, down);
         }},
        {"clicks and moves",
         [&] {
             for (const float x : {30.0f, 40.0f, 50.0f}) {
                 ui.moveMouse(ImVec2(x, 30));
                 ui.mouseButton(true);
                 ui.mouseButton(false);
             }
         }},
        {"a key held while the mouse moves",
         [&] {
             ui.key(ImGuiKey_LeftShift, true);
             for (const float x : {60.0f, 70.0f, 80.0f})
                 ui.moveMouse(ImVec2(x, 40));
             ui.key(ImGuiKey_LeftShift, false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.queue();
        int frames = 0;
        do {
            ui.windowFrame(button);
            ++frames;
            EXPECT_LE(libraryPendingFromPublicState().timerInNs, kMaxWaitNs);
        } while (libraryPendingFromPublicState().inputQueued && frames < 60);
        EXPECT_LT(frames, 60) << "queued input was reported without end";
        EXPECT_GT(frames, 2) << "the burst took one frame: nothing was queued";
        EXPECT_TRUE(ImGui::GetCurrentContext()->InputEventsQueue.empty())
            << "input left in the queue after " << frames << " frames";
    }
}

} // namespace
} // namespace corvane::ui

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

constexpr std::int64_t kMs = 1'000'000;

TEST(FramePacing, IdleTimeout) {
    struct Case {
        int page;
        int countdown;
        bool probePending;
        bool configDirty;
        std::int64_t timeoutMs;
    };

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
        {"input draws and owes two", {.dirty = true}, {.draw = true, .owed = 2}},
        {"input after a long idle",
         {.dirty = true, .elapsedNs = 5000, .owed = 1, .settled = 2},
         {.draw = true, .owed = 2}},
        {"an owed frame",
         {.elapsedNs = 10, .owed = 2},
         {.draw = true, .owed = 1, .keepIfSame = true}},
        {"the last owed frame", {.elapsedNs = 10, .owed = 1}, {.draw = true, .keepIfSame = true}},
        {"input still queued draws on",
         {.inputQueued = true, .elapsedNs = 1},
         {.draw = true, .owed = 2}},
        {"a changed picture draws again at once",
         {.changed = true, .elapsedNs = 1},
         {.draw = true, .settled = 1, .keepIfSame = true}},
        {"a picture that keeps changing stops after the settle frames, until the time-out",
         {.changed = true, .elapsedNs = 1, .settled = kSettleFrames},
         {.settled = kSettleFrames, .waitNs = 100}},
        {"the time-out draws a picture that keeps changing again",
         {.changed = true, .elapsedNs = 1000, .settled = kSettleFrames},
         {.draw = true, .keepIfSame = true}},
        {"idle before the time-out waits at most 100 ms", {.elapsedNs = 500}, {.waitNs = 100}},
        {"the wait ends at the time-out", {.elapsedNs = 950}, {.waitNs = 50}},
        {"the time-out draws", {.elapsedNs = 1000}, {.draw = true, .keepIfSame = true}},
        {"a library timer pending ends the wait at it",
         {.elapsedNs = 10, .dueInNs = 140},
         {.waitNs = 100}},
        {"a library timer due soon", {.elapsedNs = 100, .dueInNs = 40}, {.waitNs = 40}},
        {"the App's next due time draws",
         {.elapsedNs = 400, .dueInNs = 0},
         {.draw = true, .keepIfSame = true}},
        {"a due time already past draws",
         {.elapsedNs = 420, .dueInNs = -20},
         {.draw = true, .keepIfSame = true}},
        {"a due time just after the time-out takes its frame",
         {.elapsedNs = 1000, .dueInNs = 3},
         {.waitNs = 3}},
        {"a due time well after the time-out does not hold it back",
         {.elapsedNs = 1000, .dueInNs = 400},
         {.draw = true, .keepIfSame = true}},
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
        if (!d.draw) {
            EXPECT_EQ(d.waitNs, c.want.waitNs * kMs);
        }
    }
}

// The loop over simulated time: the window starts dirty with two frames owed, each event
// marks it dirty, drawing takes no time and changes nothing. A wait ends at the next event or
// after the decision's wait. Returns the times of the frames drawn.
std::vector<std::int64_t>
simulate(std::int64_t timeoutNs, std::vector<std::int64_t> events, std::int64_t endNs) {
    std::vector<std::int64_t> frames;
    std::int64_t now = 0;
    std::int64_t lastFrame = 0;
    int owed = kFramesAfterInput;
    bool dirty = true;
    std::size_t next = 0;
    while (now < endNs) {
        while (next < events.size() && events[next] <= now) {
            dirty = true;
            ++next;
        }
        const FrameDecision d = decideFrame({
            .dirty = dirty,
            .elapsedNs = now - lastFrame,
            .timeoutNs = timeoutNs,
            .owed = owed,
        });
        owed = d.owed;
        if (d.draw) {
            dirty = false;
            frames.push_back(now);
            lastFrame = now;
            continue;
        }
        std::int64_t wake = now + d.waitNs;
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

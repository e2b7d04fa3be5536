#include "desktop/ui/frame_pacing.h"

#include "desktop/ui/app.h"

#include <imgui.h>
#if IMGUI_VERSION_NUM == CORVANE_IMGUI_TESTED_VERSION_NUM
#include <imgui_internal.h>
#endif

#include <algorithm>
#include <utility>

namespace corvane::ui {
namespace {

// A due time this soon after the idle time-out takes the time-out's frame with it, so one frame
// serves both: on Home the list refresh falls due a moment after each time-out.
constexpr std::int64_t kJoinDueNs = 50'000'000;
// The steps of the dimming behind a modal dialog while it fades in or out.
constexpr std::int64_t kAnimationStepNs = 33'000'000;

#if IMGUI_VERSION_NUM == CORVANE_IMGUI_TESTED_VERSION_NUM
std::int64_t secondsToNs(float seconds) {
    return static_cast<std::int64_t>(static_cast<double>(seconds) * 1e9);
}

// Reads the library's private context, whose fields and what they mean were checked on the
// tested version only; any other version answers from the public state instead.
LibraryPending pendingFromContext() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    LibraryPending pending;
    pending.inputQueued = !g.InputEventsQueue.empty();
    for (const ImGuiWindow* window : g.Windows) {
        if (window->Active && window->HiddenFramesCannotSkipItems > 0)
            pending.settling = true;
    }

    // An item asked for a delayed hover this frame (a tooltip): the mouse must rest for the
    // stationary delay, then the item be hovered for the short or the normal delay.
    std::int64_t timer = kNoDueTime;
    if (g.HoverItemDelayId != 0) {
        if (g.HoverItemUnlockedStationaryId != g.HoverItemDelayId)
            timer =
                std::min(timer, secondsToNs(g.Style.HoverStationaryDelay - g.MouseStationaryTimer));
        for (const float delay : {g.Style.HoverDelayShort, g.Style.HoverDelayNormal}) {
            if (g.HoverItemDelayTimer < delay)
                timer = std::min(timer, secondsToNs(delay - g.HoverItemDelayTimer));
        }
    }
    // The dimming moves towards full while a modal dialog is open and back to none after it.
    const bool modal = ImGui::GetTopMostPopupModal() != nullptr;
    if ((modal && g.DimBgRatio < 1.0f) || (!modal && g.DimBgRatio > 0.0f))
        timer = std::min(timer, kAnimationStepNs);
    pending.timerInNs = timer == kNoDueTime ? kNoDueTime : std::max<std::int64_t>(timer, 0);
    return pending;
}
#endif

} // namespace

std::int64_t idleTimeoutNs(int page, int countdown, bool probePending, bool configDirty) {
    if (countdown > 0 || probePending || configDirty)
        return 100'000'000;
    return page == static_cast<int>(Page::home) ? 1'000'000'000 : 2'000'000'000;
}

FrameDecision decideFrame(const FramePacingInput& in) {
    if (in.dirty)
        return {.draw = true, .cause = FrameCause::input, .owed = kFramesAfterInput};
    if (in.inputQueued)
        return {.draw = true, .cause = FrameCause::queuedInput, .owed = kFramesAfterInput};
    if (in.owed > 0)
        return {.draw = true, .cause = FrameCause::owed, .owed = in.owed - 1, .keepIfSame = true};
    if (in.changed && in.settled < kSettleFrames)
        return {.draw = true,
                .cause = FrameCause::settling,
                .settled = in.settled + 1,
                .keepIfSame = true};
    const bool due = in.dueInNs <= 0;
    const bool timedOut = in.elapsedNs >= in.timeoutNs;
    if (due)
        return {.draw = true, .cause = FrameCause::due, .keepIfSame = true};
    if (timedOut && in.dueInNs > kJoinDueNs)
        return {.draw = true, .cause = FrameCause::timeOut, .keepIfSame = true};
    std::int64_t wait = std::min(kMaxWaitNs, in.dueInNs);
    if (!timedOut)
        wait = std::min(wait, in.timeoutNs - in.elapsedNs);
    return {.draw = false, .settled = in.settled, .waitNs = wait};
}

FramePacer::FramePacer(Clock now) : clock(std::move(now)) {
    lastFrame = clock();
    lastRendered = lastFrame;
}

FramePass FramePacer::next(const PassInput& in) {
    const std::int64_t now = clock();
    std::int64_t due = in.appDueNs;
    if (library.timerInNs != kNoDueTime)
        due = std::min(due, lastFrame + library.timerInNs);
    const FrameDecision decision = decideFrame({
        .dirty = in.dirty,
        .inputQueued = library.inputQueued,
        .changed = changed || library.settling,
        .elapsedNs = now - lastFrame,
        .timeoutNs = in.timeoutNs,
        .dueInNs = due == kNoDueTime ? kNoDueTime : due - now,
        .owed = owed,
        .settled = settled,
    });
    owed = decision.owed;
    settled = decision.settled;
    if (!decision.draw)
        return {.draw = false, .elapsedNs = now - lastFrame, .waitNs = decision.waitNs};
    frameAt = now;
    keepIfSame = decision.keepIfSame;
    return {.draw = true, .cause = decision.cause, .elapsedNs = now - lastFrame};
}

bool FramePacer::shouldRender(const BuiltFrame& frame) {
    bool render = true;
    if (frameAt - lastRendered < kRenderDuringInputNs && frame.library.inputQueued &&
        !frame.uploadPending) {
        render = false;
        changed = true; // what it shows is still to come
    } else {
        const bool same = frame.sameAsShown && frame.sameAsShown();
        render = !(same && keepIfSame);
        changed = !same;
    }
    if (render)
        lastRendered = frameAt;
    library = frame.library;
    lastFrame = frameAt;
    return render;
}

LibraryPending libraryPendingFromPublicState() {
    LibraryPending pending;
    // The library drops an input event that repeats the state before it, and a frame takes at
    // least one queued event: while events are queued, every frame shows a change of a key, a
    // mouse button or the mouse position. The wheel, text and focus are cleared by Render and
    // leave no trace; the timer below covers them.
    const ImGuiIO& io = ImGui::GetIO();
    bool handledInput = io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f;
    for (int button = 0; button < ImGuiMouseButton_COUNT && !handledInput; ++button)
        handledInput = ImGui::IsMouseClicked(button) || ImGui::IsMouseReleased(button);
    for (int key = ImGuiKey_NamedKey_BEGIN; key < ImGuiKey_NamedKey_END && !handledInput; ++key)
        handledInput = ImGui::IsKeyPressed(static_cast<ImGuiKey>(key), false) ||
                       ImGui::IsKeyReleased(static_cast<ImGuiKey>(key));
    pending.inputQueued = handledInput;
    // Hover delays, the dimming behind a modal dialog and windows that measure themselves are
    // not in the public state: a frame every animation step sees to all of them, and the
    // windowed run renders only those that change the picture.
    pending.timerInNs = kAnimationStepNs;
    return pending;
}

LibraryPending libraryPending() {
#if IMGUI_VERSION_NUM == CORVANE_IMGUI_TESTED_VERSION_NUM
    return pendingFromContext();
#else
    return libraryPendingFromPublicState();
#endif
}

} // namespace corvane::ui

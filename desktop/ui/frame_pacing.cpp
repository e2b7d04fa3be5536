/*
 * Pure arithmetic for pacing the draw loop: one function picks the idle time-out, the other turns
 * it and the owed count into draw or wait.
 */
#include "desktop/ui/frame_pacing.h"

#include "desktop/ui/app.h"

namespace corvane::ui {

std::int64_t idleTimeoutNs(int page, int countdown, bool probePending, bool configDirty) {
    if (countdown > 0 || probePending || configDirty)
        return 100'000'000;
    return page == static_cast<int>(Page::home) ? 1'000'000'000 : 2'000'000'000;
}

FrameDecision decideFrame(bool dirty, std::int64_t elapsedNs, std::int64_t timeoutNs, int owed) {
    if (dirty)
        return {.draw = true, .owed = kFramesAfterInput};
    if (elapsedNs < timeoutNs && owed == 0)
        return {.draw = false, .owed = 0};
    // Owed 2 becomes 1, then 0: three frames per input.
    return {.draw = true, .owed = owed == 2 ? 1 : 0, .timedOut = owed == 0};
}

} // namespace corvane::ui

#include "control/hook_target.h"

#include "control/proc.h"

namespace corvane {

namespace {

// Walks start, parentOf(start), ... over at most kHookChainLimit pids, stopping before the
// first value of 1 or less, which is never compared: init is everyone's ancestor, and 0 is an
// unreadable parent.
bool chainContains(int start, int wanted, const std::function<int(int)>& parentOf) {
    int current = start;
    for (int step = 0; step < kHookChainLimit && current > 1; ++step) {
        if (current == wanted)
            return true;
        current = parentOf(current);
    }
    return false;
}

} // namespace

std::optional<HookStatus> chooseHookTarget(int pid,
                                           const std::vector<HookStatus>& hooked,
                                           const std::function<int(int)>& parentOf) {
    if (pid <= 0)
        return std::nullopt;
    for (const HookStatus& entry : hooked) {
        if (entry.pid == pid)
            return entry;
    }
    for (const HookStatus& entry : hooked) {
        if (entry.pid > 1 && chainContains(entry.pid, pid, parentOf))
            return entry;
    }
    if (pid != 1) {
        for (const HookStatus& entry : hooked) {
            if (chainContains(pid, entry.pid, parentOf))
                return entry;
        }
    }
    return std::nullopt;
}

std::optional<HookStatus> resolveHookTarget(int pid) {
    if (pid <= 0)
        return std::nullopt;
    const std::vector<HookStatus> hooked = listHooked();
    if (hooked.empty())
        return std::nullopt;
    return chooseHookTarget(pid, hooked, [](int child) { return parentPid(child); });
}

} // namespace corvane

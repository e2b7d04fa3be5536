// Maps the pid a user names (a focused window's owner, a number on the command line) to the
// hooked process that belongs to it: the process itself, a descendant or an ancestor.
#pragma once

#include "control/hook.h"

#include <functional>
#include <optional>
#include <vector>

namespace corvane {

// Parent chains are followed at most this many pids deep, the start included.
inline constexpr int kHookChainLimit = 64;

// The choice over a given list and parent function: exact match first, then an entry that
// descends from pid, then an entry pid descends from; list order within each test.
std::optional<HookStatus> chooseHookTarget(int pid,
                                           const std::vector<HookStatus>& hooked,
                                           const std::function<int(int)>& parentOf);

// chooseHookTarget over a fresh listHooked() and the real process table; none for pid <= 0
// without reading the runtime directory.
std::optional<HookStatus> resolveHookTarget(int pid);

} // namespace corvane

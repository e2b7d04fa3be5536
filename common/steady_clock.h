#pragma once

// The monotonic clock in nanoseconds: the time base of every deadline of the desktop program
// (bus waits, KWin scripting, the application object's rules and the frame loop).

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvane {

inline std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A source of such times. The program reads steadyNowNs; tests give one of their own.
using Clock = std::function<std::int64_t()>;

} // namespace corvane

// The idle window's cost: 10 s of an untouched window on Home and on Games under Xvfb with
// lavapipe, printing the frames drawn, how many of them were rendered, and the CPU time of the
// whole process (its renderer threads included).

#include "desktop/shell/windowed_run.h"
#include "desktop/ui/app.h"
#include "tests/desktop/support/desktop_env.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace corvane {
namespace {

constexpr int kSeconds = 10;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double monotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(IdleWindowBench, HomeAndGames) {
    const test::Xvfb xvfb;
    const test::ScopedHome home;
    const test::WindowedRunEnv env(xvfb);

    for (const int page : {0, 1}) {
        int frames = 0;
        int measuredFrames = 0;
        int renderedFrames = 0;
        double cpuStart = 0.0;
        double wallStart = 0.0;
        double cpuEnd = 0.0;
        double wallEnd = 0.0;
        double lastFrame = 0.0;
        timer_t timer{};
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGTERM;
        ASSERT_EQ(::timer_create(CLOCK_MONOTONIC, &event, &timer), 0);

        WindowedRunHooks hooks;
        hooks.beforeLoop = [&](ui::App& app) { app.page = page; };
        hooks.afterFrame = [&](ui::App&, bool rendered) {
            ++frames;
            // The start draws a few frames (the first ones, then those for the window's
            // exposure). The idle period begins with the first frame that the time-out drew,
            // more than half a second after the one before, and runs to the last frame before
            // the timer's SIGTERM stops the loop: neither set-up nor shut-down is counted.
            const double wall = monotonicSeconds();
            if (wallStart == 0.0 && frames > 1 && wall - lastFrame > 0.5) {
                cpuStart = cpuSeconds();
                wallStart = wall;
                itimerspec in{};
                in.it_value.tv_sec = kSeconds;
                in.it_value.tv_nsec = 500'000'000;
                ::timer_settime(timer, 0, &in, nullptr);
            } else if (wallStart != 0.0) {
                ++measuredFrames;
                renderedFrames += rendered ? 1 : 0;
                cpuEnd = cpuSeconds();
                wallEnd = wall;
            }
            lastFrame = wall;
        };
        EXPECT_EQ(runWindowed(hooks), 0);
        const double cpu = cpuEnd - cpuStart;
        const double wall = wallEnd - wallStart;
        ::timer_delete(timer);
        std::printf("idle window on %s: %d frames (%d rendered) in %.2f s, CPU %.3f s (%.2f%% of "
                    "one core, %.1f ms a frame)\n",
                    page == 0 ? "Home" : "Games", measuredFrames, renderedFrames, wall, cpu,
                    100.0 * cpu / wall, measuredFrames > 0 ? 1000.0 * cpu / measuredFrames : 0.0);
    }
}

} // namespace
} // namespace corvane

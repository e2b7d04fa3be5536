// The window's cost under Xvfb with lavapipe: 10 s of an untouched window on Home and on Games,
// and about 5 s of typing into a text field, printing the frames drawn, how many of them were
// rendered, and the CPU time of the whole process (its renderer threads included); how long a
// burst at auto-type speed takes to reach the field; and how soon the frames after a key press
// and the dimming behind a dialog follow.

#include "desktop/shell/windowed_run.h"
#include "desktop/shell/x11_window.h"
#include "desktop/ui/app.h"
#include "tests/desktop/support/desktop_env.h"
#include "tests/desktop/support/game_card_input.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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

// What the frames of one stretch of time cost: from begin (or its first frame) to its last.
struct Period {
    int frames = 0;
    int rendered = 0;
    double wallStart = 0.0;
    double cpuStart = 0.0;
    double wallEnd = 0.0;
    double cpuEnd = 0.0;

    bool begun() const { return wallStart != 0.0; }

    void begin() {
        wallStart = monotonicSeconds();
        cpuStart = cpuSeconds();
    }

    void addFrame(bool wasRendered) {
        if (!begun())
            begin();
        ++frames;
        rendered += wasRendered ? 1 : 0;
        wallEnd = monotonicSeconds();
        cpuEnd = cpuSeconds();
    }

    void print(const std::string& what) const {
        const double wall = wallEnd - wallStart;
        const double cpu = cpuEnd - cpuStart;
        std::printf("%s: %d frames (%d rendered) in %.2f s, CPU %.3f s (%.2f%% of one core, %.1f "
                    "ms a frame)\n",
                    what.c_str(), frames, rendered, wall, cpu, wall > 0 ? 100.0 * cpu / wall : 0.0,
                    frames > 0 ? 1000.0 * cpu / frames : 0.0);
    }
};

TEST(IdleWindowBench, HomeAndGames) {
    const test::Xvfb xvfb;
    const test::ScopedHome home;
    const test::WindowedRunEnv env(xvfb);

    for (const int page : {0, 1}) {
        int frames = 0;
        Period idle;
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
            if (!idle.begun() && frames > 1 && wall - lastFrame > 0.5) {
                idle.begin();
                itimerspec in{};
                in.it_value.tv_sec = kSeconds;
                in.it_value.tv_nsec = 500'000'000;
                ::timer_settime(timer, 0, &in, nullptr);
            } else if (idle.begun()) {
                idle.addFrame(rendered);
            }
            lastFrame = wall;
        };
        EXPECT_EQ(runWindowed(hooks), 0);
        ::timer_delete(timer);
        idle.print(std::string("idle window on ") + (page == 0 ? "Home" : "Games"));
    }
}

// How soon the frames after a key press follow it (the key's frame and the two owed), and how
// long the dimming behind a dialog takes to reach full (the library fades it in over about
// 170 ms), on the Games page, whose idle time-out is 2 s.
TEST(IdleWindowBench, AKeyPressAndTheDimmingBehindADialog) {
    const test::Xvfb xvfb;
    const test::ScopedHome home;
    const test::WindowedRunEnv env(xvfb);
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);

    ui::FrameCause cause = ui::FrameCause::input;
    std::int64_t sentAt = 0;
    std::vector<std::int64_t> afterKey; // the times of the key's frame and the two owed
    std::int64_t openedAt = 0;
    std::int64_t dimmedAt = 0;
    WindowedRunHooks hooks;
    hooks.beforeLoop = [](ui::App& app) { app.page = static_cast<int>(ui::Page::games); };
    hooks.beforeFrame = [&](ui::App&, ui::FrameCause why) { cause = why; };
    hooks.afterFrame = [&](ui::App& app, bool) {
        const std::int64_t now = steadyNowNs();
        const bool waited = cause == ui::FrameCause::timeOut || cause == ui::FrameCause::due;
        if (sentAt != 0 && afterKey.size() < 3) {
            afterKey.push_back(now);
        } else if (sentAt == 0 && waited) {
            test::sendKeyPress(c, app.window->root, app.window->window);
            sentAt = steadyNowNs();
        } else if (afterKey.size() == 3 && !app.openNewGame && openedAt == 0 && waited) {
            app.openNewGame = true; // the next frame opens the dialog
        } else if (openedAt == 0 && ImGui::GetTopMostPopupModal() != nullptr) {
            openedAt = now;
        } else if (openedAt != 0 && ImGui::GetCurrentContext()->DimBgRatio >= 1.0f) {
            dimmedAt = now;
            ::raise(SIGTERM);
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    xcb_disconnect(c);
    ASSERT_EQ(afterKey.size(), 3u);
    ASSERT_NE(dimmedAt, 0) << "the dimming never reached full";
    std::printf(
        "a key press: its frame %.1f ms after it was sent, the owed ones %.1f and %.1f ms\n",
        static_cast<double>(afterKey[0] - sentAt) / 1e6,
        static_cast<double>(afterKey[1] - sentAt) / 1e6,
        static_cast<double>(afterKey[2] - sentAt) / 1e6);
    std::printf("the dimming behind a dialog was full %.0f ms after the frame that opened it\n",
                static_cast<double>(dimmedAt - openedAt) / 1e6);
}

// How long after a hook the Running games list is read again: the hook moves the last read
// back by 600 ms so that the next one comes about 400 ms later.
TEST(IdleWindowBench, RunningGamesReadAfterAHook) {
    const test::Xvfb xvfb;
    const test::ScopedHome home;
    const test::WindowedRunEnv env(xvfb);
    constexpr int kHooks = 5;
    std::vector<double> delays;
    std::int64_t hookedAt = 0;
    std::int64_t movedTo = 0;
    double lastFrame = 0.0;
    WindowedRunHooks hooks;
    hooks.afterFrame = [&](ui::App& app, bool) {
        const double wall = monotonicSeconds();
        if (hookedAt != 0 && app.gamesRefreshedAt != movedTo) {
            delays.push_back(static_cast<double>(app.gamesRefreshedAt - hookedAt) / 1e6);
            hookedAt = 0;
        } else if (hookedAt == 0 && lastFrame != 0.0 && wall - lastFrame > 0.5) {
            if (delays.size() == kHooks) {
                ::raise(SIGTERM);
                return;
            }
            // An idle frame, as when a hook's frame and the two after it are over.
            hookedAt = steadyNowNs();
            movedTo = hookedAt - ui::kGamesRefreshAfterHookNs;
            app.gamesRefreshedAt = movedTo;
        }
        lastFrame = wall;
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    std::printf("Running games read again after a hook:");
    for (const double ms : delays)
        std::printf(" %.0f ms", ms);
    std::printf("\n");
}

// Steady typing into the Executables field (xdotool's delay of 50 ms, which types about 40
// characters a second) for about 5 s, then a burst at auto-type speed (2 ms).
TEST(TypingWindowBench, SteadyTypingAndABurst) {
    const test::Xvfb xvfb(test::XvfbOptions{.windowManager = true});
    const test::ScopedHome home;
    const test::WindowedRunEnv env(xvfb);
    test::writeConfig(home.configFile(), "[[game]]\nname = \"Bench\"\n");
    const std::string text(48, 'x');

    std::atomic<std::uint32_t> window{0};
    std::atomic<bool> fieldActive{false};
    std::atomic<int> phase{0}; // 1 while typing steadily, 2 during the burst
    std::atomic<bool> fieldEmpty{false};
    Period periods[3];
    std::atomic<double> burstTyped{0.0};   // when xdotool had sent the burst
    std::atomic<double> burstHandled{0.0}; // when the field held all of it
    std::thread user([&] {
        const auto xdotool = [&](const std::vector<std::string>& args) {
            test::xdotool(xvfb.displayEnv(), args);
        };
        if (test::waitFor([&] { return window != 0; })) {
            test::activateWindow(xvfb.display(), window.load());
            if (test::waitFor([&] { return fieldActive.load(); })) {
                phase = 1;
                for (int i = 0; i < 4; ++i)
                    xdotool({"type", "--delay", "50", text});
                xdotool({"key", "ctrl+a", "BackSpace"});
                test::waitFor([&] { return fieldEmpty.load(); });
                phase = 2;
                xdotool({"type", "--delay", "2", text});
                burstTyped = monotonicSeconds();
                test::waitFor([&] { return burstHandled != 0.0; });
            }
        }
        ::kill(::getpid(), SIGTERM);
    });

    WindowedRunHooks hooks;
    hooks.beforeLoop = test::showFirstGame;
    hooks.afterFrame = [&](ui::App& app, bool wasRendered) {
        if (window == 0)
            window = app.window->window;
        const ImGuiID field = test::gameCardFieldId("##match");
        if (ImGui::GetActiveID() == field)
            fieldActive = true;
        else if (!fieldActive && app.window->focused)
            test::activateField(field);
        const int now = phase;
        if (now == 1 || now == 2)
            periods[now].addFrame(wasRendered);
        const ImGuiInputTextState* state = ImGui::GetInputTextState(field);
        fieldEmpty = state != nullptr && state->TextLen == 0;
        if (now == 2 && burstHandled == 0.0 && state != nullptr &&
            state->TextLen == static_cast<int>(text.size()))
            burstHandled = monotonicSeconds();
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    user.join();
    periods[1].print("typing " + std::to_string(4 * text.size()) + " characters at 50 ms");
    ASSERT_NE(burstHandled, 0.0) << "the burst never reached the field";
    periods[2].print("a burst at 2 ms a character");
    std::printf("the burst of %zu characters was in the field %.0f ms after xdotool ended\n",
                text.size(), 1000.0 * (burstHandled - burstTyped));
}

} // namespace
} // namespace corvane

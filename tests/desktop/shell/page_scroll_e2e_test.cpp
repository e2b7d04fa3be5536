// A whole windowed run on Xvfb with openbox, driven by xdotool as a person would use it: each
// page keeps its own scroll position while the tabs switch between pages.

#include "desktop/shell/fonts_theme.h"
#include "desktop/shell/kwin_scripts.h"
#include "desktop/shell/windowed_run.h"
#include "desktop/shell/x11_window.h"
#include "desktop/ui/app.h"
#include "tests/desktop/support/desktop_env.h"
#include "tests/desktop/support/headless_ui.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <signal.h>

#include <array>
#include <cmath>
#include <string>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The centre of a navigation tab in window pixels, from the bar's layout: the title at 24s in
// the bold font at 22s, the tabs 34s after it, each its label + 36s wide and 6s apart, 13s from
// the top and the label + 14s high.
ImVec2 tabCentre(ui::Page page) {
    const std::array<const char*, 4> labels = {"Home", "Games", "GPUs", "Settings"};
    const float s = uiScale;
    const auto width = [](const char* text, float size) {
        return fontBold->CalcTextSizeA(size, FLT_MAX, 0.0f, text).x;
    };
    float x = 24 * s + width("Corvane", std::round(22 * s)) + 34 * s;
    const auto index = static_cast<std::size_t>(page);
    for (std::size_t i = 0; i < index; ++i)
        x += width(labels[i], uiFontSize) + 36 * s + 6 * s;
    const float tab = width(labels[index], uiFontSize) + 36 * s;
    return ImVec2(x + tab * 0.5f, 13 * s + (uiFontSize + 14 * s) * 0.5f);
}

ImGuiWindow* pageRegion(ui::Page page) {
    return test::childWindow(ImGui::FindWindowByName("##root"), ui::pageRegionId(page));
}

TEST(PageScrollE2e, EachPageKeepsItsScrollPositionAcrossTabSwitches) {
    test::Xvfb xvfb{test::XvfbOptions{.windowManager = true}};
    const test::ScopedHome home;
    const test::ValidationLog validation;
    const test::WindowedRunEnv env(xvfb);

    const auto xdotool = [&](const std::vector<std::string>& argv) {
        const test::ProcessResult result =
            test::runCapture(argv, {.env = {xvfb.displayEnv()}, .timeout = test::kStepLimit});
        EXPECT_EQ(result.status, 0) << argv[1] << ": " << result.err;
    };
    std::string window;
    // Moves the pointer to point in the window and clicks button count times.
    const auto clickAt = [&](ImVec2 point, const char* button, int count) {
        xdotool({"xdotool", "mousemove", "--window", window,
                 std::to_string(static_cast<int>(point.x)),
                 std::to_string(static_cast<int>(point.y)), "click", "--repeat",
                 std::to_string(count), "--delay", "5", button});
    };

    enum class Step {
        start,
        onGames,
        scrolled,
        onHome,
        backOnGames
    };
    Step step = Step::start;
    float gamesScroll = -1;
    float homeScroll = -1;
    float gamesScrollAfter = -1;
    std::int64_t deadline = 0;
    float lastScrollMax = -1;

    WindowedRunHooks hooks;
    hooks.afterFrame = [&](ui::App& app, bool) {
        const std::int64_t now = steadyNowNs();
        switch (step) {
        case Step::start:
            deadline = now + 60'000'000'000;
            window = std::to_string(app.window->window);
            // Once the window manager has made the window active, it gets the pointer's events.
            EXPECT_TRUE(test::activateWindow(xvfb.display(), app.window->window));
            clickAt(tabCentre(ui::Page::games), "1", 1);
            step = Step::onGames;
            break;
        case Step::onGames: {
            // A page's layout takes a few frames to settle after it appears (cards fit their
            // content a frame later); a wheel step while the region has nothing to scroll would
            // go to the root window, which does not scroll.
            const ImGuiWindow* games = pageRegion(ui::Page::games);
            const float scrollMax = games != nullptr ? games->ScrollMax.y : -1;
            const bool settled = scrollMax > 0 && scrollMax == lastScrollMax;
            lastScrollMax = scrollMax;
            if (app.page == static_cast<int>(ui::Page::games) && settled) {
                // In the page's right padding, where no card takes the wheel; more wheel steps
                // than the page needs, so it ends at its bottom.
                const ImVec2 display = ImGui::GetIO().DisplaySize;
                clickAt(ImVec2(display.x - 12 * uiScale, display.y * 0.5f), "5", 40);
                step = Step::scrolled;
            }
            break;
        }
        case Step::scrolled: {
            const ImGuiWindow* games = pageRegion(ui::Page::games);
            if (games != nullptr && games->ScrollMax.y > 0 &&
                games->Scroll.y == games->ScrollMax.y) {
                gamesScroll = games->Scroll.y;
                clickAt(tabCentre(ui::Page::home), "1", 1);
                step = Step::onHome;
            }
            break;
        }
        case Step::onHome:
            if (app.page == static_cast<int>(ui::Page::home)) {
                const ImGuiWindow* region = pageRegion(ui::Page::home);
                homeScroll = region != nullptr && region->Active ? region->Scroll.y : -1;
                clickAt(tabCentre(ui::Page::games), "1", 1);
                step = Step::backOnGames;
            }
            break;
        case Step::backOnGames:
            if (app.page == static_cast<int>(ui::Page::games)) {
                gamesScrollAfter = pageRegion(ui::Page::games)->Scroll.y;
                ::raise(SIGTERM);
            }
            break;
        }
        if (now > deadline) {
            const ImGuiWindow* games = pageRegion(ui::Page::games);
            ADD_FAILURE() << "the run stopped at step " << static_cast<int>(step)
                          << " with Games scrolled to "
                          << (games != nullptr ? games->Scroll.y : -1.0f) << " of "
                          << (games != nullptr ? games->ScrollMax.y : -1.0f);
            ::raise(SIGTERM);
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    EXPECT_GT(gamesScroll, 0.0f) << "the Games page did not scroll";
    EXPECT_EQ(homeScroll, 0.0f) << "Home opened scrolled";
    EXPECT_EQ(gamesScrollAfter, gamesScroll) << "Games lost its position";
    EXPECT_EQ(validation.messages(), "");
}

} // namespace
} // namespace corvane

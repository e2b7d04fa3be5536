// The root window headless: the navigation tabs change the page, and the bars take their
// scaled heights.

#include "desktop/ui/app.h"
#include "tests/control/runtime_fixture.h"
#include "tests/desktop/support/headless_ui.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace corvane::ui {
namespace {

using test::ScopedEnv;

class RootWindowTest : public test::RuntimeDirTest {
protected:
    std::unique_ptr<App> makeApp() {
        return std::make_unique<App>(nullptr, [] { return std::int64_t{1'000'000'000}; });
    }

    test::ScopedHome home;
    ScopedEnv noDisplay{"DISPLAY", std::nullopt};
    ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"};
    ScopedEnv noDriver{"VK_DRIVER_FILES", "/nonexistent/corvane-test-icd.json"};
};

// The Home page's region, whose rectangle shows where the bars end.
ImGuiWindow* pageRegion() {
    return test::childWindow(ImGui::FindWindowByName("##root"), pageRegionId(Page::home));
}

TEST_F(RootWindowTest, ClickingAlongTheTabRowVisitsThePagesInOrder) {
    test::HeadlessUi ui(1.0f, ImVec2(1180, 800));
    const std::unique_ptr<App> app = makeApp();
    const auto draw = [&] { app->frame(); };
    ui.frame(draw);

    // Across the whole bar, with no tab current before each click (page 9 draws Settings): the
    // clicks that change the page must name Home, Games, GPUs and Settings in that order, each
    // over one stretch of the bar. Every tab's box runs from 13 to 13 + the font size + 14, so
    // rows just inside its top and bottom edges reach all four tabs and a row below reaches none.
    const float tabBottom = 13.0f + ImGui::GetFontSize() + 14.0f;
    bool handOverEveryTab = true;
    const auto visitedAlong = [&](float y) {
        std::vector<int> visited;
        for (float x = 2.0f; x < 1180.0f; x += 5.0f) {
            app->page = 9;
            ui.click(ImVec2(x, y), draw);
            if (app->page == 9)
                continue;
            handOverEveryTab = handOverEveryTab && ui.cursor() == ImGuiMouseCursor_Hand;
            if (visited.empty() || visited.back() != app->page)
                visited.push_back(app->page);
        }
        return visited;
    };
    EXPECT_EQ(visitedAlong(13.5f), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(visitedAlong((13.0f + tabBottom) * 0.5f), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(visitedAlong(tabBottom - 0.5f), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(visitedAlong(tabBottom + 1.5f), std::vector<int>{});
    EXPECT_TRUE(handOverEveryTab);

    // Below the bar nothing changes the page.
    app->page = 2;
    ui.click(ImVec2(300.0f, 200.0f), draw);
    EXPECT_EQ(app->page, 2);
}

TEST_F(RootWindowTest, BarsScaleWithTheInterface) {
    struct Case {
        float scale;
        float navBar;    // 62 s
        float statusBar; // 2 × 7 s + roundf(15 s)
    };

    const Case cases[] = {{1.0f, 62.0f, 29.0f}, {2.0f, 124.0f, 58.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        test::HeadlessUi ui(c.scale, ImVec2(1180, 800));
        const std::unique_ptr<App> app = makeApp();
        ui.frame([&] { app->frame(); });
        const ImGuiWindow* region = pageRegion();
        ASSERT_NE(region, nullptr);
        EXPECT_FLOAT_EQ(region->Pos.y, c.navBar);
        EXPECT_FLOAT_EQ(region->Size.y, 800.0f - c.navBar - c.statusBar);
        EXPECT_FLOAT_EQ(region->Size.x, 1180.0f);
    }
}

// The left and right ends of the status bar's text in one colour, from the root window's
// vertices below the page region; {0, 0} when none has it.
struct Span {
    float left = 0;
    float right = 0;
};

Span statusTextSpan(ImU32 colour) {
    const ImGuiWindow* root = ImGui::FindWindowByName("##root");
    const float top = pageRegion()->Rect().Max.y;
    Span span;
    bool found = false;
    for (const ImDrawVert& v : root->DrawList->VtxBuffer) {
        if (v.pos.y < top || v.col != colour)
            continue;
        span.left = found ? std::min(span.left, v.pos.x) : v.pos.x;
        span.right = found ? std::max(span.right, v.pos.x) : v.pos.x;
        found = true;
    }
    return span;
}

TEST_F(RootWindowTest, StatusBarCutsTheConfigPathBeforeALongStatus) {
    const ImU32 muted = IM_COL32(95, 118, 158, 255);
    const ImU32 error = IM_COL32(252, 165, 165, 255);
    const std::string longPath = "/srv/" + std::string(120, 'p') + "/config.toml";

    struct Case {
        const char* what;
        std::string path;
        std::string status;
        bool pathShown;
    };

    const Case cases[] = {
        {"both fit", "/etc/corvane.toml", "Save failed: disk full", true},
        {"a long path", longPath, "Save failed: " + std::string(60, 'e'), true},
        {"a status wider than the bar", "/etc/corvane.toml", std::string(300, 'e'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnv config("CORVANE_CONFIG", c.path);
        test::HeadlessUi ui(1.0f, ImVec2(1180, 800));
        const std::unique_ptr<App> app = makeApp();
        app->sync.error = c.status;
        ui.frame([&] { app->frame(); });

        const Span status = statusTextSpan(error);
        const Span path = statusTextSpan(muted);
        EXPECT_GE(status.left, 10.0f);
        EXPECT_LE(status.right, 1170.0f);
        EXPECT_GT(status.right, status.left);
        if (c.pathShown) {
            EXPECT_GE(path.left, 10.0f);
            EXPECT_LT(path.right, status.left);
        } else {
            EXPECT_EQ(path.right, 0.0f) << "no room is left for the path";
        }
    }
}

} // namespace
} // namespace corvane::ui

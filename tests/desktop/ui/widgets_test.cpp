/*
 * Each test drives real widgets through a HeadlessUi: it draws them in a window frame, reads the
 * last item's rectangle, feeds mouse moves and button changes, and draws again to see how they
 * respond. A frame has to be drawn before the mouse can be aimed, because positions are taken from
 * the layout just produced. Clicks on buttons and checkboxes share one helper that steps through
 * hover, press and release, while the slider tests step by hand since a slider reacts on the
 * press. Looks are checked from item sizes, the cursor shape and the vertices added to the draw
 * list. The last tests call two text helpers directly and draw nothing.
 */
#include "control/gpu_list.h"
#include "desktop/shell/fonts_theme.h"
#include "desktop/ui/widgets.h"
#include "tests/desktop/support/headless_ui.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace corvane::ui {
namespace {

using test::HeadlessUi;
using test::ItemRect;
using test::lastItemRect;
using test::ScopedEnv;

// Draws one widget per frame and records what it returned in each frame of a click.
struct ClickRecord {
    // Measured in the layout frame before the mouse is aimed; the recorded frames do not update
    // it.
    ItemRect rect;
    // Index 0 is the hover frame, 1 the press and 2 the release. The layout frame's result is not
    // stored.
    std::vector<bool> results;
    std::vector<ImGuiMouseCursor> cursors;
};

// The widget is called four times: once to find its rectangle, then once each for hover, press and
// release. A callback that changes state therefore acts on all four calls. The offset is in pixels
// from the widget's centre, so a caller can aim at one part of it.
ClickRecord clickWidget(HeadlessUi& ui, const std::function<bool()>& widget, ImVec2 offset = {}) {
    ClickRecord record;
    ui.windowFrame([&] {
        widget();
        record.rect = lastItemRect();
    });
    const ImVec2 at = record.rect.centre() + offset;
    ui.moveMouse(at);
    // Step 0 draws with the button up, so the widget is hovered before the press arrives. Each
    // button change is queued before its frame, which makes the result at that index the reaction
    // to it.
    for (int step = 0; step < 3; ++step) {
        if (step == 1)
            ui.mouseButton(true);
        if (step == 2)
            ui.mouseButton(false);
        ui.windowFrame([&] { record.results.push_back(widget()); });
        // Read after the frame has been drawn: the library sets the cursor back to the arrow when
        // a new frame starts, and the widget picks its shape while drawing.
        record.cursors.push_back(ui.cursor());
    }
    return record;
}

TEST(Buttons, ClickReportsOnceOnReleaseAndDisabledNeverDoes) {
    struct Case {
        const char* what;
        std::function<bool()> widget;
        bool enabled;
    };

    const Case cases[] = {
        {"accent", [] { return accentButton("Start", true); }, true},
        {"accent disabled", [] { return accentButton("Start", false); }, false},
        {"secondary", [] { return secondaryButton("Cancel", true); }, true},
        {"secondary disabled", [] { return secondaryButton("Cancel", false); }, false},
        {"pill", [] { return pillButton("Unhook"); }, true},
    };
    HeadlessUi ui;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ClickRecord record = clickWidget(ui, c.widget);
        // An enabled button returns true in the release frame alone, so acting on the return value
        // runs the action once per click.
        EXPECT_EQ(record.results, (std::vector<bool>{false, false, c.enabled}));
        const ImGuiMouseCursor want = c.enabled ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_Arrow;
        EXPECT_EQ(record.cursors, (std::vector<ImGuiMouseCursor>{want, want, want}));
    }
}

// At scale 2 the accent button is 2 × 18 × 2 = 72 pixels wider than its text and the secondary one
// 2 × 16 × 2 = 64; both are 28 taller. Text after ## takes no room.
TEST(Buttons, SizeIsTheShownLabelPlusScaledPadding) {
    HeadlessUi ui(2.0f);
    ui.windowFrame([] {
        accentButton("Apply##hidden part");
        const ItemRect accent = lastItemRect();
        // The accent label is measured in the bold font, or the widths would not agree. A size of
        // 0 keeps the current font size.
        ImGui::PushFont(fontBold, 0.0f);
        const ImVec2 bold = ImGui::CalcTextSize("Apply");
        ImGui::PopFont();
        EXPECT_EQ(accent.width(), bold.x + 2 * 18 * 2);
        EXPECT_EQ(accent.height(), bold.y + 14 * 2);

        secondaryButton("Apply");
        const ItemRect secondary = lastItemRect();
        const ImVec2 regular = ImGui::CalcTextSize("Apply");
        EXPECT_EQ(secondary.width(), regular.x + 2 * 16 * 2);
        EXPECT_EQ(secondary.height(), regular.y + 14 * 2);
    });
}

// Both buttons show the same text, so equal widths prove that the suffix is not drawn, and the
// click on the second proves that it still tells the two items apart.
TEST(Buttons, HiddenLabelPartsMakeDistinctItems) {
    HeadlessUi ui;
    ItemRect first;
    ItemRect second;
    ui.windowFrame([&] {
        accentButton("Remove##a");
        first = lastItemRect();
        ImGui::SameLine();
        accentButton("Remove##b");
        second = lastItemRect();
    });
    EXPECT_EQ(first.width(), second.width());
    bool firstClicked = false;
    bool secondClicked = false;
    ui.windowClick(second.centre(), [&] {
        // Collected with |= so that a frame without a click cannot overwrite the one that reported
        // it.
        firstClicked |= accentButton("Remove##a");
        ImGui::SameLine();
        secondClicked |= accentButton("Remove##b");
    });
    EXPECT_FALSE(firstClicked);
    EXPECT_TRUE(secondClicked);
}

TEST(TextItemBehavior, ClippedItemIsNotRegistered) {
    HeadlessUi ui(1.0f, ImVec2(400, 300));
    // The mouse is put where the item would be, so a false hover result comes from the clipping
    // and not from a distant mouse.
    ui.moveMouse(ImVec2(20, 1000));
    ui.windowFrame([] {
        ImGui::SetCursorPos(ImVec2(0, 1000));
        ImVec2 min;
        ImVec2 max;
        // Both flags start true to show that the function clears them even when it returns early
        // with false.
        bool hovered = true;
        bool held = true;
        EXPECT_FALSE(textItemBehavior("Below", min, max, hovered, held, true, 18));
        EXPECT_FALSE(hovered);
        EXPECT_FALSE(held);
        EXPECT_FALSE(ImGui::IsItemVisible());
    });
}

// The track of a 300-pixel slider at scale 1 runs from 9 to 217 (the right 74 are the value
// box), so its middle is x = 113.
TEST(IntSlider, PressPicksTheValueUnderTheMouse) {
    struct Case {
        float x;
        int start;
        int want;
        bool changed;
    };

    // The track is 208 pixels long and the range 75 wide: x = 113 is 104 / 208 = half way, giving
    // 62.5 and so 63. The value box starts at 300 − 74 = 226, so 222 falls in the gap after the
    // track and clamps to 100, while 260 is inside the box.
    const Case cases[] = {
        {113, 40, 63, true}, // 25 + 37.5, half away from zero
        {9, 40, 25, true},    {217, 40, 100, true}, {2, 40, 25, true}, // left of the track clamps
        {222, 40, 100, true}, // right of the track, before the value box
        {113, 63, 63, false}, // same value: no change reported
        {260, 40, 40, false}, // the value box does not react
    };
    HeadlessUi ui;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        int value = c.start;
        ItemRect rect;
        ui.windowFrame([&] {
            intSlider("##flow", &value, 25, 100, "%d%%", 300);
            rect = lastItemRect();
        });
        // The x positions in the table are screen coordinates, so they mean what they say only if
        // the slider starts at 0 and is 300 wide.
        ASSERT_EQ(rect.min.x, 0);
        ASSERT_EQ(rect.width(), 300);
        ui.moveMouse(ImVec2(c.x, rect.centre().y));
        bool changed = false;
        ui.windowFrame([&] { changed |= intSlider("##flow", &value, 25, 100, "%d%%", 300); });
        EXPECT_EQ(value, c.start) << "hovering changed the value";
        ui.mouseButton(true);
        // The value changes in the press frame itself, unlike a button, which waits for the
        // release.
        ui.windowFrame([&] { changed |= intSlider("##flow", &value, 25, 100, "%d%%", 300); });
        EXPECT_EQ(value, c.want);
        EXPECT_EQ(changed, c.changed);
        // Let go before the next case, which uses the same slider id and must not begin in the
        // middle of a drag.
        ui.mouseButton(false);
        ui.windowFrame([&] { intSlider("##flow", &value, 25, 100, "%d%%", 300); });
    }
}

// The range 0 to 208 matches the track's 208 pixels, so one pixel is one step and the value is x −
// 9, clamped at both ends.
TEST(IntSlider, DragFollowsTheMouseUntilRelease) {
    HeadlessUi ui;
    int value = 0;
    const auto draw = [&] { return intSlider("##fps", &value, 0, 208, "%d fps", 300); };
    ui.windowFrame(draw); // lay out: the window exists from now on
    const float y = 10;
    ui.moveMouse(ImVec2(9, y));
    ui.windowFrame(draw);
    ui.mouseButton(true);
    ui.windowFrame(draw);
    EXPECT_EQ(value, 0);
    std::vector<bool> changes;
    for (float x : {59.0f, 59.0f, 400.0f, -50.0f}) {
        ui.moveMouse(ImVec2(x, y + 200)); // off the widget: the drag still holds it
        ui.windowFrame([&] { changes.push_back(draw()); });
        EXPECT_EQ(value, std::clamp(static_cast<int>(x) - 9, 0, 208));
    }
    // 59 gives 50, a change; 59 again changes nothing; 400 clamps to 208 and −50 to 0, both
    // changes.
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true, true}));
    ui.mouseButton(false);
    ui.windowFrame(draw);
    // If the drag had outlived the release, x = 150 would set the value to 141.
    ui.moveMouse(ImVec2(150, y));
    ui.windowFrame(draw);
    EXPECT_EQ(value, 0);
}

TEST(IntSlider, DisabledNeverChangesAndShowsNoHand) {
    HeadlessUi ui;
    int value = 50;
    const auto draw = [&] {
        ImGui::BeginDisabled();
        const bool changed = intSlider("##rs", &value, 33, 100, "%d%%", 300);
        ImGui::EndDisabled();
        return changed;
    };
    // The centre is x = 150, so the click lands at 50, on the track. An enabled slider would go
    // from 50 to 46 there, which makes the unchanged value a real check.
    const ClickRecord record = clickWidget(ui, draw, ImVec2(-100, 0));
    EXPECT_EQ(record.results, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(value, 50);
    EXPECT_EQ(record.cursors[0], ImGuiMouseCursor_Arrow);
}

// The knob is the only opaque shape of its colour left of the value box; its vertices centre on
// the knob position.
float knobCentreX(ImDrawList* drawList, int vertexStart, float valueBoxStart, ImU32 colour) {
    float sum = 0;
    int count = 0;
    // Starting at vertexStart leaves out whatever was in the draw list before the slider was
    // drawn.
    for (int i = vertexStart; i < drawList->VtxBuffer.Size; ++i) {
        const ImDrawVert& v = drawList->VtxBuffer[i];
        if (v.col == colour && v.pos.x < valueBoxStart) {
            sum += v.pos.x;
            ++count;
        }
    }
    // With no matching vertex the result is −1, far from every expected knob position, so a
    // missing knob fails the test.
    return count ? sum / static_cast<float>(count) : -1;
}

TEST(IntSlider, KnobStaysOnTheTrackForValuesOutsideTheRange) {
    struct Case {
        int value;
        float knob;
    };

    // The knob sits at 9 + 208 × value / 100 with the fraction clamped to 0 to 1: 50 gives 113,
    // and 500 stops at 217.
    const Case cases[] = {{-50, 9}, {0, 9}, {100, 217}, {500, 217}, {50, 113}};
    HeadlessUi ui;
    // Keeps the mouse off the slider, so hovering cannot affect what is drawn.
    ui.moveMouse(ImVec2(-100, -100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        int value = c.value;
        ui.windowFrame([&] {
            ImDrawList* drawList = ImGui::GetWindowDrawList();
            const int start = drawList->VtxBuffer.Size;
            intSlider("##s", &value, 0, 100, "%d", 300);
            EXPECT_NEAR(knobCentreX(drawList, start, 226, IM_COL32(230, 240, 255, 255)), c.knob,
                        0.5f);
        });
        // The clamping is for drawing alone; an out-of-range value is left as the caller stored
        // it.
        EXPECT_EQ(value, c.value);
    }
}

TEST(Checkbox, ClickOnBoxOrLabelToggles) {
    HeadlessUi ui(1.5f);
    bool value = false;
    const auto draw = [&] { return checkbox("Fullscreen on hook", &value); };
    ItemRect rect;
    ui.windowFrame([&] {
        draw();
        rect = lastItemRect();
        const float side = 0.72f * ImGui::GetFrameHeight();
        EXPECT_FLOAT_EQ(rect.width(),
                        side + 10 * 1.5f + ImGui::CalcTextSize("Fullscreen on hook").x);
    });
    // Four pixels inside the left edge is on the box, and four inside the right edge is on the
    // label. Both clicks work on the same value, so the first turns it on and the second off.
    const ClickRecord onBox = clickWidget(ui, draw, ImVec2(-rect.width() * 0.5f + 4, 0));
    EXPECT_EQ(onBox.results, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(onBox.cursors[0], ImGuiMouseCursor_Hand);
    EXPECT_TRUE(value);
    const ClickRecord onLabel = clickWidget(ui, draw, ImVec2(rect.width() * 0.5f - 4, 0));
    EXPECT_EQ(onLabel.results, (std::vector<bool>{false, false, true}));
    EXPECT_FALSE(value);
}

TEST(Checkbox, DisabledDoesNotToggle) {
    HeadlessUi ui;
    bool value = true;
    const ClickRecord record = clickWidget(ui, [&] {
        // Disabled inside the callback so that all four frames of the click see it.
        ImGui::BeginDisabled();
        const bool clicked = checkbox("HDR", &value);
        ImGui::EndDisabled();
        return clicked;
    });
    EXPECT_EQ(record.results, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(record.cursors[0], ImGuiMouseCursor_Arrow);
    EXPECT_TRUE(value);
}

TEST(Cards, TitleLinePaddingAndWidth) {
    const float s = 1.5f;
    HeadlessUi ui(s);
    ui.windowFrame([&] {
        beginCard("##untitled", nullptr);
        // At scale 1.5 the content starts 20 × 1.5 = 30 pixels in and 18 × 1.5 = 27 down.
        EXPECT_EQ(ImGui::GetCursorScreenPos(), ImVec2(20 * s, 18 * s));
        ImGui::TextUnformatted("body");
        endCard();
        const ItemRect untitled = lastItemRect();
        EXPECT_EQ(untitled.width(), 1280);

        // Taken before the card begins, because beginCard moves the cursor inside it.
        const float top = ImGui::GetCursorScreenPos().y;
        beginCard("##titled", "Engine");
        // The title took one line and the card's own item spacing (the library keeps the
        // cursor on whole pixels).
        EXPECT_EQ(ImGui::GetCursorScreenPos().y,
                  top + 18 * s + std::floor(ImGui::GetTextLineHeight() + 9 * s));
        endCard();

        // A panel takes its own padding and width, both scaled: 10 becomes 15 and 270 becomes 405.
        beginPanel("##list", nullptr, IM_COL32(13, 24, 48, 255), 10, 270);
        EXPECT_EQ(ImGui::GetCursorScreenPos().x, 10 * s);
        endCard();
        EXPECT_EQ(lastItemRect().width(), 270 * s);
    });
    // Later frames: a card is as tall as its content.
    float lineHeight = 0;
    const auto cardHeight = [&](int lines) {
        float height = 0;
        // An auto-sized child takes its height from the content measured in the frame before, so
        // the first frame can still show the old height and the second one's is returned.
        for (int frame = 0; frame < 2; ++frame) {
            ui.windowFrame([&] {
                beginCard("##grows", nullptr);
                for (int i = 0; i < lines; ++i)
                    ImGui::TextUnformatted("line");
                endCard();
                height = lastItemRect().height();
                lineHeight = ImGui::GetTextLineHeight();
            });
        }
        return height;
    };
    const float one = cardHeight(1);
    const float three = cardHeight(3);
    EXPECT_GT(one, 2 * 18 * s);
    // Two extra lines add two line heights and two spacings of 9 × 1.5 = 13.5; the tolerance of
    // one pixel covers rounding to whole pixels.
    EXPECT_NEAR(three - one, 2 * (lineHeight + 9 * s), 1.0f);
}

TEST(RowLabel, ControlStartsAtTheScaledColumn) {
    HeadlessUi ui(1.5f);
    ui.windowFrame([] {
        rowLabel("Multiplier");
        // Read before the slider is drawn, which then becomes the last item.
        const float labelY = lastItemRect().min.y;
        EXPECT_EQ(ImGui::GetCursorPosX(), 190 * 1.5f);
        int value = 2;
        intSlider("##mult", &value, 2, 8, "%dx", 200);
        // Same line, and the label's text sits on the framed control's text line.
        EXPECT_EQ(lastItemRect().min.y + ImGui::GetStyle().FramePadding.y, labelY);
    });
}

TEST(MutedText, IsNeverReadAsAFormat) {
    HeadlessUi ui;
    ui.windowFrame([] {
        // Treated as a format, the %s and %n would use arguments that were not passed. A width
        // equal to that of the raw text shows it was drawn as it stands.
        const char* text = "100% %s %n %d";
        mutedText(text);
        EXPECT_EQ(lastItemRect().width(), ImGui::CalcTextSize(text).x);
    });
}

TEST(StatusBadge, IsALaidOutItemWithoutInteraction) {
    HeadlessUi ui;
    ItemRect rect;
    ui.windowFrame([&] {
        statusBadge("Ready", BadgeKind::Good);
        rect = lastItemRect();
        ImGui::PushFont(fontBold, 0.0f);
        const ImVec2 text = ImGui::CalcTextSize("Ready");
        ImGui::PopFont();
        EXPECT_EQ(rect.width(), text.x + 24);
        EXPECT_EQ(rect.height(), text.y + 6);
    });
    ui.moveMouse(rect.centre());
    // The same text with another kind, drawn under the mouse: the arrow shows that the badge does
    // not ask for the hand cursor.
    ui.windowFrame([] { statusBadge("Ready", BadgeKind::Bad); });
    EXPECT_EQ(ui.cursor(), ImGuiMouseCursor_Arrow);
}

TEST(DrawGradientDisc, TinyDiscsFadeAndLargeOnesAreShaded) {
    HeadlessUi ui;
    ui.windowFrame([] {
        ImDrawList* drawList = ImGui::GetWindowDrawList();
        // Radii in this test are multiples of this length. Below it the disc's alpha falls with
        // the radius: half of it gives 255 × 0.5, cut to 127, and a 300th gives less than 1, cut
        // to 0, so no visible vertex remains.
        const float fringe = drawList->_FringeScale * 1.4142135f * 0.5f;
        const auto innerAlphas = [&](float radius) {
            const int start = drawList->VtxBuffer.Size;
            drawGradientDisc(drawList, ImVec2(100, 100), radius, IM_COL32(255, 0, 0, 255),
                             IM_COL32(0, 0, 255, 255));
            std::vector<int> alphas;
            for (int i = start; i < drawList->VtxBuffer.Size; ++i) {
                const int alpha = static_cast<int>(drawList->VtxBuffer[i].col >> IM_COL32_A_SHIFT);
                // Fully transparent vertices are skipped, which leaves the ones that carry the
                // disc's colour.
                if (alpha != 0)
                    alphas.push_back(alpha);
            }
            return alphas;
        };
        EXPECT_TRUE(innerAlphas(fringe / 300).empty());
        const std::vector<int> half = innerAlphas(fringe * 0.5f);
        ASSERT_EQ(half.size(), 96u);
        EXPECT_EQ(half.front(), 127);

        // Marks where the large disc's vertices begin, so the colour lookup below does not search
        // the smaller discs drawn at the same centre.
        const int start = drawList->VtxBuffer.Size;
        const std::vector<int> full = innerAlphas(40);
        ASSERT_EQ(full.size(), 96u);
        EXPECT_EQ(full.front(), 255);
        // The gradient runs from the top-left (red) to the bottom-right (blue) corner: the
        // disc's leftmost point is a quarter of the way, its rightmost three quarters.
        const auto colourAt = [&](ImVec2 p) {
            for (int i = start; i < drawList->VtxBuffer.Size; ++i) {
                const ImDrawVert& v = drawList->VtxBuffer[i];
                if ((v.col >> IM_COL32_A_SHIFT) == 255 && std::abs(v.pos.x - p.x) < 1 &&
                    std::abs(v.pos.y - p.y) < 1)
                    return ImGui::ColorConvertU32ToFloat4(v.col);
            }
            // Outside the range of a colour channel, so a point with no vertex within a pixel
            // fails the checks.
            return ImVec4(-1, -1, -1, -1);
        };
        // With centre 100 and radius 40, the leftmost point is at x = 60, at the start across and
        // half way down: (0 + 0.5) / 2 = 0.25 along the gradient, so 0.75 red and 0.25 blue.
        const ImVec4 left = colourAt(ImVec2(60, 100));
        const ImVec4 right = colourAt(ImVec2(140, 100));
        EXPECT_NEAR(left.x, 0.75f, 0.01f);
        EXPECT_NEAR(left.z, 0.25f, 0.01f);
        EXPECT_NEAR(right.x, 0.25f, 0.01f);
        EXPECT_NEAR(right.z, 0.75f, 0.01f);
    });
}

TEST(DisplayPath, ShowsTheHomeDirectoryAsTilde) {
    struct Case {
        const char* home;
        const char* path;
        const char* want;
    };

    // The home directory has to match up to the end of the path or to a slash, which is why
    // /home/ux is kept whole under /home/u. Bytes that are not valid UTF-8 come out as the
    // replacement character, also in paths outside the home.
    const Case cases[] = {
        {"/home/u", "/home/u", "~"},
        {"/home/u", "/home/u/.config/corvane/config.toml", "~/.config/corvane/config.toml"},
        {"/home/u", "/home/user2/x", "/home/user2/x"}, // a sibling, not inside
        {"/home/u", "/home/ux", "/home/ux"},
        {"/home/u", "/opt/corvane", "/opt/corvane"},
        {"/home/u", "relative/path", "relative/path"},
        {"", "/tmp/.local/share", "/tmp/.local/share"}, // no home: not the /tmp fallback
        {"/", "/etc/x", "/etc/x"},
        // A file name in another encoding; the home's own bytes still match.
        {"/home/\xe9", "/home/\xe9/caf\xe9", "~/caf\xef\xbf\xbd"},
        {"/home/u", "/data/\xe9t\xe9", "/data/\xef\xbf\xbdt\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.home) + " " + c.path);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(displayPath(c.path), c.want);
    }
    // HOME is removed here instead of being set to a value, and the path comes back unchanged.
    ScopedEnv unset("HOME", std::nullopt);
    EXPECT_EQ(displayPath("/tmp/x"), "/tmp/x");
}

TEST(GpuDisplayName, DropsATrailingParenthesisedPart) {
    struct Case {
        const char* name;
        const char* want;
    };

    // A part is dropped when the name ends with ")" and also contains " (": the cut is made at the
    // last " (". "GPU(x)" meets just the first condition and "GPU (RADV) Pro" just the second, so
    // both stay whole.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "llvmpipe"},
        {"AMD Radeon RX 7800 XT (RADV NAVI32)", "AMD Radeon RX 7800 XT"},
        {"GPU (rev 2) (RADV)", "GPU (rev 2)"}, // only the last part
        {"GPU (RADV) Pro", "GPU (RADV) Pro"},  // does not end with ")"
        {"GPU(x)", "GPU(x)"},                  // no " ("
        {")", ")"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuInfo gpu;
        gpu.name = c.name;
        EXPECT_EQ(gpuDisplayName(gpu), c.want);
    }
}

} // namespace
} // namespace corvane::ui

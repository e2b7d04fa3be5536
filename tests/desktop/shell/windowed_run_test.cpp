// Whole windowed runs in this process, on Xvfb with openbox and lavapipe: the loop ends on the
// window manager's close request and on termination signals, the shut-down saves an edit that
// the autosave has not written yet, the Settings page shows a configuration error whole, and
// Home's profile choice follows a rename on the Games page into the hook command.

#include "control/config.h"
#include "control/hook.h"
#include "control/runtime_dir.h"
#include "desktop/shell/kwin_scripts.h"
#include "desktop/shell/windowed_run.h"
#include "desktop/shell/x11_window.h"
#include "desktop/ui/app.h"
#include "desktop/ui/frame_pacing.h"
#include "tests/control/runtime_fixture.h"
#include "tests/desktop/support/desktop_env.h"
#include "tests/desktop/support/game_card_input.h"
#include "tests/desktop/support/headless_ui.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A frame the pacer drew after a wait: for the idle time-out, or a due time of the App or the
// library.
bool afterWait(ui::FrameCause cause) {
    return cause == ui::FrameCause::timeOut || cause == ui::FrameCause::due;
}

// The process decides its runtime directory once: every run of this executable shares one,
// decided before the first test's home can name its own.
const std::filesystem::path& decideSharedRuntimeDir() {
    const std::filesystem::path& dir = test::sharedRuntimeDir();
    runtimeDir();
    return dir;
}

const std::filesystem::path& runtime = decideSharedRuntimeDir();

class WindowedRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = std::make_unique<test::Xvfb>(test::XvfbOptions{.windowManager = true});
        env = std::make_unique<test::WindowedRunEnv>(*xvfb);
    }

    // An edit in every frame: the autosave deadline keeps moving, so only the shut-down can
    // write the value.
    static void editEveryFrame(ui::App& app) {
        app.config.hook_delay = 42;
        app.markConfigDirty();
    }

    test::ScopedHome home;
    test::ValidationLog validation;
    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<test::WindowedRunEnv> env;
};

// Whether the window manager lists window among its clients (so it will act on requests).
bool managed(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    const char* name = "_NET_CLIENT_LIST";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (atom == nullptr)
        return false;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    std::free(atom);
    bool found = false;
    if (reply != nullptr) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        for (int i = 0; i < count; ++i)
            found = found || ids[i] == window;
        std::free(reply);
    }
    return found;
}

// What a pager's close button does: _NET_CLOSE_WINDOW to the root, which the window manager
// turns into WM_DELETE_WINDOW for the client.
void askWindowManagerToClose(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    const char* name = "_NET_CLOSE_WINDOW";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom->atom;
    event.data.data32[0] = 0; // time
    event.data.data32[1] = 2; // source: a pager
    std::free(atom);
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

TEST_F(WindowedRunTest, WindowManagerCloseSavesTheEditAndEndsWithZero) {
    xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    bool sent = false;
    int frames = 0;
    WindowedRunHooks hooks;
    hooks.afterFrame = [&](ui::App& app, bool) {
        ++frames;
        editEveryFrame(app);
        if (!sent && managed(c, app.window->root, app.window->window)) {
            askWindowManagerToClose(c, app.window->root, app.window->window);
            sent = true;
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    xcb_disconnect(c);
    EXPECT_TRUE(sent);
    EXPECT_GT(frames, 0);
    EXPECT_EQ(loadConfig(home.configFile()).hook_delay, 42);
    EXPECT_EQ(validation.messages(), "");
}

TEST_F(WindowedRunTest, TerminationSignalsEndTheRunThroughTheShutDown) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        std::filesystem::remove(home.configFile());
        int frames = 0;
        WindowedRunHooks hooks;
        hooks.afterFrame = [&](ui::App& app, bool) {
            editEveryFrame(app);
            if (++frames == 3)
                ::raise(signal);
        };
        EXPECT_EQ(runWindowed(hooks), 0);
        EXPECT_EQ(frames, 3); // the loop ends before drawing again
        EXPECT_EQ(loadConfig(home.configFile()).hook_delay, 42);

        // The run gives the signal back to its earlier disposition.
        struct sigaction now = {};
        ::sigaction(signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
    EXPECT_EQ(validation.messages(), "");
}

// Another client destroying the window, or the X server ending, is a normal end: the edit the
// autosave has not written yet is saved and the run gives 0.
TEST_F(WindowedRunTest, TheWindowOrTheServerGoingAwayEndsTheRunThroughTheShutDown) {
    // The window first: the server is still needed for the second run.
    for (const bool serverEnds : {false, true}) {
        SCOPED_TRACE(serverEnds ? "server ended" : "window destroyed");
        std::filesystem::remove(home.configFile());
        xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        bool done = false;
        WindowedRunHooks hooks;
        hooks.afterFrame = [&](ui::App& app, bool) {
            editEveryFrame(app);
            if (done || !managed(c, app.window->root, app.window->window))
                return;
            if (serverEnds) {
                ::kill(xvfb->serverPid(), SIGTERM);
            } else {
                xcb_destroy_window(c, app.window->window);
                xcb_flush(c);
            }
            done = true;
        };
        EXPECT_EQ(runWindowed(hooks), 0);
        xcb_disconnect(c);
        EXPECT_TRUE(done);
        EXPECT_EQ(loadConfig(home.configFile()).hook_delay, 42);
    }
    EXPECT_EQ(validation.messages(), "");
}

// The swapchain cannot be made at start, or cannot be rebuilt for a new size (its creation
// fails, or the wait for the device before it): each failure ends the run with its step and
// code, after a clean release (the validation layer sees every destruction, and no swapchain
// outlives its device) and, once the application object exists, with the edit saved.
TEST_F(WindowedRunTest, SwapchainFailuresEndTheRunWithTheirCode) {
    struct Case {
        const char* name;
        const char* variable; // the fault to arm
        bool atStart;         // armed before the run, else for the rebuild after frame 2
        const char* error;
    };

    const Case cases[] = {
        {"creation at start", "CORVANE_FAIL_SWAPCHAIN", true, "swapchain failed (-2)"},
        {"creation on rebuild", "CORVANE_FAIL_SWAPCHAIN", false, "swapchain failed (-2)"},
        {"device wait on rebuild", "CORVANE_FAIL_DEVICE_WAIT", false,
         "Vulkan error -4 while drawing the window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home.configFile());
        // Counted from the first call that sees the value: the first, or the rebuild's.
        test::ScopedEnv fault(c.variable, c.atStart ? "1" : std::optional<std::string>());
        int frames = 0;
        WindowedRunHooks hooks;
        hooks.afterFrame = [&](ui::App& app, bool) {
            editEveryFrame(app);
            if (++frames == 2) {
                ::setenv(c.variable, "1", 1);
                app.window->width += 16; // the next frame rebuilds for the new size
                app.window->dirty = true;
            }
        };
        try {
            runWindowed(hooks);
            ADD_FAILURE() << "the run ended without the failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(frames, c.atStart ? 0 : 2);
        if (!c.atStart) {
            EXPECT_EQ(loadConfig(home.configFile()).hook_delay, 42);
        }
        // The interface context outlives a failed run, as in main.
        ImGui::DestroyContext();
        EXPECT_EQ(validation.messages(), "");
    }
}

// The rows of the window's picture that hold text in the error colour (252, 165, 165) at 70 %
// coverage or more, above the status bar (page) and in its bottom 29 rows (bar).
struct ErrorRows {
    int page = 0;
    int bar = 0;
};

ErrorRows errorRows(xcb_connection_t* c, xcb_window_t window) {
    ErrorRows rows;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (geometry == nullptr)
        return rows;
    const int width = geometry->width;
    const int height = geometry->height;
    std::free(geometry);
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr);
    if (image == nullptr)
        return rows;
    // Depth 24 in 32-bit pixels, blue first.
    const std::uint8_t* pixels = xcb_get_image_data(image);
    if (xcb_get_image_data_length(image) >= width * height * 4) {
        for (int y = 62; y < height; ++y) {
            bool found = false;
            for (int x = 0; x < width && !found; ++x) {
                const std::uint8_t* p = pixels + (static_cast<std::size_t>(y) * width + x) * 4;
                found = p[2] >= 180 && p[2] - p[1] >= 50 && p[2] - p[0] >= 50;
            }
            if (found)
                ++(y < height - 29 ? rows.page : rows.bar);
        }
    }
    std::free(image);
    return rows;
}

TEST_F(WindowedRunTest, SettingsShowsAMultiLineConfigErrorWhole) {
    test::writeConfig(home.configFile(),
                      "[[game]]\nname = \"Elden Ring\"\nmatch = [\"a.exe\" \"b.exe\"]\n");
    xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    ErrorRows seen;
    WindowedRunHooks hooks;
    hooks.beforeLoop = [](ui::App& app) { app.page = static_cast<int>(ui::Page::settings); };
    std::int64_t giveUpAt = 0;
    hooks.afterFrame = [&](ui::App& app, bool) {
        if (!managed(c, app.window->root, app.window->window))
            return;
        // The layout settles and the window takes its managed size over the first frames; the
        // loop draws on until the picture shows the whole message on the page and its first
        // line in the status bar, or gives up at the step limit.
        const std::int64_t now = steadyNowNs();
        if (giveUpAt == 0)
            giveUpAt = now + std::chrono::nanoseconds(test::kStepLimit).count();
        seen = errorRows(c, app.window->window);
        if ((seen.bar > 0 && seen.page > 3 * seen.bar) || now > giveUpAt)
            ::raise(SIGTERM);
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    xcb_disconnect(c);
    EXPECT_GT(seen.bar, 0);
    EXPECT_LT(seen.bar, 20);
    EXPECT_GT(seen.page, 3 * seen.bar) << "the whole message takes several lines on the page";
}

// Binds each keysym to a keycode that has no symbols, on both levels of the first group, as a
// user's own additions to a layout would: the binding stays while the window reads the keymap.
// (xdotool binds a character the layout lacks to a spare keycode only while it types it, so a
// window that reads the keymap later, on a loaded machine, finds the next binding; the window
// tests look at that path with the window's events handled in step.)
void bindSpareKeys(xcb_connection_t* c, const std::vector<xcb_keysym_t>& keysyms) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    ASSERT_NE(map, nullptr);
    const int perCode = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    std::size_t next = 0;
    for (int i = count - 1; i >= 0 && next < keysyms.size(); --i) {
        if (!std::all_of(syms + i * perCode, syms + (i + 1) * perCode,
                         [](xcb_keysym_t s) { return s == 0; }))
            continue;
        std::vector<xcb_keysym_t> row(static_cast<std::size_t>(perCode), 0);
        row[0] = keysyms[next];
        row[1] = keysyms[next];
        xcb_change_keyboard_mapping(c, 1, static_cast<xcb_keycode_t>(setup->min_keycode + i),
                                    static_cast<std::uint8_t>(perCode), row.data());
        ++next;
    }
    std::free(map);
    xcb_flush(c);
    ASSERT_EQ(next, keysyms.size()) << "too few keycodes without symbols";
}

// Types into the program's Name field as a user would with xdotool, from its own thread while
// the loop runs: a name at auto-type speed, then after a layout switch letters whose keys move
// and characters the first layout lacks, on keys of their own. Each name is confirmed with
// Return and must reach the saved file whole.
TEST_F(WindowedRunTest, TypedNamesAreSavedAndFollowTheLayout) {
    test::writeConfig(home.configFile(), "[[game]]\nname = \"Old\"\nmatch = [\"old.exe\"]\n");
    xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const std::string longName = "Grand Theft Auto V Enhanced, the 2025 build";
    const std::string movedKeys = "zy-Caf\xc3\xa9 \xe2\x98\x95";

    std::atomic<std::uint32_t> window{0};
    std::atomic<bool> wantField{false};
    std::atomic<bool> fieldActive{false};
    std::vector<std::string> saved; // the name in the file after each Return, or why not
    std::thread user([&] {
        const auto xdotool = [&](const std::vector<std::string>& args) {
            test::xdotool(xvfb->displayEnv(), args);
        };
        const auto enterName = [&](const std::string& delayMs, const std::string& name) {
            // Return ends the field's editing; each name starts by taking it again.
            fieldActive = false;
            wantField = true;
            const bool active = test::waitFor([&] { return fieldActive.load(); });
            wantField = false;
            if (!active) {
                saved.push_back("the Name field never took the keyboard");
                return;
            }
            xdotool({"key", "ctrl+a"});
            xdotool({"type", "--delay", delayMs, name});
            xdotool({"key", "Return"});
            // The rename is applied on Return and autosaved 400 ms later; a name that never
            // arrives whole ends the wait at the limit with what the file holds.
            std::string inFile;
            test::waitFor([&] {
                const Config config = loadConfig(home.configFile());
                inFile = config.games.empty() ? "no game" : config.games.front().name;
                return inFile == name;
            });
            saved.push_back(inFile);
        };
        if (test::waitFor([&] { return window != 0; })) {
            test::activateWindow(xvfb->display(), window.load());
            enterName("2", longName);
            const test::ProcessResult layout =
                test::runCapture({"setxkbmap", "de"}, {.env = {xvfb->displayEnv()}});
            EXPECT_EQ(layout.status, 0) << layout.err;
            bindSpareKeys(c, {0xe9, 0x1002615}); // eacute, U+2615 hot beverage
            enterName("2", movedKeys);
        }
        ::kill(::getpid(), SIGTERM);
    });

    WindowedRunHooks hooks;
    hooks.beforeLoop = test::showFirstGame;
    hooks.afterFrame = [&](ui::App& app, bool) {
        if (window == 0 && managed(c, app.window->root, app.window->window))
            window = app.window->window;
        const ImGuiID field = test::gameCardFieldId("##name");
        if (ImGui::GetActiveID() == field) {
            fieldActive = true;
        } else if (wantField && app.window->focused) {
            test::activateField(field);
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    user.join();
    xcb_disconnect(c);
    EXPECT_EQ(saved, (std::vector<std::string>{longName, movedKeys}));
    EXPECT_EQ(validation.messages(), "");
}

// A name typed into the Name field without Return, then the run ended each way a desktop ends
// it: the name is applied as a loss of focus applies it, saved, and the run gives 0.
TEST_F(WindowedRunTest, ANameTypedWithoutReturnIsSavedAtEveryEnd) {
    struct End {
        const char* name;
        int signal = 0; // else the window is closed by xdotool with command
        std::vector<std::string> command = {};
    };

    const End ends[] = {
        {.name = "Alt+F4 through the window manager", .command = {"key", "alt+F4"}},
        {.name = "xdotool windowclose", .command = {"windowclose"}},
        {.name = "SIGTERM", .signal = SIGTERM},
        {.name = "SIGHUP", .signal = SIGHUP},
        {.name = "SIGINT", .signal = SIGINT},
    };
    const std::string typed = "Typed without Return";
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        test::writeConfig(home.configFile(), "[[game]]\nname = \"Old\"\n");
        xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        std::atomic<std::uint32_t> window{0};
        std::atomic<bool> fieldActive{false};
        std::atomic<bool> inField{false}; // the field holds the whole text, not applied yet
        std::string failure;
        std::thread user([&] {
            const auto xdotool = [&](std::vector<std::string> args) {
                if (args.front() == "windowclose")
                    args.push_back(std::to_string(window.load()));
                test::xdotool(xvfb->displayEnv(), args);
            };
            if (!test::waitFor([&] { return window != 0; }, test::kStepLimit)) {
                failure = "the window was never managed";
            } else {
                test::activateWindow(xvfb->display(), window.load());
                if (!test::waitFor([&] { return fieldActive.load(); }, test::kStepLimit))
                    failure = "the Name field never took the keyboard";
                xdotool({"key", "ctrl+a"});
                xdotool({"type", "--delay", "5", typed});
                if (!test::waitFor([&] { return inField.load(); }, test::kStepLimit))
                    failure = "the typed text never reached the field";
            }
            if (end.signal != 0 || !failure.empty())
                ::kill(::getpid(), end.signal != 0 ? end.signal : SIGTERM);
            else
                xdotool(end.command);
        });
        WindowedRunHooks hooks;
        hooks.beforeLoop = test::showFirstGame;
        hooks.afterFrame = [&](ui::App& app, bool) {
            if (window == 0 && managed(c, app.window->root, app.window->window))
                window = app.window->window;
            const ImGuiID field = test::gameCardFieldId("##name");
            if (const ImGuiInputTextState* state = ImGui::GetInputTextState(field)) {
                fieldActive = true;
                inField = std::string(state->TextA.Data,
                                      static_cast<std::size_t>(state->TextLen)) == typed &&
                          app.config.games.front().name == "Old";
            } else if (!fieldActive && window != 0 && app.window->focused) {
                test::activateField(field);
            }
        };
        EXPECT_EQ(runWindowed(hooks), 0);
        user.join();
        xcb_disconnect(c);
        EXPECT_EQ(failure, "");
        const Config saved = loadConfig(home.configFile());
        ASSERT_EQ(saved.games.size(), 1u);
        EXPECT_EQ(saved.games.front().name, typed);
    }
    EXPECT_EQ(validation.messages(), "");
}

// The save at the end fails (the file could not be read at start, and the place for its copy is
// a directory): the run says why on standard error and gives 1, and the file stays as it was.
TEST_F(WindowedRunTest, AFailedSaveAtTheEndIsReportedWithStatusOne) {
    const std::string unreadable = "hook_delay = [\n";
    test::writeConfig(home.configFile(), unreadable);
    const std::filesystem::path copy = home.configFile().string() + ".bak";
    std::filesystem::create_directories(copy / "inside");
    int frames = 0;
    WindowedRunHooks hooks;
    hooks.afterFrame = [&](ui::App& app, bool) {
        editEveryFrame(app);
        if (++frames == 3)
            ::raise(SIGTERM);
    };
    ::testing::internal::CaptureStderr();
    const int status = runWindowed(hooks);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, "corvane: Save failed: cannot write " + copy.string() + "\n");
    EXPECT_EQ(test::readFile(home.configFile()), unreadable);
    EXPECT_EQ(validation.messages(), "");
}

// An item's id from its window and label, as the window's widgets make it between frames.
ImGuiID itemId(ImGuiWindow* window, const char* label) {
    return window == nullptr ? 0 : ImHashStr(label, 0, window->ID);
}

// Home's Profile chosen in its list, that profile renamed on the Games page by typing, then
// the Hook of a running game's row on Home: the command file names the profile by its new name.
// The items are found by their ids in the interface library's windows after each frame, and
// activated as after a click (a combo opens, a list entry or a button is pressed).
TEST_F(WindowedRunTest, HomesProfileChoiceFollowsARenameIntoTheHookCommand) {
    test::writeConfig(home.configFile(), "[[game]]\nname = \"Alpha\"\nmatch = [\"alpha.exe\"]\n\n"
                                         "[[game]]\nname = \"Beta\"\nmatch = [\"beta.exe\"]\n");
    test::ChildProcess game({"sleep", "600"});
    ASSERT_GT(game.pid(), 0);
    test::writeFile(statusPath(game.pid()), "process=alpha.exe\nactive=0\n");
    xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);

    enum class Step {
        start,
        listOpen,
        chosen,
        onGames,
        typing,
        renamed,
        onHome,
        hooked
    };
    std::atomic<Step> step{Step::start};
    std::atomic<std::uint32_t> window{0};
    std::string shownOnHome; // Home's choice after the rename
    std::string failure;
    std::thread user([&] {
        const auto xdotool = [&](const std::vector<std::string>& args) {
            test::xdotool(xvfb->displayEnv(), args);
        };
        if (!test::waitFor([&] { return window != 0; }, test::kStepLimit)) {
            failure = "the window was never managed";
        } else {
            test::activateWindow(xvfb->display(), window.load());
            if (!test::waitFor([&] { return step == Step::typing; }, test::kStepLimit)) {
                failure = "the Name field never took the keyboard";
            } else {
                xdotool({"key", "ctrl+a"});
                xdotool({"type", "--delay", "5", "Gamma"});
                xdotool({"key", "Return"});
                if (!test::waitFor([&] { return step == Step::hooked; }, test::kStepLimit))
                    failure = "no hook command was written";
            }
        }
        ::kill(::getpid(), SIGTERM);
    });

    const std::filesystem::path command = commandPath(game.pid());
    WindowedRunHooks hooks;
    hooks.afterFrame = [&](ui::App& app, bool) {
        if (window == 0 && managed(c, app.window->root, app.window->window))
            window = app.window->window;
        if (window == 0 || !app.window->focused)
            return;
        ImGuiWindow* root = ImGui::FindWindowByName("##root");
        ImGuiWindow* homePage = test::childWindow(root, ui::pageRegionId(ui::Page::home));
        switch (step.load()) {
        case Step::start:
            if (ImGuiWindow* hero = test::childWindow(homePage, "##hero")) {
                test::activateField(itemId(hero, "##profile"));
                step = Step::listOpen;
            }
            break;
        case Step::listOpen:
            // The list's entries: Auto, Default, then the game profiles, each under its index.
            if (ImGuiWindow* list = ImGui::FindWindowByName("##Combo_00"); list && list->Active) {
                const int first = 0;
                test::activateField(
                    ImHashStr("##entry", 0, ImHashData(&first, sizeof first, list->ID)));
                step = Step::chosen;
            }
            break;
        case Step::chosen:
            if (app.homeProfile == "Alpha" && !app.homeIsAuto()) {
                test::activateField(itemId(root, "Games"));
                step = Step::onGames;
            }
            break;
        case Step::onGames:
            if (app.page == static_cast<int>(ui::Page::games)) {
                if (app.gamesSelection != 1) {
                    test::showFirstGame(app);
                } else if (const ImGuiID field = test::gameCardFieldId("##name")) {
                    if (ImGui::GetActiveID() == field)
                        step = Step::typing;
                    else
                        test::activateField(field);
                }
            }
            break;
        case Step::typing:
            if (!app.config.games.empty() && app.config.games.front().name == "Gamma") {
                test::activateField(itemId(root, "Home"));
                step = Step::renamed;
            }
            break;
        case Step::renamed:
            if (app.page == static_cast<int>(ui::Page::home) && !app.runningGames.empty()) {
                shownOnHome = app.homeProfile;
                ImGuiWindow* running = test::childWindow(homePage, "##running");
                if (running == nullptr)
                    break;
                // The table's rows are under the table's id, each under its game's pid.
                const ImGuiID table = itemId(running, "##run");
                const int pid = game.pid();
                test::activateField(ImHashStr("Hook", 0, ImHashData(&pid, sizeof pid, table)));
                step = Step::onHome;
            }
            break;
        case Step::onHome:
            if (std::filesystem::exists(command))
                step = Step::hooked;
            break;
        case Step::hooked:
            break;
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    user.join();
    xcb_disconnect(c);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(shownOnHome, "Gamma");
    const std::string sent = test::readFile(command);
    EXPECT_EQ(sent.rfind("active=1\nprofile=Gamma\nsequence=", 0), 0u) << sent;
    std::filesystem::remove(command);
    std::filesystem::remove(statusPath(game.pid()));
    EXPECT_EQ(test::decodeStatus(game.stop()), 128 + SIGKILL);
    EXPECT_EQ(validation.messages(), "");
}

TEST(WindowedRunInput, OneKeyPressDrawsThreeFramesThenTheLoopWaits) {
    // No window manager: nothing but the test's own event reaches the window once it settled.
    test::Xvfb xvfb;
    const test::ScopedHome home;
    const test::WindowedRunEnv env(xvfb);
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);

    std::vector<ui::FrameCause> afterKey; // why each frame from the key press on was drawn
    ui::FrameCause cause = ui::FrameCause::input;
    bool sent = false;
    WindowedRunHooks hooks;
    hooks.beforeFrame = [&](ui::App&, ui::FrameCause why) { cause = why; };
    hooks.afterFrame = [&](ui::App& app, bool) {
        if (sent) {
            afterKey.push_back(cause);
            if (afterKey.size() == 4)
                ::raise(SIGTERM);
        } else if (afterWait(cause)) {
            // The first frame after a wait: the start is over.
            test::sendKeyPress(c, app.window->root, app.window->window);
            sent = true;
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    xcb_disconnect(c);
    // The key's frame and the two owed after it; the fourth waits for the time-out or the App's
    // next due time (the Running games list is read once a second).
    ASSERT_EQ(afterKey.size(), 4u);
    EXPECT_EQ(afterKey[0], ui::FrameCause::input);
    EXPECT_EQ(afterKey[1], ui::FrameCause::owed);
    EXPECT_EQ(afterKey[2], ui::FrameCause::owed);
    EXPECT_TRUE(afterWait(afterKey[3])) << static_cast<int>(afterKey[3]);
}

TEST(WindowedRunIdle, TheDimmingBehindADialogRunsAtTheLibrarysPaceThenTheLoopWaits) {
    // No window manager: nothing but the test's own request changes the window once it settled.
    test::Xvfb xvfb;
    const test::ScopedHome home;
    const test::ValidationLog validation;
    const test::WindowedRunEnv env(xvfb);

    ui::FrameCause cause = ui::FrameCause::input;
    bool opened = false;                // a frame opened the dialog
    bool dimmed = false;                // a frame drew the full dimming
    std::vector<ui::FrameCause> fading; // why the frames between them were drawn
    std::vector<ui::FrameCause> after;  // and the frames after the full dimming
    WindowedRunHooks hooks;
    hooks.beforeLoop = [](ui::App& app) { app.page = static_cast<int>(ui::Page::games); };
    hooks.beforeFrame = [&](ui::App&, ui::FrameCause why) { cause = why; };
    hooks.afterFrame = [&](ui::App& app, bool) {
        const float ratio = ImGui::GetCurrentContext()->DimBgRatio;
        if (!opened && ImGui::GetTopMostPopupModal() != nullptr) {
            opened = true;
        } else if (opened && !dimmed) {
            fading.push_back(cause);
            dimmed = ratio >= 1.0f;
        } else if (dimmed) {
            after.push_back(cause);
            if (afterWait(cause) || after.size() > 20)
                ::raise(SIGTERM);
        } else if (afterWait(cause)) {
            // The first frame after a wait: the start is over. The New game button asks for
            // the dialog this way.
            app.openNewGame = true;
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    ASSERT_TRUE(opened) << "the dialog never opened";
    ASSERT_TRUE(dimmed) << "the dimming never reached full";
    // The library's timer and the settling of each changed picture draw the fade, never the
    // idle time-out (2 s on Games).
    for (const ui::FrameCause why : fading)
        EXPECT_TRUE(why == ui::FrameCause::due || why == ui::FrameCause::settling)
            << static_cast<int>(why);
    // Once it is full the loop waits again (for the time-out or the next due time), after at
    // most the frames that let a changed picture settle.
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(afterWait(after.back()));
    EXPECT_LE(after.size() - 1, static_cast<std::size_t>(ui::kSettleFrames));
    for (std::size_t i = 0; i + 1 < after.size(); ++i)
        EXPECT_EQ(after[i], ui::FrameCause::settling) << i;
    EXPECT_EQ(validation.messages(), "");
}

// A row of Running games that widens changes the table's column widths, which the library
// takes from the frame before: the frames right after the change draw the settled table, so the
// next time-out finds the picture on screen already right.
TEST(WindowedRunIdle, ARowThatWidensSettlesRightAfterTheChange) {
    // No window manager: nothing but the test's own change reaches the window once it settled.
    test::Xvfb xvfb;
    const test::ScopedHome home;
    const test::ValidationLog validation;
    const test::WindowedRunEnv env(xvfb);
    ASSERT_EQ(runtimeDir(), runtime);
    const std::filesystem::path status = runtime / (std::to_string(::getpid()) + ".status");
    test::writeFile(status, "process=Hooke\nactive=0\n");
    const std::string wide = "Hooked game with a longer name";

    ui::FrameCause cause = ui::FrameCause::input;
    bool changed = false;                 // a frame drew the wider row
    std::vector<ui::FrameCause> settling; // why the frames right after it were drawn
    bool timeOutRendered = true;          // the frame after the next wait
    int waits = 0;
    WindowedRunHooks hooks;
    hooks.beforeFrame = [&](ui::App&, ui::FrameCause why) { cause = why; };
    hooks.afterFrame = [&](ui::App& app, bool rendered) {
        const bool waited = afterWait(cause);
        if (waited && ++waits > 20) {
            ::raise(SIGTERM); // the start never settled, or the row never showed
            return;
        }
        const bool widened = !app.runningGames.empty() && app.runningGames[0].process == wide;
        if (!changed && widened) {
            changed = true;
        } else if (changed && !waited) {
            settling.push_back(cause);
        } else if (changed) {
            timeOutRendered = rendered;
            ::raise(SIGTERM);
        } else if (waited && !rendered) {
            // The first time-out that kept the picture: the start is over. The layer writes
            // the game's size and rates, and the next read of the list shows them.
            test::writeFile(status, "process=" + wide +
                                        "\nactive=1\nwidth=1920\nheight=1080\n"
                                        "fps=60\noutput_fps=120\n");
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    std::filesystem::remove(status);
    ASSERT_TRUE(changed) << "the wider row never showed";
    EXPECT_LE(settling.size(), static_cast<std::size_t>(ui::kSettleFrames));
    for (const ui::FrameCause why : settling)
        EXPECT_EQ(why, ui::FrameCause::settling);
    EXPECT_FALSE(timeOutRendered) << "the picture was still changing at the next time-out";
    EXPECT_EQ(validation.messages(), "");
}

// Maps a small window over the top-left corner of the screen, where the program's window sits
// without a window manager, and unmaps it again: the server then sends the program's window an
// exposure for the corner, whose pixels are gone. The pointer stays in the middle of the screen,
// away from the corner, so the window sees no crossing events.
void coverAndUncover(xcb_connection_t* c, xcb_window_t root) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t cover = xcb_generate_id(c);
    const std::uint32_t overrideRedirect = 1;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, cover, root, 0, 0, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                      &overrideRedirect);
    xcb_map_window(c, cover);
    xcb_unmap_window(c, cover);
    xcb_destroy_window(c, cover);
    xcb_flush(c);
}

TEST(WindowedRunIdle, UnchangedFramesKeepThePictureButExposuresAndChangesRender) {
    // No window manager: nothing but the test's own requests reaches the window once it settled.
    test::Xvfb xvfb;
    const test::ScopedHome home;
    const test::ValidationLog validation;
    const test::WindowedRunEnv env(xvfb);
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);

    // One letter per frame from the first unrendered time-out frame on: R rendered, - kept the
    // picture; | marks where the test exposed the window, then where it changed the status line.
    std::string frames;
    int timeOutFrames = 0;
    ui::FrameCause cause = ui::FrameCause::input;
    WindowedRunHooks hooks;
    hooks.beforeFrame = [&](ui::App&, ui::FrameCause why) { cause = why; };
    hooks.afterFrame = [&](ui::App& app, bool rendered) {
        const bool afterTimeOut = afterWait(cause);
        if (frames.empty()) {
            // The start renders, and so may the first time-outs while the layout settles.
            timeOutFrames += afterTimeOut ? 1 : 0;
            if (!afterTimeOut || rendered) {
                if (timeOutFrames == 5)
                    ::raise(SIGTERM);
                return;
            }
        }
        frames += rendered ? 'R' : '-';
        if (frames == "-") {
            coverAndUncover(c, app.window->root);
            frames += '|';
        } else if (frames == "-|R---") {
            app.status = "Changed.";
            frames += '|';
        } else if (frames.size() > 7 && (!rendered || frames.size() == 11)) {
            ::raise(SIGTERM);
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    xcb_disconnect(c);
    // The exposure's frame renders although nothing changed; the two owed after it and the next
    // time-out keep the picture. The changed status line renders at the next time-out, and so
    // may the frames right after it while the taller hero settles; then the picture is kept.
    EXPECT_EQ(frames.substr(0, 8), "-|R---|R");
    EXPECT_EQ(frames.back(), '-') << frames;
    EXPECT_EQ(validation.messages(), "");
}

} // namespace
} // namespace corvane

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

// The swapchain cannot be made at start, or cannot be rebuilt for a new size: either failure
// ends the run with its step and code, after a clean release (the validation layer sees every
// destruction) and, once the application object exists, with the edit saved.
TEST_F(WindowedRunTest, SwapchainFailuresEndTheRunWithTheirCode) {
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "at start" : "on rebuild");
        std::filesystem::remove(home.configFile());
        // Counted from the first creation that sees the value: the first, or the rebuild.
        test::ScopedEnv fault("CORVANE_FAIL_SWAPCHAIN",
                              atStart ? "1" : std::optional<std::string>());
        int frames = 0;
        WindowedRunHooks hooks;
        hooks.afterFrame = [&](ui::App& app, bool) {
            editEveryFrame(app);
            if (++frames == 2) {
                ::setenv("CORVANE_FAIL_SWAPCHAIN", "1", 1);
                app.window->width += 16; // the next frame rebuilds for the new size
                app.window->dirty = true;
            }
        };
        try {
            runWindowed(hooks);
            ADD_FAILURE() << "the run ended without the failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "swapchain failed (-2)");
        }
        EXPECT_EQ(frames, atStart ? 0 : 2);
        if (!atStart) {
            EXPECT_EQ(loadConfig(home.configFile()).hook_delay, 42);
        }
        // The interface context outlives a failed run, as in main.
        ImGui::DestroyContext();
    }
    EXPECT_EQ(validation.messages(), "");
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
        // line in the status bar, or gives up after 20 s.
        const std::int64_t now = steadyNowNs();
        if (giveUpAt == 0)
            giveUpAt = now + 20'000'000'000;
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

// Types into the program's Name field as a user would with xdotool, from its own thread while
// the loop runs: a name at auto-type speed, then after a layout switch letters whose keys move
// and characters the layout lacks. Each name is confirmed with Return and must be in the saved
// file within a second.
TEST_F(WindowedRunTest, TypedNamesAreSavedWithinASecondAndFollowTheLayout) {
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
            // The rename is applied on Return and autosaved 400 ms later.
            std::string inFile;
            test::waitFor(
                [&] {
                    const Config config = loadConfig(home.configFile());
                    inFile = config.games.empty() ? "no game" : config.games.front().name;
                    return inFile == name;
                },
                1s);
            saved.push_back(inFile);
        };
        if (test::waitFor([&] { return window != 0; })) {
            xdotool({"windowactivate", "--sync", std::to_string(window.load())});
            enterName("2", longName);
            const test::ProcessResult layout =
                test::runCapture({"setxkbmap", "de"}, {.env = {xvfb->displayEnv()}});
            EXPECT_EQ(layout.status, 0) << layout.err;
            enterName("100", movedKeys);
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
            if (!test::waitFor([&] { return window != 0; }, 30s)) {
                failure = "the window was never managed";
            } else {
                xdotool({"windowactivate", "--sync", std::to_string(window.load())});
                if (!test::waitFor([&] { return fieldActive.load(); }, 30s))
                    failure = "the Name field never took the keyboard";
                xdotool({"key", "ctrl+a"});
                xdotool({"type", "--delay", "5", typed});
                if (!test::waitFor([&] { return inField.load(); }, 30s))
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
        if (!test::waitFor([&] { return window != 0; }, 30s)) {
            failure = "the window was never managed";
        } else {
            xdotool({"windowactivate", "--sync", std::to_string(window.load())});
            if (!test::waitFor([&] { return step == Step::typing; }, 30s)) {
                failure = "the Name field never took the keyboard";
            } else {
                xdotool({"key", "ctrl+a"});
                xdotool({"type", "--delay", "5", "Gamma"});
                xdotool({"key", "Return"});
                if (!test::waitFor([&] { return step == Step::hooked; }, 30s))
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

    std::vector<std::int64_t> afterKey; // frame times from the key press on
    std::int64_t dueAfterOwed = 0;      // the App's next due time after the last owed frame
    std::int64_t last = 0;
    bool sent = false;
    WindowedRunHooks hooks;
    hooks.afterFrame = [&](ui::App& app, bool) {
        const std::int64_t now = steadyNowNs();
        if (sent) {
            afterKey.push_back(now);
            if (afterKey.size() == 3)
                dueAfterOwed = app.nextDueNs();
            if (afterKey.size() == 4)
                ::raise(SIGTERM);
        } else if (last != 0 && now - last > 500'000'000) {
            // The first frame the idle time-out drew: the start is over. A key press as
            // another client would send it.
            xcb_key_press_event_t key{};
            key.response_type = XCB_KEY_PRESS;
            key.detail = 38; // a letter key on the server's default map
            key.event = app.window->window;
            key.root = app.window->root;
            key.same_screen = 1;
            xcb_send_event(c, 0, app.window->window, XCB_EVENT_MASK_KEY_PRESS,
                           reinterpret_cast<const char*>(&key));
            xcb_flush(c);
            sent = true;
        }
        last = now;
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    xcb_disconnect(c);
    ASSERT_EQ(afterKey.size(), 4u);
    // The key's frame and the two owed after it do not wait for the time-out (1 s on Home);
    // the fourth waits for it, counted from the last of them, or for the App's next due time
    // (the Running games list is read once a second) when that comes first.
    EXPECT_LT(afterKey[1] - afterKey[0], 1'000'000'000);
    EXPECT_LT(afterKey[2] - afterKey[1], 1'000'000'000);
    EXPECT_GE(afterKey[3], std::min(afterKey[2] + 1'000'000'000, dueAfterOwed));
}

TEST(WindowedRunIdle, TheDimmingBehindADialogRunsAtTheLibrarysPaceThenTheLoopWaits) {
    // No window manager: nothing but the test's own request changes the window once it settled.
    test::Xvfb xvfb;
    const test::ScopedHome home;
    const test::ValidationLog validation;
    const test::WindowedRunEnv env(xvfb);

    std::int64_t last = 0;
    std::int64_t opened = 0; // the frame that opened the dialog
    std::int64_t dimmed = 0; // the first frame with the full dimming
    int settling = 0;        // frames after it that followed at once
    bool waited = false;     // then a frame came after a wait
    WindowedRunHooks hooks;
    hooks.beforeLoop = [](ui::App& app) { app.page = static_cast<int>(ui::Page::games); };
    hooks.afterFrame = [&](ui::App& app, bool) {
        const std::int64_t now = steadyNowNs();
        const float ratio = ImGui::GetCurrentContext()->DimBgRatio;
        if (opened == 0 && ImGui::GetTopMostPopupModal() != nullptr) {
            opened = now;
        } else if (opened != 0 && dimmed == 0 && ratio >= 1.0f) {
            dimmed = now;
        } else if (dimmed != 0) {
            waited = now - last > 500'000'000;
            if (waited || ++settling > 20)
                ::raise(SIGTERM);
        } else if (opened == 0 && last != 0 && now - last > 500'000'000) {
            // The first frame the idle time-out drew: the start is over. The New game button
            // asks for the dialog this way.
            app.openNewGame = true;
        }
        last = now;
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    ASSERT_NE(opened, 0) << "the dialog never opened";
    ASSERT_NE(dimmed, 0) << "the dimming never reached full";
    // The library fades the dimming in over about 170 ms; the idle time-out on Games is 2 s.
    EXPECT_LT(dimmed - opened, 500'000'000);
    // Once it is full the loop waits again (for the time-out or the next due time), after at
    // most the frames that let a changed picture settle.
    EXPECT_TRUE(waited);
    EXPECT_LE(settling, ui::kSettleFrames);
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

    std::int64_t last = 0;
    std::int64_t changedAt = 0;    // the frame that drew the wider row first
    std::int64_t lastSettling = 0; // the last frame that followed it at once
    bool timeOutRendered = true;   // the time-out frame after them
    int waits = 0;
    WindowedRunHooks hooks;
    hooks.afterFrame = [&](ui::App& app, bool rendered) {
        const std::int64_t now = steadyNowNs();
        const bool afterWait = last != 0 && now - last > 500'000'000;
        last = now;
        if (afterWait && ++waits > 20) {
            ::raise(SIGTERM); // the start never settled, or the row never showed
            return;
        }
        const bool widened = !app.runningGames.empty() && app.runningGames[0].process == wide;
        if (changedAt == 0 && widened) {
            changedAt = now;
        } else if (changedAt != 0 && !afterWait) {
            lastSettling = now;
        } else if (changedAt != 0) {
            timeOutRendered = rendered;
            ::raise(SIGTERM);
        } else if (afterWait && !rendered) {
            // The first time-out that kept the picture: the start is over. The layer writes
            // the game's size and rates, and the next read of the list shows them.
            test::writeFile(status, "process=" + wide +
                                        "\nactive=1\nwidth=1920\nheight=1080\n"
                                        "fps=60\noutput_fps=120\n");
        }
    };
    EXPECT_EQ(runWindowed(hooks), 0);
    std::filesystem::remove(status);
    ASSERT_NE(changedAt, 0) << "the wider row never showed";
    EXPECT_LT(lastSettling - changedAt, 100'000'000);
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
    std::int64_t last = 0;
    WindowedRunHooks hooks;
    hooks.afterFrame = [&](ui::App& app, bool rendered) {
        const std::int64_t now = steadyNowNs();
        const bool afterTimeOut = last != 0 && now - last > 500'000'000;
        last = now;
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

// Whole windowed runs on Xvfb with openbox, typing into the Games page's Name field as a user
// would: a paste from a clipboard owner that cuts its last character, dead keys and a Compose
// key, and a group and Caps Lock locked by another client while the keys come from XTest.

#include "control/config.h"
#include "control/focused_window.h"
#include "control/xcb_handles.h"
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
#include <xcb/xtest.h>
// The XKB header names a structure field `explicit`, a C++ keyword.
#define explicit explicitComponents
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The user's side of a run: it waits for the Name field to take the keyboard, types with
// xdotool or its own keys, and reads the name saved after Return.
class User {
public:
    User(const test::Xvfb& server, std::filesystem::path config)
        : xvfb(server),
          configFile(std::move(config)) {}

    void xdotool(const std::vector<std::string>& args) { test::xdotool(xvfb.displayEnv(), args); }

    void setxkbmap(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"setxkbmap"};
        argv.insert(argv.end(), args.begin(), args.end());
        const test::ProcessResult r = test::runCapture(argv, {.env = {xvfb.displayEnv()}});
        EXPECT_EQ(r.status, 0) << r.err;
    }

    // Waits until the loop has given the Name field the keyboard (which selects its text, so
    // what is typed next replaces it).
    bool takeField() {
        fieldActive = false;
        wantField = true;
        const bool active = test::waitFor([&] { return fieldActive.load(); }, test::kStepLimit);
        wantField = false;
        return active;
    }

    // The name in the file once it is expected, or what it is when the wait gives up (a loaded
    // machine draws slowly, and the library takes about one key a frame).
    std::string savedName(const std::string& expected) {
        std::string inFile;
        test::waitFor(
            [&] {
                const Config config = loadConfig(configFile);
                inFile = config.games.empty() ? "no game" : config.games.front().name;
                return inFile == expected;
            },
            test::kStepLimit);
        return inFile;
    }

    std::atomic<std::uint32_t> window{0}; // set by the loop once the window is focused
    std::atomic<bool> wantField{false};
    std::atomic<bool> fieldActive{false};

private:
    const test::Xvfb& xvfb;
    std::filesystem::path configFile;
};

class KeyboardE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = std::make_unique<test::Xvfb>(test::XvfbOptions{.windowManager = true});
        env = std::make_unique<test::WindowedRunEnv>(*xvfb);
        test::writeConfig(home.configFile(), "[[game]]\nname = \"Old\"\nmatch = [\"old.exe\"]\n");
    }

    // Runs the window on the Games page of the profile "Old" while script acts as the user on
    // its own thread; the run ends when the script returns.
    void run(const std::function<void(User&)>& script) {
        User user(*xvfb, home.configFile());
        std::thread thread([&] {
            if (test::waitFor([&] { return user.window != 0; }, test::kStepLimit)) {
                test::activateWindow(xvfb->display(), user.window.load());
                script(user);
            } else {
                ADD_FAILURE() << "the window never showed";
            }
            ::kill(::getpid(), SIGTERM);
        });
        WindowedRunHooks hooks;
        hooks.beforeLoop = test::showFirstGame;
        hooks.afterFrame = [&](ui::App& app, bool) {
            if (user.window == 0)
                user.window = app.window->window;
            const ImGuiID field = test::gameCardFieldId("##name");
            if (ImGui::GetActiveID() == field)
                user.fieldActive = true;
            else if (user.wantField && app.window->focused)
                test::activateField(field);
        };
        EXPECT_EQ(runWindowed(hooks), 0);
        thread.join();
        EXPECT_EQ(validation.messages(), "");
    }

    test::ScopedHome home;
    test::ValidationLog validation;
    // The Compose table of a UTF-8 locale the machine has, and no user table.
    test::ScopedEnv locale{"LC_ALL", "C.UTF-8"};
    test::ScopedEnv composeFile{"XCOMPOSEFILE", std::nullopt};
    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<test::WindowedRunEnv> env;
};

// xclip owns CLIPBOARD with the bytes of file and answers one request, on its own thread.
// Nothing else owns the selection before it.
class ClipboardOwner {
public:
    ClipboardOwner(const test::Xvfb& xvfb, const std::filesystem::path& file) {
        thread = std::thread([this, &xvfb, file] {
            result = test::runCapture(
                {"xclip", "-selection", "clipboard", "-i", "-quiet", "-loops", "1", file.string()},
                {.env = {xvfb.displayEnv()}, .timeout = 60s});
        });
        XcbConnection connection(xcb_connect(xvfb.display().c_str(), nullptr));
        const std::uint32_t clipboard = internAtom(connection.get(), "CLIPBOARD");
        owns = test::waitFor(
            [&] {
                XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
                    connection.get(), xcb_get_selection_owner(connection.get(), clipboard),
                    nullptr));
                return owner && owner->owner != XCB_WINDOW_NONE;
            },
            test::kStepLimit);
    }

    // Waits until xclip has served its one request and ended; its exit status.
    int finish() {
        thread.join();
        EXPECT_FALSE(result.timedOut);
        return result.status;
    }

    bool owns = false;

private:
    std::thread thread;
    test::ProcessResult result;
};

TEST_F(KeyboardE2eTest, APasteOfACutCharacterSavesOnlyWhatWasPasted) {
    test::TempDir dir;
    // First a longer text, so the paste that follows would show its tail if read past its end.
    test::writeFile(dir / "long", "password=hunter2-and-more-text");
    test::writeFile(dir / "cut", "ab\xf3");
    std::vector<std::string> saved;
    run([&](User& user) {
        for (const char* file : {"long", "cut"}) {
            if (!user.takeField()) {
                saved.push_back("the Name field never took the keyboard");
                return;
            }
            ClipboardOwner owner(*xvfb, dir / file);
            ASSERT_TRUE(owner.owns) << "xclip never owned the clipboard";
            user.xdotool({"key", "ctrl+a", "ctrl+v", "Return"});
            EXPECT_EQ(owner.finish(), 0);
            const std::string expected =
                std::string(file) == "long" ? "password=hunter2-and-more-text" : "ab\xef\xbf\xbd";
            saved.push_back(user.savedName(expected));
        }
    });
    EXPECT_EQ(saved,
              (std::vector<std::string>{"password=hunter2-and-more-text", "ab\xef\xbf\xbd"}));
}

// Dead keys on the French layout and a Compose key on Right Alt, as xterm types them on the
// same display: the composed characters, and the keys around them unchanged.
TEST_F(KeyboardE2eTest, DeadKeysAndComposeTypeComposedCharacters) {
    std::vector<std::string> saved;
    run([&](User& user) {
        const auto enterName = [&](const std::vector<std::string>& keys,
                                   const std::string& expected) {
            if (!user.takeField()) {
                saved.push_back("the Name field never took the keyboard");
                return;
            }
            std::vector<std::string> args = {"key", "--delay", "20", "ctrl+a"};
            args.insert(args.end(), keys.begin(), keys.end());
            args.push_back("Return");
            user.xdotool(args);
            saved.push_back(user.savedName(expected));
        };
        user.setxkbmap({"fr"});
        enterName({"c", "r", "dead_circumflex", "e", "p", "e"}, "cr\xc3\xaape");
        user.setxkbmap({"-option", "", "-option", "compose:ralt", "us"});
        enterName({"c", "a", "f", "Multi_key", "apostrophe", "e"}, "caf\xc3\xa9");
    });
    EXPECT_EQ(saved, (std::vector<std::string>{"cr\xc3\xaape", "caf\xc3\xa9"}));
}

// Another client of the display: it locks XKB groups and modifiers as a panel's layout switcher
// does, and sends keys through XTest by keycode, leaving the keymap as it is.
class KeyboardClient {
public:
    explicit KeyboardClient(const std::string& display) {
        connection.reset(xcb_connect(display.c_str(), nullptr));
        if (xcb_connection_has_error(c()) != 0)
            throw std::runtime_error("the keyboard client cannot connect");
        if (xkb_x11_setup_xkb_extension(
                c(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 0)
            throw std::runtime_error("the keyboard client has no XKB");
        root = xcb_setup_roots_iterator(xcb_get_setup(c())).data->root;
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        keymap = xkb_x11_keymap_new_from_device(
            context, c(), xkb_x11_get_core_keyboard_device_id(c()), XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (keymap == nullptr)
            throw std::runtime_error("the keyboard client cannot read the keymap");
    }

    ~KeyboardClient() {
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }

    KeyboardClient(const KeyboardClient&) = delete;
    KeyboardClient& operator=(const KeyboardClient&) = delete;

    // The key whose first group's first level is keysym (its place on the keyboard).
    xcb_keycode_t keyOf(xkb_keysym_t keysym) const {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap);
             code <= xkb_keymap_max_keycode(keymap); ++code) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms) >= 1 &&
                syms[0] == keysym)
                return static_cast<xcb_keycode_t>(code);
        }
        ADD_FAILURE() << "no key for keysym " << keysym;
        return 0;
    }

    void lockGroup(std::uint8_t group) {
        xcb_xkb_latch_lock_state(c(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
        sync();
    }

    void lockModifiers(std::uint8_t mask, bool on) {
        xcb_xkb_latch_lock_state(c(), XCB_XKB_ID_USE_CORE_KBD, mask, on ? mask : 0, 0, 0, 0, 0, 0);
        sync();
    }

    // Presses and releases each key in turn, holding held down around them.
    void tap(const std::vector<xkb_keysym_t>& keys, std::optional<xkb_keysym_t> held = {}) {
        if (held)
            fake(XCB_KEY_PRESS, keyOf(*held));
        for (const xkb_keysym_t key : keys) {
            fake(XCB_KEY_PRESS, keyOf(key));
            fake(XCB_KEY_RELEASE, keyOf(key));
        }
        if (held)
            fake(XCB_KEY_RELEASE, keyOf(*held));
        sync();
    }

private:
    xcb_connection_t* c() const { return connection.get(); }

    void fake(std::uint8_t type, xcb_keycode_t key) {
        xcb_test_fake_input(c(), type, key, XCB_CURRENT_TIME, root, 0, 0, 0);
    }

    // Waits until the server has handled every request sent so far.
    void sync() { ::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr)); }

    XcbConnection connection;
    xcb_window_t root = 0;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
};

TEST_F(KeyboardE2eTest, AGroupAndCapsLockLockedByAnotherClientApply) {
    std::string saved;
    run([&](User& user) {
        user.setxkbmap({"us,de"});
        KeyboardClient keyboard(xvfb->display());
        if (!user.takeField()) {
            saved = "the Name field never took the keyboard";
            return;
        }
        keyboard.tap({XKB_KEY_a}, XKB_KEY_Control_L);
        // The German group swaps the keys of y and z.
        keyboard.lockGroup(1);
        keyboard.tap({XKB_KEY_y, XKB_KEY_z});
        keyboard.lockModifiers(XCB_MOD_MASK_LOCK, true);
        keyboard.tap({XKB_KEY_a});
        keyboard.lockModifiers(XCB_MOD_MASK_LOCK, false);
        keyboard.lockGroup(0);
        keyboard.tap({XKB_KEY_y, XKB_KEY_Return});
        saved = user.savedName("zyAy");
    });
    EXPECT_EQ(saved, "zyAy");
}

} // namespace
} // namespace corvane

#pragma once

// A private session bus with the KWin stand-in on it, and the event lines it prints.

#include "desktop/shell/session_bus.h"
#include "tests/support/session_bus_daemon.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class KWinFixture : public ::testing::Test {
protected:
    // Starts the stand-in in mode and waits until it owns org.kde.KWin.
    void startKWin(const std::string& mode,
                   int pid = 4242,
                   const std::string& wmClass = "steam_app_1",
                   const std::string& caption = "Game") {
        kwin.emplace(std::vector<std::string>{"/usr/bin/python3", CORVANE_KWIN_STAND_IN, mode,
                                              std::to_string(pid), wmClass, caption},
                     std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + privateBusAddress()});
        const std::optional<std::string> line = kwin->readLine();
        ASSERT_EQ(line, std::optional<std::string>("ready")) << "the KWin stand-in did not start";
    }

    // The stand-in's next event line; empty after ten seconds without one.
    std::string nextEvent() {
        const std::optional<std::string> line = kwin->readLine();
        return line.value_or("");
    }

    // Every event up to the stand-in's answer to an unloadScript("marker") sent now through
    // another connection: since the stand-in handles messages in order, nothing that happened
    // before can show up after it.
    std::vector<std::string> eventsUntilMarker() {
        SessionBus other;
        EXPECT_TRUE(other.connect());
        other.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                   {stringArg("marker")});
        std::vector<std::string> events;
        for (;;) {
            const std::string line = nextEvent();
            if (line.empty() || line == "unload marker")
                break;
            events.push_back(line);
        }
        return events;
    }

    ScopedHome home; // CORVANE_RUNTIME_DIR: where the scripts go without XDG_RUNTIME_DIR
    ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", privateBusAddress()};
    ScopedEnv xdg{"XDG_RUNTIME_DIR", std::nullopt};
    ScopedEnv display{"DISPLAY", std::nullopt};
    std::optional<PipedChild> kwin;
};

} // namespace corvane::test

#include "cli/hook_command.h"

#include "cli/text_format.h"
#include "cli/usage.h"
#include "control/focused_window.h"
#include "control/hook_target.h"
#include "control/terminal_text.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace corvane {

namespace {

int sendAndReport(const HookStatus& target, bool on, const std::string& profile) {
    HookCommand command{.active = on, .profile = profile, .sequence = 0};
    if (!sendCommand(target.pid, command)) {
        std::fprintf(stderr, "could not write the command\n");
        return 1;
    }
    std::printf("%s %s (pid %d)\n", on ? "hooking" : "unhooking",
                escapeControlChars(target.process).c_str(), target.pid);
    return 0;
}

// Without a runtime directory nothing can be listed or sent; saying so beats reporting that no
// program carries the layer.
bool haveRuntimeDir() {
    if (!runtimeDir().empty())
        return true;
    std::fprintf(stderr, "%s\n", escapeControlChars(noRuntimeDirText()).c_str());
    return false;
}

} // namespace

std::optional<std::int32_t> parsePid(std::string_view text) {
    // A leading '+' is part of a decimal number as strtol reads it; from_chars takes only '-'.
    if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::int32_t pid = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, pid, 10);
    // Both checks are needed: ec catches text without a number and values beyond 32 bits, while
    // stop short of end catches trailing characters, as in "12abc".
    if (ec != std::errc() || stop != end)
        return std::nullopt;
    return pid;
}

int parseSeconds(std::string_view text) {
    // strtol needs a terminating NUL, which a string_view does not promise, hence the copy.
    const std::string copy(text);
    const long n = std::strtol(copy.c_str(), nullptr, 10);
    // strtol already stops at the limits of long; the clamp then brings a wider long into int's
    // range instead of letting the cast change the value. "5s" gives 5 and "abc" gives 0.
    return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX));
}

int roundedRate(double fps) {
    // NaN passes through std::clamp unchanged and has no int value, so it is handled first. Other
    // rates get 0.5 added and are cut: 59.94 becomes 60.44 and then 60.
    if (std::isnan(fps))
        return 0;
    // Clamped before the conversion: a rate outside int's range would be undefined.
    return static_cast<int>(
        std::clamp(fps + 0.5, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

std::string hookListHeading() {
    std::string text;
    // The column widths must match those in hookListRow. SIZE takes 11 characters there as 4 for
    // the width, 1 for the "x" and 6 for the height.
    appendf(text, "  %-7s %-28s %-11s %-6s %s\n", "PID", "PROGRAM", "SIZE", "STATE", "DETAILS");
    return text;
}

std::string hookListRow(const HookStatus& s) {
    // The texts come from status files that each game's layer writes: their control characters,
    // a NUL among them, are printed escaped.
    std::string profile;
    std::string rates;
    std::string note;
    if (s.active) {
        profile = "profile " + escapeControlChars(s.profile);
        if (s.fps > 0)
            rates = ", " + std::to_string(roundedRate(s.fps)) + " -> " +
                    std::to_string(roundedRate(s.output_fps)) + " fps";
    }
    if (!s.note.empty())
        note = "  ! " + escapeControlChars(s.note);
    std::string row;
    appendf(row, "  %-7d %-28s %4ux%-6u %-6s %s%s%s\n", s.pid,
            escapeControlChars(s.process).c_str(), static_cast<unsigned>(s.width),
            static_cast<unsigned>(s.height), s.active ? "hooked" : "idle", profile.c_str(),
            rates.c_str(), note.c_str());
    return row;
}

int hookListCommand() {
    if (!haveRuntimeDir())
        return 1;
    const std::vector<HookStatus> list = listHooked();
    if (list.empty()) {
        std::puts("No hookable programs. Programs get the layer when they start while it is "
                  "installed in click-to-hook mode (corvane-cli layer install).");
        return 0;
    }
    std::fputs(hookListHeading().c_str(), stdout);
    for (const HookStatus& s : list)
        std::fputs(hookListRow(s).c_str(), stdout);
    return 0;
}

int hookOnOffCommand(bool on,
                     const std::string& pidText,
                     const std::optional<std::string>& profile) {
    // The pid is parsed before the runtime directory is looked at, so a malformed number always
    // gets the usage text.
    const std::optional<std::int32_t> pid = parsePid(pidText);
    if (!pid) {
        printUsage();
        return 1;
    }
    if (!haveRuntimeDir())
        return 1;
    const std::optional<HookStatus> target = resolveHookTarget(*pid);
    if (!target) {
        std::fprintf(stderr, "process %d has no Corvane layer loaded\n", *pid);
        return 1;
    }
    // A missing profile is sent as "auto", for off as well as for on.
    return sendAndReport(*target, on, profile.value_or("auto"));
}

int hookFocusedCommand(const std::optional<std::string>& secondsText) {
    if (!haveRuntimeDir())
        return 1;
    for (int n = secondsText ? parseSeconds(*secondsText) : 10; n > 0; --n) {
        std::printf("\rclick the game window... %2d ", n);
        std::fflush(stdout);
        sleep(1);
    }
    std::printf("\n");

    std::string error;
    const std::optional<FocusedWindow> window = detectFocusedWindowX11(error);
    if (!window) {
        // The reason may quote the window's title.
        std::fprintf(stderr, "no focused window: %s\n", escapeControlChars(error).c_str());
        return 1;
    }
    std::printf("focused: \"%s\" (%s, pid %d)\n", escapeControlChars(window->title).c_str(),
                escapeControlChars(window->wmClass).c_str(), window->pid);
    const std::optional<HookStatus> target = resolveHookTarget(window->pid);
    if (!target) {
        std::fprintf(stderr, "that program has no Corvane layer loaded\n");
        return 1;
    }
    return sendAndReport(*target, true, "auto");
}

int hookCommand(const std::vector<std::string>& words) {
    // Copying the word, with "list" as the default, avoids reading words[0] from an empty vector.
    const std::string word = words.empty() ? "list" : words[0];
    if (word == "list")
        return hookListCommand();
    if (word == "on" || word == "off") {
        if (words.size() < 2) {
            printUsage();
            return 1;
        }
        std::optional<std::string> profile;
        if (words.size() > 2)
            profile = words[2];
        return hookOnOffCommand(word == "on", words[1], profile);
    }
    if (word == "focused") {
        std::optional<std::string> seconds;
        if (words.size() > 1)
            seconds = words[1];
        return hookFocusedCommand(seconds);
    }
    printUsage();
    return 1;
}

} // namespace corvane

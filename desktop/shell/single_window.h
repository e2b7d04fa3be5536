// One windowed run per user: the first holds a lock in a runtime directory that no other user
// can change and records its display, window and process id there; a later start finds the
// lock taken and brings that window to the front instead of opening a second one, whose saves
// would write over the first's. It never connects to a display the file names: only to its own
// DISPLAY, and only when the file names that same display.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// What the lock file says about the run that holds the lock.
struct SingleWindowRecord {
    std::string display;      // that run's DISPLAY
    std::uint32_t window = 0; // its window
    std::int32_t pid = 0;     // its process; 0 in a file that an older run wrote without it
};

class SingleWindow {
public:
    // Takes the lock in the runtime directory when that passes the path rule
    // (control/path_trust.h), else in the user's private runtime directory; or learns that
    // another process holds it. When the lock cannot be taken (no such directory, a link or a
    // directory in the lock's place, a directory we cannot write), one line on standard error
    // says so, nothing is held and nothing stops the start.
    SingleWindow();
    ~SingleWindow();
    SingleWindow(const SingleWindow&) = delete;
    SingleWindow& operator=(const SingleWindow&) = delete;

    bool heldElsewhere() const { return elsewhere; }

    // The lock file; empty when no directory was found for it.
    const std::filesystem::path& lockPath() const { return path; }

    // Records this run's window, on the display DISPLAY names, and its pid for later starts.
    void publish(std::uint32_t window) const;

    // Brings the running window to the front when raiseRecordedWindow may, and prints one line
    // on standard error; the exit status of a start that gave way (0).
    int giveWay() const;

private:
    int fd = -1; // the lock file; the lock goes with the descriptor, also when the process dies
    bool elsewhere = false;
    std::filesystem::path path;
};

// The lock file's text: the display, the window's id and the pid in decimal, one a line.
std::string singleWindowText(const SingleWindowRecord& record);

// Reads that text, or the two-line form without the pid. None for anything else: the first run
// has not written it yet, or the display holds a NUL or another control byte.
std::optional<SingleWindowRecord> parseSingleWindowText(const std::string& text);

// How long the X requests of a later start may take in all.
inline constexpr std::chrono::milliseconds kRaiseLimit{2000};

// Asks the window manager to activate record's window, only when record names our own DISPLAY
// and the window there is a corvane window (by WM_CLASS) whose _NET_WM_PID is record's pid.
// The X requests run in a child process that is killed once limit has passed, so a server that
// never answers cannot hold the caller. True once the server has taken the request.
bool raiseRecordedWindow(const SingleWindowRecord& record,
                         std::chrono::milliseconds limit = kRaiseLimit);

} // namespace corvane

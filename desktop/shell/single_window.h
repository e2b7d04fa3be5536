// One windowed run per user: the first holds a lock in the user's runtime directory and writes
// its display and window there; a later start finds the lock taken and brings that window to the
// front instead of opening a second one, whose saves would write over the first's.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

class SingleWindow {
public:
    // Takes the lock, or learns that another process holds it. Without a runtime directory, or
    // when the lock file cannot be opened, nothing is held and nothing stops the start.
    SingleWindow();
    ~SingleWindow();
    SingleWindow(const SingleWindow&) = delete;
    SingleWindow& operator=(const SingleWindow&) = delete;

    bool heldElsewhere() const { return elsewhere; }

    // Records this run's window, on the display DISPLAY names, for later starts.
    void publish(std::uint32_t window) const;

    // Asks the window manager of the running window's display to activate it and prints one
    // line on standard error; the exit status of a start that gave way (0).
    int giveWay() const;

private:
    int fd = -1; // the lock file; the lock goes with the descriptor, also when the process dies
    bool elsewhere = false;
};

// The lock file's text, and its reading: the display on the first line, the window's id in
// decimal on the second. False for anything else (the first run has not written it yet).
std::string singleWindowText(const std::string& display, std::uint32_t window);
bool parseSingleWindowText(const std::string& text, std::string& display, std::uint32_t& window);

} // namespace corvane

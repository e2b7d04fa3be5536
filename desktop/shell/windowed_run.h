#pragma once

// The windowed run of corvane: the X11 window, the interface and the main loop.

namespace corvane {

// Runs until the window is closed; 0 on a normal end. May throw std::exception, which main
// reports.
int runWindowed();

} // namespace corvane

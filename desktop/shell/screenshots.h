#pragma once

// The screenshot run of corvane: every page rendered into a PNG file without a window.

#include <string>

namespace corvane {

// Writes the page images into dir; 0 on success. May throw std::exception, which main reports.
int runScreenshots(const std::string& dir);

} // namespace corvane
